import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createConversationUiStore } from "../../../src/speak/conversationUi";
import { createPushToTalkStore } from "../../../src/speak/pushToTalk";
import { createSpeakController, type SpeakQueue, type SpeakSettings } from "../../../src/speak/speakController";
import { createStore } from "../../../src/stores/store";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";

const TEXTS = {
  liveStopFailed: "Live stop failed.",
  inputSwitchFailed: "Input kept.",
  contextSwitchFailed: "Pack not applied.",
  liveVoiceInterrupted: "Live stopped.",
  selectedMicrophoneDisconnected: "Microphone {device} is gone.",
};

function makeQueue() {
  const store = createStore({
    queue: [] as Array<{
      id: string;
      status: string;
      sourceText: string;
      translatedText: string;
      sourceLang: string;
      targetLang: string;
      playbackId: number | null;
      transcriptMode?: "type" | "confirm" | "safe";
    }>,
    currentId: null as string | null,
    currentPlaybackId: null as number | null,
    status: "idle",
    speakMode: "voice" as "type" | "voice",
    confirmMode: true,
    ttsSpeed: "normal" as const,
    virtualMicDevice: null as string | null,
    monitorSpeaker: false,
  });
  const queue: SpeakQueue & { store: typeof store } = {
    store,
    get: store.get,
    subscribe: store.subscribe,
    setSpeakMode: (speakMode) => store.set({ speakMode }),
    setSourceLang: () => undefined,
    setTargetLang: () => undefined,
    setPresetLang: () => undefined,
    suspendForVoicePriority: async () => undefined,
    restore: (items) =>
      store.set({
        queue: items.map((i) => ({ ...i, status: "queued", playbackId: null })),
        status: items.length ? "paused" : "idle",
      }),
  };
  return queue;
}

describe("speak controller", () => {
  let shell: FakeShellControl;
  let settings: SpeakSettings;
  let pack: { packKey: string | null; contextKey: string };

  function setup() {
    const ptt = createPushToTalkStore();
    const queue = makeQueue();
    const active: boolean[] = [];
    const composer = createConversationUiStore({
      queue: () => null,
      speakPair: () => settings,
      counterpartyKnown: () => true,
      requireSignedIn: () => true,
      handleAuthRequired: () => false,
      prepareContext: async () => undefined,
      warnCounterparty: () => undefined,
      showTranslateFailed: () => undefined,
    });
    const controller = createSpeakController({
      ptt,
      composer,
      queue: () => queue,
      conversation: { setSpeakActive: (a) => active.push(a), clearDirectionDraft: () => undefined },
      settings: () => settings,
      restoreSettings: (s) => (settings = { ...s }),
      context: () => ({ ...pack, asrKeyterms: [] }),
      prepareContext: async () => undefined,
      voiceGender: () => "female",
      updateBlocks: () => false,
      signedIn: () => true,
      promptSignIn: () => undefined,
      warnCounterparty: () => undefined,
      texts: () => TEXTS,
      stopListening: async () => undefined,
      now: () => Date.now(),
    });
    return { ptt, queue, composer, controller, active };
  }
  const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);

  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    shell = installFakeShell({ label: "main" });
    settings = { sourceLang: "zh", targetLang: "en", inputDevice: "USB Mic" };
    pack = { packKey: null, contextKey: "[]" };
  });
  afterEach(() => vi.useRealTimers());

  it("a release before the start settles waits for it, then finishes into the composer", async () => {
    const { ptt, controller, composer } = setup();
    shell.script("start_speak_voice_capture", { delayMs: 200, value: null });
    shell.script("finish_speak_voice_capture", {
      value: { original_text: "你好", translated_text: "", safety_items: [] },
    });
    const start = controller.startRecording();
    await vi.advanceTimersByTimeAsync(10);
    const finish = controller.finishRecording();
    expect(ptt.get().phase).toBe("recognizing");
    expect(calls("finish_speak_voice_capture")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(300);
    await Promise.all([start, finish]);
    expect(calls("finish_speak_voice_capture").map((c) => c.args)).toEqual([
      { config: { request_id: 1, transcribe_only: true } },
    ]);
    expect(ptt.get().phase).toBe("readyToSend");
    expect(composer.get()).toMatchObject({ inputText: "你好", speechInputSource: "voice" });
  });

  it("a failed start is cancelled on the host first, then shown; a release afterwards leaves the error", async () => {
    const { ptt, controller } = setup();
    shell.script("start_speak_voice_capture", {
      delayMs: 100,
      error: "找不到输入设备: USB Mic",
      code: "INPUT_DEVICE_NOT_FOUND",
      details: ["USB Mic"],
    });
    const start = controller.startRecording();
    const finish = controller.finishRecording();
    await vi.advanceTimersByTimeAsync(200);
    await Promise.all([start, finish]);
    expect(calls("cancel_speak_voice_capture").map((c) => c.args)).toEqual([{ config: { request_id: 1 } }]);
    expect(calls("finish_speak_voice_capture")).toEqual([]);
    expect(ptt.get()).toMatchObject({ phase: "error", errorMessage: "Microphone USB Mic is gone." });
    shell.script("start_speak_voice_capture", { error: "语音录音已在进行中" });
    await controller.startRecording();
    expect(ptt.get().errorMessage).toBe("语音录音已在进行中");
  });

  it("two recordings append two lines to the composer", async () => {
    const { controller, composer } = setup();
    shell.script("finish_speak_voice_capture", [
      { value: { original_text: "first" } },
      { value: { original_text: "second" } },
    ]);
    for (let i = 0; i < 2; i++) {
      await controller.startRecording();
      await controller.finishRecording();
    }
    expect(composer.get().inputText).toBe("first\nsecond");
  });

  it("a review request for another pair is ignored; one for the current pair moves the utterance into review", async () => {
    const { ptt, controller, composer } = setup();
    ptt.setSendMode("live");
    expect(await controller.startLive()).toBe(true);
    await controller.handleReview({ original: "Hola", sourceLang: "es", targetLang: "en" });
    expect(calls("stop_speak_pipeline")).toEqual([]);
    expect(ptt.get().phase).toBe("live");
    await controller.handleReview({ original: "你好吗", sourceLang: "zh", targetLang: "en" });
    expect(calls("stop_speak_pipeline")).toHaveLength(1);
    expect(ptt.get()).toMatchObject({ phase: "readyToSend", sendMode: "safe" });
    expect(composer.get().inputText).toBe("你好吗");
  });

  it("a microphone change while live restarts; a failing device returns to the old one with the message", async () => {
    const { ptt, controller } = setup();
    ptt.setSendMode("live");
    await controller.startLive();
    settings = { ...settings, inputDevice: "Headset" };
    shell.script("start_speak_pipeline", [{ error: "找不到输入设备: Headset" }, { value: null }]);
    controller.settingsChanged();
    await vi.advanceTimersByTimeAsync(10);
    const starts = calls("start_speak_pipeline").map(
      (c) => (c.args.config as { capture_device: string }).capture_device,
    );
    expect(starts).toEqual(["USB Mic", "Headset", "USB Mic"]);
    expect(calls("stop_speak_pipeline")).toHaveLength(1);
    expect(settings.inputDevice).toBe("USB Mic");
    expect(ptt.get()).toMatchObject({
      phase: "live",
      reconfiguring: false,
      errorMessage: "Input kept. 找不到输入设备: Headset",
    });
  });

  it("a pack change whose restart fails reports that the pack was not applied", async () => {
    const { ptt, controller } = setup();
    await controller.startLive();
    pack = { packKey: "pack-2", contextKey: "ctx-2" };
    shell.script("start_speak_pipeline", { error: "glossary session expired" });
    controller.settingsChanged();
    await vi.advanceTimersByTimeAsync(10);
    expect(calls("start_speak_pipeline")).toHaveLength(2);
    expect(ptt.get()).toMatchObject({
      phase: "error",
      reconfiguring: false,
      errorMessage: "Pack not applied. glossary session expired",
    });
  });

  it("the update stop runs every stop together and raises the first failure", async () => {
    const { ptt, controller } = setup();
    await controller.startLive();
    shell.script("stop_playback", { error: "playback lock error" });
    await expect(controller.stopEverythingForUpdate()).rejects.toBe("playback lock error");
    for (const cmd of [
      "stop_speak_pipeline",
      "cancel_speak_voice_capture",
      "cancel_speak_voice_send",
      "stop_speak_voice_playback",
      "stop_local_monitor_playback",
    ])
      expect(calls(cmd), cmd).toHaveLength(1);
    expect(calls("cancel_speak_voice_send")[0].args).toEqual({ config: { request_id: 0 } });
    shell.script("stop_playback", { value: true });
    await controller.stopEverythingForUpdate();
    expect(ptt.get()).toMatchObject({ phase: "idle", reconfiguring: false, level: 0 });
    expect(calls("cancel_speak_voice_send")[1].args).toEqual({ config: { request_id: 1 } });
  });

  it("a failed live stop keeps the phase and shows the failure", async () => {
    const { ptt, controller } = setup();
    await controller.startLive();
    shell.script("stop_speak_pipeline", { error: "state lock error: poisoned" });
    await expect(controller.stopLive()).rejects.toBe("state lock error: poisoned");
    expect(ptt.get()).toMatchObject({ phase: "live", errorMessage: "Live stop failed. state lock error: poisoned" });
  });

  it("a late level while a released recording is recognised cancels nothing", async () => {
    const { ptt, controller, composer } = setup();
    shell.script("start_speak_voice_capture", { value: null });
    shell.script("finish_speak_voice_capture", {
      delayMs: 200,
      value: { original_text: "你好", translated_text: "", safety_items: [] },
    });
    await controller.startRecording();
    const finish = controller.finishRecording();
    expect(ptt.get().phase).toBe("recognizing");
    controller.handleLevel(0.6);
    await vi.advanceTimersByTimeAsync(300);
    await finish;
    expect(calls("cancel_speak_voice_capture")).toEqual([]);
    expect(ptt.get().phase).toBe("readyToSend");
    expect(composer.get()).toMatchObject({ inputText: "你好" });
  });

  it("a positive level while idle sends one cancel until it settles", async () => {
    const { ptt, controller } = setup();
    shell.script("cancel_speak_voice_capture", { delayMs: 100, value: null });
    controller.handleLevel(0.4);
    controller.handleLevel(0.5);
    controller.handleLevel(0);
    expect(calls("cancel_speak_voice_capture").map((c) => c.args)).toEqual([{}]);
    expect(ptt.get().level).toBe(0);
    await vi.advanceTimersByTimeAsync(150);
    controller.handleLevel(0.2);
    expect(calls("cancel_speak_voice_capture")).toHaveLength(2);
  });

  it("a completed queue playback is recorded and listed once; an interrupted one neither", async () => {
    const { queue, controller, composer } = setup();
    const item = (id: string, playbackId: number) => ({
      id,
      status: "playing",
      sourceText: ` ${id} text `,
      translatedText: `${id} translated`,
      sourceLang: "zh",
      targetLang: "en",
      playbackId,
    });
    queue.store.set({ queue: [item("a", 7)], currentId: "a", currentPlaybackId: 7, status: "playing" });
    controller.handlePlaybackDone({ playbackId: 7, owner: "TypeQueue", reason: "Completed" });
    controller.handlePlaybackDone({ playbackId: 7, owner: "typeQueue", reason: "completed" });
    queue.store.set({ queue: [item("b", 8)], currentId: "b", currentPlaybackId: 8 });
    controller.handlePlaybackDone({ playbackId: 8, owner: "typeQueue", reason: "interrupted" });
    controller.handlePlaybackDone({ playbackId: 9, owner: "speakPipeline", reason: "completed" });
    await vi.advanceTimersByTimeAsync(0);
    expect(calls("record_transcript_segment").map((c) => c.args)).toEqual([
      {
        original: "a text",
        translated: "a translated",
        direction: "speak",
        mode: "type",
        sourceLang: "zh",
        targetLang: "en",
      },
    ]);
    expect(controller.view.get().recent.map((e) => [e.original, e.mode])).toEqual([["a text", "type"]]);
    void composer;
  });

  it("recently sent keeps three entries and drops a repeat within two seconds", () => {
    const { controller } = setup();
    const live = (o: string) =>
      controller.handleSpeakSegment({ original: o, translated: o.toUpperCase(), mode: "live" });
    live("one");
    live("one");
    controller.handleSpeakSegment({ original: "typed", translated: "x", mode: "type" });
    vi.advanceTimersByTime(2500);
    live("one");
    live("two");
    live("three");
    expect(controller.view.get().recent.map((e) => e.original)).toEqual(["one", "two", "three"]);
    expect(controller.view.get().recent[0].id).toMatch(/^\d+-[0-9a-z]{6}$/);
  });
});
