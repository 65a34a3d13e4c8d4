import { describe, expect, it } from "vitest";
import { clampShare, DEFAULT_SHARE, shareFromPointer } from "../../../../../src/views/main/session/splitter";
import { createRouteErrorDismissal, listenRouteErrorKind, type RuntimeErrorEntry } from "../../../../../src/conversation/routeErrors";
import { reportRuntimeError, runtimeErrorStore } from "../../../../../src/diagnostics/runtimeErrors";
import { captionWindow, captionStyle, earlierStart } from "../../../../../src/views/main/session/captionWindow";
import type { ConversationSegment } from "../../../../../src/conversation/captions";

describe("splitter", () => {
  it("pointer position and bounds side by side and stacked", () => {
    expect(shareFromPointer(505, 1010)).toBe(50);
    // [share, size, stacked, expected]
    const cases: Array<[number, number, boolean, number]> = [
      [10, 1010, false, 32], // k = 32 (320 of 1000), lower min(38, 32)
      [90, 1010, false, 68],
      [10, 510, false, 38], // k = 45 capped, lower min(38, 45) = 38
      [90, 510, false, 55],
      [10, 1010, true, 25], // k = max(25, 16) = 25
      [90, 410, true, 60], // k = 40 (160 of 400)
      [Number.NaN, 1010, false, DEFAULT_SHARE],
    ];
    for (const [share, size, stacked, expected] of cases) expect(clampShare(share, size, stacked)).toBeCloseTo(expected, 5);
  });
});

describe("route-error auto-dismissal", () => {
  const routeError = (id: string, summary: string, extra: Partial<RuntimeErrorEntry> = {}): RuntimeErrorEntry => ({
    id,
    code: "AUDIO_ROUTE_UNAVAILABLE",
    direction: "listen",
    stage: "capture",
    service: "audio",
    summary,
    ...extra,
  });

  it("classifies only listen capture route errors with the two summaries", () => {
    expect(listenRouteErrorKind(routeError("a", "AUDIO_CAPTURE_ERROR: target_exited: Zoom quit"))).toBe("target_exited");
    expect(listenRouteErrorKind(routeError("a", "AUDIO_CAPTURE_ERROR:teams_render_silent: no audio"))).toBe("teams_render_silent");
    expect(listenRouteErrorKind(routeError("a", "AUDIO_CAPTURE_ERROR: device_lost: x"))).toBeNull();
    expect(listenRouteErrorKind(routeError("a", "AUDIO_CAPTURE_ERROR: target_exited: x", { direction: "speak" }))).toBeNull();
    expect(listenRouteErrorKind(routeError("a", "AUDIO_CAPTURE_ERROR: target_exited: x", { code: "OTHER" }))).toBeNull();
  });

  it("dismisses the errors present at start once a settled caption with both texts arrives", () => {
    let active = [routeError("r1", "AUDIO_CAPTURE_ERROR: target_exited: Zoom"), routeError("x", "something else", { code: "NETWORK" })];
    const dismissed: string[] = [];
    const centre = { activeErrors: () => active, dismiss: (id: string) => dismissed.push(id) };
    const d = createRouteErrorDismissal(() => centre);
    d.listenActiveChanged(true);
    active = [...active, routeError("r2", "AUDIO_CAPTURE_ERROR: target_exited: later")];
    const seg = (s: Partial<ConversationSegment>): ConversationSegment => ({ id: "c", direction: "listen", original: "hola", translated: "hello", timestamp: 1, ...s });
    for (const notYet of [seg({ pending: true }), seg({ translated: "" }), seg({ incomplete: true }), seg({ failed: true }), undefined]) {
      d.captionCompleted(notYet);
    }
    expect(dismissed).toEqual([]);
    d.captionCompleted(seg({}));
    expect(dismissed).toEqual(["r1"]);
    // Listening off forgets; nothing is dismissed later.
    d.listenActiveChanged(true);
    d.listenActiveChanged(false);
    d.captionCompleted(seg({}));
    expect(dismissed).toEqual(["r1"]);
  });
});

describe("route-error auto-dismissal with the runtime error centre", () => {
  it("a target that quit is cleared from the centre once captions flow again; other errors stay", () => {
    reportRuntimeError({ direction: "listen", stage: "capture", service: "audio", code: "AUDIO_ROUTE_UNAVAILABLE", message: "AUDIO_CAPTURE_ERROR: target_exited: Zoom quit" });
    reportRuntimeError({ direction: "listen", stage: "asr", service: "asr", message: "recognition timed out" });
    expect(runtimeErrorStore.get().activeErrors).toHaveLength(2);
    const d = createRouteErrorDismissal();
    d.listenActiveChanged(true);
    expect(d.remembered().size).toBe(1);
    d.captionCompleted({ id: "c", direction: "listen", original: "hola", translated: "hello", timestamp: 1 });
    const left = runtimeErrorStore.get().activeErrors;
    expect(left).toHaveLength(1);
    expect(left[0].diagnostic.stage).toBe("asr");
  });
});

describe("recognition faults end with listening recovered", () => {
  it("a caption begun after the fault's last report clears it; one begun before, or one still pending, does not", () => {
    runtimeErrorStore.clearRuntimeErrors();
    const fault = reportRuntimeError({ direction: "listen", stage: "asr_stream", service: "asr", message: "speech recognition provider unavailable" });
    reportRuntimeError({ direction: "speak", stage: "asr", service: "asr", message: "speech recognition provider unavailable" });
    const d = createRouteErrorDismissal();
    d.listenActiveChanged(true);
    const caption = (timestamp: number, extra: Partial<ConversationSegment> = {}): ConversationSegment => ({ id: "c", direction: "listen", original: "hola", translated: "hello", timestamp, ...extra });
    d.captionCompleted(caption(fault.lastSeenAt - 1));
    d.captionCompleted(caption(fault.lastSeenAt + 1, { pending: true }));
    expect(runtimeErrorStore.get().activeErrors.map((e) => e.id)).toContain(fault.id);
    d.captionCompleted(caption(fault.lastSeenAt + 1));
    const left = runtimeErrorStore.get().activeErrors;
    expect(left.map((e) => e.id)).not.toContain(fault.id);
    // Speaking's own recognition fault is not listening's to clear.
    expect(left.map((e) => e.diagnostic.direction)).toEqual(["speak"]);
    runtimeErrorStore.clearRuntimeErrors();
  });
});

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
    expect(captionWindow([], { listen: [], speak: [] }, "speak", 50, null)).toEqual({ shown: [], start: 0, hasEarlier: false });
    expect(earlierStart(positions, "all", 250, 100)).toBe(150);
    expect(earlierStart(positions, "speak", 150, 10)).toBe(120);
    expect(earlierStart(positions, "speak", 3, 100)).toBe(0);
  });

  it("style: opacity clamped to 20..100, the workspace ink for the full layout's default colour", () => {
    expect(captionStyle({ backgroundOpacity: 5, fontSize: 18, subtitleTextColor: "#ffffff" }, "full")).toBe(
      "font-size: 18px; --caption-opacity: 0.2; color: var(--ws-ink, #26372f);",
    );
    expect(captionStyle({ backgroundOpacity: 80, fontSize: 24, subtitleTextColor: "#ffcc00", useDefaultTextColor: false }, "compact")).toBe(
      "font-size: 24px; --caption-opacity: 0.8; color: #ffcc00;",
    );
    expect(captionStyle({ backgroundOpacity: 100, fontSize: 18, subtitleTextColor: "#ffffff" }, "compact")).toContain("color: #ffffff");
  });
});
