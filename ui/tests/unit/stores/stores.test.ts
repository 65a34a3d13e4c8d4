import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createToastStore, TOAST_EXIT_MS, TOAST_LIFETIME_MS, TOAST_MAX_SHOWN } from "../../../src/stores/toast";
import { createWorkspaceStore, type SettingsTab } from "../../../src/stores/workspace";
import { createStore } from "../../../src/stores/store";

describe("store", () => {
  it("notifies only on change, and selectors only when their value changes", () => {
    const s = createStore({ a: 1, b: "x" });
    const seen: number[] = [];
    const picked: string[] = [];
    s.subscribe((v) => seen.push(v.a));
    s.select((v) => v.b).subscribe((b) => picked.push(b));
    s.set({ a: 1 });
    s.set((v) => ({ a: v.a + 1 }));
    s.set({ b: "y" });
    expect(seen).toEqual([1, 2, 2]);
    expect(picked).toEqual(["x", "y"]);
  });
});

describe("WorkspaceStore", () => {
  // tab, helpTarget, prior settings tab → page, settings tab, workspace settings tab, help target
  const cases: Array<[SettingsTab | undefined, "telemetry" | undefined, string, string, string, string | null]> = [
    [undefined, undefined, "settings", "general", "general", null],
    ["general", undefined, "settings", "general", "general", null],
    ["audio", undefined, "settings", "audio", "audio", null],
    ["account", undefined, "account", "account", "appearance", null],
    ["help", "telemetry", "help", "help", "appearance", "telemetry"],
    ["account", "telemetry", "account", "account", "appearance", null],
  ];
  it.each(cases)("openSettings(%s, %s)", (tab, target, page, settingsTab, wsTab, helpTarget) => {
    const ws = createWorkspaceStore();
    ws.selectWorkspaceSettingsTab("appearance");
    ws.openSettings(tab, target);
    expect(ws.get()).toMatchObject({
      workspacePage: page,
      settingsTab,
      workspaceSettingsTab: wsTab,
      helpTarget,
      settingsOpen: true,
    });
  });

  it("navigation closes settings and clears the help target; a tour request closes panels", () => {
    const ws = createWorkspaceStore();
    ws.openSettings("help", "telemetry");
    ws.navigateWorkspace("records");
    expect(ws.get()).toMatchObject({ workspacePage: "records", settingsOpen: false, helpTarget: null });
    ws.openSettings("audio");
    ws.openAudioRoute();
    ws.requestMainTour();
    ws.requestMainTour();
    expect(ws.get()).toMatchObject({ mainTourRequest: 2, settingsOpen: false, audioRouteOpen: false });
    ws.toggleAudioRoute();
    expect(ws.get().audioRouteOpen).toBe(true);
  });

  it("a leave guard holds back a change of page until it lets the page go, and only a change of page", () => {
    const ws = createWorkspaceStore();
    ws.navigateWorkspace("resources");
    let pending: (() => void) | null = null;
    const remove = ws.setLeaveGuard((leave) => ((pending = leave), true));
    ws.navigateWorkspace("resources");
    expect(pending).toBeNull();
    ws.openSettings("account");
    expect(ws.get().workspacePage).toBe("resources");
    pending!();
    expect(ws.get()).toMatchObject({ workspacePage: "account", settingsTab: "account", settingsOpen: true });
    ws.navigateWorkspace("session");
    expect(ws.get().workspacePage).toBe("account");
    remove();
    ws.navigateWorkspace("records");
    expect(ws.get().workspacePage).toBe("records");
  });
});

describe("ToastStore", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("gives error toasts the help action unless another is given", () => {
    const t = createToastStore();
    t.showToast("A", undefined, "error");
    t.showToast("B", "d", "error", "audio");
    t.showToast("C");
    expect(t.get().messages).toEqual([
      { id: 1, title: "A", type: "error", action: "help" },
      { id: 2, title: "B", description: "d", type: "error", action: "audio" },
      { id: 3, title: "C", type: "info" },
    ]);
  });

  it("starts leaving after 4,800 ms and is removed 200 ms later", () => {
    const t = createToastStore();
    t.showToast("A");
    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1);
    expect(t.get().exitingIds).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(t.get().exitingIds).toEqual([1]);
    vi.advanceTimersByTime(TOAST_EXIT_MS);
    expect(t.get()).toMatchObject({ messages: [], exitingIds: [] });
  });

  it("shows the same message once, for a fresh lifetime; a leaving one is shown anew", () => {
    const t = createToastStore();
    expect(t.showToast("Saved", "d")).toBe(1);
    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 100);
    expect(t.showToast("Saved", "d")).toBe(1);
    expect(t.showToast("Saved", "other")).toBe(2);
    vi.advanceTimersByTime(200);
    expect(t.get().exitingIds).toEqual([]);
    t.dismiss(1);
    expect(t.showToast("Saved", "d")).toBe(3);
    vi.advanceTimersByTime(TOAST_EXIT_MS);
    expect(t.get().messages.map((m) => m.id)).toEqual([2, 3]);
  });

  it("a toast shown until dismissed outlives the lifetime and leaves on dismiss", () => {
    const t = createToastStore();
    const id = t.showToast("Continue", "d", "info", undefined, { untilDismissed: true });
    vi.advanceTimersByTime(10 * TOAST_LIFETIME_MS);
    expect(t.get().messages.map((m) => m.id)).toEqual([id]);
    expect(t.get().exitingIds).toEqual([]);
    t.dismiss(id);
    vi.advanceTimersByTime(TOAST_EXIT_MS);
    expect(t.get().messages).toEqual([]);
  });

  it("holds a toast's lifetime while focus or the pointer is on it; the rest runs once both let go", () => {
    const t = createToastStore();
    const id = t.showToast("Held");
    vi.advanceTimersByTime(1000);
    t.hold(id, "focus");
    t.hold(id, "pointer");
    vi.advanceTimersByTime(10 * TOAST_LIFETIME_MS);
    t.release(id, "focus");
    vi.advanceTimersByTime(10 * TOAST_LIFETIME_MS);
    expect(t.get().exitingIds).toEqual([]);
    t.release(id, "pointer");
    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1000 - 1);
    expect(t.get().exitingIds).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(t.get().exitingIds).toEqual([id]);
    // A held toast is not the one a newer toast sends away.
    const u = createToastStore();
    const first = u.showToast("I1");
    u.hold(first, "focus");
    u.showToast("I2");
    u.showToast("I3");
    expect(u.get().exitingIds).toEqual([2]);
  });

  it("keeps at most two on screen: a third sends the oldest info toast out first, else the oldest", () => {
    expect(TOAST_MAX_SHOWN).toBe(2);
    const t = createToastStore();
    const staying = () =>
      t
        .get()
        .messages.filter((m) => !t.get().exitingIds.includes(m.id))
        .map((m) => m.title);
    t.showToast("E1", undefined, "error");
    t.showToast("I1");
    t.showToast("E2", undefined, "error");
    expect(staying()).toEqual(["E1", "E2"]);
    t.showToast("E3", undefined, "error");
    expect(staying()).toEqual(["E2", "E3"]);
    vi.advanceTimersByTime(TOAST_EXIT_MS);
    expect(t.get().messages.map((m) => m.title)).toEqual(["E2", "E3"]);
    // the ones pushed out leave as a dismissed one does: once
    expect(t.get().exitingIds).toEqual([]);
  });

  it("a second dismiss of a leaving toast changes nothing", () => {
    const t = createToastStore();
    t.showToast("A");
    t.showToast("B");
    t.dismiss(1);
    vi.advanceTimersByTime(150);
    t.dismiss(1);
    vi.advanceTimersByTime(50);
    expect(t.get().messages.map((m) => m.id)).toEqual([2]);
    expect(t.get().exitingIds).toEqual([]);
  });

  it("replaces visible actions only when they differ", () => {
    const t = createToastStore();
    let notified = 0;
    t.subscribe(() => notified++);
    t.setVisibleActions(["help"]);
    const first = t.get().visibleActions;
    t.setVisibleActions(["help"]);
    expect(t.get().visibleActions).toBe(first);
    expect(notified).toBe(2);
  });
});
