// Where focus goes when the control that had it goes away. The web view
// drops focus to the page body when a focused element is removed or becomes
// disabled; a keyboard user would then start again from the top of the page.
import { tick } from "svelte";
import { topModalFocus } from "../stores/modalFocus";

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

/**
 * The main window's resting place for focus: the navigation item of the page
 * shown, else the button that shows the navigation.
 */
export function workspaceFocusHome(doc: Document = document): HTMLElement | null {
  return (
    doc.querySelector<HTMLElement>('.workspace-nav-item[aria-current="page"]') ??
    doc.querySelector<HTMLElement>(".workspace-menu-toggle")
  );
}

/**
 * A control that is unavailable for a while (busy): it keeps focus and its
 * place in the tab order (a disabled control would drop focus to the page),
 * reads as unavailable (`aria-disabled`, drawn as disabled by the global
 * control styles) and ignores presses until it is available again.
 *   <button use:busyControl={saving} onclick={save}>
 */
export function busyControl(node: HTMLElement, busy: boolean | null | undefined) {
  let on = false;
  const set = (next: boolean | null | undefined) => {
    on = !!next;
    if (on) node.setAttribute("aria-disabled", "true");
    else node.removeAttribute("aria-disabled");
  };
  const swallow = (event: Event) => {
    if (!on) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  set(busy);
  node.addEventListener("click", swallow, true);
  return {
    update: set,
    destroy() {
      node.removeEventListener("click", swallow, true);
    },
  };
}

/** Whether `el` can still hold focus: in the page, enabled, shown and not inert. */
function usable(el: Element | null | undefined): el is HTMLElement {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled || el.closest("[inert], [hidden], fieldset:disabled")) return false;
  return el.getClientRects().length > 0;
}

/** The first usable element `container` names by its `data-focus-landing` (itself when empty). */
function declaredLanding(container: HTMLElement): HTMLElement | null {
  const where = container.dataset.focusLanding?.trim();
  if (!where) {
    if (!usable(container)) return null;
    if (container.tabIndex < 0 && !container.hasAttribute("tabindex")) container.setAttribute("tabindex", "-1");
    return container;
  }
  return Array.from(container.querySelectorAll(where)).find(usable) ?? null;
}

/**
 * Keeps focus in the window when the control holding it becomes disabled,
 * hidden or is removed: after the render, focus lands on the same control
 * drawn anew (same test id or id), else on the nearest place its containers
 * declare with `data-focus-landing`, else on the top modal dialog's first
 * target, else on the window's `home`. Installed once per window; answers
 * the function that removes it.
 */
export function keepFocus(home: () => HTMLElement | null | undefined, doc: Document = document): () => void {
  let last: HTMLElement | null = null;
  let trail: HTMLElement[] = []; // its containers when it took focus, nearest first
  let queued = false;

  const onFocusIn = (event: FocusEvent) => {
    const el = event.target;
    if (!(el instanceof HTMLElement) || el === doc.body) return;
    last = el;
    trail = [];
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
    return modal?.target ?? home();
  };

  const check = () => {
    if (queued || !last || usable(last)) return;
    queued = true;
    // After the render and a task, so that a component landing focus itself
    // (on its render, or once its element has left) goes first.
    void tick()
      .then(() => new Promise((done) => setTimeout(done, 0)))
      .then(() => {
        queued = false;
        const lost = last;
        if (!lost || usable(lost)) return;
        // Focus a person or the program placed elsewhere stays.
        if (!focusLost(doc) && doc.activeElement !== lost) return;
        const el = landing(lost);
        if (el && el.isConnected) el.focus();
      });
  };

  const observer = new MutationObserver(check);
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

/** The floating window's resting place for focus: its listen switch. */
export function floatingFocusHome(doc: Document = document): HTMLElement | null {
  return doc.querySelector<HTMLElement>('[data-testid="subtitle-listen-switch"]');
}

/**
 * The recap window's resting place for focus: "Generate recap" when a session
 * is chosen, else the first session's box, else Close.
 */
export function recapFocusHome(doc: Document = document): HTMLElement | null {
  return (
    doc.querySelector<HTMLElement>('[data-testid="recap-generate"]:not(:disabled)') ??
    doc.querySelector<HTMLElement>(".meeting-recap-session input") ??
    doc.querySelector<HTMLElement>('[data-testid="recap-close"]')
  );
}
