// The records that cross the wire between the page and the desktop shell, as
// the native side reads and writes them (field names as sent; "?" marks a
// field the native reader takes as optional or a writer may leave out). The
// generated command module (commands.generated.ts) names these records as the
// arguments and answers of the commands. The event payloads are generated with
// the event map (nativeEvents.generated.ts). Features import them from here.

// ---------------------------------------------------------------- application

export interface DeploymentConfig {
  schemaVersion?: number;
  revision?: number;
  apiBaseUrl: string;
  websiteUrl?: string;
  identity?: { issuer?: string; clientId?: string };
  [field: string]: unknown;
}

// ---------------------------------------------------------------- diagnostics

export interface ClientDiagnosticEventInput {
  eventType: string;
  severity?: string | null;
  feature?: string | null;
  code?: string | null;
  message?: string | null;
  fingerprint?: string | null;
  metadata?: Record<string, unknown> | null;
}

/** Stored telemetry events, oldest first, as the service takes them. */
export type TelemetryBatch = Array<Record<string, unknown>>;

export interface DiagnosticUploadBundle {
  bundleId: string;
  bundleSha256: string;
  bundleSizeBytes: number;
  occurrenceId: string;
  appVersion: string;
  os: string;
  architecture: string;
}

// ---------------------------------------------------------------- audio

export type LevelSource = "microphone" | "meeting";

export interface LevelResult {
  peak: number;
  rms: number;
  samples: number;
  sampleRate: number;
}

export interface AudioDeviceInfo {
  name: string;
  id: string;
  isVirtual: boolean;
  transportType: string;
}

export interface AudioBackendConfig {
  listen: string;
  speak: string;
}

export interface AudioPlatformCapabilities {
  platform: "macos" | "windows" | "other";
  listenBackend: "processTap" | "applicationLoopback";
  listenUnsupportedReason: null | "notImplemented";
  speakBackend: "processTapAggregate" | "usbMicrophone";
  speakUnsupportedReason: null | "notImplemented";
  requiresExternalDriver: boolean;
  meetingMicDeviceName: string;
  speakOutputDeviceName: string | null;
}

export interface SpeakOutputStatus {
  ready: boolean;
  name: string;
  uid: string;
  monitorEnabled: boolean;
  rendererPid: number | null;
}

export type ListenSourceInfo = {
  id: string;
  name: string;
  bundleId: string;
  pid: number;
  available: boolean;
  runningOutput: boolean;
  meetingSpeakerDeviceName?: string;
};

export interface CaptureDeviceInfo {
  name: string;
  id: string;
}

// ---------------------------------------------------------------- realtime

export interface ListenConfig {
  source_lang: string;
  target_lang: string;
  capture_device?: string | null;
  backend?: string;
  start_processing?: boolean | null;
  transcript_header_lang?: string | null;
  context_pack_prompt?: string | null;
  asr_keyterms?: string[];
}

export interface SpeakConfig {
  source_lang: string;
  target_lang: string;
  capture_device?: string | null;
  voice_gender: string;
  voice_speed: string;
  virtual_device?: string | null;
  monitor_speaker: boolean;
  context_pack_prompt?: string | null;
  asr_keyterms?: string[];
}

export interface TranscriptLanguages {
  listenSource: string;
  listenTarget: string;
  speakSource: string;
  speakTarget: string;
  headerLang: string;
}

export interface PipelineStatus {
  listen_active: boolean;
  speak_active: boolean;
}

export interface SpeakVoiceCaptureConfig {
  request_id?: number | null;
  source_lang: string;
  target_lang: string;
  capture_device?: string | null;
  send_mode?: string | null;
  context_pack_prompt?: string | null;
  asr_keyterms?: string[];
}

export interface SpeakVoiceRequestConfig {
  request_id?: number | null;
  transcribe_only?: boolean;
}

export interface SpeakVoiceTranslationConfig {
  original_text: string;
  source_lang: string;
  target_lang: string;
  safety_review: boolean;
  context_pack_prompt?: string | null;
  asr_keyterms?: string[];
}

export interface SpeakVoiceSendConfig {
  request_id?: number | null;
  original_text?: string | null;
  translated_text: string;
  send_mode?: string | null;
  target_lang: string;
  voice_gender: string;
  voice_speed: string;
  monitor_speaker: boolean;
}

export interface SpeakVoiceSafetyItem {
  kind: string;
  source: string[];
  translated: string[];
}

export interface SpeakVoiceDraft {
  original_text: string;
  translated_text: string;
  safety_items: SpeakVoiceSafetyItem[];
}

export interface SpeakVoiceSendResult {
  playbackId: number;
  durationSec: number;
}

// ---------------------------------------------------------------- transcripts

export interface SessionMeta {
  file_name: string;
  created_at: string;
  source_lang: string;
  target_lang: string;
  segment_count: number;
}

export interface ParsedTranscriptSegment {
  id: number;
  session_file: string;
  index: number;
  direction: string;
  mode: string | null;
  speaker: string;
  time: string | null;
  original: string;
  translated: string;
}

export interface ParsedTranscriptSession {
  file_name: string;
  created_at: string;
  source_lang: string;
  target_lang: string;
  segment_count: number;
  segments: ParsedTranscriptSegment[];
}

export interface ParsedTranscriptBundle {
  sessions: ParsedTranscriptSession[];
  segments: ParsedTranscriptSegment[];
  segment_count: number;
}

export interface AutoSaveStatus {
  enabled: boolean;
  is_saving: boolean;
  session_file: string | null;
  segment_count: number;
}

export interface SegmentPair {
  original: string;
  translated: string;
  direction?: string | null;
  mode?: string | null;
  timestamp?: number | null;
}

export interface TranscriptExportOptions {
  content?: "both" | "source" | "translation";
  direction?: "all" | "listen" | "speak";
}

// ---------------------------------------------------------------- meeting recap

/** The recap's sections, in the order the recap window shows them. */
export type RecapSectionKey = "decisions" | "action_items" | "numbers" | "dates" | "commitments" | "unconfirmed_terms";

export interface RecapEvidence {
  segment_id: number;
  direction?: string;
  time?: string | null;
  original: string;
  translated: string;
}

export interface RecapQualityFlag {
  kind: string;
  count?: number | null;
}

export interface RecapItem {
  id: string;
  category?: string;
  source?: string;
  target?: string;
  owner?: string | null;
  due_date?: string | null;
  value?: string | null;
  term?: string | null;
  observed_variants?: string[];
  evidence_segment_ids?: number[];
  evidence?: RecapEvidence[];
  confidence?: number;
  quality_flags?: RecapQualityFlag[];
}

export interface MeetingRecap {
  source_sessions: SessionMeta[];
  evidence_segments: ParsedTranscriptSegment[];
  sections: Record<RecapSectionKey, RecapItem[]>;
  stats?: unknown;
}
