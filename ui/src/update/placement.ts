// Where the update notice is placed: a status region in a slot of the session
// page (or where it was mounted), or a modal gate on the document body that
// makes the rest of the page inert and keeps focus inside until it goes.
import { useModalFocus } from "../stores/modalFocus";

/** Moves the node into `target`, or back beside where it was mounted when the target is null. */
export function portal(node: HTMLElement, target: HTMLElement | null) {
  const anchor = node.ownerDocument.createComment("update-notice");
  node.parentNode?.insertBefore(anchor, node);
  const move = (to: HTMLElement | null) => {
    if (to) {
      if (node.parentNode !== to) to.appendChild(node);
    } else if (anchor.parentNode && node.previousSibling !== anchor) {
      anchor.parentNode.insertBefore(node, anchor.nextSibling);
    }
  };
  move(target);
  return {
    update: move,
    destroy() {
      anchor.remove();
      node.remove();
    },
  };
}

/**
 * The blocking gate: placed on the body, the page root made inert (restored
 * afterwards), focus moved inside with Tab kept among its controls, and given
 * back to where it was when the gate goes.
 */
export function blockingGate(node: HTMLElement, rootId = "root") {
  const doc = node.ownerDocument;
  doc.body.appendChild(node);
  const modal = useModalFocus(node, {});
  const root = doc.getElementById(rootId);
  const wasInert = root?.hasAttribute("inert") ?? false;
  root?.setAttribute("inert", "");
  return {
    destroy() {
      if (root && !wasInert) root.removeAttribute("inert");
      modal.destroy();
      node.remove();
    },
  };
}
