// Where the toast column goes so that it covers none of what the person must
// reach: the device bar and the language summary of the session page, and the
// button row of every open dialog.
import { openModalElements } from "../stores/modalFocus";

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** "top": centred at the top of the window; "bottom": in the bottom right corner. */
export type ToastPlacement = "top" | "bottom";

export const TOAST_EDGE_GAP = 16;

/** Areas toasts never lie over. */
export const GUARDED_SELECTORS = [
  '[data-testid="device-bar"]',
  '[data-testid="language-summary"]',
  ".session-settings-strip",
];

function overlap(a: Box, b: Box): number {
  const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
  const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

/** The box the toast column of the given size takes at a placement. */
export function toastBox(
  placement: ToastPlacement,
  view: { width: number; height: number },
  stack: { width: number; height: number },
): Box {
  if (placement === "top") {
    const left = (view.width - stack.width) / 2;
    return { left, top: TOAST_EDGE_GAP, right: left + stack.width, bottom: TOAST_EDGE_GAP + stack.height };
  }
  const right = view.width - TOAST_EDGE_GAP;
  const bottom = view.height - TOAST_EDGE_GAP;
  return { left: right - stack.width, top: bottom - stack.height, right, bottom };
}

/** An area toasts keep clear of; a hard one (device bar, summary, a dialog's buttons) outweighs any number of others. */
export interface Guarded extends Box {
  hard?: boolean;
}

const HARD_WEIGHT = 1e6;

/** How much of the guarded areas the column covers at a placement. */
export function coverCost(
  placement: ToastPlacement,
  view: { width: number; height: number },
  stack: { width: number; height: number },
  guarded: Guarded[],
): number {
  const box = toastBox(placement, view, stack);
  return guarded.reduce((sum, g) => sum + overlap(box, g) * (g.hard ? HARD_WEIGHT : 1), 0);
}

/**
 * The placement that covers least of the guarded areas; on a tie, with a
 * dialog open the top (dialogs keep their buttons at the bottom), otherwise
 * the bottom corner (the top holds the header, the device bar and the
 * language summary).
 */
export function chooseToastPlacement(
  view: { width: number; height: number },
  stack: { width: number; height: number },
  guarded: Guarded[],
  modalOpen: boolean,
): ToastPlacement {
  const order: ToastPlacement[] = modalOpen ? ["top", "bottom"] : ["bottom", "top"];
  let best = order[0];
  let bestCost = Infinity;
  for (const placement of order) {
    const cost = coverCost(placement, view, stack, guarded);
    if (cost < bestCost) {
      best = placement;
      bestCost = cost;
    }
  }
  return best;
}

function shownBox(el: Element): Box | null {
  const r = el.getBoundingClientRect();
  if (r.width <= 1 || r.height <= 1) return null;
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

/** The lowest row of buttons of a dialog: those whose boxes reach the lowest button's line. */
export function buttonRowBox(dialog: Element): Box | null {
  const boxes = Array.from(dialog.querySelectorAll("button"))
    .map(shownBox)
    .filter((b): b is Box => b !== null);
  if (!boxes.length) return null;
  const lowest = boxes.reduce((a, b) => (b.bottom > a.bottom ? b : a));
  const row = boxes.filter((b) => b.bottom > lowest.top);
  return row.reduce((a, b) => ({
    left: Math.min(a.left, b.left),
    top: Math.min(a.top, b.top),
    right: Math.max(a.right, b.right),
    bottom: Math.max(a.bottom, b.bottom),
  }));
}

/** The open dialogs: those marked modal, in the page's order, then the focus stack's. */
export function openDialogs(doc: Document): Element[] {
  const marked = Array.from(doc.querySelectorAll('[aria-modal="true"]')).filter((el) => el.getClientRects().length > 0);
  const stacked = openModalElements().filter((el) => el.isConnected && el.getClientRects().length > 0);
  return [...new Set([...marked, ...stacked])];
}

/** Where the open dialogs lie. */
export function openDialogBoxes(doc: Document): Box[] {
  return openDialogs(doc)
    .map(shownBox)
    .filter((b): b is Box => b !== null);
}

/** Whether the column at a placement would lie over one of the dialogs, or come within `gap` px of it. */
export function coversDialog(
  placement: ToastPlacement,
  view: { width: number; height: number },
  stack: { width: number; height: number },
  dialogs: Box[],
  gap = 8,
): boolean {
  const b = toastBox(placement, view, stack);
  const near = { left: b.left - gap, top: b.top - gap, right: b.right + gap, bottom: b.bottom + gap };
  return dialogs.some((d) => overlap(near, d) > 0);
}

const CONTROLS = 'button, select, input:not([type=hidden]), textarea, a[href], [role="switch"], [role="tab"]';

export interface Measured {
  view: { width: number; height: number };
  stack: { width: number; height: number };
  guarded: Guarded[];
  modalOpen: boolean;
}

/** Measures the page and the toast column: what the column must keep clear of. */
export function measureToastSurroundings(doc: Document, column: HTMLElement): Measured {
  const win = doc.defaultView;
  const view = { width: win?.innerWidth ?? 0, height: win?.innerHeight ?? 0 };
  const r = column.getBoundingClientRect();
  const stack = { width: r.width, height: r.height };
  const dialogs = openDialogs(doc);
  const guarded: Guarded[] = [];
  // Behind a dialog the page cannot be used anyway; then only the top dialog's controls count.
  const scope: ParentNode = dialogs.at(-1) ?? doc;
  if (!dialogs.length) {
    for (const selector of GUARDED_SELECTORS) {
      for (const el of Array.from(doc.querySelectorAll(selector))) {
        const b = shownBox(el);
        if (b) guarded.push({ ...b, hard: true });
      }
    }
  }
  for (const dialog of dialogs) {
    const row = buttonRowBox(dialog);
    if (row) guarded.push({ ...row, hard: true });
  }
  for (const el of Array.from(scope.querySelectorAll(CONTROLS))) {
    if (column.contains(el)) continue;
    const b = shownBox(el);
    if (b) guarded.push(b);
  }
  return { view, stack, guarded, modalOpen: dialogs.length > 0 };
}

/**
 * Beside the captions the toast column in the bottom corner lies over the
 * speak pane only: then that pane alone gives up the room the column needs
 * (answered in px), so the caption list keeps its height and the page does
 * not move. Null when the column would reach over the caption pane, the panes
 * are stacked or not shown, or their bottom is out of the window: then the
 * whole view gives up a strip.
 */
export function speakPaneRoom(
  doc: Document,
  view: { width: number; height: number },
  stack: { width: number; height: number },
): number | null {
  const panes = doc.querySelector('[data-testid="session-panes"]');
  const captions = panes?.querySelector(".caption-pane");
  const speak = panes?.querySelector('[data-testid="speak-pane"]');
  const shell = panes?.closest(".workspace-shell");
  if (!panes || !captions || !speak || !shell || panes.classList.contains("stacked") || !panes.getClientRects().length)
    return null;
  const p = panes.getBoundingClientRect();
  // Measured from the view's own bottom edge, so the answer is the same while the view gives up a strip.
  const bottom = view.height - (shell.getBoundingClientRect().bottom - p.bottom);
  const column = toastBox("bottom", view, stack);
  if (column.left < captions.getBoundingClientRect().right + 4 || p.top >= column.top || bottom > view.height + 0.5)
    return null;
  return Math.max(0, Math.ceil(bottom - column.top + 8));
}
