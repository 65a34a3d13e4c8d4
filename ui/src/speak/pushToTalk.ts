// The speak direction's voice state: its phase, the send mode, the speak pair
// of the current voice work, the voice draft and the microphone level.
import type { ErrorMessage } from "../shell/errorCodes";
import { speakSendMode, type SpeakSendMode } from "../storage/keys";
import { createStore } from "../stores/store";
import type { SafetyItem } from "./safetyChecks";

export type { SpeakSendMode };
export type PushToTalkPhase = "idle" | "live" | "recording" | "recognizing" | "readyToSend" | "error";

export interface PushToTalkState {
  phase: PushToTalkPhase;
  reconfiguring: boolean;
  sendMode: SpeakSendMode;
  sourceLang: string;
  targetLang: string;
  originalText: string;
  translatedText: string;
  editableTranslatedText: string;
  safetyItems: SafetyItem[];
  safetyAcknowledged: boolean;
  level: number;
  errorMessage: ErrorMessage | null;
  currentPlaybackId: number | null;
}

const emptyDraft = {
  originalText: "",
  translatedText: "",
  editableTranslatedText: "",
  safetyItems: [] as SafetyItem[],
  safetyAcknowledged: false,
};

export const clampLevel = (level: unknown): number =>
  typeof level === "number" && Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;

export function createPushToTalkStore() {
  const store = createStore<PushToTalkState>({
    phase: "idle",
    reconfiguring: false,
    sendMode: speakSendMode.read(),
    sourceLang: "zh",
    targetLang: "en",
    ...emptyDraft,
    level: 0,
    errorMessage: null,
    currentPlaybackId: null,
  });
  return {
    subscribe: store.subscribe,
    get: store.get,
    select: store.select,
    setLanguages: (sourceLang: string, targetLang: string) => store.set({ sourceLang, targetLang }),
    setSendMode(mode: SpeakSendMode) {
      speakSendMode.write(mode);
      store.set({ sendMode: mode });
    },
    setLevel: (level: unknown) => store.set({ level: clampLevel(level) }),
    setReconfiguring: (on: boolean) => store.set({ reconfiguring: on }),
    setErrorMessage: (message: ErrorMessage | null) => store.set({ errorMessage: message }),
    setCurrentPlaybackId: (id: number | null) => store.set({ currentPlaybackId: id }),
    startLive: () => store.set({ phase: "live", ...emptyDraft, errorMessage: null, currentPlaybackId: null, level: 0 }),
    startRecording: () => store.set({ phase: "recording", errorMessage: null, currentPlaybackId: null, level: 0 }),
    setRecognizing: () => store.set({ phase: "recognizing", level: 0 }),
    setDraft: (original: string, translated: string, safetyItems: SafetyItem[] = []) =>
      store.set({
        phase: "readyToSend",
        originalText: original,
        translatedText: translated,
        editableTranslatedText: translated,
        safetyItems,
        safetyAcknowledged: false,
        errorMessage: null,
        level: 0,
      }),
    setError: (message: ErrorMessage) =>
      store.set({ phase: "error", errorMessage: message, level: 0, currentPlaybackId: null }),
    resetDraft: () => store.set({ phase: "idle", ...emptyDraft }),
    reset: () =>
      store.set({
        phase: "idle",
        reconfiguring: false,
        ...emptyDraft,
        level: 0,
        errorMessage: null,
        currentPlaybackId: null,
      }),
    /** The update stop: idle, nothing reconfiguring, no level, no playback. */
    settleIdle: () => store.set({ phase: "idle", reconfiguring: false, level: 0, currentPlaybackId: null }),
    /** Draft fields restored after an update. */
    restoreDraft: (
      d: Partial<
        Pick<
          PushToTalkState,
          "originalText" | "translatedText" | "editableTranslatedText" | "safetyItems" | "safetyAcknowledged"
        >
      >,
    ) => store.set(d),
  };
}

export type PushToTalkStore = ReturnType<typeof createPushToTalkStore>;
