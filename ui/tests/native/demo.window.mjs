// The windowed demo (scripts/demo --window): the simulated meeting of
// tools/demo.sh with the real windows open. A simulated Zoom speaks the three
// sentences of $PARLANTO_DEMO_WORK/speech.wav, the stand-in recognises and
// translates them from $PARLANTO_DEMO_WORK/scenario.json, and Parlanto is
// driven as a person would drive it: sign in, meeting preparation, the listen
// switch, then the conversation moved to the floating window. Screenshots of
// the captions in both windows go to $PARLANTO_ARTIFACTS_DIR (demo-*.png).
//
//   node ui/tests/native/run.mjs demo.window.mjs   (tools/demo.sh sets the environment)
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { tool } from "./lib/audio.mjs";
import { Child } from "./lib/processes.mjs";
import { paths } from "./lib/paths.mjs";
import { recordingOpener, showPage, signIn, sleep } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";

const work = process.env.PARLANTO_DEMO_WORK;
if (!work) throw new Error("PARLANTO_DEMO_WORK is not set: run scripts/demo --window");
// The harness points the application at the stand-in with its own deployment document.
const { deployment_document: _, ...scenario } = JSON.parse(readFileSync(join(work, "scenario.json"), "utf8"));
const translations = Object.values(scenario.translate.answers);
const world = join(work, "world");
const opener = recordingOpener("demo");
const say = (text) => console.log(`[demo] ${text}`);

async function press(app, label, css) {
  await app.waitFor(label, `const e = document.querySelector(${JSON.stringify(css)}); return !!e && !e.disabled;`, {
    what: `${css} to press`,
  });
  await app.run(
    label,
    `document.querySelector(${JSON.stringify(css)}).scrollIntoView({ block: "center", inline: "center" });`,
  );
  await app.click(label, css);
}

/** Waits for the settled caption showing `text` in window `label`. */
function waitForCaption(app, text, label) {
  return app.waitFor(
    label,
    `return [...document.querySelectorAll(".caption-entry")].some((e) =>
       e.dataset.status === "final" && e.querySelector(".caption-primary")?.textContent === ${JSON.stringify(text)});`,
    { what: `the caption "${text}" in the ${label} window`, timeoutMs: 60_000 },
  );
}

/** Waits until the last caption of `scope` in window `label` shows `text` whole inside its caption area. */
function newestWhole(app, label, scope, text) {
  return app.waitFor(
    label,
    `const scroll = document.querySelector(${JSON.stringify(scope)} + ' [data-testid="caption-scroll"]');
     const last = [...document.querySelectorAll(${JSON.stringify(scope)} + " .caption-entry")].at(-1);
     if (!scroll || !last || last.querySelector(".caption-primary")?.textContent !== ${JSON.stringify(text)}) return false;
     const a = scroll.getBoundingClientRect();
     const b = last.getBoundingClientRect();
     return b.top >= a.top - 0.5 && b.bottom <= a.bottom + 0.5;`,
    { what: `the newest sentence whole in the ${label} window` },
  );
}

suite(
  "demo",
  {
    app: {
      account: true,
      onboarded: true,
      scenario,
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world },
    },
  },
  (test) => {
    let zoom = null;

    test("signed in, the conversation set to English → Chinese", async ({ app }) => {
      await signIn(app, opener);
      await app.run(
        "main",
        `
      localStorage.setItem("parlanto:language:mode", "linked");
      localStorage.setItem("parlanto:language:listen-source", "en");
      localStorage.setItem("parlanto:language:listen-target", "zh");
      localStorage.setItem("parlanto:language:speak-source", "zh");
      localStorage.setItem("parlanto:language:speak-target", "en");
      location.reload();`,
      );
      await sleep(500);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"] .workspace');`, {
        what: "the workspace",
        timeoutMs: 60_000,
      });
      say("signed in to the service stand-in");
    });

    test("Zoom plays the meeting; meeting preparation picks it", async ({ app }) => {
      zoom = new Child("zoom", tool("sim-meeting-app"), [
        "--world",
        world,
        "--bundle-id",
        "us.zoom.xos",
        "--name",
        "Zoom",
        "--wav",
        join(work, "speech.wav"),
      ]);
      await zoom.waitForLine(/^\[sim-meeting-app\] ready/, 20_000);
      await app.run(
        "main",
        `[...document.querySelectorAll(".workspace-header-actions button")].find((b) => b.textContent.trim() === "Meeting preparation").click();`,
      );
      const value = await app.waitFor(
        "main",
        `const o = [...document.querySelectorAll('[data-testid="prep-source-select"] option')].find((x) => x.textContent.trim() === "Zoom · playing audio");
       return o && !o.disabled ? o.value : null;`,
        { what: "Zoom among the meeting applications" },
      );
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="prep-source-select"]').getAttribute("aria-disabled") === "false";`,
      );
      await app.run(
        "main",
        `const s = document.querySelector('[data-testid="prep-source-select"]');
      s.value = ${JSON.stringify(value)}; s.dispatchEvent(new Event("change", { bubbles: true }));`,
      );
      await app.waitFor(
        "main",
        `const s = document.querySelector('[data-testid="prep-source-select"]'); return s.getAttribute("aria-disabled") === "false" && s.value === ${JSON.stringify(value)};`,
      );
      await app.screenshot("main", "preparation");
      await app.run(
        "main",
        `document.querySelector('[data-testid="audio-preflight-center"] button[data-modal-autofocus]').click();`,
      );
      await app.waitFor("main", `return !document.querySelector('[data-testid="audio-preflight-center"]');`);
      say(`meeting application chosen: ${value}`);
    });

    test("listening: the captions settle in the main window", async ({ app }) => {
      await showPage(app, "Session");
      await press(app, "main", '[data-testid="listen-switch"]');
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked") === "true";`,
        { what: "listening", timeoutMs: 30_000 },
      );
      say("listening; captions:");
      for (const text of translations) {
        await waitForCaption(app, text, "main");
        say(`  ${text}`);
      }
      // The newest sentence is the one a person reads: whole, inside the caption pane.
      await newestWhole(app, "main", ".caption-pane", translations.at(-1));
      await sleep(300);
      say(`screenshot ${await app.screenshot("main", "main-window-captions")}`);
    });

    test("the floating window shows the same conversation", async ({ app }) => {
      await press(app, "main", '[data-testid="move-to-floating"]');
      await app.waitVisible("subtitle", true);
      for (const text of translations) await waitForCaption(app, text, "subtitle");
      await newestWhole(app, "subtitle", ".floating-captions", translations.at(-1));
      // The window as a person turning to it sees it: the pointer over it shows
      // the auto-hidden title bar in the room above the few captions, which
      // sit on the stop bar (at rest that room is blank).
      await app.window("subtitle");
      const { width, height } = await app.run("subtitle", `return { width: innerWidth, height: innerHeight };`);
      await app.wd.session("POST", "/actions", {
        actions: [
          {
            type: "pointer",
            id: "mouse",
            parameters: { pointerType: "mouse" },
            actions: [
              {
                type: "pointerMove",
                duration: 0,
                origin: "viewport",
                x: Math.round(width / 2),
                y: Math.round(height / 2),
              },
            ],
          },
        ],
      });
      await app.waitFor(
        "subtitle",
        `return getComputedStyle(document.querySelector(".floating-conversation-titlebar")).opacity === "1";`,
        { what: "the floating title bar shown under the pointer" },
      );
      await sleep(300);
      say(`screenshot ${await app.screenshot("subtitle", "floating-window-captions")}`);
      say(`screenshot ${await app.screenshotScreen("screen")}`);
      await press(app, "main", '[data-testid="listen-switch"]').catch(() => {});
      await zoom?.stop();
      assert.ok(translations.length === 3);
      say(`screenshots in ${paths.artifacts}`);
    });
  },
);
