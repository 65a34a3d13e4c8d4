// Which toast action destinations are on screen right now.
import { openModalElements } from "../stores/modalFocus";
import type { ToastAction } from "../stores/toast";

const DESTINATION_SELECTORS: Record<ToastAction, string> = {
  account: '[data-toast-destination="account"]',
  help: '[data-toast-destination="help"]',
  audio: '[data-testid="audio-preflight-center"]',
};

function hiddenByAncestor(el: Element): boolean {
  for (let node: Element | null = el; node; node = node.parentElement) {
    if (node instanceof HTMLElement && (node.hidden || node.hasAttribute("inert"))) return true;
    if (node.getAttribute("aria-hidden") === "true") return true;
    const style = node.ownerDocument.defaultView?.getComputedStyle(node);
    if (style && (style.display === "none" || style.visibility === "hidden")) return true;
  }
  return false;
}

function isRendered(el: Element): boolean {
  return el.isConnected && el.getClientRects().length > 0;
}

export interface WindowPresence {
  /** The window is visible, not minimized and focused. */
  windowActive: boolean;
}

/** Destinations that are rendered, not hidden and inside every open modal. */
export function computeVisibleDestinations(doc: Document, presence: WindowPresence): ToastAction[] {
  if (!presence.windowActive || doc.visibilityState !== "visible") return [];
  const modals = openModalElements();
  const out: ToastAction[] = [];
  for (const action of ["account", "audio", "help"] as const) {
    const found = Array.from(doc.querySelectorAll(DESTINATION_SELECTORS[action])).some(
      (el) => isRendered(el) && !hiddenByAncestor(el) && modals.every((m) => m.contains(el)),
    );
    if (found) out.push(action);
  }
  return out;
}
