// axe-core in the real WebKitGTK windows: the main window (session with
// captions, the history page), the floating window (captions, its appearance
// dialog) and the recap window (a generated recap, its save dialog and its
// delete confirmation), light, in English. No serious or critical violation;
// the dialogs that open there take focus.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { axeViolations } from "../browser/a11y.mjs";
import { LAST_CAPTION_SELECTOR, LAYOUT_CAPTIONS } from "../support/layoutCaptions.mjs";
import { NOTES_DECISION, moveToFloating, recapOf, recapRoute, writeTranscripts } from "./lib/history.mjs";
import { paths } from "./lib/paths.mjs";
import { suite } from "./lib/suite.mjs";
import { transcriptFixture } from "../support/transcriptFixture.mjs";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const js = JSON.stringify;

const RECAP_CONTENT = recapOf({
  decisions: [NOTES_DECISION],
  numbers: [
    {
      source: "予算は五百万円です。",
      target: "Budget: 5 million yen",
      value: "5,000,000 JPY",
      evidence_segment_ids: [1],
      confidence: 0.85,
    },
  ],
});

suite(
  "a11y",
  {
    app: {
      session: false,
      env: { TZ: "UTC" },
      scenario: {
        routes: [recapRoute(RECAP_CONTENT)],
      },
    },
  },
  (test) => {
    test("axe-core finds no serious or critical violation in the main, floating and recap windows", async ({ app }) => {
      writeTranscripts(app, transcriptFixture());
      await app.startSession(paths.parlanto);

      const found = [];
      const scanned = [];
      const scan = async (label, state) => {
        await app.window(label);
        await app.wd.executeAsync(`const done = arguments[arguments.length - 1];
        const settle = () => Promise.all(document.getAnimations()
          .filter((a) => a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime))
          .map((a) => a.finished.catch(() => null)));
        document.fonts.ready.then(settle).then(() => done(true));`);
        if (!(await app.run(label, `return typeof window.axe === "object";`)))
          await app.run(label, `${AXE_SOURCE}\n;return typeof window.axe;`);
        const lines = await app.wd.executeAsync(`const done = arguments[arguments.length - 1];
        (${axeViolations.toString()})().then(done, (e) => done(["axe failed: " + e]));`);
        for (const line of lines) found.push(`${state}: ${line}`);
        scanned.push(state);
        await app.screenshot(label, `${state.replace(/[^a-z]+/gi, "-").toLowerCase()}`);
      };
      const focusInside = (label, css) => app.run(label, `return !!document.activeElement?.closest(${js(css)});`);

      // Main: the session page with captions, then the history page.
      await app.waitFor("main", `return !!document.querySelector('[data-testid="listen-switch"]');`, {
        what: "the session page",
      });
      await app.run(
        "main",
        `for (const [name, payload] of arguments[0]) window.__PARLANTO__.__deliver(name, payload);`,
        LAYOUT_CAPTIONS,
      );
      await app.waitFor("main", `return !!document.querySelector(${js(LAST_CAPTION_SELECTOR)});`, {
        what: "the captions",
      });
      await scan("main", "main: session with captions");
      await app.click("main", '.workspace-nav-item[data-page="records"]');
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
        what: "the history row",
      });
      await scan("main", "main: records");

      // The recap window: generated, its save dialog, its delete confirmation.
      await app.click("main", '[data-testid="meeting-recap-open"]');
      await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length === 1;`, {
        what: "the recap window's session",
      });
      await app.waitVisible("meeting-recap", true);
      await app.click("meeting-recap", '[data-testid="recap-generate"]');
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-sections"]');`, {
        what: "the recap",
        timeoutMs: 30_000,
      });
      await scan("meeting-recap", "recap");
      await app.click("meeting-recap", '[data-testid="recap-save"]');
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-save-dialog"]');`, {
        what: "the save dialog",
      });
      assert.equal(
        await focusInside("meeting-recap", '[data-testid="recap-save-dialog"]'),
        true,
        "the save dialog takes focus",
      );
      await scan("meeting-recap", "recap save dialog");
      await app.click("meeting-recap", '[data-testid="recap-save-dialog"] button[type=submit]');
      await app.waitFor("meeting-recap", `return !document.querySelector('[data-testid="recap-save-dialog"]');`, {
        what: "the save dialog closed",
      });
      await app.click("meeting-recap", '[data-testid="recap-drawer-toggle"]');
      await app.waitFor(
        "meeting-recap",
        `return !!document.querySelector('[data-testid="recap-drawer"] button.danger');`,
        { what: "the saved recap" },
      );
      await app.click("meeting-recap", '[data-testid="recap-drawer"] button.danger');
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-delete-dialog"]');`, {
        what: "the delete confirmation",
      });
      assert.equal(
        await focusInside("meeting-recap", '[data-testid="recap-delete-dialog"]'),
        true,
        "the delete confirmation takes focus",
      );
      await scan("meeting-recap", "recap delete confirmation");
      await app.click("meeting-recap", '[data-testid="recap-delete-confirm"]');

      // The floating window: captions, then its appearance dialog.
      await app.click("main", '.workspace-nav-item[data-page="session"]');
      await moveToFloating(app);
      await app.run(
        "main",
        `for (const [name, payload] of arguments[0]) window.__PARLANTO__.__deliver(name, payload);`,
        LAYOUT_CAPTIONS,
      );
      await app.waitFor("subtitle", `return !!document.querySelector(${js(LAST_CAPTION_SELECTOR)});`, {
        what: "the floating captions",
      });
      await scan("subtitle", "floating captions");
      await app.click("subtitle", '[data-testid="subtitle-appearance"]');
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="appearance-dialog"]');`, {
        what: "the appearance dialog",
      });
      assert.equal(
        await focusInside("subtitle", '[data-testid="appearance-dialog"]'),
        true,
        "the appearance dialog takes focus",
      );
      await scan("subtitle", "floating appearance dialog");

      console.log(`    scanned: ${scanned.join("; ")}`);
      assert.deepEqual(found, [], `\n${found.join("\n")}`);
    });
  },
);
