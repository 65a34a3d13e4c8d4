// The phrase queue of the main window: generated speech (typed text, reviewed
// drafts, common phrases) is translated, synthesised, optionally slowed and
// played into the meeting microphone in order. Every long step carries a token
// taken at its start and drops its result when the token moved on.
import { accountStore, isSignedIn } from "../account/accountState";
import { promptSignIn } from "../account/signInGate";
import { reportRuntimeError } from "../diagnostics/runtimeErrors";
import { isTranslationLanguage } from "../i18n/languages";
import { errorText, invokeCommand, listenEvent } from "../shell/bridge";
import { serverConnection } from "../service/serverConnection";
import {
  confirmMode as confirmModeKey,
  monitorSpeaker as monitorSpeakerKey,
  presetsStorage,
  routeSettings,
  ttsSpeed as ttsSpeedKey,
  userVoices,
  voiceModel,
  type TtsGender,
  type TtsSpeed,
} from "../storage/keys";
import { createStore } from "../stores/store";
import { toastStore } from "../stores/toast";
import {
  audioCacheKey,
  buildBuiltinPresets,
  detectOriginLanguage,
  displayText,
  loadCustomPresets,
  originLanguage,
  takeNextPresetId,
  versionText,
  voiceKey,
  type PhrasePreset,
  type PhraseVersion,
} from "./presets";
import { playbackMessage, originText, type PlaybackMessageKey } from "../i18n/features/phraseQueue";
import { stretchTypedSpeech } from "./stretch";
import { wavDurationSeconds } from "../audio/wav";

export type QueueStatus = "idle" | "playing" | "paused";
export type ItemStatus = "generating" | "queued" | "playing" | "paused" | "played" | "failed";
export type TranscriptMode = "type" | "confirm" | "safe";

export type RetrySource =
  | { kind: "type"; sourceLang: string; targetLang: string; contextPackPrompt?: string }
  | { kind: "confirmed"; targetLang: string }
  | { kind: "preset"; presetId: number; presetLang: string };

export interface QueueItem {
  id: string;
  status: ItemStatus;
  sourceText: string;
  translatedText: string;
  wavBase64: string | null;
  audioPath: string | null;
  durationSec: number;
  submitOrder: number;
  transcriptMode: TranscriptMode;
  sourceLang: string;
  targetLang: string;
  retrySource?: RetrySource;
  failureKind?: "generation";
  failureDetail?: string;
  playbackId: number | null;
}

export interface PlaybackQueueState {
  queue: QueueItem[];
  currentId: string | null;
  currentPlaybackId: number | null;
  status: QueueStatus;
  pauseAfterCurrentId: string | null;
  builtinPresets: PhrasePreset[];
  customPresets: PhrasePreset[];
  virtualMicDevice: string | null;
  sourceLang: string;
  targetLang: string;
  ttsSpeed: TtsSpeed;
  ttsGender: TtsGender;
  presetLang: string;
  confirmMode: boolean;
  monitorSpeaker: boolean;
  speakMode: "type" | "voice";
  typeGenerationEpoch: number;
}

export interface GenerateAnswer {
  original: string;
  translated: string;
  queueId: string;
}

export interface RuntimeErrorReport {
  direction: "speak";
  stage: string;
  service: string;
  affectedFeature: string;
  message: string;
  code?: string;
  httpStatus?: number;
  retryable?: boolean;
}

/** Where running problems go: the runtime error centre, unless a test replaces it. */
let runtimeErrorSink: (report: RuntimeErrorReport) => void = (report) => {
  reportRuntimeError(report);
};
export function setQueueRuntimeErrorSink(sink: (report: RuntimeErrorReport) => void): void {
  runtimeErrorSink = sink;
}

/** The voice chosen for a language and the catalogue it belongs to. */
export interface VoiceSource {
  chosenVoice(language: string): { id: string; version: number } | null;
  catalogModel(): string | null;
  /** Resolves once a running catalogue load of the current account is over. */
  catalogReady(): Promise<void>;
}

const storedVoiceSource: VoiceSource = {
  chosenVoice(language) {
    return userVoices.read(accountStore.get().userId)[language] ?? null;
  },
  catalogModel() {
    return voiceModel.read(accountStore.get().userId, serverConnection.get().serverBaseUrl);
  },
  catalogReady: () => Promise.resolve(),
};

let voiceSource: VoiceSource = storedVoiceSource;
export function setQueueVoiceSource(source: VoiceSource | null): void {
  voiceSource = source ?? storedVoiceSource;
}

/** Code and HTTP status carried in an error message. */
export function errorFacts(message: string): { code?: string; httpStatus?: number } {
  const facts: { code?: string; httpStatus?: number } = {};
  const code = /\b([A-Z][A-Z0-9_]{2,}):/.exec(message);
  if (code) facts.code = code[1];
  const known = /(?<!\d)(401|403|408|429)(?!\d)/.exec(message) ?? /(?<!\d)(5\d\d)(?!\d)/.exec(message);
  if (known) facts.httpStatus = Number(known[1]);
  return facts;
}

const isPending = (item: QueueItem) => item.status !== "played" && item.status !== "failed";
const hasAudio = (item: QueueItem) => !!(item.wavBase64 || item.audioPath);
const bySubmitOrder = (a: QueueItem, b: QueueItem) => a.submitOrder - b.submitOrder;

const normalizeOwner = (v: unknown) => (v === "typeQueue" || v === "TypeQueue" ? "typeQueue" : String(v));
const normalizeReason = (v: unknown) =>
  v === "completed" || v === "Completed" ? "completed" : v === "interrupted" || v === "Interrupted" ? "interrupted" : null;

function randomSuffix(): string {
  let s = "";
  for (let i = 0; i < 4; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export interface PlaybackDoneEvent {
  playbackId: number;
  owner: string;
  reason: string;
}

export function createPlaybackQueueStore() {
  const store = createStore<PlaybackQueueState>({
    queue: [],
    currentId: null,
    currentPlaybackId: null,
    status: "idle",
    pauseAfterCurrentId: null,
    builtinPresets: [],
    customPresets: loadCustomPresets(),
    virtualMicDevice: null,
    sourceLang: "zh",
    targetLang: "en",
    ttsSpeed: ttsSpeedKey.read(),
    ttsGender: "female",
    presetLang: "en",
    confirmMode: confirmModeKey.read(),
    monitorSpeaker: monitorSpeakerKey.read(),
    speakMode: "type",
    typeGenerationEpoch: 0,
  });

  let submitCounter = 0;
  let playToken = 0;
  let stopToken = 0;
  let toggleToken = 0;
  let playbackChain: Promise<unknown> = Promise.resolve();
  let monitorChain: Promise<unknown> = Promise.resolve();
  let monitorChange = 0;
  let confirmedMonitor: boolean | null = null;
  const presetRuns = new Map<string, Promise<{ text: string; audioPath: string; durationSec: number }>>();
  const textRuns = new Map<string, Promise<string | null>>();

  const get = store.get;
  const epoch = () => get().typeGenerationEpoch;
  const userId = () => accountStore.get().userId;
  const findItem = (id: string) => get().queue.find((i) => i.id === id);

  function patchItem(id: string, patch: Partial<QueueItem>): void {
    store.set((s) => ({ queue: s.queue.map((i) => (i.id === id ? { ...i, ...patch } : i)) }));
  }

  function toast(key: PlaybackMessageKey): void {
    const m = playbackMessage(key);
    toastStore.showToast(m.title, m.description, "error");
  }

  function newItemId(prefix: "q" | "p"): { id: string; order: number } {
    const order = ++submitCounter;
    return { id: `${prefix}-${Date.now()}-${order}-${randomSuffix()}`, order };
  }

  function appendItem(item: QueueItem): void {
    store.set((s) => ({ queue: [...s.queue, item].sort(bySubmitOrder) }));
  }

  // ---- host calls -----------------------------------------------------------------

  async function translate(text: string, targetLang: string, sourceLang: string, contextPackPrompt?: string): Promise<string> {
    const args: Record<string, unknown> = { text, targetLang, sourceLang };
    if (contextPackPrompt) args.contextPackPrompt = contextPackPrompt;
    const answer = await invokeCommand<string>("translate", args);
    return typeof answer === "string" ? answer.trim() : "";
  }

  async function synthesize(text: string, language: string, gender = get().ttsGender, speed = get().ttsSpeed): Promise<string> {
    const args: Record<string, unknown> = { text, engine: "default", targetLang: language, gender, speed, language };
    const voice = voiceSource.chosenVoice(language);
    if (voice) args.voiceId = voice.id;
    const wav = await invokeCommand<string>("text_to_speech", args);
    if (typeof wav !== "string" || wav === "") throw new Error("empty synthesis answer");
    return wav;
  }

  function currentVoiceKey(language: string, speed = get().ttsSpeed): string {
    const voice = voiceSource.chosenVoice(language);
    return voiceKey({
      userId: userId(),
      language,
      voiceId: voice?.id ?? null,
      voiceVersion: voice?.version ?? null,
      gender: get().ttsGender,
      speed,
      model: voiceSource.catalogModel(),
      baseUrl: serverConnection.get().serverBaseUrl,
    });
  }

  // ---- playing ----------------------------------------------------------------------

  function startItem(id: string, automatic = false): Promise<void> {
    const item = findItem(id);
    if (!item || !hasAudio(item)) return Promise.resolve();
    const token = ++playToken;
    store.set((s) => ({
      currentId: id,
      currentPlaybackId: null,
      status: "playing",
      queue: s.queue.map((i) => (i.id === id ? { ...i, status: "playing" as const, playbackId: null } : i)),
    }));
    const playToSpeaker = get().monitorSpeaker;
    const call = item.audioPath
      ? invokeCommand<number>("play_wav_dual_from_path", { path: item.audioPath, virtualDevice: null, playToSpeaker })
      : invokeCommand<number>("play_wav_dual", { wavBase64: item.wavBase64, virtualDevice: null, playToSpeaker });
    return call.then(
      (playbackId) => {
        const s = get();
        const cur = findItem(id);
        if (token !== playToken || s.currentId !== id || !cur) return;
        const live = (x: string) => x === "playing" || x === "paused";
        if (!live(s.status) || !live(cur.status)) return;
        store.set({ currentPlaybackId: playbackId });
        patchItem(id, { playbackId });
      },
      (error) => {
        if (get().currentId !== id) return;
        if (automatic) console.error("[queue] 自动播下一项失败:", errorText(error));
        else {
          console.error("[queue] 播放失败:", errorText(error));
          toast("playback");
        }
        requeueCurrent(id, "idle");
      },
    );
  }

  function requeueCurrent(id: string, status: QueueStatus): void {
    store.set((s) => ({
      status,
      currentId: null,
      currentPlaybackId: null,
      queue: s.queue.map((i) => (i.id === id ? { ...i, status: "queued" as const, playbackId: null } : i)),
    }));
  }

  function firstQueued(): QueueItem | undefined {
    return get().queue.find((i) => i.status === "queued" && hasAudio(i));
  }

  function startFirstQueuedIfIdle(): void {
    const s = get();
    if (s.status !== "idle" || s.currentId !== null) return;
    const next = firstQueued();
    if (next) void startItem(next.id);
  }

  function handlePlaybackDone(payload: PlaybackDoneEvent): void {
    if (!payload || normalizeOwner(payload.owner) !== "typeQueue") return;
    const reason = normalizeReason(payload.reason);
    const s = get();
    if (!reason || s.currentId === null || s.currentPlaybackId === null || payload.playbackId !== s.currentPlaybackId) return;
    const id = s.currentId;
    if (reason === "interrupted") {
      interruptCurrent(id);
      return;
    }
    store.set((st) => ({
      currentId: null,
      currentPlaybackId: null,
      queue: st.queue.map((i) => (i.id === id ? { ...i, status: "played" as const, playbackId: null } : i)),
    }));
    if (s.pauseAfterCurrentId === id) {
      store.set({ pauseAfterCurrentId: null, status: "paused" });
      return;
    }
    if (s.status === "paused") return;
    const queue = get().queue;
    const at = queue.findIndex((i) => i.id === id);
    const next = queue.slice(at + 1).find(isPending);
    if (!next || next.status !== "queued" || !hasAudio(next)) {
      store.set({ status: "idle" });
      return;
    }
    void startItem(next.id, true);
  }

  function interruptCurrent(id: string): void {
    store.set((st) => {
      const queue = st.queue.map((i) => (i.id === id ? { ...i, status: "queued" as const, playbackId: null } : i));
      const anyPending = queue.some(isPending);
      const status: QueueStatus = anyPending ? "paused" : st.status === "playing" ? "idle" : st.status;
      return { queue, currentId: null, currentPlaybackId: null, status };
    });
  }

  let unlistenDone: (() => void | Promise<void>) | null = null;
  /** Registers the "playback-done" listener once; only the main window calls it. */
  async function listenPlaybackDone(): Promise<void> {
    if (unlistenDone) return;
    try {
      unlistenDone = await listenEvent<PlaybackDoneEvent>("playback-done", (e) => handlePlaybackDone(e.payload));
    } catch (error) {
      console.error("[queue] playback-done 监听注册失败:", errorText(error));
    }
  }

  function stopPlayback(): Promise<void> {
    stopToken++;
    toggleToken++;
    const run = invokeCommand("stop_playback").then(
      () => undefined,
      () => undefined,
    );
    playbackChain = run;
    return run;
  }

  function togglePlayPause(): void {
    const token = ++toggleToken;
    const s = get();
    if (s.status === "idle") {
      store.set({ status: "paused" });
      return;
    }
    const stopAt = stopToken;
    const playAt = playToken;
    const currentAt = s.currentId;
    const skip = () => stopAt !== stopToken || playAt !== playToken || get().currentId !== currentAt;
    if (s.status === "playing") {
      store.set((st) => ({
        status: "paused",
        queue: st.queue.map((i) => (i.id === st.currentId && i.status === "playing" ? { ...i, status: "paused" as const } : i)),
      }));
      playbackChain = playbackChain.then(async () => {
        if (skip()) return;
        try {
          await invokeCommand("pause_playback");
        } catch {
          /* the item stays paused in the list either way */
        }
      });
      return;
    }
    store.set({ status: "playing" });
    playbackChain = playbackChain.then(async () => {
      if (skip()) return;
      let resumed = false;
      try {
        resumed = (await invokeCommand<boolean>("resume_playback")) === true;
      } catch {
        resumed = false;
      }
      if (token !== toggleToken) return;
      const cur = get().currentId;
      if (resumed && cur) {
        patchItem(cur, { status: "playing" });
        return;
      }
      if (cur) requeueCurrent(cur, "playing");
      const next = firstQueued();
      if (next) void startItem(next.id);
      else store.set({ status: "idle", currentId: null, currentPlaybackId: null });
    });
  }

  function togglePauseAfterCurrent(id: string): void {
    const item = findItem(id);
    if (!item || item.status === "played") return;
    store.set((s) => ({ pauseAfterCurrentId: s.pauseAfterCurrentId === id ? null : id }));
  }

  function remove(id: string): void {
    const s = get();
    if (!findItem(id)) return;
    const pauseAfter = s.pauseAfterCurrentId === id ? null : s.pauseAfterCurrentId;
    if (s.currentId !== id) {
      store.set((st) => ({ queue: st.queue.filter((i) => i.id !== id), pauseAfterCurrentId: pauseAfter }));
      return;
    }
    const wasPlaying = s.status === "playing";
    void stopPlayback();
    const queue = s.queue.filter((i) => i.id !== id);
    const status: QueueStatus = s.status === "paused" && queue.some(isPending) ? "paused" : "idle";
    store.set({ queue, currentId: null, currentPlaybackId: null, pauseAfterCurrentId: pauseAfter, status });
    if (wasPlaying) {
      const next = firstQueued();
      if (next) void startItem(next.id);
    }
  }

  function clearPending(): void {
    const paused = get().status === "paused";
    void stopPlayback();
    store.set((s) => ({
      queue: s.queue.filter((i) => i.status === "played"),
      currentId: null,
      currentPlaybackId: null,
      pauseAfterCurrentId: null,
      status: paused ? "paused" : "idle",
    }));
  }

  function clear(): void {
    const paused = get().status === "paused";
    void stopPlayback();
    store.set({ queue: [], currentId: null, currentPlaybackId: null, pauseAfterCurrentId: null, status: paused ? "paused" : "idle" });
  }

  function suspendForVoicePriority(): Promise<void> {
    const s = get();
    if (s.currentId === null && !s.queue.some(isPending)) return Promise.resolve();
    const stopped = s.currentId !== null || s.status !== "idle" ? stopPlayback() : Promise.resolve();
    if (s.currentId !== null) interruptCurrent(s.currentId);
    return stopped;
  }

  /** Moves a pending item before or after another; answers whether the queue changed. */
  function reorderPendingQueueItem(draggedId: string, targetId: string, side: "before" | "after"): boolean {
    const s = get();
    const pending = s.queue.filter(isPending);
    if (draggedId === targetId) return false;
    const from = pending.findIndex((i) => i.id === draggedId);
    if (from < 0 || pending.findIndex((i) => i.id === targetId) < 0) return false;
    if (s.currentId === draggedId) return false;
    const moved = pending.filter((i) => i.id !== draggedId);
    let at = moved.findIndex((i) => i.id === targetId);
    if (side === "after") at++;
    moved.splice(at, 0, pending[from]);
    if (moved.every((i, n) => i.id === pending[n].id)) return false;
    if (s.currentId !== null) {
      const before = pending.findIndex((i) => i.id === s.currentId);
      const after = moved.findIndex((i) => i.id === s.currentId);
      if (before !== after) return false;
    }
    let n = 0;
    const queue = s.queue.map((i) => (isPending(i) ? moved[n++] : i)).map((i, k) => ({ ...i, submitOrder: k + 1 }));
    submitCounter = Math.max(submitCounter, queue.length);
    store.set({ queue });
    return true;
  }

  /** Replaces the queue with saved items (update recovery). */
  function restore(items: QueueItem[]): void {
    const queue = items.map((i): QueueItem => {
      const base = { ...i, playbackId: null };
      if (i.status === "generating") return { ...base, status: "failed", failureKind: "generation" };
      if (i.status === "failed") return { ...base, status: "failed" };
      return { ...base, status: "queued" };
    });
    submitCounter = Math.max(submitCounter, ...queue.map((i) => i.submitOrder));
    store.set({
      queue,
      status: queue.length > 0 ? "paused" : "idle",
      currentId: null,
      currentPlaybackId: null,
      pauseAfterCurrentId: null,
    });
  }

  // ---- typed and reviewed speech ---------------------------------------------------

  function failItem(id: string, message: string, keep: Partial<QueueItem> = {}): void {
    patchItem(id, {
      ...keep,
      status: "failed",
      failureKind: "generation",
      failureDetail: message,
      wavBase64: null,
      audioPath: null,
      durationSec: 0,
      playbackId: null,
    });
  }

  function reportGenerationFailure(stage: "llm" | "tts", message: string): void {
    runtimeErrorSink({
      direction: "speak",
      stage,
      service: stage,
      affectedFeature: stage === "llm" ? "speak_translation" : "voice_output",
      message,
      ...errorFacts(message),
    });
    console.error("[queue] 生成失败:", message);
    toast("generation");
  }

  class SignInRequired extends Error {
    constructor() {
      super("AUTH_REQUIRED");
    }
  }

  /** Synthesis, the typed pace and the move to "queued"; null when cancelled or removed. */
  async function finishGeneration(
    id: string,
    translated: string,
    stretch: boolean,
    myEpoch: number | null,
    speed: TtsSpeed,
    language: string,
    gender: TtsGender,
  ): Promise<boolean> {
    const cancelled = () => myEpoch !== null && epoch() !== myEpoch;
    if (!isSignedIn()) {
      promptSignIn();
      throw new SignInRequired();
    }
    let wav = await synthesize(translated, language, gender, speed);
    if (cancelled()) return false;
    if (stretch) {
      wav = await stretchTypedSpeech(wav, speed);
      if (cancelled()) return false;
    }
    const item = findItem(id);
    if (!item || item.status !== "generating") return false;
    patchItem(id, { status: "queued", translatedText: translated, wavBase64: wav, durationSec: wavDurationSeconds(wav) });
    startFirstQueuedIfIdle();
    return true;
  }

  async function submitAndGenerate(text: string, contextPackPrompt?: string, transcriptMode: TranscriptMode = "type"): Promise<GenerateAnswer | null> {
    const original = text.trim();
    if (!original) return null;
    const myEpoch = epoch();
    const { id, order } = newItemId("q");
    const { sourceLang, targetLang, ttsGender, ttsSpeed } = get();
    const retrySource: RetrySource = { kind: "type", sourceLang, targetLang };
    if (contextPackPrompt) retrySource.contextPackPrompt = contextPackPrompt;
    appendItem(blankItem(id, order, original, transcriptMode, sourceLang, targetLang, retrySource));
    let stage: "llm" | "tts" = "llm";
    let translated = "";
    try {
      translated = await translate(original, targetLang, sourceLang, contextPackPrompt);
      if (epoch() !== myEpoch) return null;
      if (!translated) throw new Error("empty translation");
      stage = "tts";
      const done = await finishGeneration(id, translated, transcriptMode === "type", myEpoch, ttsSpeed, targetLang, ttsGender);
      return done ? { original, translated, queueId: id } : null;
    } catch (error) {
      if (epoch() !== myEpoch) return null;
      const message = errorText(error);
      if (error instanceof SignInRequired) {
        failItem(id, message, { translatedText: translated });
        return null;
      }
      reportGenerationFailure(stage, message);
      failItem(id, message, translated ? { translatedText: translated } : {});
      return null;
    }
  }

  async function enqueueTranslated(original: string, translated: string, transcriptMode: TranscriptMode = "type"): Promise<GenerateAnswer | null> {
    const o = original.trim();
    const t = translated.trim();
    if (!o || !t) return null;
    const myEpoch = epoch();
    const { id, order } = newItemId("q");
    const { sourceLang, targetLang, ttsGender, ttsSpeed } = get();
    appendItem({ ...blankItem(id, order, o, transcriptMode, sourceLang, targetLang, { kind: "confirmed", targetLang }), translatedText: t });
    try {
      const done = await finishGeneration(id, t, transcriptMode === "type", myEpoch, ttsSpeed, targetLang, ttsGender);
      return done ? { original: o, translated: t, queueId: id } : null;
    } catch (error) {
      if (epoch() !== myEpoch) return null;
      const message = errorText(error);
      if (!(error instanceof SignInRequired)) reportGenerationFailure("tts", message);
      failItem(id, message, { translatedText: t });
      return null;
    }
  }

  async function translateOnly(text: string, targetLang?: string, contextPackPrompt?: string, sourceLang?: string): Promise<string> {
    const t = text.trim();
    if (!t) return "";
    const myEpoch = epoch();
    const answer = await translate(t, targetLang ?? get().targetLang, sourceLang ?? get().sourceLang, contextPackPrompt);
    return epoch() === myEpoch ? answer : "";
  }

  function cancelTypeGeneration(): void {
    store.set((s) => ({
      typeGenerationEpoch: s.typeGenerationEpoch + 1,
      queue: s.queue.filter((i) => !(i.id.startsWith("q-") && i.status === "generating")),
    }));
  }

  function blankItem(
    id: string,
    order: number,
    sourceText: string,
    transcriptMode: TranscriptMode,
    sourceLang: string,
    targetLang: string,
    retrySource: RetrySource,
  ): QueueItem {
    return {
      id,
      status: "generating",
      sourceText,
      translatedText: "",
      wavBase64: null,
      audioPath: null,
      durationSec: 0,
      submitOrder: order,
      transcriptMode,
      sourceLang,
      targetLang,
      retrySource,
      playbackId: null,
    };
  }

  async function retryFailed(id: string): Promise<boolean> {
    const item = findItem(id);
    if (!item || item.status !== "failed") return false;
    const s = get();
    const source: RetrySource = item.retrySource ?? { kind: "type", sourceLang: s.sourceLang, targetLang: s.targetLang };
    if (source.kind === "preset") {
      if (!findPreset(source.presetId) || !isSignedIn()) return false;
    }
    const order = ++submitCounter;
    store.set((st) => ({
      queue: st.queue
        .map((i): QueueItem =>
          i.id === id
            ? { ...i, status: "generating", submitOrder: order, failureKind: undefined, failureDetail: undefined, wavBase64: null, audioPath: null, durationSec: 0, playbackId: null }
            : i,
        )
        .sort(bySubmitOrder),
    }));
    if (source.kind === "preset") {
      try {
        if (!findPreset(source.presetId)) throw new Error("短语已删除");
        const audio = await preparePresetAudio(source.presetId, source.presetLang);
        if (!audio.audioPath) throw new Error("未能生成音频");
        if (findItem(id)?.status !== "generating") return false;
        patchItem(id, { status: "queued", audioPath: audio.audioPath, durationSec: audio.durationSec, translatedText: audio.text });
        startFirstQueuedIfIdle();
        return true;
      } catch (error) {
        if (findItem(id)?.status !== "generating") return false;
        toast("generation");
        failItem(id, errorText(error));
        return false;
      }
    }
    const myEpoch = epoch();
    let translated = item.translatedText.trim();
    let stage: "llm" | "tts" = "tts";
    try {
      if (!translated) {
        if (source.kind !== "type") throw new Error("缺少译文");
        stage = "llm";
        translated = await translate(item.sourceText, source.targetLang, source.sourceLang, source.contextPackPrompt);
        if (epoch() !== myEpoch) return false;
        if (!translated) throw new Error("缺少译文");
        stage = "tts";
      }
      const stretch = source.kind === "type" || item.transcriptMode === "type";
      return await finishGeneration(id, translated, stretch, myEpoch, s.ttsSpeed, item.targetLang, s.ttsGender);
    } catch (error) {
      if (epoch() !== myEpoch || findItem(id)?.status !== "generating") return false;
      const message = errorText(error);
      if (!(error instanceof SignInRequired)) reportGenerationFailure(stage, message);
      failItem(id, message, translated ? { translatedText: translated } : {});
      return false;
    }
  }

  // ---- phrases -------------------------------------------------------------------------

  function findPreset(id: number): PhrasePreset | undefined {
    const s = get();
    return s.customPresets.find((p) => p.id === id) ?? s.builtinPresets.find((p) => p.id === id);
  }

  function storePresets(custom: PhrasePreset[] | null, builtin: PhrasePreset[] | null): void {
    if (custom) {
      store.set({ customPresets: custom });
      presetsStorage.writeCustom(custom);
    }
    if (builtin) {
      store.set({ builtinPresets: builtin });
      presetsStorage.writeBuiltin(builtin);
    }
  }

  function setVersion(id: number, language: string, version: PhraseVersion): void {
    const s = get();
    const apply = (list: PhrasePreset[]) =>
      list.map((p) => (p.id === id ? { ...p, translations: { ...p.translations, [language]: version } } : p));
    if (s.customPresets.some((p) => p.id === id)) storePresets(apply(s.customPresets), null);
    else if (s.builtinPresets.some((p) => p.id === id)) storePresets(null, apply(s.builtinPresets));
  }

  function initializeBuiltinPresets(language: string): void {
    const stored = presetsStorage.readBuiltin();
    if (stored && stored.length > 0) {
      store.set({ builtinPresets: stored as PhrasePreset[] });
      return;
    }
    storePresets(null, buildBuiltinPresets(language));
  }

  async function releaseFile(path: string | null | undefined): Promise<void> {
    if (!path) return;
    const s = get();
    if (s.queue.some((i) => i.audioPath === path)) return;
    const used = [...s.customPresets, ...s.builtinPresets].some((p) => Object.values(p.translations).some((v) => v.audioPath === path));
    if (used) return;
    try {
      await invokeCommand("delete_audio_file", { path });
    } catch {
      /* a file left behind is only cache */
    }
  }

  function phraseUnchanged(user: string | null, snapshot: PhrasePreset, language: string): boolean {
    if (userId() !== user || !isSignedIn()) return false;
    if (!snapshot.custom) return true;
    const now = get().customPresets.find((p) => p.id === snapshot.id);
    return (
      !!now &&
      now.sourceText === snapshot.sourceText &&
      now.sourceLanguage === snapshot.sourceLanguage &&
      versionText(now, language) === versionText(snapshot, language)
    );
  }

  const presetLog = (line: string, value?: unknown) => console.info(value === undefined ? line : `${line} ${JSON.stringify(value)}`);

  /** The phrase's audio in a language: reused while its voice key holds, else made and saved. */
  async function preparePresetAudio(presetId: number, language = get().presetLang): Promise<{ text: string; audioPath: string; durationSec: number }> {
    await voiceSource.catalogReady();
    const preset = findPreset(presetId);
    if (!preset) throw new Error("短语已删除");
    const runKey = JSON.stringify([
      userId(),
      presetId,
      preset.sourceText,
      originLanguage(preset),
      language,
      preset.translations[language]?.text ?? null,
      currentVoiceKey(language),
    ]);
    const running = presetRuns.get(runKey);
    if (running) return running;
    const run = preparePresetAudioOnce(preset, language).finally(() => presetRuns.delete(runKey));
    presetRuns.set(runKey, run);
    return run;
  }

  async function preparePresetAudioOnce(preset: PhrasePreset, language: string): Promise<{ text: string; audioPath: string; durationSec: number }> {
    const user = userId();
    const key = currentVoiceKey(language);
    let text = versionText(preset, language);
    let audioPath: string | null = null;
    let durationSec = 0;
    const stored = preset.translations[language];
    if (stored?.audioPath && stored.voiceKey === key && text === stored.text) {
      try {
        if ((await invokeCommand<boolean>("audio_file_exists", { path: stored.audioPath })) === true) {
          audioPath = stored.audioPath;
          durationSec = stored.durationSec;
        }
      } catch {
        audioPath = null;
      }
    }
    if (preset.custom && !text) {
      text = await ensurePresetText(preset.id, language);
      if (!text) throw new Error(originText("confirm"));
    }
    if (!audioPath && !isSignedIn()) {
      promptSignIn();
      throw new Error("AUTH_REQUIRED");
    }
    if (!preset.custom && !text) {
      presetLog("[preset] translate input:", { targetLang: language, textLength: preset.sourceText.length });
      text = await translate(preset.sourceText, language, "auto");
      presetLog("[preset] translate success:", { targetLang: language, textLength: text.length });
      if (!text) throw new Error("未能生成音频");
    }
    const snapshot = findPreset(preset.id) ?? preset;
    let saved: string | null = null;
    if (!audioPath) {
      const { ttsGender: gender, ttsSpeed: speed } = get();
      presetLog("[preset] tts input:", { targetLang: language, textLength: text!.length, gender, speed });
      const wav = await synthesize(text!, language, gender, speed);
      presetLog("[preset] tts success:", { targetLang: language, audio_size: wav.length });
      durationSec = wavDurationSeconds(wav);
      if (!phraseUnchanged(user, snapshot, language)) throw new Error(originText("changed"));
      const cacheKey = await audioCacheKey(preset.id, language, key, text!);
      saved = await invokeCommand<string>("save_audio_file", { wavBase64: wav, key: cacheKey });
      audioPath = saved;
      presetLog("[preset] audio saved:", { presetId: preset.id, presetLang: language });
    }
    if (!phraseUnchanged(user, snapshot, language)) {
      await releaseFile(saved);
      throw new Error(originText("changed"));
    }
    const previous = findPreset(preset.id)?.translations[language]?.audioPath;
    setVersion(preset.id, language, { text: text!, audioPath, durationSec, voiceKey: key });
    if (previous && previous !== audioPath) await releaseFile(previous);
    return { text: text!, audioPath: audioPath!, durationSec };
  }

  /** A version text of a phrase in `language`, translated from its original when missing. */
  async function ensurePresetText(presetId: number, language: string): Promise<string | null> {
    const preset = findPreset(presetId);
    if (!preset) return null;
    const existing = versionText(preset, language);
    if (existing) return existing;
    const origin = originLanguage(preset);
    if (!origin) throw new Error(originText("confirm"));
    if (!isSignedIn()) return null;
    const user = userId();
    const runKey = JSON.stringify([user, presetId, preset.sourceText, origin, language]);
    const running = textRuns.get(runKey);
    if (running) return running;
    const run = (async () => {
      const text = (await translateOnly(preset.sourceText, language, undefined, origin)).trim();
      if (!text || userId() !== user) return null;
      const now = findPreset(presetId);
      if (!now) return null;
      if (now.custom && (now.sourceText !== preset.sourceText || originLanguage(now) !== origin)) return null;
      const appeared = versionText(now, language);
      if (appeared) return appeared;
      if (!now.custom) return text;
      setVersion(presetId, language, { text, audioPath: null, durationSec: 0, voiceKey: null });
      return text;
    })().finally(() => textRuns.delete(runKey));
    textRuns.set(runKey, run);
    return run;
  }

  /** The phrase's audio in `language` read back from the host's cache, for playing in the page. */
  async function preparePresetPreview(presetId: number, language: string): Promise<string> {
    const audio = await preparePresetAudio(presetId, language);
    if (!audio.audioPath) throw new Error("未能生成音频");
    return invokeCommand<string>("read_cached_audio", { path: audio.audioPath });
  }

  function phraseItem(preset: PhrasePreset): { item: QueueItem; text: string } | null {
    const s = get();
    const text = displayText(preset, s.sourceLang).trim();
    if (!text) return null;
    const { id, order } = newItemId("p");
    const sourceLang = versionText(preset, s.sourceLang) ? s.sourceLang : originLanguage(preset) ?? s.sourceLang;
    const item = blankItem(id, order, text, "type", sourceLang, s.presetLang, { kind: "preset", presetId: preset.id, presetLang: s.presetLang });
    return { item, text };
  }

  async function playPresetUrgent(presetId: number): Promise<boolean> {
    const preset = findPreset(presetId);
    if (!preset) return false;
    const made = phraseItem(preset);
    if (!made) return false;
    if (!isSignedIn()) {
      promptSignIn();
      return false;
    }
    const s = get();
    const wasPaused = s.status === "paused";
    presetLog("[preset] urgent play:", { id: presetId, textLength: made.text.length, presetLang: s.presetLang, wasPaused });
    const { item } = made;
    appendItem(item);
    void stopPlayback();
    store.set((st) => ({
      queue: st.queue.map((i) => (i.id !== item.id && isPending(i) ? { ...i, status: "played" as const, playbackId: null } : i)),
      status: wasPaused ? "paused" : "idle",
      currentId: null,
      currentPlaybackId: null,
      pauseAfterCurrentId: null,
    }));
    try {
      const audio = await preparePresetAudio(presetId, s.presetLang);
      if (!audio.audioPath) throw new Error("未能生成音频");
      if (findItem(item.id)?.status !== "generating") return false;
      patchItem(item.id, { status: "queued", audioPath: audio.audioPath, durationSec: audio.durationSec, translatedText: audio.text });
      if (wasPaused) {
        presetLog("[preset] paused during urgent insert, queued only");
        return true;
      }
      startFirstQueuedIfIdle();
      return true;
    } catch (error) {
      const message = errorText(error);
      console.error(`[preset] 插播失败: ${message}`);
      toast("urgent");
      if (findItem(item.id)) failItem(item.id, message);
      return false;
    }
  }

  async function playPresetAppend(presetId: number): Promise<boolean> {
    const preset = findPreset(presetId);
    if (!preset) return false;
    const made = phraseItem(preset);
    if (!made) return false;
    if (!isSignedIn()) {
      promptSignIn();
      return false;
    }
    const s = get();
    presetLog("[preset] append play:", { id: presetId, textLength: made.text.length, presetLang: s.presetLang });
    const { item } = made;
    appendItem(item);
    try {
      const audio = await preparePresetAudio(presetId, s.presetLang);
      if (!audio.audioPath) throw new Error("未能生成音频");
      if (findItem(item.id)?.status !== "generating") return false;
      patchItem(item.id, { status: "queued", audioPath: audio.audioPath, durationSec: audio.durationSec, translatedText: audio.text });
      startFirstQueuedIfIdle();
      return true;
    } catch (error) {
      const message = errorText(error);
      console.error(`[preset] 追加失败: ${message}`);
      toast("append");
      if (findItem(item.id)) failItem(item.id, message);
      return false;
    }
  }

  async function synthesizeVersion(id: number, translation: string, speed: TtsSpeed): Promise<PhraseVersion> {
    await voiceSource.catalogReady();
    if (!isSignedIn()) {
      promptSignIn();
      throw new Error("AUTH_REQUIRED");
    }
    const language = get().presetLang;
    const key = currentVoiceKey(language, speed);
    const wav = await synthesize(translation, language, get().ttsGender, speed);
    const path = await invokeCommand<string>("save_audio_file", { wavBase64: wav, key: await audioCacheKey(id, language, key, translation) });
    return { text: translation, audioPath: path, durationSec: wavDurationSeconds(wav), voiceKey: key };
  }

  async function addCustomPresetConfirmed(original: string, translation: string, speed: TtsSpeed, origin?: string): Promise<PhrasePreset | null> {
    const o = original.trim();
    const t = translation.trim();
    if (!o || !t) return null;
    const language = origin ?? detectOriginLanguage(o);
    if (!language) return null;
    const id = takeNextPresetId([...get().customPresets]);
    const preset: PhrasePreset = { id, sourceText: o, sourceLanguage: language, custom: true, translations: {} };
    store.set((s) => ({ customPresets: [...s.customPresets, preset] }));
    try {
      const version = await synthesizeVersion(id, t, speed);
      const done = { ...preset, translations: { [get().presetLang]: version } };
      storePresets(
        get().customPresets.map((p) => (p.id === id ? done : p)),
        null,
      );
      return done;
    } catch (error) {
      console.error(`[preset] 生成固定音频失败: ${errorText(error)}`);
      toast("save");
      store.set((s) => ({ customPresets: s.customPresets.filter((p) => p.id !== id) }));
      return null;
    }
  }

  async function updateCustomPresetTranslation(id: number, translation: string, speed: TtsSpeed): Promise<void> {
    try {
      const language = get().presetLang;
      const version = await synthesizeVersion(id, translation.trim(), speed);
      const previous = get().customPresets.find((p) => p.id === id)?.translations[language]?.audioPath;
      setVersion(id, language, version);
      if (previous && previous !== version.audioPath) await releaseFile(previous);
    } catch (error) {
      console.error(`[preset] 更新译文失败: ${errorText(error)}`);
      toast("update");
      throw error;
    }
  }

  async function updateCustomPresetTexts(
    snapshot: PhrasePreset,
    original: string,
    origin: string,
    versions: Record<string, string>,
    removed: string[] = [],
  ): Promise<boolean> {
    const now = get().customPresets.find((p) => p.id === snapshot.id);
    const o = original.trim();
    if (!now || !o || !isTranslationLanguage(origin)) return false;
    if (now.sourceText !== snapshot.sourceText || now.sourceLanguage !== snapshot.sourceLanguage) return false;
    const langs = new Set([...Object.keys(now.translations), ...Object.keys(snapshot.translations)]);
    for (const l of langs) if (now.translations[l]?.text !== snapshot.translations[l]?.text) return false;
    const originVersion = now.translations[origin]?.text;
    if (originVersion !== undefined && originVersion !== o && versions[origin] === undefined) return false;
    if (versions[origin] !== undefined && versions[origin].trim() !== o) return false;
    for (const l of removed) if (!isTranslationLanguage(l) || l === origin || versions[l] !== undefined) return false;
    const translations: Record<string, PhraseVersion> = {};
    for (const [l, v] of Object.entries(now.translations)) if (!removed.includes(l)) translations[l] = v;
    const released: string[] = [];
    for (const l of removed) if (now.translations[l]?.audioPath) released.push(now.translations[l].audioPath!);
    for (const [l, text] of Object.entries(versions)) {
      const t = text.trim();
      if (!isTranslationLanguage(l) || !t) return false;
      const old = translations[l];
      if (old && old.text === t) continue;
      if (old?.audioPath) released.push(old.audioPath);
      translations[l] = { text: t, audioPath: null, durationSec: 0, voiceKey: null };
    }
    if (removed.length > 0 && !Object.entries(translations).some(([l, v]) => l !== origin && v.text.trim())) return false;
    const next = get().customPresets.map((p) => (p.id === now.id ? { ...p, sourceText: o, sourceLanguage: origin, translations } : p));
    if (!presetsStorage.writeCustom(next)) return false;
    store.set({ customPresets: next });
    for (const path of released) await releaseFile(path);
    return true;
  }

  function setCustomPresetSourceLanguage(id: number, language: string): boolean {
    if (language !== "unknown" && !isTranslationLanguage(language)) return false;
    const list = get().customPresets;
    if (!list.some((p) => p.id === id)) return false;
    storePresets(
      list.map((p) => (p.id === id ? { ...p, sourceLanguage: language } : p)),
      null,
    );
    return true;
  }

  async function removeCustomPreset(id: number): Promise<void> {
    const preset = get().customPresets.find((p) => p.id === id);
    if (!preset) return;
    for (const v of Object.values(preset.translations)) {
      if (!v.audioPath) continue;
      try {
        await invokeCommand("delete_audio_file", { path: v.audioPath });
      } catch (error) {
        console.error(`[preset] 删除音频失败: ${errorText(error)}`);
      }
    }
    storePresets(
      get().customPresets.filter((p) => p.id !== id),
      null,
    );
  }

  // ---- settings ----------------------------------------------------------------------------

  function setMonitorSpeaker(enabled: boolean): Promise<boolean> {
    if (confirmedMonitor === null) confirmedMonitor = get().monitorSpeaker;
    const change = ++monitorChange;
    store.set({ monitorSpeaker: enabled });
    monitorSpeakerKey.write(enabled);
    const report = (stage: string, message: string) =>
      runtimeErrorSink({
        direction: "speak",
        stage,
        service: "audio",
        affectedFeature: "audio_route",
        code: "AUDIO_ROUTE_UNAVAILABLE",
        message,
        retryable: true,
      });
    const run = monitorChain.then(async () => {
      let ok = true;
      try {
        await invokeCommand("set_local_monitor_enabled", { enabled });
        confirmedMonitor = enabled;
      } catch (error) {
        ok = false;
        if (change === monitorChange) {
          const back = confirmedMonitor ?? !enabled;
          store.set({ monitorSpeaker: back });
          monitorSpeakerKey.write(back);
          report("local_monitor", errorText(error));
        }
      }
      if (ok && !enabled) {
        try {
          await invokeCommand("stop_local_monitor_playback");
        } catch (error) {
          report("local_monitor_stop", errorText(error));
        }
      }
      if (change === monitorChange) confirmedMonitor = null;
      return ok;
    });
    monitorChain = run.catch(() => false);
    return run;
  }

  function setMonitorOutputDevice(device: string | null): Promise<boolean> {
    const run = monitorChain.then(async () => {
      const monitorEnabled = confirmedMonitor ?? get().monitorSpeaker;
      try {
        await invokeCommand("ensure_process_virtual_mic", { monitorEnabled, monitorOutputDevice: device });
        if (device) routeSettings.localMonitorOutputDevice.write(device);
        else routeSettings.localMonitorOutputDevice.write("");
        return true;
      } catch (error) {
        let message = errorText(error);
        try {
          await invokeCommand("ensure_process_virtual_mic", {
            monitorEnabled,
            monitorOutputDevice: routeSettings.localMonitorOutputDevice.read(),
          });
        } catch (second) {
          message += `; ${errorText(second)}`;
        }
        runtimeErrorSink({
          direction: "speak",
          stage: "local_monitor_output",
          service: "audio",
          affectedFeature: "audio_route",
          code: "AUDIO_ROUTE_UNAVAILABLE",
          message,
          retryable: true,
        });
        return false;
      }
    });
    monitorChain = run.catch(() => false);
    return run;
  }

  return {
    subscribe: store.subscribe,
    get: store.get,
    select: store.select,
    listenPlaybackDone,
    handlePlaybackDone,
    submitAndGenerate,
    enqueueTranslated,
    translateOnly,
    cancelTypeGeneration,
    retryFailed,
    playPresetUrgent,
    playPresetAppend,
    togglePlayPause,
    togglePauseAfterCurrent,
    reorderPendingQueueItem,
    remove,
    clearPending,
    clear,
    suspendForVoicePriority,
    restore,
    initializeBuiltinPresets,
    ensurePresetText,
    preparePresetAudio,
    preparePresetPreview,
    addCustomPresetConfirmed,
    updateCustomPresetTranslation,
    updateCustomPresetTexts,
    setCustomPresetSourceLanguage,
    removeCustomPreset,
    findPreset,
    setSourceLang: (sourceLang: string) => store.set({ sourceLang }),
    setTargetLang: (targetLang: string) => store.set({ targetLang }),
    setTtsSpeed: (speed: TtsSpeed) => {
      store.set({ ttsSpeed: speed });
      ttsSpeedKey.write(speed);
    },
    setTtsGender: (ttsGender: TtsGender) => store.set({ ttsGender }),
    setPresetLang: (presetLang: string) => store.set({ presetLang }),
    setConfirmMode: (on: boolean) => {
      store.set({ confirmMode: on });
      confirmModeKey.write(on);
    },
    setSpeakMode: (speakMode: "type" | "voice") => store.set({ speakMode }),
    setMonitorSpeaker,
    setMonitorOutputDevice,
  };
}

export type PlaybackQueueStore = ReturnType<typeof createPlaybackQueueStore>;

let mainQueue: PlaybackQueueStore | null = null;
/** The main window's queue, created on first use. */
export function playbackQueue(): PlaybackQueueStore {
  if (!mainQueue) mainQueue = createPlaybackQueueStore();
  return mainQueue;
}
