// The speak side of the session panel: push-to-talk recordings that fill the
// reply composer, live sending through the host's speak pipeline, its
// reconfiguration when settings change, the host's speak events and the
// recently-sent list. Every flow carries a generation taken at its start and
// drops its result when a newer action changed it.
import { rejectionCode, type ErrorRecord, type ErrorMessage } from "../shell/errorCodes";
import { errorMessage, errorText, invokeCommand } from "../shell/bridge";
import type { TtsSpeed } from "../storage/keys";
import { createStore } from "../stores/store";
import type { ConversationUiStore, TranscriptMode } from "./conversationUi";
import type { PushToTalkStore, SpeakSendMode } from "./pushToTalk";

export interface SpeakQueueItem {
  id: string;
  status: string;
  sourceText: string;
  translatedText: string;
  transcriptMode?: TranscriptMode;
  sourceLang: string;
  targetLang: string;
  playbackId: number | null;
  durationSec?: number;
  failureDetail?: string;
  failureCode?: ErrorRecord;
}

/** What the speak side needs of the phrase queue. */
export interface SpeakQueue {
  get(): {
    queue: SpeakQueueItem[];
    currentId: string | null;
    currentPlaybackId: number | null;
    status: string;
    speakMode: "type" | "voice";
    confirmMode: boolean;
    ttsSpeed: TtsSpeed;
    virtualMicDevice: string | null;
    monitorSpeaker: boolean;
    pauseAfterCurrentId?: string | null;
  };
  subscribe(run: (state: ReturnType<SpeakQueue["get"]>) => void): () => void;
  setSpeakMode(mode: "type" | "voice"): void;
  setSourceLang(code: string): void;
  setTargetLang(code: string): void;
  setPresetLang(code: string): void;
  suspendForVoicePriority(): Promise<void>;
  /** Replaces the queue with saved items (they come back paused). */
  restore(items: SpeakQueueItem[]): void;
}

export interface SpeakSettings {
  sourceLang: string;
  targetLang: string;
  inputDevice: string | null;
}

export interface SpeakContext {
  /** The active speak pack's key; null without a pack that applies. */
  packKey: string | null;
  /** The context text and key terms, serialised. */
  contextKey: string;
  asrKeyterms: string[];
}

export interface SpeakStartConfig {
  source_lang: string;
  target_lang: string;
  voice_speed: TtsSpeed;
  voice_gender: string;
  asr_keyterms: string[];
  capture_device: string | null;
  virtual_device: string | null;
  monitor_speaker: boolean;
  context_pack_prompt: string | null;
}

export interface SpeakControllerTexts {
  liveStopFailed: string;
  inputSwitchFailed: string;
  contextSwitchFailed: string;
  liveVoiceInterrupted: string;
  /** "{device}" is replaced; null where the UI language has no such text. */
  selectedMicrophoneDisconnected: string | null;
}

export interface SpeakControllerDeps {
  ptt: PushToTalkStore;
  composer: ConversationUiStore;
  queue: () => SpeakQueue | null;
  conversation: {
    setSpeakActive(active: boolean): void;
    clearDirectionDraft(direction: "speak"): void;
  };
  settings: () => SpeakSettings;
  /** Puts the speak pair and microphone back to a started config. */
  restoreSettings: (s: SpeakSettings) => void;
  context: () => SpeakContext;
  prepareContext: () => Promise<string | undefined>;
  voiceGender: () => string;
  updateBlocks: () => boolean;
  signedIn: () => boolean;
  promptSignIn: () => void;
  warnCounterparty: () => void;
  texts: () => SpeakControllerTexts;
  /** Stops listening for an update; a refused stop throws. */
  stopListening: () => Promise<void>;
  invoke?: typeof invokeCommand;
  now?: () => number;
  random?: () => number;
}

export interface RecentEntry {
  id: string;
  original: string;
  translated: string;
  mode: string;
  timestamp: number;
}

interface PlayingReply {
  queueId: string;
  sourceLang: string;
  targetLang: string;
  original: string;
  translated: string;
  mode: TranscriptMode;
}

const RECENT_LIMIT = 3;
const RECENT_DEDUPE_MS = 2000;

const normalizeOwner = (o: unknown) =>
  typeof o === "string" &&
  ["typeQueue", "speakVoice", "speakPipeline", "debug"].includes(o.charAt(0).toLowerCase() + o.slice(1))
    ? o.charAt(0).toLowerCase() + o.slice(1)
    : null;
const normalizeReason = (r: unknown) =>
  r === "completed" || r === "Completed"
    ? "completed"
    : r === "interrupted" || r === "Interrupted"
      ? "interrupted"
      : null;

export function createSpeakController(deps: SpeakControllerDeps) {
  const { ptt, composer } = deps;
  const invoke = deps.invoke ?? invokeCommand;
  const now = deps.now ?? Date.now;
  const random = deps.random ?? Math.random;
  const view = createStore({ preparing: false, recent: [] as RecentEntry[], switching: false });

  let captureGeneration = 0;
  let captureStart: Promise<boolean> | null = null;
  let liveGeneration = 0;
  let sendCounter = 0;
  let liveStart: Promise<void> | null = null;
  let lastStarted: {
    settings: SpeakSettings;
    config: SpeakStartConfig;
    packKey: string | null;
    contextKey: string;
  } | null = null;
  let closed = false;
  let reviewRunning = false;
  let staleCancelRunning = false;
  let reconfigureGeneration = 0;
  let reconfigureRunning = false;
  let lastSeen = { ...deps.settings(), packKey: deps.context().packKey };
  const playing = new Map<number, PlayingReply>();
  const recorded = new Set<string>();
  let draftHandedKey = "";

  const counterpartyKnown = () => deps.settings().targetLang !== "unknown" && deps.settings().targetLang !== "";
  const setPreparing = (on: boolean) => view.set({ preparing: on });
  const safeSendMode = (): SpeakSendMode => (composer.get().safetyReviewEnabled ? "safe" : "confirm");

  function copyPair(): void {
    const s = deps.settings();
    ptt.setLanguages(s.sourceLang, s.targetLang);
  }

  // ---- push-to-talk -------------------------------------------------------------

  function errorForStart(text: ErrorMessage): ErrorMessage {
    const known = rejectionCode(text);
    const localized = deps.texts().selectedMicrophoneDisconnected;
    return known?.code === "INPUT_DEVICE_NOT_FOUND" && localized
      ? localized.replace("{device}", (known.details?.[0] ?? "").trim())
      : text;
  }

  async function startRecording(): Promise<void> {
    const phase = ptt.get().phase;
    if (deps.updateBlocks() || phase === "recording" || phase === "live" || phase === "recognizing") return;
    if (!counterpartyKnown()) {
      deps.warnCounterparty();
      return;
    }
    if (!deps.signedIn()) {
      deps.promptSignIn();
      return;
    }
    copyPair();
    const requestId = ++captureGeneration;
    ptt.startRecording();
    setPreparing(true);
    const run = (async (): Promise<boolean> => {
      try {
        const context = await deps.prepareContext();
        if (requestId !== captureGeneration) return false;
        setPreparing(false);
        const s = deps.settings();
        await invoke("start_speak_voice_capture", {
          config: {
            request_id: requestId,
            send_mode: ptt.get().sendMode,
            source_lang: s.sourceLang,
            target_lang: s.targetLang,
            capture_device: s.inputDevice,
            context_pack_prompt: context ?? null,
            asr_keyterms: deps.context().asrKeyterms,
          },
        });
        return true;
      } catch (error) {
        if (requestId === captureGeneration) {
          setPreparing(false);
          ptt.setLevel(0);
          try {
            await invoke("cancel_speak_voice_capture", { config: { request_id: requestId } });
          } catch (cancelError) {
            console.warn("[speak-voice] capture cancel after a failed start failed:", cancelError);
          }
          if (requestId === captureGeneration) ptt.setError(errorForStart(errorMessage(error)));
        }
        return false;
      }
    })();
    captureStart = run;
    void run.finally(() => {
      if (captureStart === run) setPreparing(false);
    });
    await run;
  }

  async function finishRecording(): Promise<void> {
    if (ptt.get().phase !== "recording") return;
    const requestId = captureGeneration;
    ptt.setLevel(0);
    ptt.setRecognizing();
    if (captureStart) {
      const started = await captureStart;
      if (!started || requestId !== captureGeneration || ptt.get().phase !== "recognizing") return;
    }
    try {
      const draft = await invoke("finish_speak_voice_capture", {
        config: { request_id: requestId, transcribe_only: true },
      });
      if (requestId !== captureGeneration) return;
      ptt.setDraft(typeof draft?.original_text === "string" ? draft.original_text : "", "", []);
    } catch (error) {
      if (requestId === captureGeneration) ptt.setError(errorMessage(error));
    }
  }

  async function cancelVoice(): Promise<void> {
    const phase = ptt.get().phase;
    if (phase === "recording" || phase === "recognizing") {
      const oldId = captureGeneration++;
      const pending = captureStart;
      void (async () => {
        try {
          if (pending) await pending;
          await invoke("cancel_speak_voice_capture", { config: { request_id: oldId } });
        } catch (error) {
          console.warn("[speak-voice] deferred capture cancel failed:", error);
        }
      })();
    } else if (phase === "live") {
      liveGeneration++;
      try {
        await invoke("stop_speak_pipeline");
      } catch (error) {
        console.warn("[speak-voice] live stop on cancel failed:", error);
      }
      deps.conversation.setSpeakActive(false);
    }
    ptt.setLevel(0);
    ptt.reset();
  }

  // The draft reaches the composer once per (generation, original, translation).
  ptt.subscribe((s) => {
    if (s.phase !== "readyToSend" || s.sendMode === "live") return;
    if (s.originalText.trim() === "" && s.editableTranslatedText.trim() === "") return;
    const key = JSON.stringify([captureGeneration, s.originalText, s.editableTranslatedText]);
    if (key === draftHandedKey) return;
    draftHandedKey = key;
    composer.takeVoiceDraft(s.originalText, s.editableTranslatedText);
  });

  // ---- live sending -------------------------------------------------------------

  function buildConfig(context: string | undefined): SpeakStartConfig | null {
    if (!counterpartyKnown()) return null;
    const s = deps.settings();
    const q = deps.queue()?.get();
    return {
      source_lang: s.sourceLang,
      target_lang: s.targetLang,
      voice_speed: q?.ttsSpeed ?? "normal",
      voice_gender: deps.voiceGender(),
      asr_keyterms: deps.context().asrKeyterms,
      capture_device: s.inputDevice,
      virtual_device: q?.virtualMicDevice ?? null,
      monitor_speaker: q?.monitorSpeaker ?? true,
      context_pack_prompt: context ?? null,
    };
  }

  /** Starts live sending; answers whether it started. */
  function startLive(): Promise<boolean> {
    if (deps.updateBlocks()) return Promise.resolve(false);
    if (!counterpartyKnown() || !deps.signedIn()) {
      ptt.reset();
      return Promise.resolve(false);
    }
    const generation = ++liveGeneration;
    ptt.startLive();
    deps.conversation.setSpeakActive(true);
    let started = false;
    const stale = () => generation !== liveGeneration || closed;
    const run = (async () => {
      try {
        await deps.queue()?.suspendForVoicePriority();
        if (stale()) return;
        setPreparing(true);
        let context: string | undefined;
        try {
          context = await deps.prepareContext();
        } finally {
          setPreparing(false);
        }
        if (stale()) return;
        const config = buildConfig(context);
        if (!config) {
          ptt.reset();
          deps.conversation.setSpeakActive(false);
          return;
        }
        const settings = deps.settings();
        const ctx = deps.context();
        await invoke("start_speak_pipeline", { config });
        lastStarted = { settings, config, packKey: ctx.packKey, contextKey: ctx.contextKey };
        if (stale()) return;
        started = true;
      } catch (error) {
        if (stale()) return;
        deps.conversation.setSpeakActive(false);
        ptt.setError(errorMessage(error));
        throw error;
      }
    })();
    liveStart = run.catch(() => undefined);
    return run.then(
      () => started,
      () => false,
    );
  }

  /** Stops live sending; a failed stop keeps the phase and is raised to the caller. */
  async function stopLive(options: { reset?: boolean } = {}): Promise<void> {
    const reset = options.reset ?? true;
    const generation = ++liveGeneration;
    if (liveStart) await liveStart;
    if (generation !== liveGeneration || closed) return;
    try {
      await invoke("stop_speak_pipeline");
    } catch (error) {
      ptt.setErrorMessage(`${deps.texts().liveStopFailed} ${errorText(error)}`);
      throw error;
    }
    deps.conversation.setSpeakActive(false);
    ptt.setLevel(0);
    if (reset) ptt.reset();
  }

  async function toggleLive(): Promise<void> {
    if (ptt.get().phase === "live") {
      await stopLive().catch(() => undefined);
      return;
    }
    if (!counterpartyKnown()) {
      deps.warnCounterparty();
      return;
    }
    await startLive();
  }

  // ---- mode switches --------------------------------------------------------------

  async function setSendMode(mode: "segmented" | "live"): Promise<void> {
    const next: SpeakSendMode = mode === "live" ? "live" : safeSendMode();
    const current = ptt.get().sendMode;
    if ((current === "live") !== (next === "live")) composer.cancelRunning();
    if (ptt.get().phase === "live") {
      try {
        await stopLive();
      } catch {
        return;
      }
    }
    if (ptt.get().phase !== "idle") await cancelVoice();
    ptt.setSendMode(next);
  }

  async function setInputMode(mode: "type" | "voice"): Promise<void> {
    if (view.get().switching) return;
    view.set({ switching: true });
    try {
      composer.cancelRunning();
      if (ptt.get().phase === "live") {
        try {
          await stopLive();
        } catch {
          return;
        }
      }
      const phase = ptt.get().phase;
      if (phase !== "idle" && phase !== "readyToSend" && phase !== "error") await cancelVoice();
      deps.queue()?.setSpeakMode(mode);
    } finally {
      view.set({ switching: false });
    }
  }

  function setSafety(on: boolean): void {
    composer.setSafety(on);
    if (ptt.get().sendMode !== "live") ptt.setSendMode(on ? "safe" : "confirm");
  }

  // ---- reconfiguration ------------------------------------------------------------

  /** The speak pair, microphone or pack may have changed. */
  function settingsChanged(): void {
    const s = deps.settings();
    const packKey = deps.context().packKey;
    const changed =
      s.sourceLang !== lastSeen.sourceLang ||
      s.targetLang !== lastSeen.targetLang ||
      s.inputDevice !== lastSeen.inputDevice ||
      packKey !== lastSeen.packKey;
    if (!changed) return;
    lastSeen = { ...s, packKey };
    void reconfigure();
  }

  function packChanged(): boolean {
    const ctx = deps.context();
    return !!lastStarted && ctx.packKey !== lastStarted.packKey && ctx.contextKey !== lastStarted.contextKey;
  }

  async function reconfigure(): Promise<void> {
    const phase = ptt.get().phase;
    if (phase === "recording") {
      await finishRecording();
      return;
    }
    reconfigureGeneration++;
    if (phase !== "live" || reconfigureRunning) return;
    reconfigureRunning = true;
    ptt.setReconfiguring(true);
    try {
      let seen = reconfigureGeneration;
      const newer = () => reconfigureGeneration !== seen;
      let skipStop = false;
      while (ptt.get().phase === "live" && !closed) {
        if (!skipStop) {
          try {
            await stopLive({ reset: false });
          } catch (error) {
            if (newer()) {
              seen = reconfigureGeneration;
              continue;
            }
            if (packChanged())
              ptt.setErrorMessage(`${deps.texts().contextSwitchFailed} ${ptt.get().errorMessage ?? errorText(error)}`);
            else if (lastStarted) deps.restoreSettings(lastStarted.settings);
            break;
          }
        }
        skipStop = false;
        seen = reconfigureGeneration;
        const previous = lastStarted;
        const first = await startLiveCapturingError();
        if (first.ok) {
          if (newer()) {
            seen = reconfigureGeneration;
            continue;
          }
          break;
        }
        if (ptt.get().phase === "idle") break;
        if (newer()) {
          seen = reconfigureGeneration;
          skipStop = true;
          ptt.startLive();
          continue;
        }
        if (packChanged()) {
          ptt.setErrorMessage(`${deps.texts().contextSwitchFailed} ${first.error}`);
          break;
        }
        if (!previous) break;
        deps.restoreSettings(previous.settings);
        lastSeen = { ...previous.settings, packKey: deps.context().packKey };
        seen = reconfigureGeneration;
        const again = await startLiveCapturingError();
        if (newer()) {
          seen = reconfigureGeneration;
          if (again.ok) continue;
          if (ptt.get().phase !== "idle") {
            skipStop = true;
            ptt.startLive();
            continue;
          }
          break;
        }
        if (again.ok) ptt.setErrorMessage(`${deps.texts().inputSwitchFailed} ${first.error}`);
        else ptt.setErrorMessage(`${deps.texts().inputSwitchFailed} ${first.error}; ${again.error}`);
        break;
      }
    } finally {
      reconfigureRunning = false;
      ptt.setReconfiguring(false);
    }
  }

  async function startLiveCapturingError(): Promise<{ ok: true } | { ok: false; error: string }> {
    const ok = await startLive();
    if (ok) return { ok: true };
    return { ok: false, error: errorText(ptt.get().errorMessage ?? "") };
  }

  // ---- host events ----------------------------------------------------------------

  async function handleReview(payload: {
    original?: unknown;
    sourceLang?: unknown;
    targetLang?: unknown;
  }): Promise<void> {
    const s = ptt.get();
    const original = typeof payload?.original === "string" ? payload.original : "";
    if (s.phase !== "live" || reviewRunning || original.trim() === "") return;
    const settings = deps.settings();
    if (payload.sourceLang !== settings.sourceLang || payload.targetLang !== settings.targetLang) return;
    reviewRunning = true;
    const capture = captureGeneration;
    try {
      let stopFailed = false;
      const live = liveGeneration;
      try {
        await stopLive({ reset: false });
      } catch {
        stopFailed = true;
      }
      if (capture !== captureGeneration || liveGeneration !== live + 1 || closed) return;
      if (stopFailed) {
        composer.appendSource(original);
        return;
      }
      deps.conversation.clearDirectionDraft("speak");
      ptt.setSendMode(safeSendMode());
      ptt.setDraft(original, "", []);
    } finally {
      reviewRunning = false;
    }
  }

  async function handleInterrupted(): Promise<void> {
    if (ptt.get().phase !== "live") return;
    ptt.setError(deps.texts().liveVoiceInterrupted);
    // The phase is no longer "live"; the pipeline is stopped all the same.
    await stopLive({ reset: false }).catch((error) =>
      console.warn("[speak-voice] stop after interruption failed:", error),
    );
  }

  function handleLevel(level: unknown): void {
    const phase = ptt.get().phase;
    if (phase === "recording" || phase === "live") {
      ptt.setLevel(level);
      return;
    }
    ptt.setLevel(0);
    // While a released recording is being recognised its capture is still
    // finishing on the host, and a level it sent before the release may come
    // late: that capture is not stale, and cancelling it would lose the speech.
    if (phase === "recognizing") return;
    if (typeof level === "number" && level > 0 && !staleCancelRunning) {
      staleCancelRunning = true;
      invoke("cancel_speak_voice_capture")
        .catch((error) => console.warn("[speak-voice] stale capture cleanup failed:", error))
        .finally(() => (staleCancelRunning = false));
    }
  }

  function addRecent(original: string, translated: string, mode: string | undefined): void {
    const o = original.trim();
    const t = translated.trim();
    if (!o && !t) return;
    const m = mode || "type";
    const at = now();
    const list = view.get().recent;
    if (list.some((e) => e.original === o && e.translated === t && e.mode === m && at - e.timestamp < RECENT_DEDUPE_MS))
      return;
    const suffix = Array.from({ length: 6 }, () => Math.floor(random() * 36).toString(36)).join("");
    const entry: RecentEntry = { id: `${at}-${suffix}`, original: o, translated: t, mode: m, timestamp: at };
    view.set({ recent: [...list, entry].slice(-RECENT_LIMIT) });
  }

  function handleSpeakSegment(payload: { original?: unknown; translated?: unknown; mode?: unknown }): void {
    if (payload?.mode !== "live") return;
    addRecent(String(payload.original ?? ""), String(payload.translated ?? ""), "live");
  }

  /** A queue item started playing under a playback id. */
  function playbackStarted(playbackId: number, item: SpeakQueueItem): void {
    playing.set(playbackId, {
      queueId: item.id,
      sourceLang: item.sourceLang,
      targetLang: item.targetLang,
      original: item.sourceText.trim(),
      translated: item.translatedText.trim(),
      mode: item.transcriptMode ?? composer.transcriptModeFor(item.id) ?? "type",
    });
  }

  function handlePlaybackDone(payload: { playbackId?: unknown; owner?: unknown; reason?: unknown }): void {
    if (normalizeOwner(payload?.owner) !== "typeQueue") return;
    const playbackId = Number(payload.playbackId);
    let reply = playing.get(playbackId);
    if (!reply) {
      const q = deps.queue()?.get();
      if (q && q.currentPlaybackId === null && q.currentId !== null) {
        const item = q.queue.find((i) => i.id === q.currentId && (i.status === "playing" || i.status === "paused"));
        if (item) {
          playbackStarted(playbackId, item);
          reply = playing.get(playbackId);
        }
      }
    }
    playing.delete(playbackId);
    if (!reply || normalizeReason(payload.reason) !== "completed") return;
    const key = `${playbackId}:${reply.queueId}`;
    if (recorded.has(key)) return;
    recorded.add(key);
    addRecent(reply.original, reply.translated, reply.mode);
    invoke("record_transcript_segment", {
      original: reply.original,
      translated: reply.translated,
      direction: "speak",
      mode: reply.mode,
      sourceLang: reply.sourceLang,
      targetLang: reply.targetLang,
    }).catch((error) => console.warn("[transcript] record speak segment failed:", error));
  }

  // Queue items that start playing are mapped by their playback id.
  let queueOff: (() => void) | null = null;
  function watchQueue(): void {
    const queue = deps.queue();
    if (!queue || queueOff) return;
    queueOff = queue.subscribe((q) => {
      if (q.currentPlaybackId === null || playing.has(q.currentPlaybackId)) return;
      const item = q.queue.find((i) => i.id === q.currentId);
      if (item) playbackStarted(q.currentPlaybackId, item);
    });
  }
  watchQueue();

  // ---- update stop ------------------------------------------------------------------

  async function stopEverythingForUpdate(): Promise<void> {
    const oldCapture = captureGeneration++;
    const oldSend = sendCounter++;
    const unplayed = (deps.queue()?.get().queue ?? []).filter((i) => i.status !== "played");
    composer.cancel();
    if (captureStart) await captureStart;
    const results = await Promise.allSettled([
      deps.stopListening().catch(() => {
        throw new Error("UPDATE_LISTEN_STOP_FAILED");
      }),
      stopLive({ reset: false }),
      invoke("cancel_speak_voice_capture", { config: { request_id: oldCapture } }),
      invoke("cancel_speak_voice_send", { config: { request_id: oldSend } }),
      invoke("stop_speak_voice_playback"),
      deps.queue()?.suspendForVoicePriority() ?? Promise.resolve(),
      invoke("stop_playback"),
      invoke("stop_local_monitor_playback"),
    ]);
    deps.queue()?.restore(unplayed);
    const failure = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
    if (failure) throw failure.reason;
    ptt.settleIdle();
    deps.conversation.setSpeakActive(false);
  }

  return {
    view: { subscribe: view.subscribe, get: view.get },
    startRecording,
    finishRecording,
    cancelVoice,
    startLive,
    stopLive,
    toggleLive,
    setSendMode,
    setInputMode,
    setSafety,
    settingsChanged,
    handleReview,
    handleInterrupted,
    handleLevel,
    handleSpeakSegment,
    handlePlaybackDone,
    playbackStarted,
    watchQueue,
    stopEverythingForUpdate,
    /** The panel closed: running flows end quietly. */
    close() {
      closed = true;
      liveGeneration++;
      queueOff?.();
      queueOff = null;
    },
  };
}

export type SpeakController = ReturnType<typeof createSpeakController>;
