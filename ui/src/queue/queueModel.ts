// The phrase queue's model: its items and state, where its running problems
// and voice choices come from, and the small rules every part of it shares.
import type { ErrorRecord } from "../shell/errorCodes";
import type { PlaybackDoneEvent } from "../shell/wireRecords";
import { accountStore } from "../service/accountState";
import { reportRuntimeError } from "../diagnostics/runtimeErrors";
import { serverConnection } from "../service/serverConnection";
import { userVoices, voiceModel, type TtsGender, type TtsSpeed } from "../storage/keys";
import type { PhrasePreset } from "./presets";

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
  /** The catalogue code and details the failure came with, so each window words it in its language. */
  failureCode?: ErrorRecord;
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
  /** The native error's record: what the service answered, when the failure reports its reply. */
  personText?: ErrorRecord;
}

/** Where running problems go: the runtime error centre, unless a test replaces it. */
let runtimeErrorSink: (report: RuntimeErrorReport) => void = (report) => {
  reportRuntimeError(report);
};
export function setQueueRuntimeErrorSink(sink: (report: RuntimeErrorReport) => void): void {
  runtimeErrorSink = sink;
}
export function reportQueueRuntimeError(report: RuntimeErrorReport): void {
  runtimeErrorSink(report);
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
export function queueVoiceSource(): VoiceSource {
  return voiceSource;
}

export const isPending = (item: QueueItem) => item.status !== "played" && item.status !== "failed";
export const hasAudio = (item: QueueItem) => !!(item.wavBase64 || item.audioPath);
export const bySubmitOrder = (a: QueueItem, b: QueueItem) => a.submitOrder - b.submitOrder;

export const normalizeOwner = (v: unknown) => (v === "typeQueue" || v === "TypeQueue" ? "typeQueue" : String(v));
export const normalizeReason = (v: unknown) =>
  v === "completed" || v === "Completed"
    ? "completed"
    : v === "interrupted" || v === "Interrupted"
      ? "interrupted"
      : null;

export function randomSuffix(): string {
  let s = "";
  for (let i = 0; i < 4; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export type { PlaybackDoneEvent };

/** A new item that is still being generated. */
export function blankItem(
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
