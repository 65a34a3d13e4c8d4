// A toast the person is on stays: its lifetime is held while focus or the
// pointer is on it. Both the main window's toasts and the floating window's
// copies of them follow focus and the pointer the same way; each says itself
// what a hold does (its own store, or a command to the main window).

export type ToastHolder = "focus" | "pointer";

export interface ToastHold {
  /** True while focus is held on the toast. */
  readonly focused: boolean;
  /** Stops watching and lets go of what is still held. */
  destroy(): void;
}

/**
 * Watches `node` (one toast) and calls `hold(by, true)` when focus or the
 * pointer comes onto it and `hold(by, false)` when it leaves: each change once.
 */
export function holdWhileOn(node: HTMLElement, hold: (by: ToastHolder, on: boolean) => void): ToastHold {
  const held = new Set<ToastHolder>();
  const set = (by: ToastHolder, on: boolean) => {
    if (held.has(by) === on) return;
    if (on) held.add(by);
    else held.delete(by);
    hold(by, on);
  };
  const onFocusIn = () => set("focus", true);
  const onFocusOut = (e: FocusEvent) => {
    if (e.relatedTarget instanceof Node && node.contains(e.relatedTarget)) return;
    // Without a next target either the window lost focus, and the toast
    // keeps the person's focus for when it comes back, or focus went to
    // nothing (a click on the page's background): then the toast is left.
    setTimeout(() => {
      const active = document.activeElement;
      if (!(active instanceof Node && node.contains(active))) set("focus", false);
    }, 0);
  };
  const onEnter = () => set("pointer", true);
  const onLeave = () => set("pointer", false);
  node.addEventListener("focusin", onFocusIn);
  node.addEventListener("focusout", onFocusOut);
  node.addEventListener("pointerenter", onEnter);
  node.addEventListener("pointerleave", onLeave);
  return {
    get focused() {
      return held.has("focus");
    },
    destroy() {
      node.removeEventListener("focusin", onFocusIn);
      node.removeEventListener("focusout", onFocusOut);
      node.removeEventListener("pointerenter", onEnter);
      node.removeEventListener("pointerleave", onLeave);
      set("focus", false);
      set("pointer", false);
    },
  };
}
