// What the reply composer and the speak controls show and what their buttons do,
// in two forms: "local" in the main window, on its stores and controller, and
// "remote" in the floating window, on the received snapshot, each action a
// command to the main window. The components take either form.
import type { SyncCommand } from "../conversationSync/protocol";
import type { TtsSpeed } from "../storage/keys";
import type { ConversationUiState, ConversationUiStore } from "./conversationUi";
import type { PushToTalkPhase, PushToTalkState } from "./pushToTalk";
import type { SafetyItem } from "./safetyChecks";
import type { SpeakController } from "./speakController";

/** The composer fields the composer renders. */
export type ComposerState = Pick<
  ConversationUiState,
  "inputText" | "translatedText" | "previewOpen" | "translating" | "submitting" | "safetyReviewEnabled" | "presetsCollapsed"
>;

/** The safety review as shown: its summary text and each difference with its label (null: not shown). */
export interface SafetyView {
  summary: string;
  differences: SafetyItem[];
  labels: Array<string | null>;
}

export interface ComposerActions {
  setSource(text: string): void;
  setTranslation(text: string): void;
  setReview(on: boolean): void;
  setSpeed(speed: TtsSpeed): void;
  setSafety(on: boolean): void;
  setPresetsCollapsed(on: boolean): void;
  clearDraft(): void;
  preview(): void;
  direct(): void;
  confirmed(): void;
  cancel(): void;
}

/** The voice side as the controls show it. */
export interface VoiceView {
  inputMode: "type" | "voice";
  sendMode: string;
  phase: PushToTalkPhase;
  reconfiguring: boolean;
  level: number;
  error: string | null;
  preparing: boolean;
  switching: boolean;
}

export interface SpeakActions {
  setInputMode(mode: "type" | "voice"): void;
  setSendMode(mode: "segmented" | "live"): void;
  toggleLive(): void;
  startRecording(): void;
  finishRecording(): void;
  cancelVoice(): void;
}

export function localComposerActions(composer: ConversationUiStore, controller: Pick<SpeakController, "setSafety">): ComposerActions {
  return {
    setSource: (text) => composer.setSource(text),
    setTranslation: (text) => composer.setTranslation(text),
    setReview: (on) => composer.setReview(on),
    setSpeed: (speed) => composer.setSpeed(speed),
    setSafety: (on) => controller.setSafety(on),
    setPresetsCollapsed: (on) => composer.setPresetsCollapsed(on),
    clearDraft: () => composer.clearDraft(),
    preview: () => void composer.preview(),
    direct: () => void composer.direct(),
    confirmed: () => void composer.confirmed(),
    cancel: () => composer.cancel(),
  };
}

export function localSpeakActions(controller: SpeakController): SpeakActions {
  return {
    setInputMode: (mode) => void controller.setInputMode(mode),
    setSendMode: (mode) => void controller.setSendMode(mode),
    toggleLive: () => void controller.toggleLive(),
    startRecording: () => void controller.startRecording(),
    finishRecording: () => void controller.finishRecording(),
    cancelVoice: () => void controller.cancelVoice(),
  };
}

export function localVoiceView(voice: PushToTalkState, inputMode: "type" | "voice", view: { preparing: boolean; switching: boolean }): VoiceView {
  return {
    inputMode,
    sendMode: voice.sendMode,
    phase: voice.phase,
    reconfiguring: voice.reconfiguring,
    level: voice.level,
    error: voice.errorMessage,
    preparing: view.preparing,
    switching: view.switching,
  };
}

type Run = (command: SyncCommand) => unknown;

export function remoteComposerActions(run: Run): ComposerActions {
  return {
    setSource: (value) => void run({ type: "source", value }),
    setTranslation: (value) => void run({ type: "translation", value }),
    setReview: (value) => void run({ type: "review", value }),
    setSpeed: (value) => void run({ type: "speed", value }),
    setSafety: (value) => void run({ type: "safety", value }),
    setPresetsCollapsed: (value) => void run({ type: "phrasesCollapsed", value }),
    clearDraft: () => void run({ type: "source", value: "" }),
    preview: () => void run({ type: "preview" }),
    direct: () => void run({ type: "direct" }),
    confirmed: () => void run({ type: "confirmed" }),
    cancel: () => void run({ type: "cancel" }),
  };
}

export function remoteSpeakActions(run: Run): SpeakActions {
  return {
    setInputMode: (value) => void run({ type: "input", value }),
    setSendMode: (mode) => void run({ type: "voiceMode", value: mode === "live" ? "live" : "confirm" }),
    toggleLive: () => void run({ type: "toggleLive" }),
    startRecording: () => void run({ type: "recordStart" }),
    finishRecording: () => void run({ type: "recordFinish" }),
    cancelVoice: () => void run({ type: "recordCancel" }),
  };
}

const PHASES: readonly PushToTalkPhase[] = ["idle", "live", "recording", "recognizing", "readyToSend", "error"];

/** The voice side from a received `control` section; anything unreadable reads as idle. */
export function remoteVoiceView(control: Record<string, unknown>): VoiceView {
  const level = typeof control.voiceLevel === "number" && Number.isFinite(control.voiceLevel) ? Math.min(1, Math.max(0, control.voiceLevel)) : 0;
  return {
    inputMode: control.inputMode === "voice" ? "voice" : "type",
    sendMode: typeof control.voiceMode === "string" ? control.voiceMode : "confirm",
    phase: PHASES.includes(control.voicePhase as PushToTalkPhase) ? (control.voicePhase as PushToTalkPhase) : "idle",
    reconfiguring: control.voiceReconfiguring === true,
    level,
    error: typeof control.voiceError === "string" && control.voiceError !== "" ? control.voiceError : null,
    preparing: control.voicePreparing === true,
    switching: control.inputSwitching === true,
  };
}

/** The received safety section; anything unreadable shows nothing. */
export function remoteSafetyView(section: unknown): SafetyView {
  const s = (section ?? {}) as Partial<SafetyView>;
  const differences = Array.isArray(s.differences) ? s.differences : [];
  return {
    summary: typeof s.summary === "string" ? s.summary : "",
    differences,
    labels: Array.isArray(s.labels) ? s.labels : differences.map(() => null),
  };
}
