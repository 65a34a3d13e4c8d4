// A long transcript exported to PDF (CJK text, so the font is embedded)
// while the main window keeps drawing: the export runs off the window's
// loop, so the page's own frames keep coming. The page measures the gaps
// between its animation frames before (idle) and during the export.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { runToEnd } from "./lib/processes.mjs";
import { writeTranscripts } from "./lib/history.mjs";
import { paths } from "./lib/paths.mjs";
import { suite } from "./lib/suite.mjs";

const SEGMENTS = 1500;
const GAP_LIMIT_MS = 100;

function pad(n) {
  return String(n).padStart(2, "0");
}

/** A transcript as auto-save writes it, `count` segments a few seconds apart, named from its start (local time). */
function longTranscript(startMs, count) {
  const at = (ms) => {
    const d = new Date(ms);
    return {
      date: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`,
      time: `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`,
    };
  };
  const start = at(startMs);
  const offset = -new Date(startMs).getTimezoneOffset();
  const zone = `${offset >= 0 ? "+" : "-"}${pad(Math.floor(Math.abs(offset) / 60))}:${pad(Math.abs(offset) % 60)}`;
  const lines = [
    "# Parlanto Meeting Transcript/Subtitles",
    `<!-- metadata: created=${start.date}T${start.time}${zone} source=en target=zh -->`,
    "<!-- privacy: Stored locally only. Not synced to cloud. See Settings for disclaimer. -->",
    "",
    "---",
    "",
  ];
  for (let i = 0; i < count; i++) {
    const label = i % 3 === 2 ? "Me · Typed" : "Other person";
    lines.push(
      `**${label}** \`${at(startMs + i * 4000).time}\``,
      "",
      `> Item ${i + 1}: the quarterly budget stays at five million yen and delivery moves to Friday.`,
      `第${i + 1}项：季度预算保持在五百万日元，交货改到星期五。`,
      "",
    );
  }
  const stamp = `${start.date.replaceAll("-", "")}${start.time.replaceAll(":", "")}`;
  return { name: `session-${stamp}.md`, text: lines.join("\n") + "\n" };
}

// In the page: records the gaps between animation frames until stopped.
const START_FRAMES = `
  const m = (window.__frameGaps = { gaps: [], at: [], last: 0, running: true, from: performance.now() });
  const step = (t) => {
    if (m.last) {
      m.gaps.push(t - m.last);
      m.at.push(Math.round(m.last - m.from));
    }
    m.last = t;
    if (m.running) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);`;
const STOP_FRAMES = `
  const m = window.__frameGaps;
  m.running = false;
  const order = m.gaps.map((g, i) => i).sort((a, b) => m.gaps[b] - m.gaps[a]).slice(0, 3);
  return { frames: m.gaps.length, longest: Math.max(0, ...m.gaps), worst: order.map((i) => [m.at[i], Math.round(m.gaps[i])]) };`;

suite("export frames", { app: { session: false } }, (test) => {
  test(`a ${SEGMENTS}-segment PDF export leaves the window drawing`, async ({ app }) => {
    const file = longTranscript(Date.now() - 3 * 3600_000, SEGMENTS);
    writeTranscripts(app, file);

    await app.startSession(paths.parlanto);
    await app.waitFor("main", `return document.querySelectorAll(".workspace-nav-item").length > 2;`);
    await app.click("main", ".workspace-nav-item:nth-child(2)");
    await app.waitFor("main", `return !!document.querySelector('.transcripts-row[data-file="${file.name}"]');`, {
      what: "the long session's row",
      timeoutMs: 60_000,
    });
    const out = join(app.home.root, "long.pdf");
    app.answerDialogs({ kind: "save", value: out });
    await app.click("main", `.transcripts-row[data-file="${file.name}"] button.icon`);
    await app.waitFor("main", `return !!document.querySelector('[data-testid="export-dialog"]');`);
    await app.run(
      "main",
      `const s = document.querySelector('[data-testid="export-format"]'); s.value = "pdf"; s.dispatchEvent(new Event("change", { bubbles: true }));`,
    );

    // The machine's own noise: the longest gap while nothing runs, over a second.
    await app.run("main", START_FRAMES);
    await app.waitFor("main", `return window.__frameGaps.gaps.reduce((a, b) => a + b, 0) >= 1000;`, {
      what: "a second of idle frames",
    });
    const idle = await app.run("main", STOP_FRAMES);

    await app.run("main", START_FRAMES);
    const started = Date.now();
    await app.click("main", `[data-testid="export-confirm"]`);
    await app.waitFor("main", `return !document.querySelector('[data-testid="export-dialog"]');`, {
      what: "the export to finish",
      timeoutMs: 120_000,
    });
    const tookMs = Date.now() - started;
    const during = await app.run("main", STOP_FRAMES);
    console.log(
      `[export-frames] export ${tookMs} ms; frames during it ${during.frames}, longest gap ${Math.round(during.longest)} ms, worst [start ms, gap ms] ${JSON.stringify(during.worst)} (idle: longest ${Math.round(idle.longest)} ms over ${idle.frames} frames)`,
    );

    assert.ok(existsSync(out), "export written");
    const info = await runToEnd("pdfinfo", [out], { env: process.env });
    assert.equal(info.code, 0, info.lines.join("\n"));
    const pages = Number(info.lines.find((l) => /^Pages:/.test(l))?.split(/\s+/)[1]);
    assert.ok(pages > 20, `a long document (${pages} pages)`);
    const text = await runToEnd("pdftotext", ["-f", String(pages), "-l", String(pages), out, "-"], {
      env: process.env,
    });
    assert.ok(
      text.lines.some((l) => l.includes(`第${SEGMENTS}项`)),
      "the last segment is in the PDF",
    );
    await runToEnd(
      "pdftoppm",
      [
        "-png",
        "-r",
        "60",
        "-f",
        String(pages),
        "-l",
        String(pages),
        "-singlefile",
        out,
        join(paths.artifacts, "export-frames-last-page"),
      ],
      { env: process.env },
    );

    // A window whose loop runs the export stops drawing for the whole
    // export: one gap as long as the export. Drawn through, the longest gap
    // is the machine's own stall; the aim is 100 ms, and the line above
    // gives the figure. A loaded machine stalls a page for a few hundred ms
    // with or without an export, so the bound here is what tells the two
    // apart: frames all along, and no gap of half the export or more.
    assert.ok(during.frames >= tookMs / 500, `only ${during.frames} frames in ${tookMs} ms`);
    const limit = Math.max(GAP_LIMIT_MS, tookMs / 2);
    assert.ok(
      during.longest <= limit,
      `longest frame gap during the export ${Math.round(during.longest)} ms > ${Math.round(limit)} ms (export took ${tookMs} ms, idle longest ${Math.round(idle.longest)} ms)`,
    );
  });
});
