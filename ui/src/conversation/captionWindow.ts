// The caption view's window over the timeline and its display style.
import type { ConversationSegment } from "./captions";

export type CaptionFilter = "all" | "listen" | "speak";

export interface CaptionDisplay {
  backgroundOpacity: number;
  fontSize: number;
  subtitleTextColor: string;
  useDefaultTextColor?: boolean;
}

/** The workspace ink colour the full layout uses for the default text colour. */
export const WORKSPACE_INK = "#26372f";

/** First index in the ascending `list` whose value is at least `value`. */
function lowerBound(list: readonly number[], value: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The last `size` segments matching `filter` (or, with `from`, every matching
 * segment from that index on). A direction filter reads the direction's
 * positions, so the cost is that of the window, not of the session.
 */
export function captionWindow(
  segments: readonly ConversationSegment[],
  positions: Readonly<Record<"listen" | "speak", readonly number[]>>,
  filter: CaptionFilter,
  size: number,
  from: number | null,
): { shown: ConversationSegment[]; start: number; hasEarlier: boolean } {
  if (filter === "all") {
    const start = from !== null ? Math.max(0, Math.min(from, segments.length)) : Math.max(0, segments.length - size);
    return { shown: segments.slice(start), start, hasEarlier: start > 0 };
  }
  const list = positions[filter];
  const first = from !== null ? lowerBound(list, from) : Math.max(0, list.length - size);
  const shown: ConversationSegment[] = [];
  for (let i = first; i < list.length; i++) shown.push(segments[list[i]]);
  const start = first < list.length ? list[first] : (from ?? segments.length);
  return { shown, start, hasEarlier: first > 0 };
}

/** Where the window starts once `step` more matching entries before `start` are added. */
export function earlierStart(
  positions: Readonly<Record<"listen" | "speak", readonly number[]>>,
  filter: CaptionFilter,
  start: number,
  step: number,
): number {
  if (filter === "all") return Math.max(0, start - step);
  const list = positions[filter];
  const at = Math.max(0, lowerBound(list, start) - step);
  return list.length ? list[at] : 0;
}

/** Whether the layout shows the default text colour (the flag, else the colour being white). */
export function usesDefaultTextColor(d: CaptionDisplay): boolean {
  return d.useDefaultTextColor ?? d.subtitleTextColor.toLowerCase() === "#ffffff";
}

/** Inline style of one layout: font size, background opacity (20..100 %) and text colour. */
export function captionStyle(d: CaptionDisplay, layout: "full" | "compact"): string {
  const opacity = Math.min(100, Math.max(20, Number.isFinite(d.backgroundOpacity) ? d.backgroundOpacity : 100)) / 100;
  const color = layout === "full" && usesDefaultTextColor(d) ? `var(--ws-ink, ${WORKSPACE_INK})` : d.subtitleTextColor;
  return `font-size: ${Math.round(d.fontSize)}px; --caption-opacity: ${opacity}; color: ${color};`;
}
