// The session history page and the meeting recap window against the real
// transcript and recap commands: fixture transcripts in the private home, an
// export answered through the dialog queue, a delete, and a recap generated
// by the stand-in's scripted "/v1/recap" answer.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { runToEnd } from "./lib/processes.mjs";
import { closeDialog, recapRoute, writeTranscripts } from "./lib/history.mjs";
import { paths } from "./lib/paths.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";

const ZONE = "Asia/Tokyo";
const OFFSET = "+09:00";

/** Parts of a time in the fixtures' zone. */
function local(ms) {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-GB", {
      timeZone: ZONE,
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
      hourCycle: "h23",
    })
      .formatToParts(new Date(ms))
      .map((p) => [p.type, p.value]),
  );
  return {
    date: `${parts.year}-${parts.month}-${parts.day}`,
    time: `${parts.hour}:${parts.minute}:${parts.second}`,
    stamp: `${parts.year}${parts.month}${parts.day}${parts.hour}${parts.minute}${parts.second}`,
  };
}

/** A transcript file as auto-save writes it; named from its start time so start-up retention keeps it. */
function transcript(startMs, source, target, segments) {
  const start = local(startMs);
  const lines = [
    "# Parlanto Meeting Transcript/Subtitles",
    `<!-- metadata: created=${start.date}T${start.time}${OFFSET} source=${source} target=${target} -->`,
    "<!-- privacy: Stored locally only. Not synced to cloud. See Settings for disclaimer. -->",
    "",
    "---",
    "",
  ];
  segments.forEach(([label, offsetS, original, translated]) => {
    lines.push(`**${label}** \`${local(startMs + offsetS * 1000).time}\``, "", `> ${original}`, translated, "");
  });
  return { name: `session-${start.stamp}.md`, text: lines.join("\n") + "\n" };
}

const now = Date.now();
const OLDER = transcript(now - 2 * 3600_000, "en", "zh", [
  ["Other person", 5, "Hello everyone.", "大家好。"],
  ["Me · Typed", 20, "Let's ship on Friday.", "我们周五发货。"],
]);
const NEWER = transcript(now - 3600_000, "ja", "en", [
  ["Other person", 5, "予算は五百万円です。", "The budget is 5 million yen."],
  ["Other person", 30, "出荷は金曜日です。", "Delivery is on Friday."],
  ["Me · Typed", 50, "Please send the release notes.", "リリースノートを送ってください。"],
]);

// Segment ids run across the bundle, oldest session first: 1-2 from OLDER, 3-5 from NEWER.
const RECAP_CONTENT = {
  decisions: [
    { source: "Let's ship on Friday.", target: "Ship on Friday.", evidence_segment_ids: [2], confidence: 0.9 },
  ],
  action_items: [
    {
      source: "Please send the release notes.",
      target: "Send the release notes.",
      owner: "Me",
      evidence_segment_ids: [5],
      confidence: 0.7,
      needs_confirmation: true,
    },
  ],
  numbers: [
    {
      source: "予算は五百万円です。",
      target: "Budget: 5 million yen",
      value: "5,000,000 JPY",
      evidence_segment_ids: [3],
      confidence: 0.85,
    },
  ],
  dates: [
    {
      source: "出荷は金曜日です。",
      target: "Delivery on Friday",
      due_date: "Friday",
      evidence_segment_ids: [4, 99],
      confidence: 0.3,
    },
  ],
  commitments: [{ target: "Keep the budget", evidence_segment_ids: [], confidence: 0.5 }],
  unconfirmed_terms: [
    {
      term: "出荷",
      observed_variants: ["ship", "delivery"],
      evidence_segment_ids: [2, 4],
      term_drift_count: 2,
      confidence: 0.6,
    },
  ],
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const EXPORT_DIALOG = '[data-testid="export-dialog"]';
/** Undoes an export dialog left open: its Cancel. */
const closeExport = (app) =>
  closeDialog(app, "main", EXPORT_DIALOG, `${EXPORT_DIALOG} .panel-actions button:not(.primary)`);

/** Chooses Markdown in the open export dialog, confirms, and answers the error it shows. */
async function exportAsMarkdown(app) {
  await app.run(
    "main",
    `const s = document.querySelector('[data-testid="export-format"]'); s.value = "md"; s.dispatchEvent(new Event("change", { bubbles: true }));`,
  );
  await app.click("main", `[data-testid="export-confirm"]`);
  await app.waitFor("main", `return !!document.querySelector('[data-testid="export-error"]');`, {
    what: "the export's error",
  });
  return app.run(
    "main",
    `return document.querySelector('[data-testid="export-error"]').textContent.replace(/\\s+/g, " ").trim();`,
  );
}

suite(
  "transcripts",
  {
    app: {
      session: false,
      env: { TZ: ZONE },
      scenario: {
        routes: [recapRoute(RECAP_CONTENT)],
      },
    },
  },
  (test) => {
    let dir;

    test("the history page lists the fixture transcripts with their counts", async ({ app }) => {
      dir = writeTranscripts(app, OLDER, NEWER);
      await app.startSession(paths.parlanto);
      await app.waitFor("main", `return document.querySelectorAll(".workspace-nav-item").length > 2;`);
      await app.click("main", ".workspace-nav-item:nth-child(2)");
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 2;`, {
        what: "two session rows",
      });
      const rows = await app.run(
        "main",
        `return [...document.querySelectorAll(".transcripts-row")].map((r) => [r.dataset.file, r.querySelector(".transcripts-row-count").textContent, r.querySelector(".transcripts-row-langs").textContent]);`,
      );
      assert.deepEqual(rows, [
        [NEWER.name, "3 segments", "Japanese → English"],
        [OLDER.name, "2 segments", "English → Chinese"],
      ]);
      assert.equal(
        await app.run("main", `return document.querySelector('[data-testid="session-total"]').textContent;`),
        "2 sessions in total",
      );
      assert.equal(
        await app.run("main", `return document.querySelector('[data-testid="retention-select"]').value;`),
        "30",
      );
      await app.screenshot("main", "history");
    });

    test("a PDF export answered through the save dialog", async ({ app, undo }) => {
      const out = join(app.home.root, "export.pdf");
      app.answerDialogs({ kind: "save", value: out });
      await app.click("main", `.transcripts-row[data-file="${NEWER.name}"] button.icon`);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="export-dialog"]');`);
      undo(() => closeExport(app));
      await app.run(
        "main",
        `const s = document.querySelector('[data-testid="export-format"]'); s.value = "pdf"; s.dispatchEvent(new Event("change", { bubbles: true }));`,
      );
      await app.screenshot("main", "export-dialog");
      await app.click("main", `[data-testid="export-confirm"]`);
      await app.waitFor("main", `return !document.querySelector('[data-testid="export-dialog"]');`, {
        what: "the dialog to close",
      });
      assert.ok(existsSync(out), "export written");
      const save = app.dialogRecords().find((r) => r.kind === "save");
      assert.match(save.title, /Export conversation/);
      const info = await runToEnd("pdfinfo", [out], { env: process.env });
      assert.equal(info.code, 0, info.lines.join("\n"));
      assert.ok(info.lines.some((l) => /^Pages:\s+\d+/.test(l)));
      const text = await runToEnd("pdftotext", [out, "-"], { env: process.env });
      assert.equal(text.code, 0);
      assert.ok(
        text.lines.some((l) => l.includes("The budget is 5 million yen.")),
        text.lines.join("\n"),
      );
      const png = await runToEnd(
        "pdftoppm",
        ["-png", "-r", "60", "-singlefile", out, join(paths.artifacts, "transcripts-export-pdf-page1")],
        { env: process.env },
      );
      assert.equal(png.code, 0);
    });

    test("the record viewer's Export conversation opens the export dialog on the record and writes the file", async ({
      app,
      undo,
    }) => {
      const out = join(app.home.root, "viewed.md");
      app.answerDialogs({ kind: "save", value: out });
      await app.run(
        "main",
        `[...document.querySelectorAll('.transcripts-row[data-file="${OLDER.name}"] button')].find((b) => b.textContent.trim() === "View original and translation").click();`,
      );
      undo(() => closeExport(app));
      undo(() =>
        closeDialog(
          app,
          "main",
          '[data-testid="record-viewer"]',
          '[data-testid="record-viewer"] .panel-actions button:not(.primary)',
        ),
      );
      await app.waitFor(
        "main",
        `return document.querySelectorAll('[data-testid="record-viewer"] .caption-entry').length === 2;`,
        {
          what: "the record viewer with the record's two rows",
        },
      );
      await app.click("main", '[data-testid="record-viewer"] .panel-actions button.primary');
      await app.waitFor("main", `return !!document.querySelector('[data-testid="export-dialog"]');`, {
        what: "the export dialog",
      });
      assert.equal(await app.run("main", `return !!document.querySelector('[data-testid="record-viewer"]');`), false);
      await app.click("main", `[data-testid="export-confirm"]`);
      await app.waitFor("main", `return !document.querySelector('[data-testid="export-dialog"]');`, {
        what: "the dialog to close",
      });
      const text = readFileSync(out, "utf8");
      assert.match(text, /Hello everyone\./);
      assert.match(text, /我们周五发货。/);
      assert.doesNotMatch(text, /The budget is 5 million yen\./, "only the viewed record");
    });

    test("a Markdown export to a .txt path is refused in the window's language, with the catalogue's text", async ({
      app,
      undo,
    }) => {
      const out = join(app.home.root, "export.txt");
      app.answerDialogs({ kind: "save", value: out });
      await app.click("main", `.transcripts-row[data-file="${NEWER.name}"] button.icon`);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="export-dialog"]');`);
      undo(() => closeExport(app));
      const shown = await exportAsMarkdown(app);
      assert.equal(shown, "Export failed. Your conversation is retained. The export must be saved as a .md file.");
      assert.doesNotMatch(shown, /[\u4e00-\u9fff]/);
      assert.ok(!existsSync(out), "nothing written");
      await app.screenshot("main", "export-refused-extension");
      // The page's own call of the command rejects with the text as the
      // desktop writes it, and its code and details beside it.
      assert.deepEqual(
        await app.invoke("main", "export_transcript", {
          path: out,
          format: "md",
          headerLang: "en",
          sourceLang: "ja",
          targetLang: "en",
          segments: [{ original: "予算は五百万円です。", translated: "The budget is 5 million yen." }],
        }),
        { err: "导出路径必须是 .md 文件", code: "EXPORT_EXTENSION_MISMATCH", details: ["md"] },
      );
    });

    test("Generate meeting recap opens the recap window; generation shows the sections with evidence", async ({
      app,
    }) => {
      await app.click("main", '[data-testid="meeting-recap-open"]');
      await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length === 2;`, {
        what: "the recap window's sessions",
      });
      await app.waitVisible("meeting-recap", true);
      await app.run("meeting-recap", `[...document.querySelectorAll(".meeting-recap-toolbar button")][1].click();`);
      await app.waitFor(
        "meeting-recap",
        `return document.querySelector('[data-testid="recap-selected-count"]').textContent === "2 selected";`,
      );
      await app.click("meeting-recap", `[data-testid="recap-generate"]`);
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-sections"]');`, {
        what: "the recap",
        timeoutMs: 30_000,
      });
      const recap = app.standin.requests().filter((r) => r.method === "POST" && r.path === "/v1/recap");
      assert.equal(recap.length, 1);
      const sent = JSON.parse(recap[0].body);
      assert.match(JSON.stringify(sent), /予算は五百万円です。/);
      assert.match(JSON.stringify(sent), /English/);
      await app.run(
        "meeting-recap",
        `document.querySelectorAll('.meeting-recap-evidence-toggle[aria-expanded="false"]').forEach((b) => b.click());`,
      );
      const shown = await app.run(
        "meeting-recap",
        `return {
      decision: document.querySelector('[data-section="decisions"] .meeting-recap-item-main').textContent,
      evidence: [...document.querySelectorAll('[data-section="numbers"] .meeting-recap-evidence-entry')].map((e) => e.innerText),
      dates: document.querySelectorAll('[data-section="dates"] .meeting-recap-evidence-entry').length,
      flags: [...new Set([...document.querySelectorAll(".meeting-recap-flag")].map((f) => f.dataset.flag))].sort(),
    };`,
      );
      assert.equal(shown.decision, "Ship on Friday.");
      assert.equal(shown.evidence.length, 1);
      assert.match(shown.evidence[0], /#3/);
      assert.match(shown.evidence[0], /予算は五百万円です。/);
      assert.equal(shown.dates, 1, "only ids that exist count as evidence");
      assert.ok(
        shown.flags.includes("evidence_sufficient") && shown.flags.includes("no_locatable_evidence"),
        JSON.stringify(shown.flags),
      );
      await sleep(300);
      await app.screenshot("meeting-recap", "recap");
    });

    test("Close removes the recap window", async ({ app }) => {
      await app.click("meeting-recap", `[data-testid="recap-close"]`);
      let labels = await app.windowLabels();
      for (let i = 0; i < 50 && labels.includes("meeting-recap"); i++) {
        await sleep(100);
        labels = await app.windowLabels();
      }
      assert.ok(!labels.includes("meeting-recap"), JSON.stringify(labels));
    });

    test("a delete answered Delete removes the file", async ({ app }) => {
      app.answerDialogs({ kind: "message", value: "Delete" });
      await app.run(
        "main",
        `[...document.querySelectorAll('.transcripts-row[data-file="${OLDER.name}"] button')].find((b) => b.textContent.trim() === "Delete").click();`,
      );
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
        what: "one row left",
      });
      assert.deepEqual(
        readdirSync(dir).filter((f) => f.endsWith(".md")),
        [NEWER.name],
      );
      const ask = app
        .dialogRecords()
        .filter((r) => r.kind === "message")
        .at(-1);
      assert.equal(ask.answer, "Delete");
    });

    // A full disk (a small tmpfs mounted under a folder whose name holds ": ",
    // as "Notes: Q3" does) in the Chinese window: the export's reason reads in
    // Chinese, and a reason without a text of its own as the system words it.
    test("an export to a full disk reads its reason in the window's language (zh-Hans)", async ({ app }) => {
      if (process.getuid?.() !== 0) throw new SkipTest("mounting the small disk needs root (id -u 0)");
      const disk = join(app.home.root, "Notes: Q3");
      const taken = join(app.home.root, "Notes: Q4", "taken.md");
      mkdirSync(disk, { recursive: true });
      mkdirSync(taken, { recursive: true });
      const mounted = await runToEnd("mount", ["-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", disk]);
      if (mounted.code !== 0) throw new SkipTest(`no small disk here: ${mounted.lines.join(" ")}`);
      try {
        // Filled to the last block.
        const filled = await runToEnd("sh", ["-c", `dd if=/dev/zero of="$1/filler" bs=4k 2>&1; true`, "sh", disk]);
        assert.match(filled.lines.join("\n"), /No space left on device/);
        await app.reload("main", `localStorage.setItem("parlanto:app-language", "zh-Hans");`);
        await app.waitFor("main", `return document.querySelectorAll(".workspace-nav-item").length > 2;`);
        await app.click("main", ".workspace-nav-item:nth-child(2)");
        const exportTo = async (out) => {
          app.answerDialogs({ kind: "save", value: out });
          await app.waitFor(
            "main",
            `return !!document.querySelector('.transcripts-row[data-file="${NEWER.name}"] button.icon');`,
            {
              what: "the session row",
            },
          );
          await app.click("main", `.transcripts-row[data-file="${NEWER.name}"] button.icon`);
          await app.waitFor("main", `return !!document.querySelector('[data-testid="export-dialog"]');`);
          return exportAsMarkdown(app);
        };
        const full = join(disk, "export.md");
        assert.equal(await exportTo(full), `导出失败。你的对话已保留。 导出文件失败 ${full}: 磁盘空间不足`);
        await app.screenshot("main", "export-full-disk-zh");
        assert.ok(!existsSync(full), "nothing left on the full disk");
        // The same answer as the page received it: the reason its own detail.
        const answered = await app.invoke("main", "export_transcript", {
          path: full,
          format: "md",
          headerLang: "en",
          sourceLang: "ja",
          targetLang: "en",
          segments: [{ original: "予算は五百万円です。", translated: "The budget is 5 million yen." }],
        });
        assert.deepEqual(answered, {
          err: `导出文件失败 ${full}: No space left on device`,
          code: "EXPORT_FAILED",
          details: [full, "No space left on device"],
          reasons: ["", "ENOSPC"],
        });
        await app.click("main", ".transcript-export-dialog .panel-actions button:not(.primary)");
        await app.waitFor("main", `return !document.querySelector('[data-testid="export-dialog"]');`);
        assert.equal(await exportTo(taken), `导出失败。你的对话已保留。 导出文件失败 ${taken}: Is a directory`);
        await app.click("main", ".transcript-export-dialog .panel-actions button:not(.primary)");
        await app.waitFor("main", `return !document.querySelector('[data-testid="export-dialog"]');`);
      } finally {
        await runToEnd("umount", [disk]);
        await app.reload("main", `localStorage.setItem("parlanto:app-language", "en");`);
      }
    });
  },
);
