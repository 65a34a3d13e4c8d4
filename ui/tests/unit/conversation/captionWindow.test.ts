import { describe, expect, it } from "vitest";
import { captionWindow, captionStyle, earlierStart } from "../../../src/conversation/captionWindow";
import type { ConversationSegment } from "../../../src/conversation/captions";

describe("caption window", () => {
  const many = Array.from({ length: 300 }, (_, i): ConversationSegment => ({
    id: String(i),
    direction: i % 3 === 0 ? "speak" : "listen",
    original: "o",
    translated: "t",
    timestamp: i,
  }));

  const positions = {
    listen: many.flatMap((s, i) => (s.direction === "listen" ? [i] : [])),
    speak: many.flatMap((s, i) => (s.direction === "speak" ? [i] : [])),
  };

  it("the last 50 of the filter, or everything from a pinned start; earlier steps", () => {
    const all = captionWindow(many, positions, "all", 50, null);
    expect([all.shown.length, all.start, all.hasEarlier, all.shown[0].id]).toEqual([50, 250, true, "250"]);
    const speak = captionWindow(many, positions, "speak", 50, null);
    expect(speak.shown.every((s) => s.direction === "speak")).toBe(true);
    expect([speak.shown.length, speak.shown[0].id, speak.start, speak.hasEarlier]).toEqual([50, "150", 150, true]);
    const pinned = captionWindow(many, positions, "all", 50, 200);
    expect([pinned.shown.length, pinned.shown[0].id]).toEqual([100, "200"]);
    const pinnedListen = captionWindow(many, positions, "listen", 50, 200);
    expect([pinnedListen.shown[0].id, pinnedListen.shown.length, pinnedListen.hasEarlier]).toEqual(["200", 67, true]);
    expect(captionWindow(many.slice(0, 10), positions, "all", 50, null).hasEarlier).toBe(false);
    expect(captionWindow([], { listen: [], speak: [] }, "speak", 50, null)).toEqual({
      shown: [],
      start: 0,
      hasEarlier: false,
    });
    expect(earlierStart(positions, "all", 250, 100)).toBe(150);
    expect(earlierStart(positions, "speak", 150, 10)).toBe(120);
    expect(earlierStart(positions, "speak", 3, 100)).toBe(0);
  });

  it("style: opacity clamped to 20..100, the workspace ink for the full layout's default colour", () => {
    expect(captionStyle({ backgroundOpacity: 5, fontSize: 18, subtitleTextColor: "#ffffff" }, "full")).toBe(
      "font-size: 18px; --caption-opacity: 0.2; color: var(--ws-ink, #26372f);",
    );
    expect(
      captionStyle(
        { backgroundOpacity: 80, fontSize: 24, subtitleTextColor: "#ffcc00", useDefaultTextColor: false },
        "compact",
      ),
    ).toBe("font-size: 24px; --caption-opacity: 0.8; color: #ffcc00;");
    expect(captionStyle({ backgroundOpacity: 100, fontSize: 18, subtitleTextColor: "#ffffff" }, "compact")).toContain(
      "color: #ffffff",
    );
  });
});
