// Reordering the pending speech list by drag or keys: where a dragged item
// would land, and which moves keep a playing (or paused) current item in place.

export type DropSide = "before" | "after";

export interface OrderItem {
  id: string;
  status: string;
}

export interface DropTarget {
  id: string;
  side: DropSide;
}

/**
 * The item that may not change its place: the current one while the queue
 * plays or pauses it, or while it is itself playing or paused.
 */
export function lockedCurrentId(items: readonly OrderItem[], currentId: string | null, status: string): string | null {
  if (!currentId) return null;
  const current = items.find((i) => i.id === currentId);
  if (!current) return null;
  const active =
    status === "playing" || status === "paused" || current.status === "playing" || current.status === "paused";
  return active ? currentId : null;
}

/** The ids after moving `id` before or after `targetId`; null when either is missing. */
export function movedOrder(ids: readonly string[], id: string, targetId: string, side: DropSide): string[] | null {
  if (id === targetId || !ids.includes(id) || !ids.includes(targetId)) return null;
  const rest = ids.filter((x) => x !== id);
  const at = rest.indexOf(targetId) + (side === "after" ? 1 : 0);
  rest.splice(at, 0, id);
  return rest;
}

/** A move is valid when it changes the order and leaves a locked current item at its index. */
export function isValidMove(
  items: readonly OrderItem[],
  locked: string | null,
  id: string,
  target: DropTarget,
): boolean {
  if (id === locked) return false;
  const ids = items.map((i) => i.id);
  const next = movedOrder(ids, id, target.id, target.side);
  if (!next || next.every((x, n) => x === ids[n])) return false;
  return locked === null || next.indexOf(locked) === ids.indexOf(locked);
}

/**
 * The drop target under the pointer: the first other item whose vertical
 * midpoint lies below it ("before"), else the last other item ("after").
 */
export function dropTargetAt(
  rows: ReadonlyArray<{ id: string; top: number; height: number }>,
  draggedId: string,
  pointerY: number,
): DropTarget | null {
  const others = rows.filter((r) => r.id !== draggedId);
  if (others.length === 0) return null;
  const below = others.find((r) => r.top + r.height / 2 > pointerY);
  return below ? { id: below.id, side: "before" } : { id: others[others.length - 1].id, side: "after" };
}

/** ArrowUp puts the item before its previous neighbour, ArrowDown after its next one. */
export function keyTarget(items: readonly OrderItem[], id: string, key: "ArrowUp" | "ArrowDown"): DropTarget | null {
  const at = items.findIndex((i) => i.id === id);
  if (at < 0) return null;
  const next = key === "ArrowUp" ? items[at - 1] : items[at + 1];
  return next ? { id: next.id, side: key === "ArrowUp" ? "before" : "after" } : null;
}
