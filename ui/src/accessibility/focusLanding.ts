// Where focus goes when the control that had it goes away. The web view
// drops focus to the page body when a focused element is removed or becomes
// disabled; a keyboard user would then start again from the top of the page.
import { tick } from "svelte";
import { focusableElements, topModalFocus } from "../stores/modalFocus";

/** True when no control holds focus in the page: it fell to the body, or nothing has it. */
export function focusLost(doc: Document = document): boolean {
  const active = doc.activeElement;
  return !active || active === doc.body || active === doc.documentElement;
}

/**
 * After the next render, gives focus to the element `target` answers when
 * focus fell to the page body meanwhile; focus a person placed elsewhere stays.
 */
export function landFocus(target: () => HTMLElement | null | undefined): Promise<void> {
  return tick().then(() => {
    if (!focusLost()) return;
    const el = target();
    if (el && el.isConnected) el.focus();
  });
}

/** The keys that press a control: Enter, and Space (" ", "Spacebar" in older engines). */
const PRESS_KEYS = new Set(["Enter", " ", "Spacebar"]);

/**
 * A control that is busy for a while: it keeps focus and its place in the
 * tab order (a disabled control would drop focus to the page), reads as busy
 * (`aria-busy`; never as disabled, whose flip a screen reader tells on each
 * side of the change it waits for) and ignores presses until it is done: a
 * click, and Enter or Space, whose key events reach no handler in the page
 * either. "unavailable" is a control that cannot act until something else
 * changes (nothing typed yet, no service set): it reads as unavailable
 * (`aria-disabled`, drawn as disabled by the global control styles) and
 * ignores presses the same way.
 *   <button use:busyControl={saving} onclick={save}>
 *   <button use:busyControl={text ? running : "unavailable"} onclick={run}>
 */
export function busyControl(node: HTMLElement, busy: boolean | "unavailable" | null | undefined) {
  let on = false;
  const set = (next: boolean | "unavailable" | null | undefined) => {
    on = !!next;
    if (next === "unavailable") node.setAttribute("aria-disabled", "true");
    else node.removeAttribute("aria-disabled");
    // Drawn as a disabled control is (the global control styles read data-busy).
    if (next === true) {
      node.setAttribute("aria-busy", "true");
      node.dataset.busy = "";
    } else {
      node.removeAttribute("aria-busy");
      delete node.dataset.busy;
    }
  };
  const swallow = (event: Event) => {
    if (!on) return;
    if (event instanceof KeyboardEvent && !PRESS_KEYS.has(event.key)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const types = ["click", "keydown", "keypress", "keyup"] as const;
  set(busy);
  for (const type of types) node.addEventListener(type, swallow, true);
  return {
    update: set,
    destroy() {
      for (const type of types) node.removeEventListener(type, swallow, true);
    },
  };
}

/**
 * The focus ring follows focus however the keyboard moved it. The web view
 * rings a focus that Tab gives, but not the radio an arrow key moves to in a
 * group, nor a control the page focuses after a key while nothing ringed held
 * focus (a landing after a fall to the body). While the keys are the last
 * thing a person used, the element that takes focus is marked
 * `data-key-focus` until it loses it, and the global focus rules ring it as
 * they ring `:focus-visible`. A pointer press ends that until the next key.
 * Installed once per window; answers the function that removes it.
 */
export function ringKeyFocus(doc: Document = document): () => void {
  let keys = false;
  const mark = (el: Element | null) => {
    if (keys && el instanceof HTMLElement && el !== doc.body && !el.matches(":focus-visible"))
      el.setAttribute("data-key-focus", "");
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.isTrusted) keys = true;
  };
  const onPointer = () => {
    keys = false;
    doc.activeElement?.removeAttribute("data-key-focus");
  };
  const onFocusIn = (event: FocusEvent) => mark(event.target as Element | null);
  const onFocusOut = (event: FocusEvent) => (event.target as Element | null)?.removeAttribute?.("data-key-focus");
  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("pointerdown", onPointer, true);
  doc.addEventListener("focusin", onFocusIn, true);
  doc.addEventListener("focusout", onFocusOut, true);
  return () => {
    doc.removeEventListener("keydown", onKey, true);
    doc.removeEventListener("pointerdown", onPointer, true);
    doc.removeEventListener("focusin", onFocusIn, true);
    doc.removeEventListener("focusout", onFocusOut, true);
  };
}

/** Whether `el` can still hold focus: in the page, enabled, shown and not inert. */
function usable(el: Element | null | undefined): el is HTMLElement {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled || el.closest("[inert], [hidden], fieldset:disabled")) return false;
  return el.getClientRects().length > 0;
}

/** Makes `el` able to take focus from the program (a heading, a region), out of the tab order. */
function focusableByProgram(el: HTMLElement): HTMLElement {
  if (el.tabIndex < 0 && !el.hasAttribute("tabindex")) el.setAttribute("tabindex", "-1");
  return el;
}

type LandingAttribute = "focusLanding" | "focusRow";

/**
 * The first usable element, in document order, that `container` names by its
 * `data-focus-landing` (itself when empty). A region it names that declares a landing of its own
 * (a page, a card) is answered by that landing.
 */
function declaredLanding(
  container: HTMLElement,
  attribute: LandingAttribute = "focusLanding",
  depth = 0,
): HTMLElement | null {
  const where = container.dataset[attribute]?.trim();
  if (!where) return usable(container) ? focusableByProgram(container) : null;
  for (const el of Array.from(container.querySelectorAll(where))) {
    if (!usable(el)) continue;
    if (el.dataset.focusLanding !== undefined && depth < 4) {
      const inner = declaredLanding(el, "focusLanding", depth + 1);
      if (inner) return inner;
      continue;
    }
    return focusableByProgram(el);
  }
  return null;
}

/**
 * The landing of the row nearest to a row that went away: the next row, else
 * the one before it. Rows are the siblings marked `data-focus-row`, whose
 * value names what in the row takes focus (the row itself when empty).
 */
function neighbourRowLanding(gone: { next: Node | null; previous: Node | null }): HTMLElement | null {
  const rows = (from: Node | null, step: (n: Node) => Node | null) => {
    const found: HTMLElement[] = [];
    for (let n = from; n; n = step(n)) if (n instanceof HTMLElement && n.dataset.focusRow !== undefined) found.push(n);
    return found;
  };
  const candidates = [...rows(gone.next, (n) => n.nextSibling), ...rows(gone.previous, (n) => n.previousSibling)];
  for (const row of candidates) {
    if (!row.isConnected) continue;
    const el = declaredLanding(row, "focusRow");
    if (el) return el;
  }
  return null;
}

/**
 * Keeps focus in the window when the control holding it becomes disabled,
 * hidden or is removed: after the render, focus lands on the same control
 * drawn anew (same test id or id), else, when a row it lay in was removed,
 * on the next row (or the one before), else on the nearest place its
 * containers declare with `data-focus-landing`, else on the top modal
 * dialog's first target, else on the window's `home`, else on the first
 * control of the top dialog or the window. A control that is usable again
 * by then (disabled for a moment, or moved within the page, which the web
 * view blurs too) takes focus back while focus lies on the page body.
 * Installed once per window; answers the function that removes it.
 */
export function keepFocus(home: () => HTMLElement | null | undefined, doc: Document = document): () => void {
  let last: HTMLElement | null = null;
  let trail: HTMLElement[] = []; // its containers when it took focus, nearest first
  // Where the node holding the focused control sat when it was removed.
  let removedAt: { next: Node | null; previous: Node | null } | null = null;
  // Whether it has been unusable or out of the page since it took focus: only
  // then does focus on the body mean it was dropped (not Tab leaving the
  // page, nor a click on the page's background).
  let disturbed = false;
  let queued = false;

  const onFocusIn = (event: FocusEvent) => {
    const el = event.target;
    if (!(el instanceof HTMLElement) || el === doc.body) return;
    last = el;
    trail = [];
    removedAt = null;
    disturbed = false;
    for (let p = el.parentElement; p && p !== doc.body; p = p.parentElement) trail.push(p);
  };

  const landing = (lost: HTMLElement): HTMLElement | null | undefined => {
    const key = lost.dataset.testid
      ? `[data-testid="${CSS.escape(lost.dataset.testid)}"]`
      : lost.id
        ? `#${CSS.escape(lost.id)}`
        : null;
    const modal = topModalFocus();
    const dialog = modal?.dialog;
    const inScope = (el: Element) => !dialog || dialog.contains(el);
    const anew = key
      ? Array.from(doc.querySelectorAll(key)).find((el) => el !== lost && usable(el) && inScope(el))
      : null;
    if (anew) return anew as HTMLElement;
    if (removedAt && trail.some((p) => p.dataset.focusRow !== undefined && !p.isConnected)) {
      const row = neighbourRowLanding(removedAt);
      if (row && inScope(row)) return row;
    }
    for (const gone of trail) {
      // A container drawn anew (same test id) declares its landing place as the old one did.
      const container = gone.isConnected
        ? gone
        : gone.dataset.testid
          ? doc.querySelector<HTMLElement>(`[data-testid="${CSS.escape(gone.dataset.testid)}"]`)
          : null;
      if (!container || !inScope(container) || container.dataset.focusLanding === undefined) continue;
      const el = declaredLanding(container);
      if (el) return el;
    }
    const declared = modal?.target ?? home();
    if (usable(declared)) return declared;
    // Nothing declared is there: the first control of the top dialog, else of the window.
    return focusableElements(dialog ?? doc.body).find(usable) ?? null;
  };

  const check = () => {
    if (queued || !last) return;
    if (usable(last)) {
      // Still holding focus (or never dropped it): nothing to mend.
      if (!focusLost(doc)) disturbed = false;
      if (!disturbed) return;
    } else disturbed = true;
    queued = true;
    // After the render and a task, so that a component landing focus itself
    // (on its render, or once its element has left) goes first.
    void tick()
      .then(() => new Promise((done) => setTimeout(done, 0)))
      .then(() => {
        queued = false;
        const lost = last;
        if (!lost) return;
        if (usable(lost)) {
          // Usable again: it takes back the focus it dropped meanwhile.
          if (disturbed && focusLost(doc)) lost.focus();
          else disturbed = false;
          return;
        }
        // Focus a person or the program placed elsewhere stays.
        if (!focusLost(doc) && doc.activeElement !== lost) return;
        const el = landing(lost);
        if (el && el.isConnected) el.focus();
      });
  };

  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type !== "childList" || !last) continue;
      for (const node of Array.from(record.removedNodes)) {
        if (node === last || node.contains(last)) {
          removedAt = { next: record.nextSibling, previous: record.previousSibling };
          disturbed = true;
        }
      }
    }
    check();
  });
  observer.observe(doc.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["disabled", "hidden", "inert", "class", "style", "open"],
  });
  doc.addEventListener("focusin", onFocusIn, true);
  doc.addEventListener("focusout", check, true);
  return () => {
    observer.disconnect();
    doc.removeEventListener("focusin", onFocusIn, true);
    doc.removeEventListener("focusout", check, true);
  };
}

/**
 * The landing the shown page of the main window declares: its own first
 * control or heading (the page area marks it with `data-focus-landing`).
 */
export function workspacePageLanding(doc: Document = document): HTMLElement | null {
  const page = doc.querySelector<HTMLElement>(".workspace-page[data-focus-landing]");
  return page ? declaredLanding(page) : null;
}

let declaredHome: () => HTMLElement | null | undefined = () => null;

/**
 * Declares the window's resting place for focus, where it lands when nothing
 * nearer is declared: each window's view declares its own when it is drawn.
 */
export function declareFocusHome(home: () => HTMLElement | null | undefined): void {
  declaredHome = home;
}

/** The window's resting place for focus, as its view declared it. */
export function focusHome(): HTMLElement | null {
  return declaredHome() ?? null;
}
