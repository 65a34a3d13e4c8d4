// Commands on the `control` section: the speak controls (review, speed, input
// and send mode, recording, live voice, stop, monitoring) and the listen side
// (the listen switch, auto-save, the timeline filter, the language suggestion).
import type { TtsSpeed } from "../../storage/keys";
import type { CommandContext, CommandHandlers } from "./context";

type ControlCommand =
  | "review"
  | "speed"
  | "input"
  | "voiceMode"
  | "recordStart"
  | "recordFinish"
  | "recordCancel"
  | "toggleLive"
  | "stop"
  | "monitor"
  | "autoSave"
  | "toggleListen"
  | "filter"
  | "detectedLanguage";

export const SPEEDS: ReadonlySet<unknown> = new Set<TtsSpeed>(["slow", "normal", "fast"]);

export function controlCommands({ deps }: CommandContext): CommandHandlers<ControlCommand> {
  const voice = deps.speak.controller;

  /**
   * "Stop": the composer stops waiting, live sending stops (else the voice flow
   * is cancelled) and the queue yields to voice. Answers false when live
   * sending could not be confirmed stopped; the voice error line says so.
   */
  async function stopSpeaking(): Promise<boolean> {
    deps.ui.cancel();
    const [voiceStop, queueYield] = await Promise.allSettled([
      deps.speak.ptt.get().phase === "live" ? voice.stopLive() : voice.cancelVoice(),
      deps.queue.suspendForVoicePriority(),
    ]);
    if (queueYield.status === "rejected") throw queueYield.reason;
    return voiceStop.status === "fulfilled";
  }

  return {
    review: ({ value }) => (deps.queue.setConfirmMode(Boolean(value)), true),
    speed: ({ value }) => {
      if (SPEEDS.has(value)) deps.queue.setTtsSpeed(value as TtsSpeed);
      return true;
    },
    input: ({ value }) => {
      if (value !== "type" && value !== "voice") return false;
      return voice.setInputMode(value).then(() => deps.queue.get().speakMode === value);
    },
    voiceMode: ({ value }) => voice.setSendMode(value === "live" ? "live" : "segmented").then(() => true),
    recordStart: () => voice.startRecording().then(() => true),
    recordFinish: () => voice.finishRecording().then(() => true),
    recordCancel: () => voice.cancelVoice().then(() => true),
    toggleLive: () => voice.toggleLive().then(() => true),
    stop: () => stopSpeaking(),
    monitor: ({ value }) => deps.queue.setMonitorSpeaker(Boolean(value)),
    autoSave: ({ value }) => deps.setAutoSave(Boolean(value)).then(() => true),
    toggleListen: () => deps.controller.toggle().then(() => true),
    filter: ({ value }) => {
      if (value === "all" || value === "listen" || value === "speak") deps.conversation.setTimelineFilter(value);
      return true;
    },
    detectedLanguage: ({ value, accept }) => {
      const langs = deps.languages;
      if (langs.get().suggestedCounterpartyLanguage !== value) return false;
      if (accept === true) langs.acceptDetectedCounterpartyLanguage();
      else langs.clearDetectedLanguageCandidate();
      return true;
    },
  };
}
