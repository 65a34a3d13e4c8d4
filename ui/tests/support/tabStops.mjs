// The Tab stops of a page as a keyboard user meets them, and the name a
// screen reader gives each: what the window suites and the browser suite
// walk to find two stops of one page or dialog that sound the same.
//
// The name follows the accessible name computation as WebKitGTK and Chromium
// apply it to the controls of this page: aria-labelledby (its own id read
// from its aria-label or content), aria-label, the labels of a form control
// (a control inside its own label adds its value), the content of a control
// named by it, then title and placeholder. Content leaves out what is
// aria-hidden or not rendered, and reads an embedded select, field or image
// by its value or alt.

/** The accessible name of `el`, white space collapsed (a page function: runs in the window). */
export function accessibleName(el) {
  const rendered = (e) => {
    if (e.getAttribute("aria-hidden") === "true") return false;
    const style = getComputedStyle(e);
    return style.display !== "none" && style.visibility !== "hidden";
  };
  const valueOf = (e) => {
    if (e.tagName === "SELECT") return e.selectedOptions[0]?.textContent ?? "";
    if (e.tagName === "TEXTAREA") return e.value;
    if (e.tagName === "INPUT" && !["checkbox", "radio", "button", "submit", "reset", "file", "hidden"].includes(e.type))
      return e.value;
    return null;
  };
  const content = (node, skip) => {
    let out = "";
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) out += child.data;
      else if (child.nodeType === Node.ELEMENT_NODE && child !== skip && rendered(child)) {
        const value = valueOf(child);
        const label = child.getAttribute("aria-label")?.trim();
        out += ` ${value ?? label ?? (child.tagName === "IMG" ? child.getAttribute("alt") || "" : content(child, skip))} `;
      }
    }
    return out;
  };
  const clean = (s) => (s ?? "").replace(/\s+/g, " ").trim();
  const referenced = el
    .getAttribute("aria-labelledby")
    ?.trim()
    .split(/\s+/)
    .map((id) => document.getElementById(id))
    .filter(Boolean);
  if (referenced?.length) {
    const text = clean(
      referenced
        .map((r) =>
          r === el ? el.getAttribute("aria-label") || content(el) : r.getAttribute("aria-label") || content(r),
        )
        .join(" "),
    );
    if (text) return text;
  }
  const label = clean(el.getAttribute("aria-label"));
  if (label) return label;
  if (el.labels?.length) {
    const text = clean([...el.labels].map((l) => content(l)).join(" "));
    if (text) return text;
  }
  if (el.tagName === "INPUT" && ["button", "submit", "reset"].includes(el.type) && clean(el.value))
    return clean(el.value);
  const NAMED_BY_CONTENT =
    'button, a[href], summary, [role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"], [role="option"], [role="switch"], [role="checkbox"], [role="radio"], [role="treeitem"], [role="row"], [role="gridcell"], [role="note"]';
  if (el.matches(NAMED_BY_CONTENT)) {
    const text = clean(content(el));
    if (text) return text;
  }
  return clean(el.getAttribute("title") || el.getAttribute("placeholder"));
}

/**
 * A page script: notes the focused element as a stop of the round (its
 * number, name and where it lies), or answers { body } when nothing has
 * focus, { round } when the element was met before in this round. With
 * `arguments[0]` true the round starts afresh at the focused element.
 */
export const NOTE_STOP = `
  const accessibleName = ${accessibleName.toString()};
  if (arguments[0]) {
    document.querySelectorAll("[data-tab-stop]").forEach((e) => e.removeAttribute("data-tab-stop"));
    window.__tabStops = 0;
  }
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement) return { body: true };
  if (a.hasAttribute("data-tab-stop")) return { round: true, at: Number(a.getAttribute("data-tab-stop")) };
  const n = window.__tabStops++;
  a.setAttribute("data-tab-stop", String(n));
  const dialog = a.closest('[role="dialog"], [role="alertdialog"]');
  // A reader arriving in a named group hears its name before the control's:
  // a card's actions named by their card sound apart from another card's.
  const group = a.parentElement?.closest('[role="group"][aria-label], [role="group"][aria-labelledby]');
  const heard = [group ? accessibleName(group) : "", accessibleName(a)].filter(Boolean).join(" ");
  return {
    n,
    name: heard,
    ident: a.dataset.testid || a.id || "",
    tag: a.tagName.toLowerCase(),
    role: a.getAttribute("role") || "",
    dialog: dialog ? accessibleName(dialog) || dialog.dataset.testid || "dialog" : "",
    within: a.parentElement?.closest("[data-testid]")?.dataset.testid ?? "",
    // The list of like items it lies in (one Tab stop, the arrow keys inside): its class.
    list: a.closest("[data-roving]")?.classList[0] ?? "",
  };`;

/**
 * The stops of one round by Tab from the focused element of window `label`,
 * in order, the focused one first; `pressTab` presses Tab once in it. The
 * round ends when focus comes back to a stop already met (focus resting on
 * the page body for a Tab or two, past the last control, is passed over).
 */
export async function tabRound(run, pressTab, { max = 400 } = {}) {
  const stops = [];
  let body = 0;
  for (let i = 0, first = true; i <= max; i++) {
    const s = await run(NOTE_STOP, first);
    first = false;
    if (s.round) break;
    if (s.body) {
      if (++body > 3) break;
    } else {
      body = 0;
      stops.push(s);
    }
    if (i < max) await pressTab();
  }
  return stops;
}

/** The names shared by two or more of `stops`: [name, count] (stops without a name are left out). */
export function sharedNames(stops) {
  const counts = new Map();
  for (const s of stops) if (s.name) counts.set(s.name, (counts.get(s.name) ?? 0) + 1);
  return [...counts].filter(([, n]) => n > 1);
}
