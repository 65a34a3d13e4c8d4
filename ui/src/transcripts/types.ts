// Records the transcript commands answer.
export type {
  ParsedTranscriptBundle,
  ParsedTranscriptSegment,
  ParsedTranscriptSession,
  SessionMeta,
} from "../shell/wireRecords";
