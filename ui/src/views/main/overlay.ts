// Window sizing while an overlay (meeting preparation, the settings dialog)
// covers the main window: the window grows to at least 720 logical pixels,
// within its monitor's work area, and returns to its old size and place after.
import type { Position, Size, WindowHandle } from "../../shell/window";

export const OVERLAY_MIN_HEIGHT = 720;
export const OVERLAY_EDGE = 16;
const WORK_AREA_ROOM = 32;
const FLOOR_HEIGHT = 360;
const FALLBACK_AREA_HEIGHT = 752;

export interface WorkArea {
  top: number;
  height: number;
}

export interface OverlayPlacement {
  top: number;
  height: number;
  /** The top moves by more than one pixel. */
  move: boolean;
  /** The height changes by more than one pixel. */
  resize: boolean;
}

/** Where a window of this height and top goes while an overlay is open (logical pixels). */
export function overlayPlacement(current: { top: number; height: number }, area: WorkArea): OverlayPlacement {
  const height = Math.min(
    Math.max(current.height, OVERLAY_MIN_HEIGHT),
    Math.max(FLOOR_HEIGHT, area.height - WORK_AREA_ROOM),
  );
  const low = area.top + OVERLAY_EDGE;
  const high = area.top + area.height - height - OVERLAY_EDGE;
  const top = high < low ? area.top : Math.min(Math.max(current.top, low), high);
  return { top, height, move: Math.abs(top - current.top) > 1, resize: Math.abs(height - current.height) > 1 };
}

/** The work area of the window's monitor in logical pixels; the screen's height without a monitor. */
export async function overlayWorkArea(win: WindowHandle, screenHeight: () => number): Promise<WorkArea> {
  const monitor = await win.currentMonitor();
  if (!monitor) return { top: 0, height: screenHeight() || FALLBACK_AREA_HEIGHT };
  const scale = monitor.scaleFactor || 1;
  return { top: monitor.workArea.position.y / scale, height: monitor.workArea.size.height / scale };
}

/**
 * Applies overlay sizing to a window, one change after another. `set(true)`
 * remembers the window's logical size and position and makes room; `set(false)`
 * restores them. Failures are logged and leave the chain usable.
 */
export function createOverlaySizer(
  win: WindowHandle,
  screenHeight: () => number = () => window.screen?.availHeight ?? 0,
) {
  let chain: Promise<void> = Promise.resolve();
  let remembered: { size: Size; position: Position } | null = null;

  async function open(): Promise<void> {
    if (remembered) return;
    const scale = (await win.scaleFactor()) || 1;
    const inner = await win.innerSize();
    const outer = await win.outerPosition();
    const size = { width: inner.width / scale, height: inner.height / scale };
    const position = { x: outer.x / scale, y: outer.y / scale };
    remembered = { size, position };
    const area = await overlayWorkArea(win, screenHeight);
    const target = overlayPlacement({ top: position.y, height: size.height }, area);
    if (target.move) await win.setPosition({ x: position.x, y: target.top });
    if (target.resize) await win.setSize({ width: size.width, height: target.height });
  }

  async function close(): Promise<void> {
    const before = remembered;
    if (!before) return;
    remembered = null;
    await win.setSize(before.size);
    await win.setPosition(before.position);
  }

  return {
    set(overlayOpen: boolean): Promise<void> {
      chain = chain
        .then(() => (overlayOpen ? open() : close()))
        .catch((error) => console.warn("[app] overlay window resize failed:", error));
      return chain;
    },
  };
}
