import { describe, expect, it } from "vitest";
import { clampShare, DEFAULT_SHARE, shareFromPointer } from "../../../../../src/views/main/session/splitter";
import {
  createRouteErrorDismissal,
  listenRouteErrorKind,
  type RouteErrorEntry,
} from "../../../../../src/conversation/routeErrors";
import { reportRuntimeError, runtimeErrorStore } from "../../../../../src/diagnostics/runtimeErrors";
import type { ConversationSegment } from "../../../../../src/conversation/captions";
import type { ErrorKind } from "../../../../../src/shell/errorKinds.generated";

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
    for (const [share, size, stacked, expected] of cases)
      expect(clampShare(share, size, stacked)).toBeCloseTo(expected, 5);
  });
});

describe("route-error auto-dismissal", () => {
  const routeError = (id: string, kind: ErrorKind | null, extra: Partial<RouteErrorEntry> = {}): RouteErrorEntry => ({
    id,
    code: "AUDIO_ROUTE_UNAVAILABLE",
    direction: "listen",
    stage: "capture",
    service: "audio",
    kind,
    ...extra,
  });

  it("classifies only listen capture route errors of the two kinds they carry", () => {
    expect(listenRouteErrorKind(routeError("a", "target_exited"))).toBe("target_exited");
    expect(listenRouteErrorKind(routeError("a", "teams_render_silent"))).toBe("teams_render_silent");
    expect(listenRouteErrorKind(routeError("a", "capture_failed"))).toBeNull();
    expect(listenRouteErrorKind(routeError("a", null))).toBeNull();
    expect(listenRouteErrorKind(routeError("a", "target_exited", { direction: "speak" }))).toBeNull();
    expect(listenRouteErrorKind(routeError("a", "target_exited", { code: "OTHER" }))).toBeNull();
  });

  it("dismisses the errors present at start once a settled caption with both texts arrives", () => {
    let active = [routeError("r1", "target_exited"), routeError("x", null, { code: "NETWORK" })];
    const dismissed: string[] = [];
    const centre = { activeErrors: () => active, dismiss: (id: string) => dismissed.push(id) };
    const d = createRouteErrorDismissal(() => centre);
    d.listenActiveChanged(true);
    active = [...active, routeError("r2", "target_exited")];
    const seg = (s: Partial<ConversationSegment>): ConversationSegment => ({
      id: "c",
      direction: "listen",
      original: "hola",
      translated: "hello",
      timestamp: 1,
      ...s,
    });
    for (const notYet of [
      seg({ pending: true }),
      seg({ translated: "" }),
      seg({ incomplete: true }),
      seg({ failed: true }),
      undefined,
    ]) {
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
    reportRuntimeError({
      direction: "listen",
      stage: "capture",
      service: "audio",
      message: "AUDIO_CAPTURE_ERROR: target_exited: 所选软件已退出，请重新选择并启动听译",
      personText: { code: "MEETING_APP_EXITED", details: [], kind: "target_exited" },
    });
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
    const fault = reportRuntimeError({
      direction: "listen",
      stage: "asr_stream",
      service: "asr",
      message: "speech recognition provider unavailable",
    });
    reportRuntimeError({
      direction: "speak",
      stage: "asr",
      service: "asr",
      message: "speech recognition provider unavailable",
    });
    const d = createRouteErrorDismissal();
    d.listenActiveChanged(true);
    const caption = (timestamp: number, extra: Partial<ConversationSegment> = {}): ConversationSegment => ({
      id: "c",
      direction: "listen",
      original: "hola",
      translated: "hello",
      timestamp,
      ...extra,
    });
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
