// Live speaking in the real application, signed in, on a SimHAL world whose
// microphone speaks English: the stand-in refuses one sentence's translation
// or synthesis with a 429 or a 401, and the main window's error centre tells
// each as its own problem (busy, or needing attention) from the status the
// host carried, not as an unexpected one.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ensureMeetingMicrophone, microphoneSays, tool } from "./lib/audio.mjs";

import { recordingOpener, showPage, signIn, sleep } from "./lib/signin.mjs";
import { suite, SkipTest } from "./lib/suite.mjs";

const opener = recordingOpener("speak-errors");
const scratch = mkdtempSync(join(tmpdir(), "parlanto-speak-errors-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
const world = join(scratch, "simhal-world");

// The codes are none the page knows: the status alone tells the problem.
const busy = { status: 429, json: { error: { code: "rate_limited", message: "Too many requests" } } };
const refused = { status: 401, json: { error: { code: "unauthorized", message: "missing or unknown token" } } };

// One live start per case, each on a recognition session of its own that
// says its sentence; the English texts the window shows for each.
const CASES = [
  {
    said: "Please send the report today.",
    translation: busy,
    code: "LLM_RATE_LIMITED",
    title: "Translation is temporarily busy",
    message: "Translation is busy. Wait a moment and try again.",
  },
  {
    said: "The meeting starts at noon.",
    translation: refused,
    code: "LLM_AUTH_FAILED",
    title: "Translation needs attention",
    message: "Translation is not available right now. Try again later or contact support.",
  },
  {
    said: "We agreed on the budget.",
    synthesis: busy,
    code: "TTS_RATE_LIMITED",
    title: "Voice generation is temporarily busy",
    message: "Voice creation is busy. Wait a moment before sending again.",
  },
  {
    said: "Thanks for your time today.",
    synthesis: refused,
    code: "TTS_AUTH_FAILED",
    title: "Voice generation needs attention",
    message: "Voice could not be created. Try again later or contact support.",
  },
];
const translated = (said) => `訳：${said}`;

const final = (text) => ({
  after_samples: 16000,
  json: { type: "asr_final", text, isFinal: true, speechFinal: true, confidence: 0.95, wordConfidence: 0.95 },
});

const phase = (app) =>
  app.run("main", `return document.querySelector('[data-testid="speak-pane-body"]')?.dataset.phase;`);

suite(
  "speak errors",
  {
    app: {
      account: true,
      scenario: {
        asr: { sessions: CASES.map((c) => [final(c.said)]) },
        translate: {
          answers: Object.fromEntries(CASES.filter((c) => c.synthesis).map((c) => [c.said, translated(c.said)])),
          replies: Object.fromEntries(CASES.filter((c) => c.translation).map((c) => [c.said, c.translation])),
        },
        tts_stream: {
          seconds: 1.0,
          replies: Object.fromEntries(CASES.filter((c) => c.synthesis).map((c) => [translated(c.said), c.synthesis])),
        },
      },
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world },
    },
  },
  (test) => {
    test("a 429 and a 401 from the translation and the synthesis service each read as their own problem", async ({
      app,
    }) => {
      for (const name of ["sim-meeting-app", "simhal-ctl"])
        if (!existsSync(tool(name))) throw new SkipTest(`${name} is not built`);
      // Spoken English from the SimHAL microphone from now on.
      await microphoneSays(world, scratch, CASES[0].said);

      // The user speaks English; the meeting speaks Japanese.
      await app.reload(
        "main",
        `localStorage.setItem("parlanto:language:speak-source", "en");
        localStorage.setItem("parlanto:language:speak-target", "ja");`,
      );
      await signIn(app, opener);
      await showPage(app, "Session");
      await ensureMeetingMicrophone(app, world);
      await app.run("main", `document.querySelectorAll(".toast .toast-close").forEach((b) => b.click());`);
      await app.waitFor(
        "main",
        `return !!document.querySelector('[data-testid="input-mode"] button:not([disabled])');`,
        {
          what: "the input mode",
        },
      );
      await app.run("main", `document.querySelectorAll('[data-testid="input-mode"] button')[1].click();`);
      await app.waitFor(
        "main",
        `return !!document.querySelector('[data-testid="send-mode"] button:not([disabled])');`,
        {
          what: "the send mode",
        },
      );
      await app.run("main", `document.querySelectorAll('[data-testid="send-mode"] button')[1].click();`);

      const shown = [];
      for (const c of CASES) {
        await app.waitFor("main", `return !!document.querySelector('[data-testid="live-button"]:not([disabled])');`, {
          what: `the live button before "${c.said}"`,
          timeoutMs: 30_000,
        });
        await app.click("main", '[data-testid="live-button"]');
        const card = `[data-testid="runtime-error-card"][data-severity]`;
        // The first problem the window shows for this sentence, whatever its code.
        const seen = await app.waitFor(
          "main",
          `const card = document.querySelector('${card}');
           return card ? { code: card.dataset.code, title: card.querySelector(".runtime-error-title").textContent } : null;`,
          { what: `the problem of "${c.said}"`, timeoutMs: 60_000 },
        );
        await app.click("main", `${card} [data-testid="runtime-error-details-open"]`);
        seen.message = await app.waitFor(
          "main",
          `return document.querySelector('[data-testid="runtime-error-details"] .runtime-error-meta + p')?.textContent ?? null;`,
          { what: "the problem's details" },
        );
        await app.screenshot("main", `speak-${c.code.toLowerCase()}`);
        await app.click("main", '[data-testid="runtime-error-details"] .dialog-head button');
        await app.waitFor("main", `return !document.querySelector('[data-testid="runtime-error-details"]');`, {
          what: "the details closed",
        });
        shown.push(seen);
        // Live sending is stopped (a failed synthesis has stopped it already), and the problem dismissed.
        if ((await phase(app)) === "live") await app.click("main", '[data-testid="live-button"]');
        await app.waitFor(
          "main",
          `return document.querySelector('[data-testid="speak-pane-body"]')?.dataset.phase !== "live";`,
          {
            what: "live sending stopped",
          },
        );
        await app.click("main", `${card} [data-testid="runtime-error-dismiss"]`);
        await app.waitFor("main", `return !document.querySelector('${card}');`, { what: "the problem dismissed" });
        await sleep(200);
      }
      assert.deepEqual(
        shown,
        CASES.map(({ code, title, message }) => ({ code, title, message })),
      );
      // Each sentence reached the service it was refused by.
      const asked = (path) =>
        app.standin
          .requests()
          .filter((r) => r.method === "POST" && r.path === path)
          .map((r) => JSON.parse(r.body));
      for (const c of CASES.filter((c) => c.translation))
        assert.ok(
          asked("/v1/translate").some((b) => b.inputText === c.said),
          c.said,
        );
      for (const c of CASES.filter((c) => c.synthesis))
        assert.ok(
          asked("/v1/tts/synthesize").some((b) => b.text === translated(c.said)),
          c.said,
        );
    });
  },
);
