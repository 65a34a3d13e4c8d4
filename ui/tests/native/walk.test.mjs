// A whole meeting walked with keys only in the real WebKitGTK windows: Tab,
// Shift+Tab, Space, Enter, Escape, the arrows and F6, nothing clicked and no
// value set by script (only the world around the program is set up: the
// service stand-in, a meeting application, a saved session, the website's
// part of signing in). After every key the walk reads what has focus in the
// window the keys went to, and fails naming the step where it is the page
// body: a keyboard user would start again from the top of the page there.
// While a modal dialog is open it fails too on any focus the page gave
// outside the top one after the key, however soon it came back.
// The places walked and what focus rested on are printed at the end.
//
//   node ui/tests/native/run.mjs walk.test.mjs
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { recordingOpener, secondLaunch, websiteCallback, sleep } from "./lib/signin.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";
import { paths } from "./lib/paths.mjs";
import { startMeetingApp } from "./lib/audio.mjs";
import { RECAP, savedSession } from "./lib/history.mjs";
import { pcm16Wav } from "../support/wav.mjs";
import { KEY, press } from "./lib/keys.mjs";
import { DIALOG_ESCAPES } from "./lib/dialogFocus.mjs";

const K = KEY;
// A landing is a render and a task away; a loaded machine takes a while for both.
const LANDING_HOLD_MS = 3_000;

const world = mkdtempSync(join(tmpdir(), "parlanto-walk-world-"));
const opener = recordingOpener("walk");
const exported = mkdtempSync(join(tmpdir(), "parlanto-walk-export-"));

// What the other person says (a tone the recognition stand-in answers by its
// sample count). The voice reply finishes its recording once the first
// sentence is heard; the second comes a minute of speech later, a margin no
// load between that press and the recording's end reaches.
const HEARD = [
  { original: "We ship on Friday.", translated: "金曜日に出荷します。", at: 16000 },
  { original: "The budget is fixed.", translated: "予算は確定です。", at: 16000 * 60 },
];
const asrFinal = (text, from, to) => ({
  type: "asr_final",
  text,
  isFinal: true,
  speechFinal: true,
  confidence: 0.9,
  wordConfidence: 0.9,
  audioStartSecs: from / 16000,
  audioDurationSecs: (to - from) / 16000,
});
// What I say, its translation, and the synthesis the service answers with (half a second of tone).
const REPLY = { typed: "Good morning.", translated: "早上好。" };
const SYNTH_RATE = 24000;
const SYNTH = pcm16Wav(SYNTH_RATE, SYNTH_RATE / 2, (i) =>
  Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / SYNTH_RATE)),
);

/** A saved session as auto-save writes it, so the history has a record from the start. */
const SAVED = savedSession(HEARD);

/** What has focus in the page: "body" or "none" when nothing does, else a short name of the element. */
const FOCUS_NAME = `
  const a = document.activeElement;
  if (!a) return "none";
  if (a === document.body || a === document.documentElement) return "body";
  const name = a.getAttribute("aria-label") || (a.labels && a.labels[0] ? a.labels[0].textContent : "") || a.textContent || a.value || "";
  return (a.dataset.testid ? a.dataset.testid + " " : "") + a.tagName.toLowerCase() + ":" + name.trim().replace(/\\s+/g, " ").slice(0, 60);`;

/** Keys only, with a record of where focus was after each. */
class Walker {
  constructor(app) {
    this.app = app;
    this.places = []; // [step, window, what focus rested on]
  }

  async focusName(label) {
    await this.app.window(label);
    // Once the render that follows the key is done (two frames later).
    await this.app.wd.executeAsync(
      `const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`,
    );
    return this.app.wd.execute(FOCUS_NAME);
  }

  /**
   * Fails with `step` when focus in `label` fell to the page body and stays
   * there, or went outside the open dialog; answers what has it. A control
   * that goes away hands focus on once its page has drawn (a task later),
   * which a loaded machine may not have reached two frames after the key:
   * that is no fall.
   */
  async check(label, step) {
    let name = await this.focusName(label);
    for (const until = Date.now() + LANDING_HOLD_MS; (name === "body" || name === "none") && Date.now() < until;)
      name = await this.focusName(label);
    const shot = (what) =>
      this.app.screenshotScreen(`${step.replace(/[^a-z0-9]+/gi, "-").slice(0, 40)}-${what}`).catch(() => {});
    if (name === "body" || name === "none") {
      await shot("body");
      assert.fail(`${step}: focus fell to the page body in the ${label} window`);
    }
    const { escaped, outside } = await this.app.run(label, DIALOG_ESCAPES);
    if (escaped.length || outside) {
      await shot("outside-dialog");
      const told = [
        ...escaped.map((x) => `focus left the open dialog "${x.dialog}" for "${x.at}"`),
        ...(outside ? [`focus rests outside the open dialog "${outside.dialog}", on "${outside.at}"`] : []),
      ];
      assert.fail(`${step}: in the ${label} window ${told.join("; ")}`);
    }
    return name;
  }

  /** Presses `keys` (one after the other) in window `label` through the X server, then checks focus. */
  async press(label, step, keys, { note = true, then = label } = {}) {
    await press(this.app, label, ...(Array.isArray(keys) ? keys : [keys]));
    // A key that hides its window is followed in the window shown in its place (`then`).
    if (then !== label) return null;
    const name = await this.check(label, step);
    if (note) this.places.push([step, label, name]);
    return name;
  }

  /** Whether the window of `label` has the keyboard, as the page sees it. */
  async hasKeyboard(label) {
    return this.app.run(label, "return document.hasFocus();");
  }

  /**
   * Tab (Shift+Tab with `back`) until the focused element answers `match`, a
   * condition over `a`, the focused element; focus is checked after each press.
   */
  async tabTo(label, step, match, { back = false, max = 80 } = {}) {
    const test = `const a = document.activeElement; return !!a && a !== document.body && (${match});`;
    if (await this.app.run(label, test)) return this.check(label, step);
    for (let i = 1; i <= max; i++) {
      await this.press(label, `${step} (${back ? "Shift+Tab" : "Tab"} ${i})`, back ? K.shiftTab : K.tab, {
        note: false,
      });
      if (await this.app.run(label, test)) {
        const name = await this.check(label, step);
        this.places.push([`${step}: reached after ${i} presses`, label, name]);
        return name;
      }
    }
    assert.fail(`${step}: ${match} not reached within ${max} presses (focus on ${await this.focusName(label)})`);
  }

  /**
   * Inside a list that is one Tab stop: the arrow `key` (Right unless said)
   * until the focused element answers `match`, focus checked after each press.
   */
  async arrowTo(label, step, match, { key = K.right, max = 8 } = {}) {
    const test = `const a = document.activeElement; return !!a && a !== document.body && (${match});`;
    if (await this.app.run(label, test)) return this.check(label, step);
    for (let i = 1; i <= max; i++) {
      await this.press(label, `${step} (arrow ${i})`, key, { note: false });
      if (await this.app.run(label, test)) {
        const name = await this.check(label, step);
        this.places.push([`${step}: reached after ${i} arrow presses`, label, name]);
        return name;
      }
    }
    assert.fail(`${step}: ${match} not reached within ${max} arrow presses (focus on ${await this.focusName(label)})`);
  }

  /** Waits for `predicate` in `label`, then checks focus there: the state a key led to. */
  async after(label, step, predicate, { timeoutMs = 30_000 } = {}) {
    await this.app.waitFor(label, predicate, { what: step, timeoutMs });
    const name = await this.check(label, step);
    this.places.push([step, label, name]);
    return name;
  }
}

const byTestId = (id) => `a.dataset.testid === ${JSON.stringify(id)}`;
const byText = (text) => `a.textContent.trim() === ${JSON.stringify(text)}`;

/** Registers steps that build on each other: one after a failed step is skipped. */
function stepper(test) {
  let failed = null;
  return (name, fn) =>
    test(name, async (ctx) => {
      if (failed) throw new SkipTest(`step "${failed}" failed`);
      try {
        await fn(ctx);
      } catch (error) {
        failed = name;
        throw error;
      }
    });
}

let meetingApp = null;
let walker = null;

suite(
  "walk",
  {
    app: {
      account: true,
      onboarded: false,
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world },
      scenario: {
        asr: {
          delay_ms: 20,
          steps: HEARD.map((h, i) => asrFinal(h.original, i ? HEARD[i - 1].at : 0, h.at)).map((json, i) => ({
            after_samples: HEARD[i].at,
            json,
          })),
        },
        translate: {
          delay_ms: 50,
          answers: Object.fromEntries([
            ...HEARD.map((h) => [h.original, h.translated]),
            [REPLY.typed, REPLY.translated],
          ]),
        },
        routes: [
          {
            method: "POST",
            path: "/v1/tts/synthesize",
            reply: {
              status: 200,
              json: {
                result: {
                  audio: SYNTH.toString("base64"),
                  audioFormat: "wav",
                  sampleRate: SYNTH_RATE,
                  durationMs: 500,
                  provider: "standin",
                  model: "speech-1",
                },
              },
            },
          },
          {
            method: "POST",
            path: "/v1/recap",
            reply: { status: 200, json: { result: { content: JSON.stringify(RECAP) } } },
          },
        ],
      },
    },
  },
  (test) => {
    const step = stepper(test);

    step(
      "first launch: the disclaimer, the languages, a voice, Start, the tour, the diagnostics invitation",
      async ({ app }) => {
        walker = new Walker(app);
        const w = walker;
        // The world: a saved session for the history page.
        const data = join(app.home.XDG_CONFIG_HOME, "com.parlanto.desktop");
        mkdirSync(join(data, "transcripts"), { recursive: true, mode: 0o700 });
        chmodSync(data, 0o700);
        writeFileSync(join(data, "transcripts", SAVED.name), SAVED.text, { mode: 0o600 });

        await app.waitFor("main", `return !!document.querySelector('[data-testid="disclaimer-dialog"]');`, {
          what: "the disclaimer",
          timeoutMs: 60_000,
        });
        await w.after("main", "the disclaimer shown", "return true;");
        await w.tabTo("main", "the disclaimer's box", byTestId("disclaimer-checkbox"));
        await w.press("main", "the disclaimer ticked", K.space);
        await w.tabTo("main", "Agree", byTestId("disclaimer-agree"));
        await w.press("main", "Agree pressed", K.enter);
        await w.after(
          "main",
          "the first-launch dialog",
          `return !!document.querySelector('[data-testid="first-launch-dialog"]');`,
        );
        // The languages as suggested; the voice group: one Tab stop, the arrows move within it.
        await w.tabTo(
          "main",
          "the voice choice",
          `a.type === "radio" && !!a.closest('[data-testid="first-launch-voice"]')`,
        );
        const voiceBefore = await w.focusName("main");
        const voiceAfter = await w.press("main", "the next voice (ArrowDown)", K.down);
        assert.notEqual(voiceAfter, voiceBefore, "the arrow moved to the next voice");
        assert.equal(
          await app.run("main", `return document.activeElement.checked;`),
          true,
          "the voice reached is chosen",
        );
        await w.tabTo("main", "Start", byTestId("first-launch-start"));
        await w.press("main", "Start pressed", K.enter);
        await w.after("main", "the tour's first card", `return !!document.querySelector('[data-testid="tour-card"]');`);
        for (let i = 1; i <= 20; i++) {
          const card = await app.run(
            "main",
            `return document.querySelector('[data-testid="tour-card"]')?.dataset.step ?? null;`,
          );
          if (!card) break;
          await w.tabTo("main", `tour card ${card}: its button`, byTestId("tour-next"));
          await w.press("main", `tour card ${card}: Next/Done`, K.enter);
          await app.waitFor(
            "main",
            `return document.querySelector('[data-testid="tour-card"]')?.dataset.step !== ${JSON.stringify(card)};`,
          );
        }
        await w.after("main", "the tour done", `return !document.querySelector('[data-testid="tour-card"]');`);
        if (await app.run("main", `return !!document.querySelector('[data-testid="telemetry-invite"]');`)) {
          // "Enable sharing" when the consent cannot be stored: a directory stands where its file goes.
          const consent = join(data, "diagnostics", "telemetry-consent.json");
          mkdirSync(consent, { recursive: true });
          const enable = `!!a.closest('[data-testid="telemetry-invite"]') && a.classList.contains("primary")`;
          await w.tabTo("main", "the diagnostics invitation's Enable sharing", enable);
          // The toast lives a few seconds unless focus is on it: a toast gone before F6 reached it is asked for again.
          let inToast = false;
          for (let attempt = 1; attempt <= 3 && !inToast; attempt++) {
            await w.press("main", `Enable sharing pressed (the consent cannot be stored; try ${attempt})`, K.enter);
            await w.after(
              "main",
              `Enable sharing failed: its toast (try ${attempt})`,
              `return !!document.querySelector('.toast.toast-error:not(.toast-exiting)') && document.querySelector('[data-testid="telemetry-invite"] .primary')?.getAttribute("aria-busy") !== "true";`,
            );
            assert.ok(
              await app.run("main", `const a = document.activeElement; return ${enable};`),
              "focus stayed on Enable sharing",
            );
            // The toast by keys: F6 into it, its close, focus back to Enable sharing.
            await w.press("main", `F6: into the toast (try ${attempt})`, K.f6);
            inToast = await app.run("main", `return !!document.activeElement.closest('.toast');`);
            if (!inToast) {
              await app.waitFor("main", `return !document.querySelector('.toast');`, { what: "the missed toast gone" });
              await w.tabTo("main", "Enable sharing again", enable);
            }
          }
          assert.ok(inToast, "F6 moved focus into the toast");
          await w.tabTo("main", "the toast's Close", `a.classList.contains("toast-close")`);
          await w.press("main", "the toast closed (Enter)", K.enter);
          await w.after("main", "the toast gone", `return !document.querySelector('.toast');`);
          assert.ok(
            await app.run("main", `const a = document.activeElement; return ${enable};`),
            "focus went back to Enable sharing",
          );
          rmSync(consent, { recursive: true });
          await w.tabTo(
            "main",
            "the diagnostics invitation's Not now",
            `!!a.closest('[data-testid="telemetry-invite"]') && !a.classList.contains("primary") && a.tagName === "BUTTON"`,
          );
          await w.press("main", "Not now pressed", K.enter);
          await w.after(
            "main",
            "the invitation answered",
            `return !document.querySelector('[data-testid="telemetry-invite"]');`,
          );
        } else {
          walker.places.push(["the diagnostics invitation: not shown", "main", "-"]);
        }
      },
    );

    step("sign in from the account page by keys", async ({ app }) => {
      const w = walker;
      await w.tabTo("main", "the Account navigation item", `a.dataset.page === "account"`);
      await w.press("main", "Account shown", K.enter);
      await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === "account";`);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-sign-in"]:not([disabled])');`, {
        what: "the sign-in button",
      });
      await w.tabTo("main", "Sign in / Register", byTestId("account-sign-in"));
      const before = opener.urls().length;
      await w.press("main", "Sign in / Register pressed", K.enter);
      for (let i = 0; i < 100 && opener.urls().length === before; i++) await sleep(100);
      assert.equal(opener.urls().length, before + 1, "the opener received the sign-in URL");
      // The website's part and the deep link's second launch.
      await secondLaunch(app, await websiteCallback(app, new URL(opener.urls().at(-1))));
      await w.after("main", "signed in", `return !!document.querySelector('[data-testid="account-email"]');`);
    });

    step("meeting preparation: the meeting application chosen with the arrows, the checks, closed", async ({ app }) => {
      const w = walker;
      meetingApp = await startMeetingApp(world, ["--tone", "440"]);
      await w.tabTo(
        "main",
        "Meeting preparation",
        `a.closest(".workspace-header-actions") && ${byText("Meeting preparation")}`,
        { back: true },
      );
      await w.press("main", "Meeting preparation opened", K.enter);
      await w.after(
        "main",
        "the preparation panel",
        `return !!document.querySelector('[data-testid="audio-preflight-center"]');`,
      );
      const select = '[data-testid="prep-source-select"]';
      await app.waitFor(
        "main",
        `const s = document.querySelector('${select}');
         return s && s.getAttribute("aria-disabled") !== "true" && [...s.options].some((o) => o.value && !o.disabled && o.textContent.includes("Zoom"));`,
        { what: "Zoom among the meeting applications", timeoutMs: 30_000 },
      );
      await w.tabTo("main", "the meeting application choice", byTestId("prep-source-select"));
      for (let i = 0; i < 10; i++) {
        const chosen = await app.run(
          "main",
          `const s = document.querySelector('${select}'); return s.selectedOptions[0]?.textContent.includes("Zoom");`,
        );
        if (chosen) break;
        await w.press("main", `the meeting application choice: ArrowDown ${i + 1}`, K.down);
        await app.waitFor(
          "main",
          `return document.querySelector('${select}').getAttribute("aria-disabled") !== "true";`,
          { what: "the choice re-checked" },
        );
      }
      await w.after(
        "main",
        "Zoom chosen and re-checked",
        `const s = document.querySelector('${select}'); return s.getAttribute("aria-disabled") !== "true" && s.selectedOptions[0]?.textContent.includes("Zoom") && (localStorage.getItem("parlanto:route:listen-process-source") ?? "") !== "";`,
      );
      // A check's own button, pressed: it runs while focus stays on the button.
      const pressCheck = async (what, section) => {
        await w.tabTo("main", what, `!!a.closest('[data-testid="${section}"] .prep-row') && ${byText(what)}`);
        await w.press("main", `${what} pressed`, K.enter);
        await w.after(
          "main",
          `${what}: done`,
          `return document.activeElement.getAttribute("aria-disabled") !== "true";`,
        );
      };
      await pressCheck("Recheck target app audio", "prep-meeting-audio");
      // The meeting microphone's check: Prepare, then the person's confirmation.
      await w.tabTo(
        "main",
        "Prepare (the meeting microphone)",
        `!!a.closest('[data-testid="prep-meeting-mic"] .prep-row') && a.tagName === "BUTTON"`,
      );
      await w.press("main", "Prepare pressed", K.enter);
      const status = await app.waitFor(
        "main",
        `const s = document.querySelector('[data-testid="prep-status-meeting-mic"]')?.dataset.status; return ["manual", "confirmed", "failed", "error"].includes(s) ? s : null;`,
        { what: "the meeting microphone checked", timeoutMs: 30_000 },
      );
      await w.after("main", `the meeting microphone: ${status}`, "return true;");
      if (status === "manual") {
        await w.tabTo(
          "main",
          "the meeting microphone's confirmation",
          `!!a.closest('[data-testid="prep-meeting-mic"] .prep-confirm')`,
        );
        await w.press("main", "the meeting microphone confirmed", K.space);
        await w.after(
          "main",
          "the meeting microphone ready",
          `return document.querySelector('[data-testid="prep-status-meeting-mic"]')?.dataset.status === "confirmed";`,
        );
      }
      await pressCheck("Play local test tone", "prep-local-monitor");
      await pressCheck("Send test again", "prep-test-send");
      await w.press("main", "Escape in meeting preparation", K.escape);
      await w.after(
        "main",
        "meeting preparation gone",
        `return !document.querySelector('[data-testid="audio-preflight-center"]');`,
      );
    });

    step("the language dialog: opened, Apply", async ({ app }) => {
      const w = walker;
      await w.tabTo("main", "the Current session navigation item", `a.dataset.page === "session"`, { back: true });
      await w.press("main", "Current session shown", K.enter);
      await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === "session";`);
      await w.tabTo("main", "the language summary", byTestId("language-summary"));
      await w.press("main", "the language dialog opened", K.enter);
      await w.after(
        "main",
        "the language dialog",
        `return !!document.querySelector('[data-testid="language-dialog"]');`,
      );
      await w.tabTo("main", "Apply", byTestId("language-apply"));
      await w.press("main", "Apply pressed", K.enter);
      await w.after(
        "main",
        "the language dialog closed",
        `return !document.querySelector('[data-testid="language-dialog"]');`,
      );
    });

    step("listening with the switch: captions arrive; pause and resume with Space", async ({ app }) => {
      const w = walker;
      if (!meetingApp) throw new SkipTest("no meeting application");
      const at = (on) =>
        `const s = document.querySelector('[data-testid="listen-switch"]');
         if (s.dataset.transition === "startFailed") return "startFailed";
         return s.getAttribute("aria-checked") === "${on}" && s.dataset.transition === "idle";`;
      await w.tabTo("main", "the listen switch", byTestId("listen-switch"));
      await w.press("main", "Space: listen", K.space);
      assert.equal(
        await app.waitFor("main", at(true), { what: "listening", timeoutMs: 30_000 }),
        true,
        "listening started",
      );
      await w.after(
        "main",
        "the captions arrived",
        `return [...document.querySelectorAll(".caption-entry .caption-primary")].some((e) => e.textContent === ${JSON.stringify(HEARD[0].translated)});`,
        { timeoutMs: 40_000 },
      );
      await w.press("main", "Space: pause", K.space);
      await w.after("main", "paused", at(false));
      await w.press("main", "Space: resume", K.space);
      await w.after("main", "listening again", at(true));
    });

    step("the floating window: moved there, its switch paused and resumed, back to main", async ({ app }) => {
      const w = walker;
      await w.tabTo("main", "Move to floating window", byTestId("move-to-floating"), { back: true });
      await w.press("main", "Move to floating window pressed", K.enter);
      await app.waitFor(
        "subtitle",
        `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"]');`,
        {
          what: "the floating window owning the conversation",
        },
      );
      await w.after(
        "main",
        "main, its conversation moved",
        `return !!document.querySelector('[data-testid="conversation-moved"]');`,
      );
      // The floating window has the keyboard once shown: focus must rest on a control there.
      const arrived = await w.check("subtitle", "the floating window on arrival");
      w.places.push([
        `the floating window on arrival (it has the keyboard: ${await w.hasKeyboard("subtitle")}; main: ${await w.hasKeyboard("main")})`,
        "subtitle",
        arrived,
      ]);
      const at = (on) =>
        `const s = document.querySelector('[data-testid="subtitle-listen-switch"]');
         return s.getAttribute("aria-checked") === "${on}" && s.getAttribute("aria-busy") === "false";`;
      await w.tabTo("subtitle", "the floating listen switch", byTestId("subtitle-listen-switch"));
      await w.press("subtitle", "Space: pause in the floating window", K.space);
      await w.after("subtitle", "paused in the floating window", at(false));
      await w.press("subtitle", "Space: resume in the floating window", K.space);
      await w.after("subtitle", "listening again in the floating window", at(true));
      await w.press("subtitle", "Space: pause in the floating window again", K.space);
      await w.after("subtitle", "paused again in the floating window", at(false));
      // The reply layout and back: the layout button stays where it was.
      for (const layout of ["reply", "captions"]) {
        await w.tabTo("subtitle", "the floating layout button", byTestId("subtitle-layout"));
        await w.press("subtitle", `the ${layout} layout`, K.enter);
        await w.after(
          "subtitle",
          `the ${layout} layout shown`,
          `return !!document.querySelector('[data-testid="reply-source"]') === ${layout === "reply"};`,
        );
      }
      await w.tabTo("subtitle", "Return to main", byTestId("subtitle-return"));
      await w.press("subtitle", "Return to main pressed", K.enter, { then: "main" });
      await w.after(
        "main",
        "back in main",
        `return !document.querySelector('[data-testid="conversation-moved"]') && !!document.querySelector('[data-testid="move-to-floating"]');`,
      );
      if (meetingApp) await meetingApp.stop();
    });

    step("the session page's dialogs: meeting settings, caption history, export; each closed with Escape", async () => {
      const w = walker;
      for (const [opener, dialog, what] of [
        ["context-button", "context-dialog", "Meeting settings"],
        ["conversation-export", "export-dialog", "Export conversation"],
        ["caption-history", "history-dialog", "View full conversation"],
      ]) {
        await w.tabTo("main", what, byTestId(opener));
        await w.press("main", `${what} pressed`, K.enter);
        await w.after("main", `${what}: its dialog`, `return !!document.querySelector('[data-testid="${dialog}"]');`);
        await w.press("main", `${what}: Escape`, K.escape);
        await w.after("main", `${what}: closed`, `return !document.querySelector('[data-testid="${dialog}"]');`);
      }
    });

    step("a typed reply: written with keys, translated, reviewed and sent", async ({ app }) => {
      const w = walker;
      await w.tabTo("main", "the reply field", byTestId("reply-source"));
      await w.press("main", `"${REPLY.typed}" typed`, [...REPLY.typed]);
      const main = '[data-testid="composer-main"]';
      const idle = `document.querySelector('${main}')?.getAttribute("aria-disabled") !== "true"`;
      await w.tabTo("main", "the reply's main button", byTestId("composer-main"));
      const review = await app.run("main", `return document.querySelector('[data-testid="review-option"]').checked;`);
      await w.press("main", review ? "Preview pressed" : "Translate and send pressed", K.enter);
      if (review) {
        await w.after(
          "main",
          "the translation to review",
          `return document.querySelector('[data-testid="reply-translation"]')?.value === ${JSON.stringify(REPLY.translated)} && ${idle};`,
        );
        await w.tabTo("main", "Confirm and send", byTestId("confirm-send"));
        await w.press("main", "Confirm and send pressed", K.enter);
      }
      await w.after(
        "main",
        "the reply sent",
        `return !document.querySelector('[data-testid="translation-editor"]') && document.querySelector('[data-testid="reply-source"]').value === "" && ${idle};`,
      );
      assert.ok(
        app.standin.requests().some((r) => r.path === "/v1/tts/synthesize" && r.body.includes(REPLY.translated)),
        "the reply's translation went to synthesis",
      );
    });

    step("a voice reply: Voice input, Start and Finish recording, the draft reviewed and sent", async ({ app }) => {
      const w = walker;
      const pane = '[data-testid="speak-pane-body"]';
      const phase = `document.querySelector('${pane}')?.dataset.phase`;
      await w.tabTo(
        "main",
        "Voice input",
        `!!a.closest('[data-testid="speak-pane"] [data-testid="input-mode"]') && ${byText("Voice input")}`,
        { back: true },
      );
      await w.press("main", "Voice input pressed", K.enter);
      await w.after(
        "main",
        "voice input shown",
        `return !!document.querySelector('${pane} [data-testid="record-toggle"]:not([disabled])');`,
      );
      await w.tabTo("main", "Start recording", byTestId("record-toggle"));
      const from = app.output.length;
      await w.press("main", "Start recording pressed", K.enter);
      await w.after("main", "recording", `return ${phase} === "recording";`);
      // Held until the program has sent the recognition stand-in a second of
      // speech (it answers after one): 100 frames of 10 ms, 320 bytes each.
      await app.driver.waitForLine(
        {
          test: (line) =>
            /role=speak .*total_bytes=\d+/.test(line) && Number(/total_bytes=(\d+)/.exec(line)[1]) >= 48_000,
          toString: () => "a second and a half of speech sent",
        },
        30_000,
        from,
      );
      await w.after("main", "recording, a second and a half sent", `return ${phase} === "recording";`);
      await w.press("main", "Finish recording pressed", K.enter);
      const settled = await app.waitFor(
        "main",
        `return ["readyToSend", "error", "idle"].includes(${phase}) ? ${phase} : null;`,
        { what: "the recording recognised", timeoutMs: 30_000 },
      );
      await w.after("main", `the recording recognised (${settled})`, "return true;");
      assert.equal(settled, "readyToSend");
      assert.equal(
        await app.run("main", `return document.querySelector('[data-testid="reply-source"]').value.trim();`),
        HEARD[0].original,
        "the recognised text is the reply's original",
      );
      const idle = `document.querySelector('[data-testid="composer-main"]')?.getAttribute("aria-disabled") !== "true"`;
      const review = await app.run("main", `return document.querySelector('[data-testid="review-option"]').checked;`);
      if (!(await app.run("main", `return !!document.querySelector('[data-testid="confirm-send"]');`))) {
        await w.tabTo("main", "the reply's main button", byTestId("composer-main"));
        await w.press(
          "main",
          review ? "Preview pressed (the voice reply)" : "Translate and send pressed (the voice reply)",
          K.enter,
        );
      }
      if (review)
        await w.after(
          "main",
          "the voice reply's translation to review",
          `return !!document.querySelector('[data-testid="reply-translation"]')?.value && !!document.querySelector('[data-testid="confirm-send"]') && ${idle};`,
        );
      if (review) {
        await w.tabTo("main", "Confirm and send (the voice reply)", byTestId("confirm-send"));
        await w.press("main", "Confirm and send pressed (the voice reply)", K.enter);
      }
      await w.after(
        "main",
        "the voice reply sent",
        `return !document.querySelector('[data-testid="translation-editor"]') && document.querySelector('[data-testid="reply-source"]').value === "" && ${idle};`,
      );
    });

    step(
      "live sending: the Live voice tab, Start and Stop live sending, back to recording and typing",
      async ({ app }) => {
        const w = walker;
        const pane = '[data-testid="speak-pane-body"]';
        const phase = `document.querySelector('${pane}')?.dataset.phase`;
        const tab = (group, text) =>
          `!!a.closest('[data-testid="speak-pane"] [data-testid="${group}"]') && ${byText(text)}`;
        await w.tabTo("main", "the Live voice tab", tab("send-mode", "Live voice"), { back: true });
        await w.press("main", "Live voice pressed", K.enter);
        await w.after(
          "main",
          "the live panel",
          `return !!document.querySelector('${pane} [data-testid="live-panel"]');`,
        );
        await w.tabTo("main", "Start live sending", byTestId("live-button"));
        await w.press("main", "Start live sending pressed", K.enter);
        await w.after(
          "main",
          "sending live",
          `const b = document.querySelector('[data-testid="live-button"]'); return ${phase} === "live" && !b.disabled && b.getAttribute("aria-busy") !== "true";`,
        );
        await w.press("main", "Stop live sending pressed", K.enter);
        await w.after("main", "live sending stopped", `return ${phase} === "idle";`);
        await w.tabTo("main", "the Record then review tab", tab("send-mode", "Record then review"), { back: true });
        await w.press("main", "Record then review pressed", K.enter);
        await w.after(
          "main",
          "the recording panel",
          `return !!document.querySelector('${pane} [data-testid="record-toggle"]');`,
        );
        await w.tabTo("main", "the Type a reply tab", tab("input-mode", "Type a reply"), { back: true });
        await w.press("main", "Type a reply pressed", K.enter);
        await w.after(
          "main",
          "typing again",
          `return !document.querySelector('${pane} [data-testid="record-toggle"]');`,
        );
      },
    );

    step(
      "the history page: auto-save, export a record, the record viewer and its Export conversation",
      async ({ app }) => {
        const w = walker;
        await w.tabTo("main", "the Session history navigation item", `a.dataset.page === "records"`, { back: true });
        await w.press("main", "Session history shown", K.enter);
        await app.waitFor("main", `return !!document.querySelector('.transcripts-row[data-file="${SAVED.name}"]');`, {
          what: "the saved session listed",
        });
        const toggle = '.transcripts-switch [data-testid="auto-save-switch"]';
        await w.tabTo("main", "Auto-save conversation", `a.matches('${toggle}')`);
        const on = await app.run("main", `return document.querySelector('${toggle}').checked;`);
        await w.press("main", "Space: auto-save", K.space);
        await w.after(
          "main",
          "auto-save changed",
          `const s = document.querySelector('${toggle}'); return s.checked === ${!on} && s.getAttribute("aria-disabled") !== "true" && s.getAttribute("aria-busy") !== "true";`,
        );
        await w.press("main", "Space: auto-save back", K.space);
        await w.after(
          "main",
          "auto-save back",
          `const s = document.querySelector('${toggle}'); return s.checked === ${on} && s.getAttribute("aria-disabled") !== "true" && s.getAttribute("aria-busy") !== "true";`,
        );

        const row = `.transcripts-row[data-file="${SAVED.name}"]`;
        // The row's export.
        const first = join(exported, "row.md");
        app.answerDialogs({ kind: "save", value: first });
        // The records are one Tab stop: Tab to the row, the arrows to its buttons.
        await w.tabTo("main", "the saved session's row", `!!a.closest('${row}')`);
        await w.arrowTo("main", "the row's Export", `a.matches('${row} button.icon')`);
        await w.press("main", "the row's Export pressed", K.enter);
        await w.after("main", "the export dialog", `return !!document.querySelector('[data-testid="export-dialog"]');`);
        await w.tabTo("main", "Export (the dialog's)", byTestId("export-confirm"));
        await w.press("main", "Export pressed", K.enter);
        await w.after(
          "main",
          "the export dialog closed",
          `return !document.querySelector('[data-testid="export-dialog"]');`,
        );
        assert.ok(existsSync(first), "the row's export was written");

        // The record viewer and its own export.
        const second = join(exported, "viewer.md");
        app.answerDialogs({ kind: "save", value: second });
        await w.tabTo("main", "the saved session's row", `!!a.closest('${row}')`, { back: true });
        await w.arrowTo(
          "main",
          "View original and translation",
          `a.closest('${row} .transcripts-row-actions') && ${byText("View original and translation")}`,
          { key: K.left },
        );
        await w.press("main", "View original and translation pressed", K.enter);
        await w.after("main", "the record viewer", `return !!document.querySelector('[data-testid="record-viewer"]');`);
        await w.tabTo(
          "main",
          "Export conversation",
          `!!a.closest('[data-testid="record-viewer"]') && ${byText("Export conversation")}`,
        );
        await w.press("main", "Export conversation pressed", K.enter);
        await w.after(
          "main",
          "the export dialog from the viewer",
          `return !!document.querySelector('[data-testid="export-dialog"]');`,
        );
        await w.tabTo("main", "Export (from the viewer)", byTestId("export-confirm"));
        await w.press("main", "Export from the viewer pressed", K.enter);
        await w.after(
          "main",
          "the viewer's export dialog closed",
          `return !document.querySelector('[data-testid="export-dialog"]');`,
        );
        assert.ok(existsSync(second), "the viewer's export was written");
        assert.ok(readFileSync(second, "utf8").includes(HEARD[0].translated));
      },
    );

    step("the recap window: opened from the history page, a session chosen, Generate recap", async ({ app }) => {
      const w = walker;
      await w.tabTo("main", "Meeting recap", byTestId("meeting-recap-open"), { back: true });
      await w.press("main", "Meeting recap pressed", K.enter);
      await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length >= 1;`, {
        what: "the recap window's sessions",
      });
      const arrived = await w.check("meeting-recap", "the recap window on arrival");
      w.places.push([
        `the recap window on arrival (it has the keyboard: ${await w.hasKeyboard("meeting-recap")}; main: ${await w.hasKeyboard("main")})`,
        "meeting-recap",
        arrived,
      ]);
      await w.tabTo(
        "meeting-recap",
        "a session's box",
        `a.type === "checkbox" && !!a.closest(".meeting-recap-session")`,
        { back: true },
      );
      if (!(await app.run("meeting-recap", `return document.activeElement.checked;`)))
        await w.press("meeting-recap", "Space: the session chosen", K.space);
      await w.tabTo("meeting-recap", "Generate recap", `${byTestId("recap-generate")} && !a.disabled`);
      await w.press("meeting-recap", "Space: Generate recap", K.space);
      await w.after(
        "meeting-recap",
        "the recap shown",
        `return !!document.querySelector('[data-testid="recap-sections"]');`,
      );
      await w.tabTo("meeting-recap", "the recap's Close", byTestId("recap-close"));
      await w.press("meeting-recap", "the recap window closed", K.enter, { note: false }).catch(() => {});
      let labels = await app.windowLabels();
      for (let i = 0; i < 50 && labels.includes("meeting-recap"); i++) {
        await sleep(100);
        labels = await app.windowLabels();
      }
      assert.ok(!labels.includes("meeting-recap"), "the recap window closed");
      await w.after("main", "main after the recap window closed", "return true;");
    });

    step("help, and F6 between the main window's regions", async ({ app }) => {
      const w = walker;
      await w.tabTo("main", "the Settings navigation item", `a.dataset.page === "settings"`, { back: true });
      await w.press("main", "Settings shown", K.enter);
      await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === "settings";`);
      await w.tabTo("main", "the settings tabs", `a.getAttribute("role") === "tab"`);
      await w.press("main", "ArrowRight: the next settings tab", K.right);
      await w.press("main", "ArrowRight: the last settings tab", K.right);
      await w.press("main", "ArrowLeft: back a settings tab", K.left);
      await w.tabTo("main", "the Help navigation item", `a.dataset.page === "help"`, { back: true });
      await w.press("main", "Help shown", K.enter);
      await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === "help";`);
      await w.press("main", "Tab into help", K.tab);
      await w.press("main", "F6", K.f6);
      await w.press("main", "F6 again", K.f6);
      await w.press("main", "Shift+F6", K.shiftF6);
    });

    test("the places walked and what focus rested on", async () => {
      if (!walker) throw new SkipTest("nothing walked");
      const lines = walker.places.map(([s, label, name]) => `${label.padEnd(13)} ${s} → ${name}`);
      writeFileSync(join(paths.artifacts, "walk-places.txt"), lines.join("\n") + "\n");
      console.log("  " + lines.join("\n  "));
    });
  },
);
