// The "remote" form of the reply composer and the speak controls in the
// floating window: what they show comes from the received snapshot, and each
// action is a command to the main window.
import { CodedError, rejectionCode, type ErrorMessage } from "../shell/errorCodes";
import type { PushToTalkPhase } from "../speak/pushToTalk";
import type { ComposerActions, SafetyView, SpeakActions, VoiceView } from "../speak/speakControls";
import type { ControlSection, SyncCommand } from "./protocol";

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
/** The received voice error, with its catalogue code when it came with one. */
function voiceError(control: Partial<ControlSection>): ErrorMessage {
  const text = control.voiceError ?? "";
  const code = control.voiceErrorCode ? rejectionCode(control.voiceErrorCode) : undefined;
  return code ? new CodedError(text, code) : text;
}

export function remoteVoiceView(control: Partial<ControlSection>): VoiceView {
  const level =
    typeof control.voiceLevel === "number" && Number.isFinite(control.voiceLevel)
      ? Math.min(1, Math.max(0, control.voiceLevel))
      : 0;
  return {
    inputMode: control.inputMode === "voice" ? "voice" : "type",
    sendMode: typeof control.voiceMode === "string" ? control.voiceMode : "confirm",
    phase: control.voicePhase !== undefined && PHASES.includes(control.voicePhase) ? control.voicePhase : "idle",
    reconfiguring: control.voiceReconfiguring === true,
    level,
    error: typeof control.voiceError === "string" && control.voiceError !== "" ? voiceError(control) : null,
    preparing: control.voicePreparing === true,
    switching: control.inputSwitching === true,
  };
}

/** The received safety section; anything unreadable shows nothing. */
export function remoteSafetyView(section?: Partial<SafetyView>): SafetyView {
  const s = section ?? {};
  const differences = Array.isArray(s.differences) ? s.differences : [];
  return {
    summary: typeof s.summary === "string" ? s.summary : "",
    differences,
    labels: Array.isArray(s.labels) ? s.labels : differences.map(() => null),
  };
}
