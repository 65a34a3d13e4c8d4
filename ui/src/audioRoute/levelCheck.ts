// The input-level check of a microphone or of the meeting audio: request ids,
// the dBFS figures and the texts of an answer or an error.
import { invokeCommand } from "../shell/bridge";
import { rejectionCode } from "../shell/errorCodes";
import type { TextKey } from "../i18n/texts";
import type { LevelSource, LevelResult } from "../shell/wireRecords";
export type { LevelSource, LevelResult };

let lastRequestId = 0;

/** Page-wide request ids: the current time in ms, but always above the last one. */
export function nextLevelRequestId(now: number = Date.now()): number {
  lastRequestId = Math.max(Math.floor(now), lastRequestId + 1);
  return lastRequestId;
}

export const LEVEL_FLOOR_DB = -60;

/** 20·log10(value) clamped to [−60, 0]; zero or less is the floor. */
export function levelDb(value: number): number {
  if (!(value > 0)) return LEVEL_FLOOR_DB;
  return Math.min(0, Math.max(LEVEL_FLOOR_DB, 20 * Math.log10(value)));
}

export function formatDb(value: number): string {
  const db = levelDb(value);
  return db <= LEVEL_FLOOR_DB ? "≤−60 dBFS" : `${db.toFixed(1)} dBFS`;
}

/** Dictionary key of the label of an answer. */
export function levelLabelKey(source: LevelSource, rms: number): TextKey {
  if (source === "microphone") return "levelCheckLastTwoSeconds";
  return levelDb(rms) < -50 ? "levelCheckMeetingLow" : "levelCheckMeetingReceived";
}

/** The line under the meter: label · RMS x · Peak y. */
export function levelLine(label: string, peakWord: string, result: LevelResult): string {
  return `${label} · RMS ${formatDb(result.rms)} · ${peakWord} ${formatDb(result.peak)}`;
}

/** Meter fill in percent of the −60..0 range. */
export function meterPercent(rms: number): number {
  return ((levelDb(rms) - LEVEL_FLOOR_DB) / -LEVEL_FLOOR_DB) * 100;
}

/** The codes a failed check answers with (its text is the code alone, and it carries it as its code). */
export type LevelErrorCode =
  | "AUDIO_LEVEL_BUSY"
  | "AUDIO_LEVEL_CANCELLED"
  | "AUDIO_LEVEL_TIMEOUT"
  | "AUDIO_LEVEL_NO_SAMPLES"
  | "AUDIO_LEVEL_FAILED";

/** Dictionary key for a failed check, by the code its error carries; null when it was cancelled. */
export function levelErrorKey(source: LevelSource, error: unknown): TextKey | null {
  const said = (code: LevelErrorCode) => rejectionCode(error)?.code === code;
  if (said("AUDIO_LEVEL_CANCELLED")) return null;
  if (said("AUDIO_LEVEL_BUSY")) return "levelCheckBusy";
  if (said("AUDIO_LEVEL_NO_SAMPLES"))
    return source === "microphone" ? "levelCheckNoSamplesMicrophone" : "levelCheckNoSamplesMeeting";
  return "levelCheckFailed";
}

export type LevelCheckState =
  | { phase: "idle" }
  | { phase: "measuring"; requestId: number }
  | { phase: "result"; result: LevelResult }
  | { phase: "error"; key: TextKey };

/**
 * One level-check button. `toggle` starts a check or cancels the running one;
 * `dispose` cancels it when the view goes away. A late answer of an older
 * request is ignored.
 */
export function createLevelCheck(source: LevelSource, onChange: (state: LevelCheckState) => void) {
  let current: number | null = null;
  let state: LevelCheckState = { phase: "idle" };
  const set = (next: LevelCheckState) => {
    state = next;
    onChange(next);
  };

  function cancel(): void {
    if (current === null) return;
    const requestId = current;
    current = null;
    set({ phase: "idle" });
    invokeCommand("cancel_input_level", { requestId }).catch((error) =>
      console.warn("[preflight] cancel_input_level failed:", error),
    );
  }

  async function start(device: string | null): Promise<void> {
    const requestId = nextLevelRequestId();
    current = requestId;
    set({ phase: "measuring", requestId });
    try {
      const result = await invokeCommand("sample_input_level", { requestId, source, device });
      if (current !== requestId) return;
      current = null;
      set({ phase: "result", result });
    } catch (error) {
      if (current !== requestId) return;
      current = null;
      const key = levelErrorKey(source, error);
      set(key ? { phase: "error", key } : { phase: "idle" });
    }
  }

  return {
    running: () => current !== null,
    state: () => state,
    /** Starts a check, or cancels the one that runs. */
    toggle(device: string | null): Promise<void> {
      if (current !== null) {
        cancel();
        return Promise.resolve();
      }
      return start(device);
    },
    dispose: cancel,
  };
}
