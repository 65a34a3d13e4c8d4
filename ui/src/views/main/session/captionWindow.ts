// The caption view's window over the timeline and its display style.
import type { ConversationSegment } from "../../../conversation/captions";

export type CaptionFilter = "all" | "listen" | "speak";

export interface CaptionDisplay {
  backgroundOpacity: number;
  fontSize: number;
  subtitleTextColor: string;
  useDefaultTextColor?: boolean;
}

/** The workspace ink colour the full layout uses for the default text colour. */
export const WORKSPACE_INK = "#26372f";

/**
 * The last `size` segments matching `filter` (or, with `from`, every matching
 * segment from that index on). Walks back from the end only as far as the
 * window reaches, so its cost does not grow with the session.
 */
export function captionWindow(
  segments: readonly ConversationSegment[],
  filter: CaptionFilter,
  size: number,
  from: number | null,
): { shown: ConversationSegment[]; start: number; hasEarlier: boolean } {
  const keep = (s: ConversationSegment) => filter === "all" || s.direction === filter;
  let start: number;
  if (from !== null) {
    start = Math.max(0, Math.min(from, segments.length));
  } else if (filter === "all") {
    start = Math.max(0, segments.length - size);
  } else {
    start = segments.length;
    let found = 0;
    for (let i = segments.length - 1; i >= 0 && found < size; i--) {
      if (keep(segments[i])) {
        start = i;
        found++;
      }
    }
  }
  const shown: ConversationSegment[] = [];
  for (let i = start; i < segments.length; i++) if (keep(segments[i])) shown.push(segments[i]);
  let hasEarlier = false;
  if (filter === "all") hasEarlier = start > 0;
  else for (let i = start - 1; i >= 0 && !hasEarlier; i--) hasEarlier = keep(segments[i]);
  return { shown, start, hasEarlier };
}

/** Inline style of one layout: font size, background opacity (20..100 %) and text colour. */
export function captionStyle(d: CaptionDisplay, layout: "full" | "compact"): string {
  const opacity = Math.min(100, Math.max(20, Number.isFinite(d.backgroundOpacity) ? d.backgroundOpacity : 100)) / 100;
  const usesDefault = d.useDefaultTextColor ?? d.subtitleTextColor.toLowerCase() === "#ffffff";
  const color = layout === "full" && usesDefault ? `var(--ws-ink, ${WORKSPACE_INK})` : d.subtitleTextColor;
  return `font-size: ${Math.round(d.fontSize)}px; --caption-opacity: ${opacity}; color: ${color};`;
}
