// Size and position of the floating window: per-layout sizes, fitting to a
// monitor's work area, and placement.
import type { Monitor, Position, Size, SizeConstraints, WindowHandle } from "../shell/window";
import { subtitleSettings } from "../storage/keys";
import type { FloatingLayout } from "./protocol";

export const MIN_WIDTH = 440;
export const CAPTIONS_MIN_HEIGHT = 81;
export const REPLY_MIN_HEIGHT = 520;
export const DIALOG_HEIGHT = 620;
export const DEFAULT_WIDTH = 490;
export const CREATE_MIN_HEIGHT = 180;

export const displayModeOfLayout = (layout: FloatingLayout) => (layout === "reply" ? "full" : "compact");

export interface SavedSizes {
  compact: Size | null;
  full: Size | null;
  legacy: Size | null;
  /** The legacy "compact" flag: true names the caption-only layout. */
  legacyCompact: boolean;
}

export function readSavedSizes(): SavedSizes {
  return {
    compact: subtitleSettings.readSize("compact"),
    full: subtitleSettings.readSize("full"),
    legacy: subtitleSettings.readSize("shared"),
    legacyCompact: subtitleSettings.readCompact(),
  };
}

const validSize = (s: Size | null): s is Size =>
  !!s && Number.isFinite(s.width) && Number.isFinite(s.height) && s.width > 0 && s.height > 0;

/** The size a layout opens with. */
export function sizeForLayout(layout: FloatingLayout, titlePinned: boolean, saved: SavedSizes): Size {
  const own = layout === "reply" ? saved.full : saved.compact;
  if (validSize(own)) return own;
  const other = layout === "reply" ? saved.compact : saved.full;
  if (validSize(saved.legacy) && !validSize(other) && saved.legacyCompact === (layout === "captions"))
    return saved.legacy;
  if (layout === "reply") return { width: DEFAULT_WIDTH, height: 700 };
  return { width: DEFAULT_WIDTH, height: titlePinned ? 264 : 220 };
}

export interface Fitted {
  size: Size;
  /** Physical pixels. */
  position: Position;
  constraints: Required<SizeConstraints>;
}

/** Clamps a logical size and a physical position into a monitor's work area. */
export function fitToMonitor(size: Size, position: Position, monitor: Monitor, tall: boolean): Fitted {
  const s = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
  const W = Math.floor(monitor.workArea.size.width / s);
  const H = Math.floor(monitor.workArea.size.height / s);
  const minWidth = Math.min(MIN_WIDTH, W);
  const minHeight = Math.min(tall ? REPLY_MIN_HEIGHT : CAPTIONS_MIN_HEIGHT, H);
  const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
  const width = clamp(Math.round(size.width), minWidth, W);
  const height = clamp(Math.round(size.height), minHeight, H);
  const area = monitor.workArea;
  const x = clamp(Math.round(position.x), area.position.x, area.position.x + area.size.width - Math.round(width * s));
  const y = clamp(Math.round(position.y), area.position.y, area.position.y + area.size.height - Math.round(height * s));
  return {
    size: { width, height },
    position: { x, y },
    constraints: { minWidth, minHeight, maxWidth: W, maxHeight: H },
  };
}

function contains(monitor: Monitor, p: Position): boolean {
  const a = monitor.workArea;
  return (
    p.x >= a.position.x &&
    p.y >= a.position.y &&
    p.x < a.position.x + a.size.width &&
    p.y < a.position.y + a.size.height
  );
}

export interface PlacementInput {
  layout: FloatingLayout;
  titlePinned: boolean;
  dialogOpen: boolean;
  /** Physical position to use when nothing is saved. */
  fallback?: Position | null;
}

export interface PlacementFacts {
  saved: SavedSizes;
  savedPhysical: Position | null;
  legacyLogical: Position | null;
  scaleFactor: number;
  current: Position;
  monitors: Monitor[];
  currentMonitor: Monitor | null;
}

/** Where and how big the window goes, from what is saved and what the screen offers. */
export function computePlacement(input: PlacementInput, facts: PlacementFacts): Fitted & { monitor: Monitor } {
  const position =
    facts.savedPhysical ??
    (facts.legacyLogical
      ? { x: facts.legacyLogical.x * facts.scaleFactor, y: facts.legacyLogical.y * facts.scaleFactor }
      : null) ??
    input.fallback ??
    facts.current;
  const monitor = facts.monitors.find((m) => contains(m, position)) ?? facts.currentMonitor ?? facts.monitors[0];
  if (!monitor) throw new Error("no monitor");
  const size = { ...sizeForLayout(input.layout, input.titlePinned, facts.saved) };
  if (input.dialogOpen && size.height < DIALOG_HEIGHT) size.height = DIALOG_HEIGHT;
  return { ...fitToMonitor(size, position, monitor, input.layout === "reply" || input.dialogOpen), monitor };
}

let placing: Promise<unknown> = Promise.resolve();

/** Places the window; placements run one after another. */
export function placeWindow(win: WindowHandle, input: PlacementInput): Promise<Fitted> {
  const run = placing.then(async () => {
    const [scaleFactor, current, monitors, currentMonitor] = await Promise.all([
      win.scaleFactor(),
      win.outerPosition(),
      win.availableMonitors().catch(() => [] as Monitor[]),
      win.currentMonitor(),
    ]);
    const fitted = computePlacement(input, {
      saved: readSavedSizes(),
      savedPhysical: subtitleSettings.readPhysicalPosition(),
      legacyLogical: subtitleSettings.readPosition(),
      scaleFactor: scaleFactor || 1,
      current: current ?? { x: 0, y: 0 },
      monitors: Array.isArray(monitors) ? monitors : [],
      currentMonitor,
    });
    const s = fitted.monitor.scaleFactor > 0 ? fitted.monitor.scaleFactor : 1;
    await win.setSizeConstraints(fitted.constraints);
    await win.setPosition({ x: Math.round(fitted.position.x / s), y: Math.round(fitted.position.y / s) });
    await win.setSize(fitted.size);
    return fitted;
  });
  placing = run.catch(() => undefined);
  return run;
}

/** The share of the caption pane after a divider key or drag, from 0 to 1. */
export function dividerBounds(panesHeight: number, innerHeight: number): { min: number; max: number } | null {
  const h = panesHeight - 16;
  if (panesHeight <= 16) return null;
  const small = innerHeight < 500;
  const captionMin = small ? innerHeight * 0.3 : 180;
  const replyMin = small ? innerHeight * 0.4 : 240;
  const min = Math.min(1, captionMin / h);
  const max = Math.max(min, 1 - replyMin / h);
  return { min, max };
}

export type DividerKey = "ArrowUp" | "ArrowDown" | "Home" | "End";

export function dividerKey(share: number, key: DividerKey, panesHeight: number, innerHeight: number): number {
  const b = dividerBounds(panesHeight, innerHeight);
  if (!b) return share;
  const clamp = (v: number) => Math.min(b.max, Math.max(b.min, v));
  switch (key) {
    case "ArrowUp":
      return clamp(share - 0.05);
    case "ArrowDown":
      return clamp(share + 0.05);
    case "Home":
      return b.min;
    case "End":
      return b.max;
  }
}

/** Share for a drag: the caption pane ends 8 px above the pointer. */
export function dividerDrag(
  pointerY: number,
  panesTop: number,
  panesHeight: number,
  innerHeight: number,
): number | null {
  const b = dividerBounds(panesHeight, innerHeight);
  if (!b) return null;
  const share = (pointerY - panesTop - 8) / (panesHeight - 16);
  return Math.min(b.max, Math.max(b.min, share));
}
