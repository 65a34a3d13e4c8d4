// Resizing the frameless floating window from its edges and corners.
import type { Monitor, Position, Size, WindowHandle } from "../../shell/window";
import { fitToMonitor } from "../../conversationSync/geometry";

export type Edge = "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";
export const EDGES: readonly Edge[] = ["n", "s", "e", "w", "ne", "nw", "se", "sw"];

export interface ResizeStart {
  pointer: Position;
  size: Size;
  /** Logical. */
  position: Position;
  scale: number;
  monitor: Monitor;
}

/** New logical size and position for a pointer that moved by (dx, dy) logical px. */
export function resizeFrom(
  edge: Edge,
  start: ResizeStart,
  dx: number,
  dy: number,
  tall: boolean,
): { size: Size; position: Position } {
  const width = start.size.width + (edge.includes("e") ? dx : edge.includes("w") ? -dx : 0);
  const height = start.size.height + (edge.includes("s") ? dy : edge.includes("n") ? -dy : 0);
  const physical = { x: start.position.x * start.scale, y: start.position.y * start.scale };
  const fitted = fitToMonitor({ width, height }, physical, start.monitor, tall);
  const position = { ...start.position };
  if (edge.includes("w")) position.x = start.position.x + start.size.width - fitted.size.width;
  if (edge.includes("n")) position.y = start.position.y + start.size.height - fitted.size.height;
  return { size: fitted.size, position };
}

/** Applies sizes one at a time; moves that arrive meanwhile collapse into the newest. */
export function createResizeApplier(win: WindowHandle, onError: (error: unknown) => void) {
  let running = false;
  let next: { size: Size; position: Position } | null = null;
  let last: { size: Size; position: Position } | null = null;
  async function drain() {
    if (running) return;
    running = true;
    try {
      while (next) {
        const step = next;
        next = null;
        last = step;
        await win.setPosition(step.position);
        await win.setSize(step.size);
      }
    } catch (error) {
      onError(error);
    } finally {
      running = false;
    }
  }
  return {
    apply(step: { size: Size; position: Position }) {
      next = step;
      void drain();
    },
    async release() {
      if (last) await win.setPosition(last.position).catch(onError);
    },
    busy: () => running,
  };
}
