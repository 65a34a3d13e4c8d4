// The session history page, the export dialog and the meeting recap window
// against the fake shell.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";

export const SESSIONS = [
  {
    file_name: "session-20260301100000.md",
    created_at: "2026-03-01T10:00:00+09:00",
    source_lang: "ja",
    target_lang: "en",
    segment_count: 3,
  },
  {
    file_name: "session-20260301090000.md",
    created_at: "2026-03-01T09:00:00+09:00",
    source_lang: "auto",
    target_lang: "zh",
    segment_count: 1,
  },
  {
    file_name: "session-20260228080000.md",
    created_at: "2026-02-28T08:00:00+09:00",
    source_lang: "en",
    target_lang: "zh",
    segment_count: 0,
  },
];

const segment = (id, file, index, direction, time, original, translated, mode = null) => ({
  id,
  session_file: file,
  index,
  direction,
  mode,
  speaker: direction === "speak" ? "Me" : "Other",
  time,
  original,
  translated,
});

export function bundleOf(names) {
  const all = {
    "session-20260301100000.md": {
      ...SESSIONS[0],
      segments: [
        segment(
          0,
          SESSIONS[0].file_name,
          1,
          "listen",
          "10:00:05",
          "予算は五百万円です。",
          "The budget is 5 million yen.",
        ),
        segment(
          0,
          SESSIONS[0].file_name,
          2,
          "speak",
          "10:00:20",
          "Let's ship on Friday.",
          "金曜日に出荷しましょう。",
          "confirm",
        ),
        segment(0, SESSIONS[0].file_name, 3, "listen", "10:01:00", "<b>x</b>", "<i>y</i>"),
      ],
    },
    "session-20260301090000.md": {
      ...SESSIONS[1],
      segments: [segment(0, SESSIONS[1].file_name, 1, "listen", "09:00:10", "Hello", "你好")],
    },
    "session-20260228080000.md": { ...SESSIONS[2], segments: [] },
  };
  const sessions = names.map((n) => JSON.parse(JSON.stringify(all[n])));
  sessions.sort((a, b) => Date.parse(a.created_at) - Date.parse(b.created_at));
  let id = 0;
  const segments = [];
  for (const s of sessions)
    for (const seg of s.segments) {
      seg.id = ++id;
      segments.push(seg);
    }
  return { sessions, segments, segment_count: segments.length };
}

const FLAG_KINDS = [
  "evidence_sufficient",
  "needs_confirmation_scope",
  "low_confidence",
  "no_locatable_evidence",
  "term_drift",
  "made_up_kind",
];

export function recapFor(names) {
  const bundle = bundleOf(names);
  const ev = (id) => {
    const s = bundle.segments.find((x) => x.id === id);
    return { segment_id: s.id, direction: s.direction, time: s.time, original: s.original, translated: s.translated };
  };
  const item = (category, n, fields) => ({
    id: `${category}-${n}`,
    category,
    source: "",
    target: "",
    observed_variants: [],
    evidence_segment_ids: [],
    evidence: [],
    confidence: 0.5,
    quality_flags: [],
    ...fields,
  });
  return {
    source_sessions: bundle.sessions.map(({ segments, ...meta }) => meta),
    evidence_segments: bundle.segments,
    sections: {
      decisions: [
        item("decision", 1, {
          source: "Let's ship on Friday.",
          target: "Ship on Friday.",
          evidence_segment_ids: [2],
          evidence: [ev(2)],
          confidence: 0.92,
          quality_flags: [{ kind: "evidence_sufficient" }],
        }),
      ],
      action_items: [
        item("action_item", 1, {
          target: "Prepare the release notes",
          owner: "Ada",
          due_date: "2026-03-06",
          evidence: [],
          confidence: 0.4,
          quality_flags: [{ kind: "no_locatable_evidence" }, { kind: "needs_confirmation_scope" }],
        }),
      ],
      numbers: [
        item("number", 1, {
          source: "予算は五百万円です。",
          target: "Budget: 5 million yen",
          value: "5,000,000 JPY",
          evidence_segment_ids: [1],
          evidence: [ev(1)],
          confidence: 0.35,
          quality_flags: [{ kind: "low_confidence" }],
        }),
      ],
      dates: [],
      commitments: [
        item("commitment", 1, {
          target: "<b>x</b>",
          evidence_segment_ids: [3],
          evidence: [ev(3)],
          confidence: 0.6,
          quality_flags: [{ kind: "made_up_kind" }],
        }),
      ],
      unconfirmed_terms: [
        item("unconfirmed_term", 1, {
          term: "出荷",
          observed_variants: ["ship", "deliver"],
          confidence: 0.5,
          evidence: [ev(2)],
          quality_flags: [{ kind: "term_drift", count: 2 }, { kind: "term_drift" }],
        }),
      ],
    },
    stats: {},
  };
}

export function registerTranscriptsSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name, options = {}) => page.screenshot({ path: join(artifactsDir, `${name}.png`), ...options });
  const calls = (page, cmd) => page.evaluate((c) => window.__FAKE_SHELL__.calls.filter((x) => !c || x.cmd === c), cmd);
  const script = (page, cmd, planned) => page.evaluate(([c, p]) => window.__FAKE_SHELL__.script(c, p), [cmd, planned]);

  async function open(label, { uiLang = "en", answers = {}, viewport, scheme = "light", hidden = false } = {}) {
    const context = await browser.newContext({
      colorScheme: scheme,
      timezoneId: "Asia/Tokyo",
      locale: "en-US",
      viewport: viewport ?? { width: 900, height: 760 },
    });
    await context.route("https://api.parlanto.test/**", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        headers: { "access-control-allow-origin": "*" },
        body: '{"result":{}}',
      }),
    );
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.addInitScript((lang) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      localStorage.setItem("parlanto:app-language", lang);
    }, uiLang);
    await page.addInitScript(fakeShellInitScript({ label, answers, resetWindows: true }));
    // A window created hidden, as the application creates its secondary
    // windows: `window.__show()` shows it the way the web view does.
    if (hidden)
      await page.addInitScript(() => {
        let state = "hidden";
        Object.defineProperty(document, "visibilityState", { get: () => state });
        Object.defineProperty(document, "hidden", { get: () => state !== "visible" });
        window.__show = () => {
          state = "visible";
          document.dispatchEvent(new Event("visibilitychange"));
        };
      });
    await page.goto(server.origin + "/");
    return { context, page, problems };
  }

  const historyAnswers = {
    get_transcript_sessions: { value: SESSIONS },
    get_transcript_retention_days: { value: 45 },
  };

  async function openHistory(options = {}) {
    const w = await open("main", { ...options, answers: { ...historyAnswers, ...(options.answers ?? {}) } });
    await w.page.locator(".workspace-nav-item").nth(1).click();
    await w.page.getByTestId("transcripts-list").waitFor();
    return w;
  }

  for (const uiLang of ["en", "zh-Hans"]) {
    test(`session history: list, hide-empty, retention failure and retry (${uiLang})`, async () => {
      const { context, page, problems } = await openHistory({ uiLang });
      const rows = page.locator(".transcripts-row");
      assert.equal(await rows.count(), 2, "the empty session is hidden");
      const zh = uiLang === "zh-Hans";
      assert.equal(await page.getByTestId("session-total").textContent(), zh ? "3 个会话" : "3 sessions in total");
      const second = await rows.nth(1).textContent();
      assert.match(second, /03-01 09:00/);
      assert.match(second, zh ? /未确定 → 中文/ : /Not determined → Chinese/);
      assert.match(second, zh ? /1 条/ : /1 segment(?!s)/);
      assert.match(await rows.nth(0).textContent(), zh ? /3 条/ : /3 segments/);
      // A stored retention of 45 days is not a choice: unavailable, with the alert and Retry.
      const select = page.getByTestId("retention-select");
      assert.equal(
        await select.evaluate((s) => s.selectedOptions[0]?.textContent),
        zh ? "设置不可用" : "Setting unavailable",
      );
      await page.getByTestId("retention-failed").waitFor();
      await shot(page, `transcripts-history-${uiLang}`, { fullPage: true });
      await script(page, "get_transcript_retention_days", { value: 60 });
      await page.getByTestId("retention-failed").getByRole("button").click();
      await page.getByTestId("retention-failed").waitFor({ state: "detached" });
      assert.equal(await select.inputValue(), "60");
      // Turning the filter off shows the empty one.
      await page.getByTestId("hide-empty").uncheck();
      assert.equal(await rows.count(), 3);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  // The retention select shows the person's choice at once and is busy, not
  // disabled, while it is stored; a refusal puts back the last confirmed value
  // and tells it (a new alert each time, so a second refusal is told too).
  test("session history: a retention choice shows at once and a refusal goes back and is told", async () => {
    const { context, page, problems } = await openHistory({
      answers: {
        get_transcript_retention_days: { value: 30 },
        set_transcript_retention_days: [
          { delayMs: 3000, value: null },
          { delayMs: 3000, error: "写入失败" },
          { error: "写入失败" },
        ],
      },
    });
    const select = page.getByTestId("retention-select");
    await page.waitForFunction(() => document.querySelector('[data-testid="retention-select"]').value === "30");
    const state = () =>
      select.evaluate((s) => ({
        value: s.value,
        busy: s.getAttribute("aria-busy"),
        disabled: s.disabled || s.getAttribute("aria-disabled") === "true",
      }));
    await select.selectOption("60");
    assert.deepEqual(await state(), { value: "60", busy: "true", disabled: false }, "the choice at once, busy");
    await page.waitForFunction(() => document.querySelector('[data-testid="retention-select"]').ariaBusy !== "true");
    assert.equal(await select.inputValue(), "60");
    assert.equal(await page.getByTestId("retention-failed").count(), 0);
    await select.selectOption("90");
    assert.deepEqual(await state(), { value: "90", busy: "true", disabled: false });
    const alert = page.getByTestId("retention-failed");
    await alert.waitFor();
    assert.equal(await select.inputValue(), "60", "back to the last confirmed value");
    const first = await alert.elementHandle();
    await select.selectOption("0");
    await page.waitForFunction((old) => !old.isConnected, first);
    await alert.waitFor();
    assert.equal(await select.inputValue(), "60");
    const stored = await page.evaluate(() =>
      window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "set_transcript_retention_days").map((c) => c.args.days),
    );
    assert.deepEqual(stored, [60, 90, 0]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // A refused export shows the desktop's catalogued error in the window's
  // language, from the code that came with it; a text without a code is shown
  // as it came (its words are not read for one).
  for (const [uiLang, expected] of [
    ["en", "Export failed. Your conversation is retained. The export must be saved as a .md file."],
    ["zh-Hans", "导出失败。你的对话已保留。 导出路径必须是 .md 文件"],
  ]) {
    test(`session history: a refused export reads in the window's language (${uiLang})`, async () => {
      const names = [SESSIONS[0].file_name];
      const { context, page, problems } = await openHistory({
        uiLang,
        answers: {
          parse_transcript_sessions: { value: bundleOf(names) },
          "plugin:dialog|save": { value: "/tmp/out.txt" },
          export_transcript: [
            { error: "导出路径必须是 .md 文件", code: "EXPORT_EXTENSION_MISMATCH", details: ["md"] },
            { error: "导出路径必须是 .srt 文件" },
          ],
        },
      });
      await page.locator(".transcripts-row input[type=checkbox]").nth(0).check();
      await page.getByTestId("export-selected").click();
      await page.getByTestId("export-dialog").waitFor();
      await page.getByTestId("export-confirm").click();
      const shown = page.getByTestId("export-error");
      await shown.waitFor();
      const text = (await shown.textContent()).replace(/\s+/g, " ").trim();
      if (typeof expected === "string") assert.equal(text, expected);
      else assert.match(text, expected);
      if (uiLang !== "zh-Hans") assert.doesNotMatch(text, /[\u4e00-\u9fff]/, "no Chinese in this window");
      await page.getByTestId("export-confirm").click();
      await page.waitForFunction(
        () => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "export_transcript").length === 2,
      );
      await page.waitForFunction(() =>
        document.querySelector('[data-testid="export-error"]')?.textContent?.includes("导出路径必须是 .srt 文件"),
      );
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  // An export that failed for want of space, to a folder whose name holds the
  // text's own separator ("Notes: Q3"): the path stays whole where the
  // window's language puts it, and the system's reason reads in that language.
  const NOTES = "/home/u/Notes: Q3/export.md";
  for (const [uiLang, expected] of [
    ["en", `Could not export the file ${NOTES}: there is no space left on the disk`],
    ["ja", `ファイルを書き出せませんでした ${NOTES}: ディスクの空き容量がありません`],
    ["zh-Hans", `导出文件失败 ${NOTES}: 磁盘空间不足`],
  ]) {
    test(`session history: a full-disk export reads its reason in the window's language (${uiLang})`, async () => {
      const names = [SESSIONS[0].file_name];
      const { context, page, problems } = await openHistory({
        uiLang,
        answers: {
          parse_transcript_sessions: { value: bundleOf(names) },
          "plugin:dialog|save": { value: NOTES },
          export_transcript: {
            error: `导出文件失败 ${NOTES}: No space left on device`,
            code: "EXPORT_FAILED",
            details: [NOTES, "No space left on device"],
            reasons: ["", "ENOSPC"],
          },
        },
      });
      await page.locator(".transcripts-row input[type=checkbox]").nth(0).check();
      await page.getByTestId("export-selected").click();
      await page.getByTestId("export-dialog").waitFor();
      await page.getByTestId("export-confirm").click();
      const shown = page.getByTestId("export-error");
      await shown.waitFor();
      const text = (await shown.textContent()).replace(/\s+/g, " ").trim();
      assert.ok(text.endsWith(` ${expected}`), text);
      assert.doesNotMatch(text, /No space left/, "not the system's words");
      await shot(page, `transcripts-export-full-disk-${uiLang}`);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("session history: export of two sessions records the export arguments (zh-Hans)", async () => {
    const names = [SESSIONS[0].file_name, SESSIONS[1].file_name];
    const { context, page, problems } = await openHistory({
      uiLang: "zh-Hans",
      answers: {
        parse_transcript_sessions: { value: bundleOf(names) },
        "plugin:dialog|save": { value: "/tmp/out.md" },
      },
    });
    await page.locator(".transcripts-row input[type=checkbox]").nth(0).check();
    await page.locator(".transcripts-row input[type=checkbox]").nth(1).check();
    await page.getByTestId("export-selected").click();
    await page.getByTestId("export-dialog").waitFor();
    assert.equal(await page.locator(".transcript-export-row").count(), 4);
    await shot(page, "transcripts-export-dialog-zh-Hans");
    await page.getByTestId("export-confirm").click();
    await page.getByTestId("export-dialog").waitFor({ state: "detached" });
    const [parse] = await calls(page, "parse_transcript_sessions");
    assert.deepEqual(parse.args.fileNames.slice().sort(), names.slice().sort());
    const [save] = await calls(page, "plugin:dialog|save");
    assert.match(
      save.args.options.defaultPath,
      /^parlanto-conversation-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z\.md$/,
    );
    assert.deepEqual(save.args.options.filters, [{ name: "MD", extensions: ["md"] }]);
    const [exp] = await calls(page, "export_transcript");
    assert.deepEqual(exp.args, {
      path: "/tmp/out.md",
      format: "md",
      headerLang: "zh",
      sourceLang: "mul",
      targetLang: "mul",
      meetingSource: "manual_export",
      options: { content: "both", direction: "all" },
      segments: [
        {
          original: "Hello",
          translated: "你好",
          direction: "listen",
          mode: null,
          timestamp: Date.parse("2026-03-01T09:00:10+09:00"),
        },
        {
          original: "予算は五百万円です。",
          translated: "The budget is 5 million yen.",
          direction: "listen",
          mode: null,
          timestamp: Date.parse("2026-03-01T10:00:05+09:00"),
        },
        {
          original: "Let's ship on Friday.",
          translated: "金曜日に出荷しましょう。",
          direction: "speak",
          mode: "confirm",
          timestamp: Date.parse("2026-03-01T10:00:20+09:00"),
        },
        {
          original: "<b>x</b>",
          translated: "<i>y</i>",
          direction: "listen",
          mode: null,
          timestamp: Date.parse("2026-03-01T10:01:00+09:00"),
        },
      ],
    });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("session history: delete and clear-all confirmations; a failed clear still refreshes", async () => {
    const { context, page, problems } = await openHistory({
      answers: { "plugin:dialog|message": { value: "Delete" } },
    });
    await page.locator(".transcripts-row").nth(0).getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(
      () => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "get_transcript_sessions").length === 2,
    );
    const [ask] = await calls(page, "plugin:dialog|message");
    assert.deepEqual(ask.args, {
      message: "Delete this record?",
      kind: "warning",
      buttons: { ok: "Delete", cancel: "Cancel" },
    });
    assert.deepEqual(
      (await calls(page, "delete_transcript_file")).map((c) => c.args),
      [{ fileName: SESSIONS[0].file_name }],
    );
    // Clearing: confirmed, the host fails; the list is read again and the error shows.
    await script(page, "plugin:dialog|message", { value: "Clear All Records" });
    await script(page, "clear_all_transcripts", { error: "disk on fire" });
    await page.getByRole("button", { name: "Clear All Records" }).click();
    await page.waitForFunction(
      () => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "get_transcript_sessions").length === 3,
    );
    await page.locator(".toast", { hasText: "disk on fire" }).waitFor();
    // Declining does nothing.
    await script(page, "plugin:dialog|message", { value: "Cancel" });
    await page.locator(".transcripts-row").nth(0).getByRole("button", { name: "Delete" }).click();
    await page.waitForTimeout(100);
    assert.equal((await calls(page, "delete_transcript_file")).length, 1);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("session view: the caption pane exports the conversation as it stood when the dialog opened", async () => {
    const { context, page, problems } = await open("main", {
      answers: { "plugin:dialog|save": { value: "/tmp/live.txt" } },
    });
    await page.getByTestId("conversation-export").waitFor();
    const emit = (event, payload) =>
      page.evaluate(([e, p]) => window.__FAKE_SHELL__.emit(e, p, "main"), [event, payload]);
    await emit("realtime-caption-drafts", {
      segments: [
        { id: "c1", original: "予算は", revision: 1 },
        { id: "c2", original: "まだ", revision: 1 },
      ],
      sourceLang: "ja",
      targetLang: "en",
    });
    await emit("realtime-segment", {
      id: "c1",
      original: "予算は",
      translated: "The budget",
      revision: 1,
      sourceLang: "ja",
      targetLang: "en",
    });
    await emit("realtime-draft-translation", { id: "c2", original: "まだ", translated: "Still", revision: 1 });
    await page.locator('.caption-entry[data-id="c2"]').waitFor();
    await page.getByTestId("conversation-export").click();
    await page.getByTestId("export-dialog").waitFor();
    // Later captions do not reach the open dialog.
    await emit("realtime-caption-drafts", {
      segments: [{ id: "c3", original: "後で", revision: 1 }],
      sourceLang: "ja",
      targetLang: "en",
    });
    await page.getByTestId("export-content").selectOption("translation");
    await page.getByTestId("export-format").selectOption("txt");
    assert.equal(await page.locator(".transcript-export-row").count(), 2);
    assert.match(await page.locator(".transcript-export-row").nth(1).textContent(), /Other person · Unconfirmed/);
    await page.getByTestId("export-confirm").click();
    await page.locator(".toast", { hasText: "Conversation exported" }).waitFor();
    const [exp] = await calls(page, "export_transcript");
    assert.deepEqual(
      exp.args.segments.map((s) => [s.original, s.translated]),
      [
        ["予算は", "The budget"],
        ["まだ", "[Unconfirmed] Still"],
      ],
    );
    assert.deepEqual(
      [exp.args.format, exp.args.sourceLang, exp.args.targetLang, exp.args.options],
      ["txt", "ja", "en", { content: "translation", direction: "all" }],
    );
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("subtitle window: export waits for a received conversation and calls nothing itself", async () => {
    const { context, page, problems } = await open("subtitle", { viewport: { width: 600, height: 560 } });
    // Nothing received from the main window yet: nothing to export.
    await page.getByTestId("subtitle-syncing").waitFor();
    assert.equal(await page.getByTestId("subtitle-export").isDisabled(), true);
    const made = (await calls(page))
      .map((c) => c.cmd)
      .filter((c) => !c.startsWith("plugin:event|") && !c.startsWith("plugin:window|"));
    assert.ok(!made.includes("export_transcript") && !made.includes("parse_transcript_sessions"));
    assert.deepEqual(problems, []);
    await context.close();
  });

  // ---- the recap window --------------------------------------------------------------

  const recapAnswers = (extra = {}) => ({
    get_transcript_sessions: { value: SESSIONS },
    parse_transcript_sessions: { value: bundleOf([SESSIONS[0].file_name]) },
    generate_meeting_recap: { value: recapFor([SESSIONS[0].file_name]) },
    ...extra,
  });

  test("recap window: cache, Regenerate, empty selection, a stale reply is dropped", async () => {
    const { context, page, problems } = await open("meeting-recap", {
      answers: recapAnswers(),
      viewport: { width: 920, height: 720 },
    });
    const generateBtn = page.getByTestId("recap-generate");
    await page.locator(".meeting-recap-session").first().waitFor();
    assert.equal(
      await page.getByTestId("recap-selected-count").textContent(),
      "1 selected",
      "the first session with segments",
    );
    await generateBtn.click();
    await page.getByTestId("recap-sections").waitFor();
    assert.equal(await generateBtn.textContent(), "Regenerate");
    const gen = await calls(page, "generate_meeting_recap");
    assert.deepEqual(
      gen.map((c) => c.args),
      [{ fileNames: [SESSIONS[0].file_name], outputLanguage: "English" }],
    );
    // Another language and back clears the recap; Generate then shows the cached one.
    await page.getByTestId("recap-output-language").selectOption("ja");
    assert.equal(await page.getByTestId("recap-sections").count(), 0);
    await page.getByTestId("recap-output-language").selectOption("en");
    await generateBtn.click();
    await page.getByTestId("recap-sections").waitFor();
    assert.equal((await calls(page, "parse_transcript_sessions")).length, 2);
    assert.equal((await calls(page, "generate_meeting_recap")).length, 1, "cached");
    await generateBtn.click();
    await page.waitForFunction(
      () => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "generate_meeting_recap").length === 2,
    );
    // Japanese in the English UI.
    await page.getByTestId("recap-output-language").selectOption("ja");
    await generateBtn.click();
    await page.waitForFunction(
      () => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "generate_meeting_recap").length === 3,
    );
    assert.equal((await calls(page, "generate_meeting_recap"))[2].args.outputLanguage, "Japanese");
    await page.getByTestId("recap-sections").waitFor();
    // Empty selection: nothing to generate.
    await page.getByRole("button", { name: "Deselect all" }).click();
    assert.equal(await generateBtn.isDisabled(), true);
    // A reply that arrives after the selection changed is dropped.
    await page.locator(".meeting-recap-session input").first().check();
    await script(page, "generate_meeting_recap", { delayMs: 400, value: recapFor([SESSIONS[0].file_name]) });
    await page.getByTestId("recap-output-language").selectOption("de");
    await generateBtn.click();
    await page.waitForFunction(
      () => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "generate_meeting_recap").length === 4,
    );
    await page.locator(".meeting-recap-session input").nth(1).check();
    await page.waitForTimeout(600);
    assert.equal(await page.getByTestId("recap-sections").count(), 0, "stale reply dropped");
    assert.equal(await generateBtn.textContent(), "Generate recap");
    // A selection without subtitle items stops before generating.
    await script(page, "parse_transcript_sessions", { value: { sessions: [], segments: [], segment_count: 0 } });
    await generateBtn.click();
    await page.getByTestId("recap-error").waitFor();
    assert.equal(
      await page.getByTestId("recap-error").textContent(),
      "Selected transcript sessions have no subtitle items to summarize.",
    );
    assert.equal((await calls(page, "generate_meeting_recap")).length, 4);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("recap window: a Generate that meets a list load keeps its recap and ends the loading", async () => {
    const { context, page, problems } = await open("meeting-recap", {
      answers: recapAnswers(),
      viewport: { width: 920, height: 720 },
      hidden: true,
    });
    const rows = page.locator(".meeting-recap-session");
    await rows.first().waitFor();
    // Pressed while the page still counts itself hidden, then shown: the
    // reload of the first showing must not drop the recap asked for.
    await page.evaluate(() => {
      document.querySelector('[data-testid="recap-generate"]').click();
      window.__show();
    });
    await page.getByTestId("recap-sections").waitFor();
    assert.equal((await calls(page, "generate_meeting_recap")).length, 1);
    // Refresh and at once Generate: the generation supersedes the list's
    // reply, and the list shows again instead of loading for ever.
    await page.evaluate(() => {
      const [refresh] = [...document.querySelectorAll(".meeting-recap-toolbar button")];
      refresh.click();
      document.querySelector('[data-testid="recap-generate"]').click();
    });
    await page.waitForFunction(
      () => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "generate_meeting_recap").length === 2,
    );
    await page.getByTestId("recap-sections").waitFor();
    await rows.first().waitFor();
    assert.equal(await page.locator(".meeting-recap-toolbar button").first().getAttribute("aria-disabled"), null);
    assert.deepEqual(problems, []);
    await context.close();
  });

  for (const uiLang of ["en", "zh-Hans"]) {
    test(`recap window: sections, flags and evidence (${uiLang})`, async () => {
      const { context, page, problems } = await open("meeting-recap", {
        uiLang,
        answers: recapAnswers(),
        viewport: { width: 920, height: 1500 },
      });
      await page.locator(".meeting-recap-session").first().waitFor();
      await page.getByTestId("recap-generate").click();
      await page.getByTestId("recap-sections").waitFor();
      for (const toggle of await page.locator(".meeting-recap-evidence-toggle").all()) await toggle.click();
      const kinds = await page
        .locator(".meeting-recap-flag")
        .evaluateAll((els) =>
          els.map((e) => [e.dataset.flag, e.textContent, e.getAttribute("title"), e.hasAttribute("tabindex")]),
        );
      assert.deepEqual([...new Set(kinds.map((k) => k[0]))].sort(), [...FLAG_KINDS].sort());
      const drift = kinds.filter((k) => k[0] === "term_drift").map((k) => k[1]);
      assert.deepEqual(
        drift,
        uiLang === "en" ? ["Inconsistent term 2x", "Inconsistent term 1x"] : ["术语不一致 2 次", "术语不一致 1 次"],
      );
      const unknown = kinds.find((k) => k[0] === "made_up_kind");
      assert.deepEqual([unknown[1], unknown[2]], ["made_up_kind", null]);
      assert.ok(
        kinds.every((k) => k[3]),
        "every flag is focusable",
      );
      // Each section's items are one Tab stop, the arrow keys inside.
      const stops = await page
        .locator(".meeting-recap-items")
        .evaluateAll((lists) =>
          lists
            .filter((l) => l.querySelector(".meeting-recap-item"))
            .map((l) => [...l.querySelectorAll("[tabindex]")].filter((e) => e.tabIndex === 0).length),
        );
      assert.ok(stops.length > 1 && stops.every((n) => n === 1), `Tab stops per section with items: ${stops}`);
      // Untrusted text is shown literally.
      const commitment = page.locator('[data-item="commitment-1"] .meeting-recap-item-main');
      assert.equal(await commitment.textContent(), "<b>x</b>");
      assert.equal(await page.locator(".meeting-recap-sections b, .meeting-recap-sections i").count(), 0);
      assert.equal(
        await page.locator('[data-section="dates"] p').textContent(),
        uiLang === "en" ? "No items in this section." : "此部分没有条目。",
      );
      assert.match(
        await page.locator('[data-item="action_item-1"]').textContent(),
        uiLang === "en"
          ? /Owner Ada.*Due 2026-03-06.*Confidence 40%.*No locatable transcript evidence/s
          : /负责人 Ada.*截止 2026-03-06.*置信度 40%/s,
      );
      await shot(page, `recap-sections-${uiLang}`, { fullPage: true });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("recap window: save, reopen and delete a saved recap; closing destroys the window", async () => {
    const { context, page, problems } = await open("meeting-recap", {
      answers: recapAnswers(),
      viewport: { width: 920, height: 720 },
    });
    await page.locator(".meeting-recap-session").first().waitFor();
    await page.getByTestId("recap-generate").click();
    await page.getByTestId("recap-sections").waitFor();
    assert.equal(await page.getByTestId("recap-save-status").textContent(), "Not saved");
    await page.getByRole("button", { name: "Save recap" }).click();
    const name = page.locator(".meeting-recap-dialog input[type=text]");
    assert.equal(await name.inputValue(), "03/01, 10:00 AM");
    await name.fill("  Weekly sync  ");
    await page.locator(".meeting-recap-dialog button[type=submit]").click();
    assert.equal(await page.getByTestId("recap-save-status").textContent(), "Saved locally");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("meeting-recap:saved-records")));
    assert.equal(stored.length, 1);
    assert.equal(stored[0].name, "Weekly sync");
    assert.match(stored[0].id, /^recap-\d+-[0-9a-z]{6}$/);
    assert.deepEqual(stored[0].source_session_file_names, [SESSIONS[0].file_name]);
    assert.equal(stored[0].segment_count, 3);
    // Open it from the drawer after clearing the selection, then delete it: the recap stays, unsaved.
    await page.getByRole("button", { name: "Deselect all" }).click();
    await page.getByRole("button", { name: "Saved recaps" }).click();
    await page.getByTestId("recap-drawer").waitFor();
    assert.match(await page.getByTestId("recap-drawer").textContent(), /Sessions 1 · Items 3 · English/);
    // Its buttons name the recap they act on.
    await page.getByRole("button", { name: "Open saved recap Weekly sync", exact: true }).click();
    await page.getByTestId("recap-sections").waitFor();
    assert.equal(await page.getByTestId("recap-selected-count").textContent(), "1 selected");
    assert.match(await page.getByTestId("recap-summary").textContent(), /Weekly sync/);
    await page.getByRole("button", { name: "Saved recaps" }).click();
    await page.getByRole("button", { name: "Delete saved recap Weekly sync", exact: true }).click();
    assert.equal(
      await page.locator(".meeting-recap-dialog p").textContent(),
      'Delete "Weekly sync"? This cannot be undone.',
    );
    await page.getByTestId("recap-delete-confirm").click();
    assert.equal(await page.getByTestId("recap-save-status").textContent(), "Not saved");
    assert.equal(await page.getByTestId("recap-sections").count(), 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("meeting-recap:saved-records")), "[]");
    // A storage failure while saving shows its text.
    await page.evaluate(() => {
      const real = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k === "meeting-recap:saved-records") throw new Error("quota exceeded");
        return real.call(this, k, v);
      };
    });
    await page.getByRole("button", { name: "Save recap" }).click();
    await page.locator(".meeting-recap-dialog button[type=submit]").click();
    assert.equal(await page.getByTestId("recap-error").textContent(), "Failed to save recap. quota exceeded");
    // Close: out of fullscreen, then destroyed.
    await page.evaluate(() => {
      const reg = JSON.parse(localStorage.getItem("__fake-shell:windows"));
      reg["meeting-recap"].fullscreen = true;
      localStorage.setItem("__fake-shell:windows", JSON.stringify(reg));
    });
    await page.getByTestId("recap-close").click();
    await page.waitForFunction(() => !("meeting-recap" in window.__FAKE_SHELL__.windows()));
    const ops = (await calls(page))
      .map((c) => c.cmd)
      .filter((c) => /set_fullscreen|set_simple_fullscreen|destroy/.test(c));
    assert.deepEqual(ops, [
      "plugin:window|set_fullscreen",
      "plugin:window|set_simple_fullscreen",
      "plugin:window|destroy",
    ]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("recap window: a native close request is taken over and destroys the window", async () => {
    const { context, page, problems } = await open("meeting-recap", {
      answers: recapAnswers(),
      viewport: { width: 920, height: 720 },
    });
    await page.locator(".meeting-recap-session").first().waitFor();
    await page.waitForFunction(() =>
      window.__FAKE_SHELL__.calls.some(
        (c) => c.cmd === "plugin:event|listen" && c.args.event === "window://close-requested",
      ),
    );
    await page.evaluate(() => window.__FAKE_SHELL__.requestClose());
    await page.waitForFunction(() => !("meeting-recap" in window.__FAKE_SHELL__.windows()));
    assert.equal((await calls(page, "plugin:window|destroy")).length, 1);
    assert.deepEqual(problems, []);
    await context.close();
  });
}
