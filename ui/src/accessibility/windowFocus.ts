// When a window takes the keyboard back (from another window of the
// application, or from a menu of its own that closed, such as a text field's
// editing menu), the web view tells the accessibility bus that the view
// itself has focus, a nameless filler, and nothing of the control that still
// holds focus in the page: a screen reader says nothing of where the person
// is until the next Tab. The control is focused once more, so that the bus
// tells it; the page sees nothing of it (the focus events of that moment stop
// at the window), so no handler takes it for the person leaving the control
// (a field committing or dropping what is typed in it).
import { focusLost } from "./focusLanding";

const FOCUS_EVENTS = ["blur", "focus", "focusout", "focusin"] as const;

/** Installed once per window; answers the function that removes it. */
export function tellFocusOnWindowFocus(win: Window = window): () => void {
  let refocusing = false;
  const unseen = (event: Event) => {
    if (refocusing) event.stopImmediatePropagation();
  };
  const onFocus = (event: FocusEvent) => {
    if (event.target !== win || refocusing) return;
    const doc = win.document;
    if (focusLost(doc)) return;
    const active = doc.activeElement;
    if (!(active instanceof HTMLElement)) return;
    refocusing = true;
    try {
      active.blur();
      active.focus({ preventScroll: true });
    } finally {
      refocusing = false;
    }
  };
  for (const type of FOCUS_EVENTS) win.addEventListener(type, unseen, true);
  win.addEventListener("focus", onFocus);
  return () => {
    for (const type of FOCUS_EVENTS) win.removeEventListener(type, unseen, true);
    win.removeEventListener("focus", onFocus);
  };
}
