// The stack of open modal dialogs of the main window and its focus rules.
// Use as a Svelte action on the dialog element:
//   <div role="dialog" use:useModalFocus={{ onClose }}>

export interface ModalFocusOptions {
  /** Called when Escape is pressed while this dialog is on top. */
  onClose?: () => void;
}

interface ModalEntry {
  element: HTMLElement;
  returnFocus: Element | null;
  options: ModalFocusOptions;
  /** The element last focused inside the dialog. */
  lastInside: HTMLElement | null;
}

const stack: ModalEntry[] = [];
let keyListenerInstalled = false;

const FOCUSABLE_SELECTOR = [
  "a[href]",
  "area[href]",
  "button",
  "input",
  "select",
  "textarea",
  "iframe",
  "summary",
  "audio[controls]",
  "video[controls]",
  "[contenteditable]:not([contenteditable='false'])",
  "[tabindex]",
].join(",");

function isHiddenElement(el: Element): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.hidden || el.hasAttribute("inert") || el.getAttribute("aria-hidden") === "true") return true;
  const style = el.ownerDocument.defaultView?.getComputedStyle(el);
  return !!style && (style.display === "none" || style.visibility === "hidden");
}

const NATIVE_FOCUSABLE = new Set([
  "A",
  "AREA",
  "BUTTON",
  "INPUT",
  "SELECT",
  "TEXTAREA",
  "IFRAME",
  "SUMMARY",
  "AUDIO",
  "VIDEO",
]);

function effectiveTabIndex(el: HTMLElement): number {
  const attr = el.getAttribute("tabindex");
  if (attr !== null && attr.trim() !== "" && Number.isFinite(Number(attr))) return Number(attr);
  if (NATIVE_FOCUSABLE.has(el.tagName) || el.isContentEditable) return 0;
  return el.tabIndex;
}

/**
 * Focusable: visible, enabled, not inside a hidden, inert, aria-hidden or closed
 * details element, and with a tab index of at least 0.
 */
export function isFocusable(el: Element): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (effectiveTabIndex(el) < 0) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  if (el instanceof HTMLInputElement && el.type === "hidden") return false;
  for (let node: Element | null = el; node; node = node.parentElement) {
    if (isHiddenElement(node)) return false;
    if (node !== el && node instanceof HTMLDetailsElement && !node.open) {
      // The summary of a closed details element stays reachable.
      const isOwnSummary = el.tagName === "SUMMARY" && el.parentElement === node;
      if (!isOwnSummary) return false;
    }
    if (node !== el && node.tagName === "FIELDSET" && (node as HTMLFieldSetElement).disabled) return false;
  }
  return true;
}

export function focusableElements(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR)).filter(isFocusable);
}

function initialFocusTarget(dialog: HTMLElement): HTMLElement {
  const marked = dialog.querySelector<HTMLElement>("[data-modal-autofocus]");
  if (marked && isFocusable(marked)) return marked;
  const first = focusableElements(dialog)[0];
  if (first) return first;
  if (!dialog.hasAttribute("tabindex")) dialog.setAttribute("tabindex", "-1");
  return dialog;
}

/**
 * Moves focus where a key sends it, drawing the focus ring. WebKitGTK rings a
 * focus given by script only when the focus before it was ringed, so a Tab or
 * arrow press after a click (a dialog opened with the pointer, then Tab)
 * would move focus where nobody sees it.
 */
export function focusByKey(el: HTMLElement | null | undefined): void {
  el?.focus({ focusVisible: true } as FocusOptions);
}

/**
 * The Tab key, forward or backward, as a desktop sends it: key "Tab", or
 * code "Tab" with whatever key value the keymap gives it (an X keymap's
 * Shift+Tab is ISO_Left_Tab, which WebKitGTK reports as "Unidentified").
 */
export function isTabKey(event: KeyboardEvent): boolean {
  return event.key === "Tab" || event.code === "Tab" || event.key === "ISO_Left_Tab";
}

function onKeyDown(event: KeyboardEvent) {
  const top = stack[stack.length - 1];
  if (!top) return;
  if (event.key === "Escape") {
    // A popup inside the dialog (a menu) marked with data-modal-own-escape
    // answers Escape itself: it closes, the dialog stays.
    const target = event.target instanceof Element ? event.target : null;
    if (target && top.element.contains(target) && target.closest("[data-modal-own-escape]")) return;
    if (top.options.onClose) {
      event.preventDefault();
      event.stopPropagation();
      top.options.onClose();
    }
    return;
  }
  if (!isTabKey(event)) return;
  const items = focusableElements(top.element);
  event.preventDefault();
  if (items.length === 0) {
    focusByKey(top.element);
    return;
  }
  const active = top.element.ownerDocument.activeElement;
  const index = active instanceof HTMLElement ? items.indexOf(active) : -1;
  let next: number;
  if (index < 0 && active instanceof HTMLElement && active !== top.element && top.element.contains(active)) {
    // Focus on an element outside the tab order (a menu item, a region
    // focused by the program): the stop after or before it in document order.
    const after = items.findIndex(
      (el) => !active.contains(el) && !!(active.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING),
    );
    const firstAfter = after < 0 ? items.length : after;
    if (event.shiftKey) next = firstAfter === 0 ? items.length - 1 : firstAfter - 1;
    else next = after < 0 ? 0 : after;
  } else if (event.shiftKey) next = index <= 0 ? items.length - 1 : index - 1;
  else next = index < 0 || index >= items.length - 1 ? 0 : index + 1;
  focusByKey(items[next]);
}

// What the pointer last pressed: a person who clicks behind an open dialog
// (a floating window's title bar) takes focus there themselves.
let pressed: EventTarget | null = null;
const onPointerDown = (event: Event) => (pressed = event.target);

/**
 * While a dialog is on top, nothing the page does moves focus behind it: a
 * focus that lands outside it (an effect focusing its control, a landing
 * for a control behind it) is given back to where it was in the dialog, and
 * named on the console for whoever finds the code that moved it.
 */
function onFocusIn(event: FocusEvent) {
  const top = stack[stack.length - 1];
  const target = event.target;
  if (!top || !(target instanceof HTMLElement)) return;
  const by = pressed;
  pressed = null;
  if (top.element.contains(target)) {
    top.lastInside = target;
    return;
  }
  if (by instanceof Node && target.contains(by)) return;
  const name = target.dataset.testid || target.getAttribute("aria-label") || target.tagName.toLowerCase();
  console.warn(`[focus] kept in the open dialog: focus moved behind it, to ${name}`);
  const back =
    top.lastInside && top.element.contains(top.lastInside) && isFocusable(top.lastInside) ? top.lastInside : null;
  focusByKey(back ?? initialFocusTarget(top.element));
}

function ensureKeyListener(doc: Document) {
  if (keyListenerInstalled) return;
  doc.addEventListener("keydown", onKeyDown, true);
  doc.addEventListener("focusin", onFocusIn, true);
  doc.addEventListener("pointerdown", onPointerDown, true);
  keyListenerInstalled = true;
}

/** Number of open modals (for tests and the toast destination check). */
export function openModalCount(): number {
  return stack.length;
}

/** The open modal dialogs, bottom first. */
export function openModalElements(): HTMLElement[] {
  return stack.map((e) => e.element);
}

/**
 * A covered dialog (one under another open dialog) scrolls nowhere while it is
 * covered: WebKitGTK paints a lower layer's overlay scroll bar through the
 * dialog over it. Its scroll boxes keep their place and get their own
 * overflow back when it is on top again.
 */
function setCovered(dialog: HTMLElement, covered: boolean) {
  if (covered === dialog.hasAttribute("data-modal-covered")) return;
  dialog.toggleAttribute("data-modal-covered", covered);
  const view = dialog.ownerDocument.defaultView;
  for (const el of [dialog, ...dialog.querySelectorAll<HTMLElement>("*")]) {
    if (covered) {
      const s = view?.getComputedStyle(el);
      if (!s || !/(auto|scroll)/.test(`${s.overflowX} ${s.overflowY}`)) continue;
      el.dataset.coveredOverflow = el.style.overflow;
      el.style.overflow = "hidden";
    } else if (el.dataset.coveredOverflow !== undefined) {
      el.style.overflow = el.dataset.coveredOverflow;
      delete el.dataset.coveredOverflow;
    }
  }
}

function markCovered() {
  stack.forEach((e, i) => setCovered(e.element, i < stack.length - 1));
}

export function useModalFocus(node: HTMLElement, options: ModalFocusOptions = {}) {
  const doc = node.ownerDocument;
  ensureKeyListener(doc);
  const entry: ModalEntry = { element: node, returnFocus: doc.activeElement, options, lastInside: null };
  stack.push(entry);
  markCovered();
  initialFocusTarget(node).focus();

  return {
    update(next: ModalFocusOptions = {}) {
      entry.options = next;
    },
    destroy() {
      const index = stack.indexOf(entry);
      if (index < 0) return;
      const wasTop = index === stack.length - 1;
      stack.splice(index, 1);
      setCovered(node, false);
      markCovered();
      if (!wasTop) {
        // A dialog closing under the one above it (both close together, the
        // lower first): the one above gives focus back where this one would.
        const above = stack[index];
        if (above && above.returnFocus && node.contains(above.returnFocus)) above.returnFocus = entry.returnFocus;
        return;
      }
      const newTop = stack[stack.length - 1];
      const back = entry.returnFocus;
      const backUsable = back instanceof HTMLElement && back.isConnected && (!newTop || newTop.element.contains(back));
      if (backUsable) (back as HTMLElement).focus();
      else if (newTop) initialFocusTarget(newTop.element).focus();
    },
  };
}

/** The top open dialog and where focus goes in it, or null when none is open. */
export function topModalFocus(): { dialog: HTMLElement; target: HTMLElement } | null {
  const top = stack[stack.length - 1];
  return top ? { dialog: top.element, target: initialFocusTarget(top.element) } : null;
}
