// The phrase queue of the main window: generated speech (typed text, reviewed
// drafts, common phrases) is translated, synthesised, optionally slowed and
// played into the meeting microphone in order. Every long step carries a token
// taken at its start and drops its result when the token moved on.
//
// The queue is composed of its concerns: the shared core (store and host
// calls), playing, common phrases, typed and reviewed speech, the local monitor.
import { confirmMode as confirmModeKey, ttsSpeed as ttsSpeedKey, type TtsGender, type TtsSpeed } from "../storage/keys";
import { createQueueCore } from "./queueCore";
import { createQueuePlayback } from "./queuePlayback";
import { createQueuePhrases } from "./queuePhrases";
import { createSpeechGeneration } from "./speechGeneration";
import { createLocalMonitor } from "./localMonitor";

export {
  setQueueRuntimeErrorSink,
  setQueueVoiceSource,
  type GenerateAnswer,
  type ItemStatus,
  type PlaybackDoneEvent,
  type PlaybackQueueState,
  type QueueItem,
  type QueueStatus,
  type RetrySource,
  type RuntimeErrorReport,
  type TranscriptMode,
  type VoiceSource,
} from "./queueModel";

export function createPlaybackQueueStore() {
  const core = createQueueCore();
  const { store, translateOnly } = core;
  const playback = createQueuePlayback(core);
  const phrases = createQueuePhrases(core, playback);
  const generation = createSpeechGeneration(core, playback, phrases);
  const monitor = createLocalMonitor(core);
  const {
    listenPlaybackDone,
    handlePlaybackDone,
    togglePlayPause,
    togglePauseAfterCurrent,
    reorderPendingQueueItem,
    remove,
    clearPending,
    clear,
    suspendForVoicePriority,
    restore,
  } = playback;
  const { submitAndGenerate, enqueueTranslated, cancelTypeGeneration, retryFailed } = generation;
  const {
    playPresetUrgent,
    playPresetAppend,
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
  } = phrases;
  const { setMonitorSpeaker, setMonitorOutputDevice } = monitor;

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
