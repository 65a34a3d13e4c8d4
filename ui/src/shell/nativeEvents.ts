// The events the desktop side sends the windows, by name, with their payloads
// as the native writers build them. Listen to them through `listenNativeEvent`
// (bridge.ts), which takes only these names.
import type { UpdateDownloadEvent } from "./app";

/** A caption as the reading captions hold it. */
export interface CaptionRecord {
  id: string;
  original: string;
  revision: number;
}

/** "realtime-segment": a caption's final translation (or a hand-recorded line, without id and revision). */
export interface RealtimeSegmentEvent {
  id: string | null;
  revision: number | null;
  sourceLang: string;
  targetLang: string;
  original: string;
  translated: string;
}

/** "realtime-segment-pending": a sentence committed, its final translation asked for. */
export interface RealtimeSegmentPendingEvent {
  id: string;
  original: string;
  revision: number;
}

/** "realtime-segment-failed": the final translation of a caption failed. */
export interface RealtimeSegmentFailedEvent {
  id: string;
  revision: number;
  original: string;
  stage: string;
  message: string;
}

/** "realtime-draft-translation": a provisional translation of a caption. */
export interface RealtimeDraftTranslationEvent {
  id: string;
  original: string;
  translated: string;
  revision: number;
  late: boolean;
  sourceLang: string;
  targetLang: string;
}

/** "realtime-caption-drafts": the captions not committed yet (an empty list, alone, clears them). */
export interface RealtimeCaptionDraftsEvent {
  segments: CaptionRecord[];
  sourceLang?: string;
  targetLang?: string;
}

/** "realtime-error" and "realtime-speak-interrupted". */
export interface RealtimeErrorEvent {
  direction: string;
  stage: string;
  message: string;
}

/** "realtime-stopped": a pipeline ended on its own; listen hands back its unfinished captions. */
export interface RealtimeStoppedEvent {
  direction: "listen" | "speak";
  unfinished?: CaptionRecord[];
}

/** "speak-transcript-segment": a spoken sentence and its translation. */
export interface SpeakTranscriptSegmentEvent {
  original: string;
  translated: string;
  mode: string;
  sourceLang: string;
  targetLang: string;
}

/** "speak-transcript-review" and "speak-transcript-interim": recognised speech not sent yet. */
export interface SpeakTranscriptTextEvent {
  original: string;
  sourceLang: string;
  targetLang: string;
}

/** "playback-done": a playback ended. */
export interface PlaybackDoneEvent {
  playbackId: number;
  owner: "typeQueue" | "speakVoice" | "speakPipeline" | "debug";
  reason: "completed" | "interrupted";
}

export interface NativeEvents {
  "realtime-segment": RealtimeSegmentEvent;
  "realtime-segment-pending": RealtimeSegmentPendingEvent;
  "realtime-segment-failed": RealtimeSegmentFailedEvent;
  "realtime-draft-translation": RealtimeDraftTranslationEvent;
  "realtime-caption-drafts": RealtimeCaptionDraftsEvent;
  "realtime-detected-language-candidate": { language: string };
  "realtime-error": RealtimeErrorEvent;
  "realtime-speak-interrupted": RealtimeErrorEvent;
  "realtime-resumed": { direction: "listen" };
  "realtime-stopped": RealtimeStoppedEvent;
  "subtitle-source-matches-target": { detectedLang: string; targetLang: string };
  "speak-transcript-segment": SpeakTranscriptSegmentEvent;
  "speak-transcript-review": SpeakTranscriptTextEvent;
  "speak-transcript-interim": SpeakTranscriptTextEvent;
  "speak-voice-level": { level: number };
  "auto-save-changed": { enabled: boolean };
  "transcript-save-error": null;
  "playback-done": PlaybackDoneEvent;
  "server-auth-refresh-required": null;
  "deep-link://new-url": string[];
  "updater://download": UpdateDownloadEvent;
  "window://focus": null;
  "window://blur": null;
  "window://moved": { x: number; y: number };
  "window://resized": { width: number; height: number };
  "window://close-requested": null;
}

export type NativeEventName = keyof NativeEvents;
