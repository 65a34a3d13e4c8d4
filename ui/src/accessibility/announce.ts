// What a screen reader is told of an outcome that changes no focus: a live
// region of each politeness, present before its first message and hidden
// from sight, receives each message as a new element. WebKitGTK tells the
// accessibility bus of an element added inside a live region, but not of
// text changed in place nor of a region that arrives already filled, so a
// status line whose text changes is not heard by itself; the place that
// shows it announces the same text here (`announce`, or the `announces`
// action on the status element). While a modal dialog is open, WebKitGTK
// hides everything outside it from the bus: the message then goes to a
// region inside the dialog on top. A status line that shows what happened
// is therefore no live region itself; a region of its own is in place, empty,
// before its first message (the browser suite fails on a region made with
// its text: tests/support/liveRegions.mjs).

export type Politeness = "polite" | "assertive";

const HIDDEN =
  "position:absolute;width:1px;height:1px;margin:-1px;padding:0;border:0;overflow:hidden;clip:rect(0 0 0 0);clip-path:inset(50%);white-space:nowrap";

/** The element whose regions a screen reader can hear now: the top open modal dialog, else the page. */
function host(): HTMLElement {
  const modals = [...document.querySelectorAll<HTMLElement>('[aria-modal="true"]')].filter(
    (el) => el.isConnected && el.getClientRects().length > 0,
  );
  return modals.at(-1) ?? document.body;
}

function regionIn(parent: HTMLElement, politeness: Politeness): { el: HTMLElement; fresh: boolean } {
  const known = [...parent.children].find(
    (c): c is HTMLElement => c instanceof HTMLElement && c.dataset.announcer === politeness,
  );
  if (known) return { el: known, fresh: false };
  const el = document.createElement("div");
  el.setAttribute("aria-live", politeness);
  el.dataset.announcer = politeness;
  el.style.cssText = HIDDEN;
  parent.append(el);
  return { el, fresh: true };
}

function regionsIn(parent: HTMLElement) {
  regionIn(parent, "polite");
  regionIn(parent, "assertive");
}

/**
 * Puts the page's regions in place, and a modal dialog's as it opens, so
 * a message finds its region already on the bus.
 */
export function installAnnouncer(): void {
  if (typeof document === "undefined" || !document.body) return;
  regionsIn(document.body);
  const modals = (node: Node): HTMLElement[] => {
    if (!(node instanceof HTMLElement)) return [];
    const inside = [...node.querySelectorAll<HTMLElement>('[aria-modal="true"]')];
    return node.getAttribute("aria-modal") === "true" ? [node, ...inside] : inside;
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes" && r.target instanceof HTMLElement) {
        if (r.target.getAttribute("aria-modal") === "true") regionsIn(r.target);
        continue;
      }
      for (const node of r.addedNodes) for (const dialog of modals(node)) regionsIn(dialog);
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-modal"] });
}

// Regions made a moment ago, and the message waiting for each to reach the bus.
const waiting = new WeakMap<HTMLElement, { message: string }>();

function put(region: HTMLElement, message: string) {
  const line = document.createElement("p");
  line.textContent = message;
  region.replaceChildren(line);
}

/** Tells a screen reader `text`: a new element in the live region (the last message stays until the next). */
/** `text` as a sentence told: one that ends its own sentence keeps its own stop; any other gets one. */
export function sentence(text: string): string {
  const t = text.trim();
  return /[.!?。！？…]["'”’」』)）]*$/u.test(t) ? t : `${t}.`;
}

export function announce(text: string, politeness: Politeness = "polite"): void {
  const message = text.replace(/\s+/g, " ").trim();
  if (!message || typeof document === "undefined" || !document.body) return;
  const { el, fresh } = regionIn(host(), politeness);
  // A region made just now reaches the bus a moment later; a message put
  // into it at once would arrive with it, and not be told. The newest
  // message waits for it.
  const pending = waiting.get(el);
  if (pending) {
    pending.message = message;
    return;
  }
  if (!fresh) {
    put(el, message);
    return;
  }
  const entry = { message };
  waiting.set(el, entry);
  setTimeout(() => {
    waiting.delete(el);
    if (el.isConnected) put(el, entry.message);
  }, 300);
}

type AnnouncesParam = string | { text: string; initial?: boolean; politeness?: Politeness } | null | undefined;

/**
 * On a status element: announces its text each time it changes to a
 * non-empty text, and when the element comes with one unless `initial` is
 * false (a status shown with its page is no outcome).
 */
export function announces(_node: HTMLElement, param: AnnouncesParam) {
  const read = (p: AnnouncesParam) => {
    const given = typeof p === "string" ? { text: p } : (p ?? { text: "" });
    return { initial: true, politeness: "polite" as Politeness, ...given };
  };
  let last = read(param);
  if (last.initial) announce(last.text, last.politeness);
  return {
    update(next: AnnouncesParam) {
      const now = read(next);
      if (now.text !== last.text) announce(now.text, now.politeness);
      last = now;
    },
  };
}
