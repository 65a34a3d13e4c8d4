import { describe, expect, it } from "vitest";
import { RECAP_SAVED_RECORDS_LIMIT, recapStorage } from "../../../../src/storage/keys";
import {
  inputKey,
  isSavedRecord,
  newRecordId,
  normaliseRecords,
  outputLanguageName,
  RecapCache,
  upsertRecord,
  type MeetingRecap,
  type SavedRecapRecord,
} from "../../../../src/views/recap/recapModel";
import type { ParsedTranscriptSegment } from "../../../../src/transcripts/types";

const seg = (id: number, original = "x"): ParsedTranscriptSegment => ({
  id,
  session_file: "session-a.md",
  index: id,
  direction: "listen",
  mode: null,
  speaker: "",
  time: "10:00:00",
  original,
  translated: "y",
});
const recapOf = (segments: ParsedTranscriptSegment[]): MeetingRecap => ({
  source_sessions: [],
  evidence_segments: segments,
  sections: { decisions: [], action_items: [], numbers: [], dates: [], commitments: [], unconfirmed_terms: [] },
  stats: {
    selected_session_count: 0,
    evidence_segment_count: segments.length,
    decision_count: 0,
    action_item_count: 0,
    number_count: 0,
    date_count: 0,
    commitment_count: 0,
    unconfirmed_term_count: 0,
    low_confidence_count: 0,
    needs_confirmation_count: 0,
    term_drift_count: 0,
  },
});

describe("output language", () => {
  it.each([
    ["ja", "en", "Japanese"],
    ["ja", "zh-Hans", "日语"],
    ["zh-Hans", "en", "Simplified Chinese"],
    ["zh-Hans", "zh-Hans", "简体中文"],
    ["de", "fr", "Allemand"],
  ] as const)("%s in the %s UI is sent as %s", (code, ui, name) => expect(outputLanguageName(code, ui)).toBe(name));
});

describe("input key and cache", () => {
  const list = [
    { file_name: "b.md", created_at: "2026-03-01T10:00:00Z", source_lang: "en", target_lang: "zh", segment_count: 2 },
    { file_name: "a.md", created_at: "2026-03-01T09:00:00Z", source_lang: "en", target_lang: "zh", segment_count: 0 },
  ];

  it("sorts the names, fills what the list knows and marks the unknown", () => {
    expect(JSON.parse(inputKey("en", ["b.md", "a.md", "gone.md"], list))).toEqual({
      outputLanguage: "en",
      files: [
        { file_name: "a.md", created_at: "2026-03-01T09:00:00Z", segment_count: 0 },
        { file_name: "b.md", created_at: "2026-03-01T10:00:00Z", segment_count: 2 },
        { file_name: "gone.md", created_at: "", segment_count: null },
      ],
    });
    expect(inputKey("en", ["a.md", "b.md"], list)).toBe(inputKey("en", ["b.md", "a.md"], list));
    expect(inputKey("ja", ["a.md"], list)).not.toBe(inputKey("en", ["a.md"], list));
  });

  it("a cached recap counts only while its evidence equals the parsed transcript", () => {
    const cache = new RecapCache();
    const recap = recapOf([seg(1), seg(2)]);
    cache.put("k", recap);
    expect(cache.lookup("k", { sessions: [], segments: [seg(1), seg(2)], segment_count: 2 })).toBe(recap);
    expect(cache.lookup("k", { sessions: [], segments: [seg(1), seg(2), seg(3)], segment_count: 3 })).toBeUndefined();
    expect(
      cache.lookup("k", { sessions: [], segments: [seg(1), seg(2, "changed")], segment_count: 2 }),
    ).toBeUndefined();
    expect(cache.lookup("other", { sessions: [], segments: [seg(1), seg(2)], segment_count: 2 })).toBeUndefined();
  });
});

describe("saved records", () => {
  const record = (id: string, over: Partial<SavedRecapRecord> = {}): SavedRecapRecord => ({
    id,
    name: id,
    saved_at: "2026-03-01T00:00:00.000Z",
    output_language: "en",
    source_session_file_names: ["a.md"],
    source_session_titles: ["03/01, 09:00 AM"],
    segment_count: 2,
    recap: recapOf([]),
    ...over,
  });

  it("the 21st save pushes out the oldest; saving a record again moves it to the top", () => {
    let list: SavedRecapRecord[] = [];
    for (let i = 1; i <= 21; i++) list = upsertRecord(list, record(`r${i}`));
    expect(list).toHaveLength(RECAP_SAVED_RECORDS_LIMIT);
    expect(list[0].id).toBe("r21");
    expect(list.map((r) => r.id)).not.toContain("r1");
    list = upsertRecord(list, record("r10", { name: "renamed" }));
    expect(list[0]).toMatchObject({ id: "r10", name: "renamed" });
    expect(list.filter((r) => r.id === "r10")).toHaveLength(1);
    recapStorage.writeSavedRecords(list);
    expect(recapStorage.readSavedRecords(isSavedRecord).map((r) => r.id)).toEqual(list.map((r) => r.id));
  });

  it("loading keeps well-formed entries and names the unnamed from titles or time", () => {
    localStorage.setItem(
      "meeting-recap:saved-records",
      JSON.stringify([
        record("ok"),
        { ...record("no-name"), name: undefined },
        { ...record("blank"), name: "  ", source_session_titles: [] },
        { ...record("bad-name"), name: 3 },
        { ...record("bad-count"), segment_count: "2" },
        { ...record("no-recap"), recap: undefined },
        "junk",
      ]),
    );
    const loaded = normaliseRecords(recapStorage.readSavedRecords(isSavedRecord));
    expect(loaded.map((r) => [r.id, r.name])).toEqual([
      ["ok", "ok"],
      ["no-name", "03/01, 09:00 AM"],
      ["blank", "2026-03-01T00:00:00.000Z"],
    ]);
    localStorage.setItem("meeting-recap:saved-records", '{"not":"a list"}');
    expect(recapStorage.readSavedRecords(isSavedRecord)).toEqual([]);
  });

  it("ids are the time and six base-36 characters", () => {
    expect(newRecordId(1700000000000, () => 0.5)).toBe("recap-1700000000000-iiiiii");
    expect(newRecordId()).toMatch(/^recap-\d+-[0-9a-z]{6}$/);
  });
});
