// The splitter between the caption pane and the speak pane: the first pane's
// share of the panel in percent.
export const DEFAULT_SHARE = 38;
export const KEY_STEP = 2;
const HANDLE_PX = 10;

/** The share a pointer at `offset` px into a panel of `size` px asks for. */
export function shareFromPointer(offset: number, size: number): number {
  return ((offset - HANDLE_PX / 2) / (size - HANDLE_PX)) * 100;
}

/** Keeps `share` between the bounds that leave each pane its minimum width or height. */
export function clampShare(share: number, size: number, stacked: boolean): number {
  const usable = size - HANDLE_PX;
  const minimum = stacked ? 160 : 320;
  const k = usable > 0 ? Math.min(45, Math.max(25, (minimum / usable) * 100)) : 45;
  const lower = stacked ? k : Math.min(DEFAULT_SHARE, k);
  const upper = 100 - k;
  if (!Number.isFinite(share)) return DEFAULT_SHARE;
  return Math.min(upper, Math.max(lower, share));
}
