// A meeting application that quits while Parlanto listens to it, in the real
// WebKitGTK windows: the desktop's capture reports it once, and both windows
// tell the person with the desktop's own catalogue text for it, in the
// window's language: the main window's error centre (at 800×600) and the
// floating window's notice (at 490×220), in English and then in Chinese.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { resize } from "./lib/app.mjs";
import { startMeetingApp } from "./lib/audio.mjs";
import { moveToFloating } from "./lib/history.mjs";
import { chooseAppLanguage, recordingOpener, showPage, signIn, sleep } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";

const opener = recordingOpener("target-exit");
const world = mkdtempSync(join(tmpdir(), "parlanto-target-exit-world-"));

// The catalogue's text for MEETING_APP_EXITED, as each language has it.
const QUIT = {
  en: "The chosen app has quit. Choose it again and start listening.",
  "zh-Hans": "所选软件已退出，请重新选择并启动听译",
};

const MAIN_SWITCH = '[data-testid="listen-switch"]';
const CARD = '[data-testid="runtime-error-card"][data-code="AUDIO_ROUTE_UNAVAILABLE"]';

/** Waits until `label` shows `text` at `css`; a timeout says what was shown instead. */
async function shows(app, label, css, text, what) {
  const read = `return document.querySelector(${JSON.stringify(css)})?.textContent.trim() ?? null;`;
  try {
    await app.waitFor(label, `${read.replace("return ", "const t = ")} return t === ${JSON.stringify(text)};`, {
      what,
      timeoutMs: 30_000,
    });
  } catch (error) {
    assert.fail(
      `${what}: ${JSON.stringify(await app.run(label, read))}, not ${JSON.stringify(text)} (${error.message})`,
    );
  }
}

/** Both windows show `text` for the problem: main's error centre card and the floating window's notice. */
async function bothShow(app, text, language) {
  await shows(app, "main", `${CARD} .runtime-error-title`, text, `the error centre's card in ${language}`);
  await shows(app, "subtitle", '[data-testid="subtitle-issue"] span', text, `the floating notice in ${language}`);
  return app.run("main", `return document.querySelector(${JSON.stringify(CARD)}).innerText;`);
}

suite(
  "target-exit",
  {
    app: {
      account: true,
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world },
      // A recognition service that listens and answers nothing: listening stays on until the meeting app goes.
      scenario: { asr: { steps: [] } },
    },
  },
  (test) => {
    test("the meeting app quits while listening: both windows read the catalogue's text, in English and Chinese", async ({
      app,
    }) => {
      const zoom = await startMeetingApp(world, ["--tone", "440"]);
      let quit = false;
      try {
        await signIn(app, opener);
        await showPage(app, "Session");
        await resize(app, "main", 800, 600);
        await app.click("main", MAIN_SWITCH);
        const state = await app.waitFor(
          "main",
          `const s = document.querySelector('${MAIN_SWITCH}');
           return s.dataset.transition === "startFailed" ? "startFailed" : s.getAttribute("aria-checked") === "true" && s.dataset.transition === "idle" ? "listening" : null;`,
          { what: "listening to start", timeoutMs: 30_000 },
        );
        assert.equal(state, "listening");
        await moveToFloating(app);
        await app.waitFor("subtitle", `return innerWidth === 490 && innerHeight === 220;`, {
          what: "the floating window at 490×220",
        });
        // Beside main, so that each window's picture shows that window alone.
        const main = (await app.invoke("main", "plugin:window|outer_position")).ok;
        assert.deepEqual(
          await app.invoke("subtitle", "plugin:window|set_position", {
            value: { Logical: { x: main.x + 820, y: main.y } },
          }),
          { ok: null },
        );
        for (
          const until = Date.now() + 10_000;
          (await app.invoke("subtitle", "plugin:window|outer_position")).ok.x < main.x + 800;
        ) {
          assert.ok(Date.now() < until, "the floating window moved beside main");
          await sleep(100);
        }

        // The meeting application quits; the capture ends listening with its report.
        await zoom.stop();
        quit = true;
        await app.waitFor(
          "main",
          `return document.querySelector('${MAIN_SWITCH}').getAttribute("aria-checked") === "false";`,
          { what: "listening ended by the capture", timeoutMs: 30_000 },
        );
        await bothShow(app, QUIT.en, "English");
        await app.screenshot("main", "target-exit-main-en-800x600");
        await app.screenshot("subtitle", "target-exit-floating-en-490x220");

        // The same problem in a Chinese window: the catalogue's Chinese text, no English left.
        await chooseAppLanguage(app, "zh-Hans");
        const card = await bothShow(app, QUIT["zh-Hans"], "Chinese");
        assert.ok(!/[A-Za-z]{3}/.test(card), `no English left in the card: ${card}`);
        await showPage(app, "Session");
        await app.screenshot("main", "target-exit-main-zh-800x600");
        await app.screenshot("subtitle", "target-exit-floating-zh-490x220");
      } finally {
        if (!quit) await zoom.stop();
        await app.run(
          "main",
          `const s = document.getElementById("app-language-select");
           if (s) { s.value = "en"; s.dispatchEvent(new Event("change", { bubbles: true })); }`,
        );
      }
    });
  },
);
