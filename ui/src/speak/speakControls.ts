// What the reply composer and the speak controls show and what their buttons do,
// in two forms: "local" in the main window, on its stores and controller (here),
// and "remote" in the floating window, on the received snapshot, each action a
// command to the main window (conversationSync/remoteControls.ts). The
// components take either form.
import type { ErrorMessage } from "../shell/errorCodes";
import type { TtsSpeed } from "../storage/keys";
import type { ConversationUiState, ConversationUiStore } from "./conversationUi";
import type { PushToTalkPhase, PushToTalkState } from "./pushToTalk";
import type { SafetyItem } from "./safetyChecks";
import type { SpeakController } from "./speakController";

/** The composer fields the composer renders. */
export type ComposerState = Pick<
  ConversationUiState,
  | "inputText"
  | "translatedText"
  | "previewOpen"
  | "translating"
  | "submitting"
  | "safetyReviewEnabled"
  | "presetsCollapsed"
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
  error: ErrorMessage | null;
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

export function localComposerActions(
  composer: ConversationUiStore,
  controller: Pick<SpeakController, "setSafety">,
): ComposerActions {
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

export function localVoiceView(
  voice: PushToTalkState,
  inputMode: "type" | "voice",
  view: { preparing: boolean; switching: boolean },
): VoiceView {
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
