// Export snapshots: the rows an export dialog or a record viewer holds, built
// from saved transcript files or from the live conversation, and the export
// call made from them.
import type { ConversationSegment, Timeline } from "../conversation/captions";
import type { ParsedTranscriptBundle, ParsedTranscriptSession } from "./types";

export type RowDirection = "listen" | "speak";
export const SPEAK_MODES = ["live", "confirm", "safe", "type"] as const;

export interface ExportRow {
  id: string;
  original: string;
  translated: string;
  direction: RowDirection;
  mode?: string;
  /** Unix milliseconds. */
  timestamp?: number;
  sourceLang: string;
  targetLang: string;
  pending?: boolean;
  provisional?: boolean;
  incomplete?: boolean;
}

export interface ExportSnapshot {
  rows: ExportRow[];
}

export const EXPORT_FORMATS = ["md", "txt", "json", "pdf", "docx", "srt", "vtt"] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];
export type ContentChoice = "both" | "translation" | "source";
export type DirectionChoice = "all" | "listen" | "speak";

export interface ExportChoices {
  format: ExportFormat;
  content: ContentChoice;
  direction: DirectionChoice;
}

export const DEFAULT_CHOICES: ExportChoices = { format: "md", content: "both", direction: "all" };

const DAY_MS = 24 * 60 * 60 * 1000;
const HALF_DAY_MS = DAY_MS / 2;
const CLOCK_TIME = /^\d{2}:\d{2}:\d{2}$/;
const ZONE_SUFFIX = /(Z|[+-]\d{2}:\d{2})$/;
const DATE_PREFIX = /^\d{4}-\d{2}-\d{2}/;

function parseTime(text: string): number | undefined {
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : undefined;
}

/** Sessions oldest first; a creation time that does not parse sorts last. */
export function sortSessionsByCreation<T extends { created_at: string }>(sessions: readonly T[]): T[] {
  const keyed = sessions.map((s, i) => ({ s, i, t: parseTime(s.created_at) }));
  keyed.sort((a, b) => {
    if (a.t === undefined || b.t === undefined) return a.t === undefined ? (b.t === undefined ? a.i - b.i : 1) : -1;
    return a.t - b.t || a.i - b.i;
  });
  return keyed.map((k) => k.s);
}

/**
 * Rows of one parsed session. Clock times ("HH:MM:SS") are read on the day of
 * the session's creation, in its zone (or local time when it names none), and
 * move to the next day whenever they fall more than twelve hours behind the row
 * before them.
 */
export function rowsOfSession(session: ParsedTranscriptSession): ExportRow[] {
  const created = session.created_at ?? "";
  const start = parseTime(created);
  const zone = ZONE_SUFFIX.exec(created)?.[1];
  const day = DATE_PREFIX.test(created) ? created.slice(0, 10) : undefined;
  let previous = start;
  let dayOffset = 0;
  return session.segments.map((seg) => {
    const row: ExportRow = {
      id: `${session.file_name}:${seg.id}`,
      original: seg.original ?? "",
      translated: seg.translated ?? "",
      direction: seg.direction === "speak" ? "speak" : "listen",
      sourceLang: session.source_lang,
      targetLang: session.target_lang,
    };
    if (seg.mode && (SPEAK_MODES as readonly string[]).includes(seg.mode)) row.mode = seg.mode;
    const time = typeof seg.time === "string" ? seg.time.trim() : "";
    let stamp: number | undefined;
    if (CLOCK_TIME.test(time) && day) {
      const base = parseTime(`${day}T${time}${zone ?? ""}`);
      if (base !== undefined) {
        if (previous !== undefined && previous - (base + dayOffset) > HALF_DAY_MS) dayOffset += DAY_MS;
        stamp = base + dayOffset;
      }
    } else if (time && !CLOCK_TIME.test(time)) {
      stamp = parseTime(time);
    }
    if (stamp !== undefined) {
      row.timestamp = stamp;
      previous = stamp;
    }
    return row;
  });
}

/** One snapshot of parsed files: sessions oldest first, rows in file order. */
export function snapshotFromBundle(bundle: ParsedTranscriptBundle): ExportSnapshot {
  return { rows: sortSessionsByCreation(bundle.sessions ?? []).flatMap(rowsOfSession) };
}

function liveLanguages(x: { sourceLang?: string; targetLang?: string } | null | undefined) {
  const source = x?.sourceLang;
  const target = x?.targetLang;
  return { sourceLang: !source || source === "auto" ? "unknown" : source, targetLang: target || "unknown" };
}

function rowOfSegment(s: ConversationSegment): ExportRow {
  const row: ExportRow = {
    id: s.id,
    original: s.original,
    translated: s.translated,
    direction: s.direction,
    timestamp: s.timestamp,
    ...liveLanguages(s),
  };
  if (s.mode !== undefined) row.mode = s.mode;
  if (s.pending) row.pending = true;
  if (s.provisional) row.provisional = true;
  if (s.incomplete) row.incomplete = true;
  return row;
}

/** A snapshot of the live conversation: committed entries, listen drafts and the open speak draft. */
export function snapshotFromTimeline(t: Readonly<Timeline>, now: number = Date.now()): ExportSnapshot {
  const rows = [...t.segments, ...t.drafts].map(rowOfSegment);
  if (t.speakDraftText || t.speakDraftTranslation) {
    rows.push({
      id: "current-speak-draft",
      original: t.speakDraftText,
      translated: t.speakDraftTranslation,
      direction: "speak",
      mode: "live",
      provisional: true,
      timestamp: now,
      ...liveLanguages(t.speakDraftLanguages),
    });
  }
  return { rows };
}

export const isUnconfirmed = (r: ExportRow): boolean => !!(r.pending || r.provisional || r.incomplete);
const blank = (s: string) => s.trim() === "";

/** Rows as the preview shows them: the chosen speakers, the chosen texts, none left empty. */
export function filterRows(
  rows: readonly ExportRow[],
  content: ContentChoice,
  direction: DirectionChoice,
): ExportRow[] {
  return rows
    .filter((r) => direction === "all" || r.direction === direction)
    .map((r) => ({
      ...r,
      original: content === "translation" ? "" : r.original,
      translated: content === "source" ? "" : r.translated,
    }))
    .filter((r) => !blank(r.original) || !blank(r.translated));
}

/** The one language of the rows, else "mul". */
export function exportLanguages(rows: readonly ExportRow[]): { sourceLang: string; targetLang: string } {
  const one = (values: string[]) => (new Set(values).size === 1 ? values[0] : "mul");
  return { sourceLang: one(rows.map((r) => r.sourceLang)), targetLang: one(rows.map((r) => r.targetLang)) };
}

/** Marks unconfirmed text on the side the chosen content will show. */
export function withUnconfirmedPrefix(
  row: ExportRow,
  content: ContentChoice,
  word: string,
): { original: string; translated: string } {
  let { original, translated } = row;
  if (!isUnconfirmed(row)) return { original, translated };
  const tag = `[${word}] `;
  if (!blank(original) && content !== "translation") original = tag + original;
  else if (!blank(translated) && (content === "translation" || (content === "both" && blank(original))))
    translated = tag + translated;
  return { original, translated };
}

export function defaultExportName(format: ExportFormat, now: Date = new Date()): string {
  return `parlanto-conversation-${now.toISOString().replace(/[:.]/g, "-")}.${format}`;
}

export interface ExportCall {
  path: string;
  format: ExportFormat;
  headerLang: string;
  sourceLang: string;
  targetLang: string;
  meetingSource: "manual_export";
  options: { content: ContentChoice; direction: DirectionChoice };
  segments: Array<{
    original: string;
    translated: string;
    direction: RowDirection;
    mode: string | null;
    timestamp: number | null;
  }>;
}

/**
 * The `export_transcript` arguments: every row of the snapshot (the host applies
 * the choices), the languages of the filtered rows.
 */
export function exportArguments(
  snapshot: ExportSnapshot,
  choices: ExportChoices,
  path: string,
  uiLanguage: string,
  unconfirmedWord: string,
): ExportCall {
  const filtered = filterRows(snapshot.rows, choices.content, choices.direction);
  return {
    path,
    format: choices.format,
    headerLang: uiLanguage === "zh-Hans" ? "zh" : uiLanguage,
    ...exportLanguages(filtered),
    meetingSource: "manual_export",
    options: { content: choices.content, direction: choices.direction },
    segments: snapshot.rows.map((r) => ({
      ...withUnconfirmedPrefix(r, choices.content, unconfirmedWord),
      direction: r.direction,
      mode: r.mode ?? null,
      timestamp: r.timestamp ?? null,
    })),
  };
}
