// The live timeline and the caption reducer. The timeline is indexed by id, so
// one caption event touches one entry: no event scans or copies the session.
// Each reducer function changes the timeline it is given and answers whether
// anything changed; time comes in as an argument.

export type Direction = "listen" | "speak";

export interface ConversationSegment {
  id: string;
  direction: Direction;
  original: string;
  translated: string;
  timestamp: number;
  sourceRevision?: number;
  pending?: boolean;
  provisional?: boolean;
  failed?: boolean;
  incomplete?: boolean;
  mode?: string;
  sourceLang?: string;
  targetLang?: string;
}

export interface Timeline {
  segments: ConversationSegment[];
  /** id → position in `segments`. */
  segmentIndex: Map<string, number>;
  /** Positions in `segments` of each direction's entries, ascending (views window them without scanning). */
  positions: Record<Direction, number[]>;
  /** Listen pending segments, by id (few at a time). */
  pendingIds: Set<string>;
  drafts: ConversationSegment[];
  speakDraftText: string;
  speakDraftTranslation: string;
  speakDraftLanguages: { sourceLang?: string; targetLang?: string } | null;
}

export function emptyTimeline(): Timeline {
  return {
    segments: [],
    segmentIndex: new Map(),
    positions: { listen: [], speak: [] },
    pendingIds: new Set(),
    drafts: [],
    speakDraftText: "",
    speakDraftTranslation: "",
    speakDraftLanguages: null,
  };
}

export interface Caption {
  id: string;
  original: string;
  revision: number;
  sourceLang?: string;
  targetLang?: string;
}

export interface CaptionUpdate extends Caption {
  translated: string;
}

export type CaptionKind = "pending" | "provisional" | "completed" | "failed";

function segmentById(t: Timeline, id: string): ConversationSegment | undefined {
  const at = t.segmentIndex.get(id);
  return at === undefined ? undefined : t.segments[at];
}

function putSegment(t: Timeline, entry: ConversationSegment): void {
  const at = t.segmentIndex.get(entry.id);
  if (at === undefined) {
    t.segmentIndex.set(entry.id, t.segments.length);
    t.positions[entry.direction].push(t.segments.length);
    t.segments.push(entry);
  } else {
    t.segments[at] = entry;
  }
  if (entry.direction === "listen" && entry.pending) t.pendingIds.add(entry.id);
  else t.pendingIds.delete(entry.id);
}

export function rebuildIndex(t: Timeline): void {
  t.segmentIndex.clear();
  t.pendingIds.clear();
  t.positions = { listen: [], speak: [] };
  t.segments.forEach((s, i) => {
    t.segmentIndex.set(s.id, i);
    t.positions[s.direction].push(i);
    if (s.direction === "listen" && s.pending) t.pendingIds.add(s.id);
  });
}

const languagesOf = (x: { sourceLang?: string; targetLang?: string }) => {
  const out: { sourceLang?: string; targetLang?: string } = {};
  if (x.sourceLang !== undefined) out.sourceLang = x.sourceLang;
  if (x.targetLang !== undefined) out.targetLang = x.targetLang;
  return out;
};

/** The complete list of unconfirmed captions replaces the drafts. */
export function setListenCaptionDrafts(t: Timeline, captions: readonly Caption[], now: number): boolean {
  const previous = new Map(t.drafts.map((d) => [d.id, d]));
  const next: ConversationSegment[] = [];
  for (const c of captions) {
    if (t.segmentIndex.has(c.id)) continue;
    const before = previous.get(c.id);
    const same = before && before.sourceRevision === c.revision && before.original === c.original;
    next.push({
      id: c.id,
      direction: "listen",
      original: c.original,
      translated: same ? before!.translated : "",
      timestamp: before ? before.timestamp : now,
      sourceRevision: c.revision,
      provisional: true,
      ...(same ? languagesOf(before!) : languagesOf(c)),
    });
  }
  t.drafts = next;
  return true;
}

/** One caption event of the listen direction, by id. Stale or settled: ignored. */
export function applyListenCaption(t: Timeline, c: CaptionUpdate, kind: CaptionKind, now: number): boolean {
  const s = segmentById(t, c.id);
  const draftAt = s ? -1 : t.drafts.findIndex((d) => d.id === c.id);
  const d = draftAt >= 0 ? t.drafts[draftAt] : undefined;
  const r = s ?? d;
  const rRevision = r?.sourceRevision ?? 0;
  if (kind === "pending" && r && c.revision < rRevision) return false;
  if (kind !== "pending" && (!r || rRevision !== c.revision || r.original !== c.original)) return false;
  if (s && !s.pending) return false;
  const matches = !!r && rRevision === c.revision && r.original === c.original;
  const languages =
    c.sourceLang !== undefined || c.targetLang !== undefined ? languagesOf(c) : matches && r ? languagesOf(r) : {};

  if (kind === "provisional") {
    if (!c.translated) return false;
    const updated: ConversationSegment = { ...r!, translated: c.translated, provisional: true, ...languages };
    if (s) putSegment(t, updated);
    else t.drafts[draftAt] = updated;
    return true;
  }

  let translated = c.translated;
  let provisional = false;
  if (kind === "failed") translated = "";
  else if (kind === "pending" && !c.translated) {
    translated = matches && r ? r.translated : "";
    provisional = translated !== "";
  }
  const entry: ConversationSegment = {
    id: c.id,
    direction: "listen",
    original: c.original,
    translated,
    timestamp: r ? r.timestamp : now,
    sourceRevision: c.revision,
    pending: kind === "pending",
    failed: kind === "failed",
    ...languages,
  };
  if (provisional) entry.provisional = true;
  putSegment(t, entry);
  if (draftAt >= 0) t.drafts.splice(draftAt, 1);
  else if (s) {
    const i = t.drafts.findIndex((x) => x.id === c.id);
    if (i >= 0) t.drafts.splice(i, 1);
  }
  return true;
}

/** Listening stopped: open drafts and pending entries become incomplete entries. */
export function finishListenCaptions(t: Timeline, unfinished: readonly Caption[], now: number): boolean {
  const unfinishedIds = new Set(unfinished.map((u) => u.id));
  const entries: ConversationSegment[] = [
    ...t.drafts.filter((d) => !unfinishedIds.has(d.id)),
    ...unfinished.map((u) => ({
      id: u.id,
      direction: "listen" as const,
      original: u.original,
      translated: "",
      timestamp: now,
      sourceRevision: u.revision,
      ...languagesOf(u),
    })),
  ];
  for (const e of entries) {
    const s = segmentById(t, e.id);
    if (s && !s.pending) continue;
    const existing = s ?? t.drafts.find((d) => d.id === e.id);
    const same = existing && existing.original === e.original && existing.sourceRevision === e.sourceRevision;
    putSegment(t, {
      ...(existing ?? {}),
      ...e,
      timestamp: same ? existing!.timestamp : e.timestamp,
      translated: same ? existing!.translated : "",
      pending: false,
      provisional: false,
      incomplete: true,
    });
  }
  for (const id of [...t.pendingIds]) {
    const s = segmentById(t, id)!;
    putSegment(t, { ...s, pending: false, provisional: false, incomplete: true });
  }
  t.drafts = [];
  return true;
}

let uiCounter = 0;
/** Id of an entry made in the UI: the time, "-", and a counter from 0. */
export function uiSegmentId(now: number): string {
  return `${now}-${uiCounter++}`;
}

export function appendSegment(
  t: Timeline,
  direction: Direction,
  original: string,
  translated: string,
  mode: string | undefined,
  languages: { sourceLang?: string; targetLang?: string } | undefined,
  now: number,
): ConversationSegment {
  const entry: ConversationSegment = {
    id: uiSegmentId(now),
    direction,
    original,
    translated,
    timestamp: now,
    ...languagesOf(languages ?? {}),
  };
  if (mode !== undefined) entry.mode = mode;
  putSegment(t, entry);
  if (direction === "speak") setSpeakDraft(t, "", "", undefined);
  return entry;
}

export function setSpeakDraft(
  t: Timeline,
  text: string,
  translation = "",
  languages?: { sourceLang?: string; targetLang?: string },
): boolean {
  t.speakDraftText = text;
  t.speakDraftTranslation = translation;
  t.speakDraftLanguages = languages ? languagesOf(languages) : null;
  return true;
}

export function clearDirectionDraft(t: Timeline, direction: Direction): boolean {
  if (direction === "speak") return setSpeakDraft(t, "", "", undefined);
  if (t.pendingIds.size > 0) {
    const drop = new Set(t.pendingIds);
    t.segments = t.segments.filter((s) => !drop.has(s.id));
    rebuildIndex(t);
  }
  t.drafts = [];
  return true;
}

export function clearSegments(t: Timeline): boolean {
  Object.assign(t, emptyTimeline());
  return true;
}
