import { describe, expect, it } from "vitest";
import { createConversationStore } from "../../../src/conversation/conversationStore";
import { exportSnapshot } from "../../../src/transcripts/exportTranscript";
import {
  defaultExportName,
  exportArguments,
  exportLanguages,
  filterRows,
  rowsOfSession,
  snapshotFromBundle,
  snapshotFromTimeline,
  withUnconfirmedPrefix,
  type ExportRow,
} from "../../../src/transcripts/snapshot";
import { sessionTimeLabel } from "../../../src/transcripts/timeFormat";
import type { ParsedTranscriptSession } from "../../../src/transcripts/types";
import { installFakeShell } from "../support/fakeShell";

process.env.TZ = "Asia/Tokyo";

function session(
  created_at: string,
  times: Array<string | null>,
  extra: Partial<ParsedTranscriptSession> = {},
): ParsedTranscriptSession {
  return {
    file_name: "session-a.md",
    created_at,
    source_lang: "en",
    target_lang: "zh",
    segment_count: times.length,
    segments: times.map((time, i) => ({
      id: i + 1,
      session_file: "session-a.md",
      index: i + 1,
      direction: i % 2 ? "speak" : "listen",
      mode: i % 2 ? "confirm" : "bogus",
      speaker: "",
      time,
      original: `o${i + 1}`,
      translated: `t${i + 1}`,
    })),
    ...extra,
  };
}

describe("snapshot from saved files", () => {
  const cases: Array<[string, string, Array<string | null>, Array<string | undefined>]> = [
    [
      "clock times in UTC",
      "2026-03-01T09:00:00Z",
      ["09:00:05", "09:10:00"],
      ["2026-03-01T09:00:05.000Z", "2026-03-01T09:10:00.000Z"],
    ],
    ["clock times in a numeric offset", "2026-03-01T09:00:00+02:00", ["09:00:05"], ["2026-03-01T07:00:05.000Z"]],
    [
      "a session crossing midnight moves to the next day, twice when it runs on",
      "2026-03-01T23:50:00+02:00",
      ["23:55:00", "00:05:00", "11:00:00", "23:59:00", "00:01:00"],
      [
        "2026-03-01T21:55:00.000Z",
        "2026-03-01T22:05:00.000Z",
        "2026-03-02T09:00:00.000Z",
        "2026-03-02T21:59:00.000Z",
        "2026-03-02T22:01:00.000Z",
      ],
    ],
    [
      "a full date-time is read as it stands",
      "2026-03-01T09:00:00Z",
      ["2026-03-02T10:00:00+01:00"],
      ["2026-03-02T09:00:00.000Z"],
    ],
    [
      "no time, a blank time and an unreadable time give no timestamp",
      "2026-03-01T09:00:00Z",
      [null, "  ", "soon"],
      [undefined, undefined, undefined],
    ],
    [
      "a session without a zone reads clock times in local time",
      "2026-03-01T09:00:00",
      ["09:30:00"],
      ["2026-03-01T00:30:00.000Z"],
    ],
  ];
  it.each(cases)("%s", (_name, created, times, expected) => {
    const rows = rowsOfSession(session(created, times));
    expect(rows.map((r) => (r.timestamp === undefined ? undefined : new Date(r.timestamp).toISOString()))).toEqual(
      expected,
    );
  });

  it("builds ids, directions, known modes and languages; sessions oldest first, unreadable times last", () => {
    const snap = snapshotFromBundle({
      sessions: [
        session("not a date", ["10:00:00"], { file_name: "session-c.md" }),
        session("2026-03-02T09:00:00Z", ["09:00:00"], { file_name: "session-b.md", source_lang: "ja" }),
        session("2026-03-01T09:00:00Z", ["09:00:00", "09:01:00"], { file_name: "session-a.md" }),
      ],
      segments: [],
      segment_count: 4,
    });
    expect(snap.rows.map((r) => r.id)).toEqual([
      "session-a.md:1",
      "session-a.md:2",
      "session-b.md:1",
      "session-c.md:1",
    ]);
    expect(snap.rows[0]).toMatchObject({ direction: "listen", sourceLang: "en", targetLang: "zh" });
    expect(snap.rows[0].mode).toBeUndefined();
    expect(snap.rows[1]).toMatchObject({ direction: "speak", mode: "confirm" });
    expect(snap.rows[2].sourceLang).toBe("ja");
    expect(exportLanguages(snap.rows)).toEqual({ sourceLang: "mul", targetLang: "zh" });
  });
});

describe("snapshot from the live conversation", () => {
  it("takes entries and drafts with known languages, and the open speak draft as a provisional row", () => {
    const store = createConversationStore(() => 1000);
    store.appendSegment("listen", "Hola", "Hello", undefined, { sourceLang: "auto" });
    store.appendSegment("speak", "Hi", "Hola", "live", { sourceLang: "en", targetLang: "es" });
    store.setListenCaptionDrafts([{ id: "d1", original: "Qué", revision: 1, sourceLang: "es", targetLang: "en" }]);
    store.setSpeakDraft("", "draft translation");
    const rows = snapshotFromTimeline(store.timeline(), 5000).rows;
    expect(rows.map((r) => [r.direction, r.sourceLang, r.targetLang, !!r.provisional])).toEqual([
      ["listen", "unknown", "unknown", false],
      ["speak", "en", "es", false],
      ["listen", "es", "en", true],
      ["speak", "unknown", "unknown", true],
    ]);
    expect(rows[3]).toMatchObject({
      id: "current-speak-draft",
      mode: "live",
      timestamp: 5000,
      original: "",
      translated: "draft translation",
    });
  });
});

describe("export choices", () => {
  const row = (over: Partial<ExportRow>): ExportRow => ({
    id: "r",
    original: "orig",
    translated: "trans",
    direction: "listen",
    sourceLang: "en",
    targetLang: "zh",
    ...over,
  });

  it.each([
    ["both: on the original", "both", {}, { original: "[U] orig", translated: "trans" }],
    ["translation only: on the translation", "translation", {}, { original: "orig", translated: "[U] trans" }],
    ["source only: on the original", "source", {}, { original: "[U] orig", translated: "trans" }],
    [
      "both with a blank original: on the translation",
      "both",
      { original: " " },
      { original: " ", translated: "[U] trans" },
    ],
    ["source only with a blank original: nowhere", "source", { original: "" }, { original: "", translated: "trans" }],
  ] as const)("unconfirmed prefix, %s", (_n, content, over, expected) => {
    expect(withUnconfirmedPrefix(row({ incomplete: true, ...over }), content, "U")).toEqual(expected);
    expect(withUnconfirmedPrefix(row(over), content, "U")).toEqual({
      original: row(over).original,
      translated: "trans",
    });
  });

  it("filters by speaker, blanks the unchosen text and drops rows left empty", () => {
    const rows = [row({ id: "a" }), row({ id: "b", direction: "speak" }), row({ id: "c", translated: "" })];
    expect(filterRows(rows, "translation", "all").map((r) => [r.id, r.original, r.translated])).toEqual([
      ["a", "", "trans"],
      ["b", "", "trans"],
    ]);
    expect(filterRows(rows, "both", "speak").map((r) => r.id)).toEqual(["b"]);
  });

  it("sends every row with the languages of the filtered ones, the header language and the meeting source", () => {
    const snap = {
      rows: [
        row({ id: "a", timestamp: 5, provisional: true }),
        row({ id: "b", direction: "speak", mode: "type", sourceLang: "ja", targetLang: "en" }),
      ],
    };
    const args = exportArguments(
      snap,
      { format: "pdf", content: "both", direction: "listen" },
      "/tmp/x.pdf",
      "zh-Hans",
      "未确认",
    );
    expect(args).toEqual({
      path: "/tmp/x.pdf",
      format: "pdf",
      headerLang: "zh",
      sourceLang: "en",
      targetLang: "zh",
      meetingSource: "manual_export",
      options: { content: "both", direction: "listen" },
      segments: [
        { original: "[未确认] orig", translated: "trans", direction: "listen", mode: null, timestamp: 5 },
        { original: "orig", translated: "trans", direction: "speak", mode: "type", timestamp: null },
      ],
    });
    expect(exportArguments(snap, { format: "md", content: "both", direction: "all" }, "p", "en", "U")).toMatchObject({
      sourceLang: "mul",
      targetLang: "mul",
      headerLang: "en",
    });
    expect(defaultExportName("md", new Date("2026-03-01T09:08:07.123Z"))).toBe(
      "parlanto-conversation-2026-03-01T09-08-07-123Z.md",
    );
  });

  it("from the subtitle window an export calls only the save dialog and the export command", async () => {
    const shell = installFakeShell({ label: "subtitle" });
    shell.script("plugin:dialog|save", { value: "/tmp/out.srt" });
    const snap = { rows: [row({})] };
    const ctx = {
      uiLanguage: "en",
      unconfirmedWord: "Unconfirmed",
      title: "Export conversation",
      now: () => new Date("2026-03-01T00:00:00Z"),
    };
    await expect(exportSnapshot(snap, { format: "srt", content: "both", direction: "all" }, ctx)).resolves.toBe(true);
    expect(shell.calls.map((c) => [c.cmd, c.window, c.error])).toEqual([
      ["plugin:dialog|save", "subtitle", undefined],
      ["export_transcript", "subtitle", undefined],
    ]);
    expect(shell.calls[0].args).toEqual({
      options: {
        title: "Export conversation",
        defaultPath: "parlanto-conversation-2026-03-01T00-00-00-000Z.srt",
        filters: [{ name: "SRT", extensions: ["srt"] }],
      },
    });
    // Cancelled dialog, or nothing left after filtering: no export.
    shell.script("plugin:dialog|save", { value: null });
    await expect(exportSnapshot(snap, { format: "srt", content: "both", direction: "all" }, ctx)).resolves.toBe(false);
    await expect(exportSnapshot(snap, { format: "srt", content: "both", direction: "speak" }, ctx)).resolves.toBe(
      false,
    );
    expect(shell.calls.filter((c) => c.cmd === "export_transcript")).toHaveLength(1);
  });
});

describe("session time label", () => {
  it.each([
    ["2026-03-01T23:50:00Z", "03-02 08:50"],
    ["2026-12-31T10:05:00+09:00", "12-31 10:05"],
    ["", ""],
    ["garbage", "garbage"],
  ])("%s → %s", (input, expected) => expect(sessionTimeLabel(input)).toBe(expected));
});
