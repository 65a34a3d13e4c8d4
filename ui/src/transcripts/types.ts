// Records the transcript commands answer.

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
