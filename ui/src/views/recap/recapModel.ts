// The recap window's logic: records the host returns, the input key and the
// cache checked against the parsed transcript, and the saved-record list.
import type { UiLanguage } from "../../languages/languages";
import type { ParsedTranscriptBundle, ParsedTranscriptSegment, SessionMeta } from "../../transcripts/types";
import { RECAP_TEXTS, type RecapSectionKey } from "../../i18n/features/recap";
import { textsIn } from "../../i18n/featureDictionary";

// The records the recap command answers.
export type { MeetingRecap, RecapEvidence, RecapItem, RecapQualityFlag } from "../../shell/wireRecords";
import type { MeetingRecap, RecapItem, RecapSectionKey as WireRecapSectionKey } from "../../shell/wireRecords";

// The wire's section names are the recap texts' own.
type SameKeys<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
const sectionKeysMatch: SameKeys<RecapSectionKey, WireRecapSectionKey> = true;
void sectionKeysMatch;

export interface SavedRecapRecord {
  id: string;
  name?: string;
  saved_at: string;
  output_language: string;
  source_session_file_names: string[];
  source_session_titles: string[];
  segment_count: number;
  recap: MeetingRecap;
}

/** The language name the host passes to the model: the chosen language, named in the UI language. */
export function outputLanguageName(code: UiLanguage, ui: UiLanguage): string {
  return textsIn(RECAP_TEXTS, ui).outputLanguageNames[code];
}

export interface KeyFile {
  file_name: string;
  created_at?: string | null;
  segment_count?: number | null;
}

/** JSON of {outputLanguage, files}: the selected names sorted, with what the list knows of them. */
export function inputKey(outputLanguage: string, selected: Iterable<string>, known: readonly KeyFile[]): string {
  const byName = new Map(known.map((s) => [s.file_name, s]));
  const files = [...selected].sort().map((name) => {
    const meta = byName.get(name);
    return {
      file_name: name,
      created_at: typeof meta?.created_at === "string" ? meta.created_at : "",
      segment_count: typeof meta?.segment_count === "number" ? meta.segment_count : null,
    };
  });
  return JSON.stringify({ outputLanguage, files });
}

/** Recaps by input key; a cached recap counts only while its evidence equals the transcript parsed now. */
export class RecapCache {
  private readonly entries = new Map<string, MeetingRecap>();

  put(key: string, recap: MeetingRecap): void {
    this.entries.set(key, recap);
  }

  lookup(key: string, bundle: ParsedTranscriptBundle): MeetingRecap | undefined {
    const recap = this.entries.get(key);
    if (!recap) return undefined;
    return JSON.stringify(recap.evidence_segments) === JSON.stringify(bundle.segments) ? recap : undefined;
  }
}

export function newRecordId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
  return `recap-${now}-${tail}`;
}

const isStringList = (v: unknown): v is string[] => Array.isArray(v);

export function isSavedRecord(v: unknown): v is SavedRecapRecord {
  if (!v || typeof v !== "object" || Array.isArray(v)) return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.id === "string" &&
    (r.name === undefined || typeof r.name === "string") &&
    typeof r.saved_at === "string" &&
    typeof r.output_language === "string" &&
    isStringList(r.source_session_file_names) &&
    isStringList(r.source_session_titles) &&
    typeof r.segment_count === "number" &&
    r.recap !== undefined &&
    r.recap !== null
  );
}

/** The name a record shows: its own, else its session titles, else its time. */
export function recordDisplayName(r: Pick<SavedRecapRecord, "name" | "source_session_titles" | "saved_at">): string {
  if (r.name && r.name.trim()) return r.name;
  const titles = r.source_session_titles.filter((t) => typeof t === "string" && t !== "");
  return titles.length ? titles.join(" / ") : r.saved_at;
}

export function normaliseRecords(records: SavedRecapRecord[]): SavedRecapRecord[] {
  return records.map((r) => (r.name && r.name.trim() ? r : { ...r, name: recordDisplayName(r) }));
}

/** The record goes first, replacing one with its id; the list keeps 20. */
export function upsertRecord(
  list: readonly SavedRecapRecord[],
  record: SavedRecapRecord,
  limit = 20,
): SavedRecapRecord[] {
  return [record, ...list.filter((r) => r.id !== record.id)].slice(0, limit);
}

/** The main text of an item: its recap wording, else the meeting's, else the term. */
export function itemMainText(item: RecapItem): string {
  return item.target || item.source || item.term || "";
}

export const FLAG_TEXT_KEYS: Record<
  string,
  "evidenceSufficient" | "needsConfirmationScope" | "lowConfidence" | "noLocatableEvidence" | "termDrift"
> = {
  evidence_sufficient: "evidenceSufficient",
  needs_confirmation_scope: "needsConfirmationScope",
  low_confidence: "lowConfidence",
  no_locatable_evidence: "noLocatableEvidence",
  term_drift: "termDrift",
};
