// A list of like items as one Tab stop. Each item of a list (a caption, a
// queued speech, a phrase, a saved session) has the same few controls; were
// each a Tab stop, a keyboard user would press Tab through every item to get
// past the list. Here one control of the list holds the Tab stop (tabindex
// 0, the others -1): the one the person chose (moved to, clicked), else the
// first item's first control, or the last item's in a list of what keeps
// coming (captions), which it then follows as items arrive. Inside the list
// the arrow keys move: Up and Down to the item before or after (to its
// control of the same kind: the same test id, else the same place), Left and
// Right between the controls of one item, Home and End to the first and the
// last item. A key a control handles itself (it prevents the default, as a
// reorder handle does with Up and Down), a key with Alt, Control or Meta, and
// keys in fields and selects, which use the arrows themselves, are left
// alone. Pointer use is unchanged.
//   <ul use:rovingFocus={{ items: "li[data-id]" }}>

export interface RovingFocusOptions {
  /** The items, as a selector among the list's descendants. */
  items: string;
  /** What in an item takes focus, in order (default: its buttons, links and form controls). */
  controls?: string;
  /** The item that holds the Tab stop before any was focused: the first (default) or the last (the newest). */
  start?: "first" | "last";
}

const CONTROLS = 'button, a[href], input, select, textarea, summary, [role="button"]';

/** Keys that move inside a list, and the arrows fields and selects keep for themselves. */
const MOVES = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End"]);

/** A control whose arrow keys are its own (text fields, selects, sliders, editable text). */
function usesArrows(el: HTMLElement): boolean {
  if (el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement || el.isContentEditable) return true;
  if (el instanceof HTMLInputElement) return !["checkbox", "radio", "button", "submit", "reset"].includes(el.type);
  return false;
}

/** A control that can take focus as far as the document says (rendering aside: a hidden page keeps its stop). */
function available(el: HTMLElement): boolean {
  if ((el as HTMLButtonElement).disabled) return false;
  return !el.closest('[hidden], [inert], [aria-hidden="true"], fieldset:disabled');
}

export function rovingFocus(list: HTMLElement, given: RovingFocusOptions) {
  let options = given;
  // The control holding the Tab stop, and where it was (for a neighbour once it is gone).
  let current: HTMLElement | null = null;
  let place: { item: number; kind: string; column: number } | null = null;
  let queued = false;
  // Every control given a tab index here, to be handed back.
  const managed = new Set<HTMLElement>();

  const items = () => Array.from(list.querySelectorAll<HTMLElement>(options.items));
  const controlsOf = (item: HTMLElement) =>
    Array.from(item.querySelectorAll<HTMLElement>(options.controls ?? CONTROLS)).filter(available);
  const kindOf = (el: HTMLElement) => el.dataset.testid ?? "";

  /** The control of `item` of the same kind as `kind` (its test id), else the one at `column`. */
  const sameKind = (item: HTMLElement, kind: string, column: number): HTMLElement | null => {
    const controls = controlsOf(item);
    if (!controls.length) return null;
    return (kind && controls.find((c) => kindOf(c) === kind)) || controls[Math.min(column, controls.length - 1)];
  };

  const locate = (el: HTMLElement) => {
    const all = items();
    const item = all.findIndex((i) => i.contains(el));
    if (item < 0) return null;
    const column = controlsOf(all[item]).indexOf(el);
    return column < 0 ? null : { item, column, all };
  };

  /** Gives the Tab stop to one control of the list and takes it from the others. */
  const sync = () => {
    queued = false;
    const all = items();
    const controls = all.flatMap(controlsOf);
    // Until one is focused, the stop stays with the first (or last) item as items come and go.
    if (!place) current = null;
    if (!current || !controls.includes(current)) {
      current = null;
      if (place && all.length) {
        // The nearest item to where the stop was, its control of the same kind.
        const at = Math.min(place.item, all.length - 1);
        for (let d = 0; !current && d < all.length; d++)
          for (const i of [at + d, at - d])
            if (!current && i >= 0 && i < all.length) current = sameKind(all[i], place.kind, place.column);
      }
      if (!current) {
        const ordered = options.start === "last" ? [...all].reverse() : all;
        for (const item of ordered) if ((current = controlsOf(item)[0] ?? null)) break;
      }
    }
    for (const c of managed) if (!c.isConnected) managed.delete(c);
    for (const c of controls) {
      const want = c === current ? "0" : "-1";
      managed.add(c);
      if (c.getAttribute("tabindex") !== want) c.setAttribute("tabindex", want);
    }
  };
  const later = () => {
    if (queued) return;
    queued = true;
    queueMicrotask(sync);
  };

  const take = (el: HTMLElement) => {
    const at = locate(el);
    if (!at) return false;
    current = el;
    place = { item: at.item, kind: kindOf(el), column: at.column };
    sync();
    return true;
  };

  // Focus that comes to the stop (by Tab) leaves it where it is: a list that
  // starts at its last item keeps following it. Focus on another control of
  // the list (a click, a landing) gives that control the stop.
  const onFocusIn = (event: FocusEvent) => {
    if (event.target instanceof HTMLElement && event.target !== current) take(event.target);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || !MOVES.has(event.key)) return;
    const target = event.target;
    if (!(target instanceof HTMLElement) || !list.contains(target) || usesArrows(target)) return;
    const at = locate(target);
    if (!at) return;
    const { all } = at;
    const controls = controlsOf(all[at.item]);
    let next: HTMLElement | null = null;
    if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
      next = controls[at.column + (event.key === "ArrowRight" ? 1 : -1)] ?? null;
    } else {
      const kind = kindOf(target);
      const step = event.key === "ArrowDown" ? 1 : -1;
      const order =
        event.key === "Home"
          ? all.map((_, i) => i)
          : event.key === "End"
            ? all.map((_, i) => all.length - 1 - i)
            : Array.from({ length: all.length }, (_, i) => at.item + step * (i + 1)).filter(
                (i) => i >= 0 && i < all.length,
              );
      // The first item that way with a control to take (items without one are passed).
      for (const i of order) if ((next = sameKind(all[i], kind, at.column))) break;
    }
    if (!next || next === target) return;
    event.preventDefault();
    take(next);
    next.focus({ focusVisible: true } as FocusOptions);
    // The whole item in view where it fits (a caption's text below its button), the control in any case.
    all.find((i) => i.contains(next))?.scrollIntoView?.({ block: "nearest" });
    next.scrollIntoView?.({ block: "nearest" });
  };

  const observer = new MutationObserver(later);
  observer.observe(list, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["disabled", "hidden", "inert", "aria-hidden"],
  });
  list.addEventListener("focusin", onFocusIn);
  // On the window, so that it comes after the page's own handlers (delegated
  // to the document root): a key a control took is left to it.
  const view = list.ownerDocument.defaultView ?? window;
  view.addEventListener("keydown", onKeyDown);
  // Marks the list (what walks the page by keys finds its arrows by).
  list.setAttribute("data-roving", options.items);
  sync();

  return {
    update(next: RovingFocusOptions) {
      options = next;
      list.setAttribute("data-roving", options.items);
      later();
    },
    destroy() {
      observer.disconnect();
      list.removeEventListener("focusin", onFocusIn);
      view.removeEventListener("keydown", onKeyDown);
      for (const c of managed) c.removeAttribute("tabindex");
      list.removeAttribute("data-roving");
    },
  };
}
