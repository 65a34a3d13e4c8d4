// When a window takes the keyboard back (from another window of the
// application, or from a menu of its own that closed, such as a text field's
// editing menu), the web view tells the accessibility bus that the view
// itself has focus, a nameless filler, and nothing of the control that still
// holds focus in the page: a screen reader says nothing of where the person
// is until the next Tab. The control is focused once more, so that the bus
// tells it.
import { focusLost } from "./focusLanding";

/** Installed once per window; answers the function that removes it. */
export function tellFocusOnWindowFocus(win: Window = window): () => void {
  const onFocus = (event: FocusEvent) => {
    if (event.target !== win) return;
    const doc = win.document;
    if (focusLost(doc)) return;
    const active = doc.activeElement;
    if (!(active instanceof HTMLElement)) return;
    active.blur();
    active.focus({ preventScroll: true });
  };
  win.addEventListener("focus", onFocus);
  return () => win.removeEventListener("focus", onFocus);
}
