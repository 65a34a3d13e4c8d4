// Where focus goes when the control that had it goes away. The web view
// drops focus to the page body when a focused element is removed or becomes
// disabled; a keyboard user would then start again from the top of the page.
import { tick } from "svelte";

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
