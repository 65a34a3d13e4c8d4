import { beforeEach, describe, expect, it, vi } from "vitest";
import { setServerAuth, clearServerAuth } from "../../../src/service/accountState";
import {
  createPlaybackQueueStore,
  setQueueRuntimeErrorSink,
  type PlaybackQueueStore,
  type RuntimeErrorReport,
} from "../../../src/queue/playbackQueue";
import { normalizeRuntimeError } from "../../../src/diagnostics/runtimeErrors";
import { toastStore } from "../../../src/stores/toast";
import { toneWav } from "../support/wavFixture";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";

const until = async (check: () => boolean) => {
  for (let i = 0; i < 400 && !check(); i++) await new Promise((r) => setTimeout(r, 1));
  expect(check()).toBe(true);
};

const WAV = toneWav(1.2);
let shell: FakeShellControl;
let q: PlaybackQueueStore;
let reports: RuntimeErrorReport[];

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell({ label: "main" });
  shell.script("translate", { value: "Hello" });
  shell.script("text_to_speech", { value: WAV });
  shell.script("play_wav_dual", [{ value: 7 }, { value: 8 }, { value: 9 }, { value: 10 }]);
  shell.script("play_wav_dual_from_path", [{ value: 21 }, { value: 22 }]);
  shell.script("stop_playback", { value: true });
  shell.script("resume_playback", { value: false });
  setServerAuth("token-1", "u1");
  reports = [];
  setQueueRuntimeErrorSink((r) => reports.push(r));
  toastStore.set({ messages: [] });
  q = createPlaybackQueueStore();
});

const commands = () => shell.calls.map((c) => c.cmd);
const statuses = () => q.get().queue.map((i) => i.status);

/** Three confirmed items: the first playing with playback id 7, the others queued. */
async function threeItems() {
  await q.listenPlaybackDone();
  for (const t of ["a", "b", "c"]) await q.enqueueTranslated(t, t.toUpperCase(), "confirm");
  await until(() => q.get().currentPlaybackId === 7);
  expect(statuses()).toEqual(["playing", "queued", "queued"]);
}

describe("playback-done", () => {
  type Case = [
    string,
    (q: PlaybackQueueStore) => void,
    { playbackId: number; owner: string; reason: string },
    { status: string; items: string[]; current: number | null },
  ];
  const cases: Case[] = [
    [
      "another owner",
      () => {},
      { playbackId: 7, owner: "speakVoice", reason: "completed" },
      { status: "playing", items: ["playing", "queued", "queued"], current: 0 },
    ],
    [
      "another playback id",
      () => {},
      { playbackId: 6, owner: "typeQueue", reason: "completed" },
      { status: "playing", items: ["playing", "queued", "queued"], current: 0 },
    ],
    [
      "unknown reason",
      () => {},
      { playbackId: 7, owner: "typeQueue", reason: "stopped" },
      { status: "playing", items: ["playing", "queued", "queued"], current: 0 },
    ],
    [
      "completed starts the next",
      () => {},
      { playbackId: 7, owner: "TypeQueue", reason: "Completed" },
      { status: "playing", items: ["played", "playing", "queued"], current: 1 },
    ],
    [
      "completed with pause-after pauses though more are queued",
      (q) => q.togglePauseAfterCurrent(q.get().queue[0].id),
      { playbackId: 7, owner: "typeQueue", reason: "completed" },
      { status: "paused", items: ["played", "queued", "queued"], current: null },
    ],
    [
      "interrupted re-queues and pauses",
      () => {},
      { playbackId: 7, owner: "typeQueue", reason: "Interrupted" },
      { status: "paused", items: ["queued", "queued", "queued"], current: null },
    ],
  ];
  it.each(cases)("%s", async (_name, prepare, event, want) => {
    await threeItems();
    prepare(q);
    shell.emit("playback-done", event);
    await new Promise((r) => setTimeout(r, 5));
    const s = q.get();
    expect(s.status).toBe(want.status);
    expect(statuses()).toEqual(want.items);
    expect(s.currentId).toBe(want.current === null ? null : s.queue[want.current].id);
    if (want.status === "playing" && want.current === 1) expect(s.currentPlaybackId).toBe(8);
    expect(s.pauseAfterCurrentId).toBeNull();
  });

  it("the last completed item leaves the queue idle; completed while paused stays paused", async () => {
    await q.enqueueTranslated("a", "A", "confirm");
    await until(() => q.get().currentPlaybackId === 7);
    q.handlePlaybackDone({ playbackId: 7, owner: "typeQueue", reason: "completed" });
    expect(q.get()).toMatchObject({ status: "idle", currentId: null });

    await q.enqueueTranslated("b", "B", "confirm");
    await until(() => q.get().currentPlaybackId === 8);
    await q.enqueueTranslated("c", "C", "confirm");
    q.togglePlayPause();
    expect(q.get().status).toBe("paused");
    q.handlePlaybackDone({ playbackId: 8, owner: "typeQueue", reason: "completed" });
    expect(q.get()).toMatchObject({ status: "paused", currentId: null });
    expect(statuses()).toEqual(["played", "played", "queued"]);
  });
});

describe("play and pause", () => {
  it("paused with nothing current keeps new items queued; play starts the first because nothing resumes", async () => {
    q.togglePlayPause();
    expect(q.get().status).toBe("paused");
    await q.enqueueTranslated("a", "A", "confirm");
    await q.enqueueTranslated("b", "B", "confirm");
    expect(statuses()).toEqual(["queued", "queued"]);
    expect(commands()).not.toContain("play_wav_dual");
    q.togglePlayPause();
    await until(() => q.get().currentPlaybackId === 7);
    expect(commands()).toContain("resume_playback");
    expect(statuses()).toEqual(["playing", "queued"]);
  });

  it("a start failure re-queues the item and toasts; nothing stays playing", async () => {
    shell.script("play_wav_dual", { error: "不是有效的 WAV 文件" });
    await q.enqueueTranslated("a", "A", "confirm");
    await until(() => q.get().status === "idle");
    expect(statuses()).toEqual(["queued"]);
    expect(q.get().currentId).toBeNull();
    expect(toastStore.get().messages.map((m) => m.title)).toEqual(["Playback failed"]);
  });

  it("pausing pauses the current item and calls the host in order", async () => {
    await threeItems();
    q.togglePlayPause();
    expect(statuses()[0]).toBe("paused");
    await until(() => commands().includes("pause_playback"));
    shell.script("resume_playback", { value: true });
    q.togglePlayPause();
    await until(() => statuses()[0] === "playing");
    const order = commands().filter((c) => c === "pause_playback" || c === "resume_playback");
    expect(order).toEqual(["pause_playback", "resume_playback"]);
  });
});

describe("reorder", () => {
  const ids = () => q.get().queue.map((i) => i.sourceText);
  it.each([
    ["the current item cannot be dragged", "a", "c", "after", false, ["a", "b", "c"]],
    ["moving across the current item is refused", "c", "a", "before", false, ["a", "b", "c"]],
    ["a move that changes nothing is ignored", "b", "c", "before", false, ["a", "b", "c"]],
    ["same id", "b", "b", "after", false, ["a", "b", "c"]],
    ["pending items swap behind the current one", "c", "b", "before", true, ["a", "c", "b"]],
  ] as const)("%s", async (_name, dragged, target, side, changed, order) => {
    await threeItems();
    const byText = (t: string) => q.get().queue.find((i) => i.sourceText === t)!.id;
    expect(q.reorderPendingQueueItem(byText(dragged), byText(target), side)).toBe(changed);
    expect(ids()).toEqual(order);
    expect(q.get().queue.map((i) => i.submitOrder)).toEqual([1, 2, 3]);
  });
});

describe("typed generation", () => {
  it("failure keeps the item failed with its detail, reports and toasts; retry queues it", async () => {
    shell.script("text_to_speech", [
      { error: "PROVIDER_TIMEOUT: the voice service did not answer", httpStatus: 504, serverCode: "PROVIDER_TIMEOUT" },
      { value: WAV },
    ]);
    expect(await q.submitAndGenerate("你好")).toBeNull();
    const failed = q.get().queue[0];
    expect(failed).toMatchObject({
      status: "failed",
      failureKind: "generation",
      failureDetail: "PROVIDER_TIMEOUT: the voice service did not answer",
      translatedText: "Hello",
    });
    expect(reports).toEqual([
      expect.objectContaining({
        stage: "tts",
        service: "tts",
        affectedFeature: "voice_output",
        personText: { httpStatus: 504, serverCode: "PROVIDER_TIMEOUT" },
      }),
    ]);
    // The centre reads the service's answer from the record, not from the words.
    expect(normalizeRuntimeError(reports[0], 1)).toMatchObject({
      code: "TTS_NETWORK_TIMEOUT",
      diagnostic: { httpStatus: 504, serverCode: "PROVIDER_TIMEOUT" },
    });
    expect(toastStore.get().messages.map((m) => m.title)).toEqual(["Voice generation failed"]);
    expect(await q.retryFailed(failed.id)).toBe(true);
    expect(q.get().queue[0]).toMatchObject({ status: "playing", failureDetail: undefined });
    expect(q.get().queue[0].submitOrder).toBeGreaterThan(failed.submitOrder);
  });

  it("signed out: the item fails and the sign-in prompt opens", async () => {
    clearServerAuth();
    expect(await q.submitAndGenerate("你好")).toBeNull();
    expect(q.get().queue[0]).toMatchObject({ status: "failed", translatedText: "Hello" });
    expect(commands()).not.toContain("text_to_speech");
  });

  it("cancelling drops the running item and its late result", async () => {
    shell.script("translate", { value: "Hello", delayMs: 20 });
    const pending = q.submitAndGenerate("你好");
    q.cancelTypeGeneration();
    expect(q.get().queue).toEqual([]);
    expect(await pending).toBeNull();
    expect(commands()).not.toContain("text_to_speech");
  });

  it("typed items are slowed at the current speed; reviewed drafts keep the synthesised pace", async () => {
    q.setTtsSpeed("slow");
    q.togglePlayPause(); // hold playback so the WAVs stay visible
    await q.submitAndGenerate("你好");
    await q.enqueueTranslated("你好", "Hello", "safe");
    const [typed, reviewed] = q.get().queue;
    const frames = (b64: string) => (atob(b64).length - 44) / 2;
    expect(Math.abs(frames(typed.wavBase64!) - Math.ceil(frames(WAV) / 0.8))).toBeLessThanOrEqual(1);
    expect(reviewed.wavBase64).toBe(WAV);
    expect(localStorage.getItem("parlanto:tts-speed")).toBe("slow");
  });
});

describe("phrases", () => {
  beforeEach(() => {
    q.initializeBuiltinPresets("en");
    q.setSourceLang("en");
    q.setPresetLang("en");
    shell.script("audio_file_exists", { value: false });
    shell.script("save_audio_file", { value: "/cache/audio/phrase.wav" });
  });

  it("Play now marks waiting items played and plays the phrase from its cache file", async () => {
    await threeItems();
    expect(await q.playPresetUrgent(4)).toBe(true);
    await until(() => q.get().currentPlaybackId === 21);
    expect(statuses()).toEqual(["played", "played", "played", "playing"]);
    const seen = commands();
    expect(seen.indexOf("stop_playback")).toBeLessThan(seen.indexOf("save_audio_file"));
    expect(seen.indexOf("save_audio_file")).toBeLessThan(seen.indexOf("play_wav_dual_from_path"));
    expect(shell.calls.find((c) => c.cmd === "play_wav_dual_from_path")!.args).toEqual({
      path: "/cache/audio/phrase.wav",
      virtualDevice: null,
      playToSpeaker: true,
    });
    const key = shell.calls.find((c) => c.cmd === "save_audio_file")!.args.key as string;
    expect(key).toMatch(/^4-en-[0-9a-f]{64}$/);
    expect(q.findPreset(4)!.translations.en).toMatchObject({ text: "Thank you", audioPath: "/cache/audio/phrase.wav" });
    expect(JSON.parse(localStorage.getItem("parlanto:builtin-presets")!)[3].translations.en.audioPath).toBe(
      "/cache/audio/phrase.wav",
    );
  });

  it("Play now while paused only queues the phrase", async () => {
    await threeItems();
    q.togglePlayPause();
    expect(await q.playPresetUrgent(1)).toBe(true);
    expect(statuses()).toEqual(["played", "played", "played", "queued"]);
    expect(q.get().status).toBe("paused");
    expect(commands()).not.toContain("play_wav_dual_from_path");
  });

  it.each(["playPresetUrgent", "playPresetAppend"] as const)(
    "signed out: %s queues nothing, calls nothing and opens the sign-in prompt",
    async (play) => {
      await threeItems();
      clearServerAuth();
      const before = shell.calls.length;
      expect(await q[play](2)).toBe(false);
      expect(statuses()).toEqual(["playing", "queued", "queued"]);
      expect(commands().slice(before)).toEqual([]);
      expect(toastStore.get().messages).toHaveLength(1);
    },
  );

  it("cached audio is reused while the file exists and the voice key holds; a new speed makes it again", async () => {
    await q.playPresetAppend(2);
    shell.script("audio_file_exists", { value: true });
    q.clear();
    await q.playPresetAppend(2);
    expect(commands().filter((c) => c === "text_to_speech")).toHaveLength(1);
    q.setTtsSpeed("fast");
    q.clear();
    await q.playPresetAppend(2);
    expect(commands().filter((c) => c === "text_to_speech")).toHaveLength(2);
  });

  it("a phrase edited while its audio is saved fails with the changed text and releases the file", async () => {
    const made = await (async () => {
      shell.script("save_audio_file", { value: "/cache/audio/first.wav" });
      return q.addCustomPresetConfirmed("请稍等", "One moment please", "normal");
    })();
    expect(made).toMatchObject({ id: 9, sourceLanguage: "zh" });
    q.setSourceLang("zh");
    q.setPresetLang("de");
    shell.script("translate", { value: "Einen Moment bitte" });
    shell.script("save_audio_file", { value: "/cache/audio/second.wav", delayMs: 30 });
    const playing = q.playPresetAppend(9);
    await until(() => commands().filter((c) => c === "save_audio_file").length === 2);
    const snapshot = q.findPreset(9)!;
    expect(await q.updateCustomPresetTexts(snapshot, "请稍等一下", "zh", {})).toBe(true);
    expect(await playing).toBe(false);
    const item = q.get().queue[0];
    expect(item).toMatchObject({ status: "failed", failureDetail: "The phrase changed. Please retry." });
    expect(shell.calls.filter((c) => c.cmd === "delete_audio_file").map((c) => c.args.path)).toEqual([
      "/cache/audio/second.wav",
    ]);
    expect(toastStore.get().messages.map((m) => m.title)).toEqual(["Could not append phrase"]);
  });
});

describe("local monitor", () => {
  it("a refusal restores the switch and the stored value and reports AUDIO_ROUTE_UNAVAILABLE", async () => {
    shell.script("set_local_monitor_enabled", { error: "monitor device missing" });
    expect(q.get().monitorSpeaker).toBe(true);
    const done = q.setMonitorSpeaker(false);
    expect(localStorage.getItem("parlanto:monitor-speaker")).toBe("0");
    expect(await done).toBe(false);
    expect(q.get().monitorSpeaker).toBe(true);
    expect(localStorage.getItem("parlanto:monitor-speaker")).toBe("1");
    expect(reports).toEqual([
      expect.objectContaining({
        stage: "local_monitor",
        code: "AUDIO_ROUTE_UNAVAILABLE",
        message: "monitor device missing",
        retryable: true,
      }),
    ]);
    expect(commands()).not.toContain("stop_local_monitor_playback");
  });

  it("a refused output device falls back to the stored one", async () => {
    localStorage.setItem("parlanto:route:local-monitor-output-device", "Speakers");
    shell.script("ensure_process_virtual_mic", [{ error: "no such device" }, { value: null }]);
    expect(await q.setMonitorOutputDevice("Headphones")).toBe(false);
    const calls = shell.calls.filter((c) => c.cmd === "ensure_process_virtual_mic").map((c) => c.args);
    expect(calls).toEqual([
      { monitorEnabled: true, monitorOutputDevice: "Headphones" },
      { monitorEnabled: true, monitorOutputDevice: "Speakers" },
    ]);
    expect(reports[0]).toMatchObject({ stage: "local_monitor_output", message: "no such device" });
  });
});

describe("restore", () => {
  it("saved items come back paused; generating ones fail; the counter continues above them", async () => {
    const base = {
      sourceText: "x",
      translatedText: "X",
      wavBase64: WAV,
      audioPath: null,
      durationSec: 1,
      transcriptMode: "type",
      sourceLang: "zh",
      targetLang: "en",
      playbackId: 3,
    } as const;
    q.restore([
      { ...base, id: "q-1", status: "playing", submitOrder: 40 },
      { ...base, id: "q-2", status: "generating", submitOrder: 41 },
      { ...base, id: "q-3", status: "failed", submitOrder: 42, failureKind: "generation", failureDetail: "x" },
    ]);
    expect(q.get()).toMatchObject({ status: "paused", currentId: null });
    expect(q.get().queue.map((i) => [i.status, i.playbackId, i.failureKind])).toEqual([
      ["queued", null, undefined],
      ["failed", null, "generation"],
      ["failed", null, "generation"],
    ]);
    await q.enqueueTranslated("y", "Y", "confirm");
    expect(q.get().queue.at(-1)!.submitOrder).toBe(43);
  });
});

vi.setConfig({ testTimeout: 10000 });
