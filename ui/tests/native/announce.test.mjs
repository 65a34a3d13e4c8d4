// What a screen reader is told in the real windows, read on the accessibility
// bus (atspi-listen), not in the page: outcomes are announced with their own
// text (signed in, the service connection, the recap with what it holds and
// its saved state, the guide's steps, a reply's translation, a recording's
// start, end and recognised text, a phrase played now or added to the
// playback list, a keyboard move in the floating queue, the layout button's
// new name, a copy, the history's Refresh, a deleted record, meeting
// preparation, the context pack trial's failure), also where focus moves in
// the same moment and after the guide of a first start, whose modal dialog
// covered the page from its start; the queue's Pause is a pressed state, not
// a new name; each toast is put before the reader once, though the floating
// window shows a copy of it; the auto-save and listen switches tell one state
// change per press, the new state, under the name the switch has, and their
// enabled state does not flip around it. Each outcome is told once, with its
// text, and when it happens: a reply's translation while the floating window
// has the conversation, its export there, a level check, the swapped
// languages, the diagnostics invitation answered, a failed and a found update
// check; no failure of a check nobody asked for, no Voice applied on arriving.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { listenOnBus } from "./lib/atspi.mjs";
import {
  closeMeetingPreparation,
  ensureMeetingMicrophone,
  meetingLevelLine,
  presetVoice,
  startMeetingApp,
} from "./lib/audio.mjs";
import {
  NOTES_DECISION,
  emitThroughShell,
  moveToFloating,
  recapOf,
  recapRoute,
  returnToMain,
  savedSession,
  writeTranscripts,
} from "./lib/history.mjs";
import { runToEnd } from "./lib/processes.mjs";
import { missing, paths } from "./lib/paths.mjs";
import { KEY, focused, press } from "./lib/keys.mjs";
import { recordingOpener, secondLaunch, showPage, signIn, sleep, startSignIn, websiteCallback } from "./lib/signin.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";
import { transcriptFixture } from "../support/transcriptFixture.mjs";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";

const js = JSON.stringify;
const opener = recordingOpener("announce");
const world = mkdtempSync(join(tmpdir(), "parlanto-announce-world-"));

// The stand-in's voices, whose synthesis plays a phrase.
const voicesFile = join(world, "voices.json");
writeFileSync(
  voicesFile,
  JSON.stringify({
    voices: ["preset.zh.female", "preset.zh.male", "preset.en.female", "preset.en.male"].map(presetVoice),
    model: "voice-model-7",
    quota: { selfUsed: 0, selfLimit: 2, creationAttemptsUsed: 0, creationAttemptsLimit: 3, importedUsed: 0 },
  }),
);

/** The application with a saved session, started once for the suite (whichever test comes first). */
let started = false;
async function ready(app) {
  const gaps = missing("atspiListen", "atspiTree");
  if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
  if (started) return;
  writeTranscripts(app, transcriptFixture());
  await app.startSession(paths.parlanto);
  await app.window("subtitle");
  await app.window("main");
  started = true;
}

/** Signed in, whether an earlier test did it or not. */
async function signedIn(app) {
  await showPage(app, "Account");
  await app.waitFor(
    "main",
    `return !!document.querySelector('[data-testid="account-email"], [data-testid="account-sign-in"]');`,
  );
  if (await app.run("main", `return !document.querySelector('[data-testid="account-email"]');`))
    await signIn(app, opener);
}

// What a screen reader is told, and the enabled state of controls, which a
// busy control must not flip.
const BUS_EVENTS = [
  "object:text-changed:insert",
  "object:children-changed:add",
  "object:state-changed:checked",
  "object:state-changed:pressed",
  "object:state-changed:focused",
  "object:property-change:accessible-name",
  "object:announcement",
  "object:state-changed:enabled",
  "object:state-changed:sensitive",
];
let bus = null;
async function theBus() {
  bus ??= await listenOnBus("com.parlanto.desktop", ...BUS_EVENTS);
  return bus;
}

/**
 * Waits until everything the windows `labels` sent before now has reached
 * the bus: a line of our own, put into a live region of each window, is heard
 * after it (one window's events reach the bus in order).
 */
let barriers = 0;
async function settle(app, labels = ["main", "subtitle"]) {
  const b = await theBus();
  for (const label of labels) {
    for (let tries = 0; ; tries++) {
      const word = `settled-${++barriers}`;
      const from = b.mark();
      await app.run(
        label,
        `// Inside the modal dialog on top, if one is open: the web view hides the rest from the bus.
         const host = [...document.querySelectorAll('[aria-modal="true"]')].filter((e) => e.getClientRects().length).at(-1) ?? document.body;
         const say = (r) => { const p = document.createElement("p"); p.textContent = arguments[0]; r.replaceChildren(p); };
         let r = [...host.children].find((c) => c.classList.contains("bus-barrier"));
         if (!r) {
           r = document.createElement("div");
           r.className = "bus-barrier";
           r.setAttribute("aria-live", "polite");
           r.style.cssText = "position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)";
           host.append(r);
           // A region just made is not on the bus yet: its first line comes a moment later.
           setTimeout(() => say(r), 300);
         } else say(r);`,
        word,
      );
      try {
        await b.announcement(word, { from, timeoutMs: 5_000 });
        break;
      } catch (error) {
        if (tries >= 5) throw error;
      }
    }
  }
}

/**
 * Checks of one test that do not stop it: the test goes on to leave the
 * windows as it found them, and fails at its end with every check missed.
 */
class Checks {
  faults = [];
  async told(promise) {
    await promise.then(
      () => undefined,
      (error) => this.faults.push(error.message),
    );
  }
  done() {
    assert.equal(this.faults.length, 0, `\n      ${this.faults.join("\n      ")}`);
  }
}

/** Shows a toast's road once: waits for it in the main window, then counts its alerts on the bus since `from`. */
async function toastOnce(app, title, from, checks) {
  await app.waitFor(
    "main",
    `return [...document.querySelectorAll(".toast")].some((t) => t.innerText.includes(${js(title)}));`,
    {
      what: `the toast "${title}"`,
      timeoutMs: 30_000,
    },
  );
  const b = await theBus();
  await b.announcement(title, { from, what: `the toast "${title}"` });
  await settle(app);
  const alerts = b.messages(title, from);
  const once = () =>
    assert.equal(
      alerts.length,
      1,
      `"${title}" put before the reader once; it was ${alerts.length} times:\n      ` +
        alerts.map((a) => `${a.event.window}: ${a.text}`).join("\n      "),
    );
  if (checks) await checks.told((async () => once())());
  else once();
}

/** The names the bus gives nodes of `role` in the application's windows now. */
async function namesOf(role) {
  const out = await runToEnd(paths.atspiTree, ["com.parlanto.desktop"], { env: process.env });
  assert.equal(out.code, 0, out.lines.join("\n"));
  return out.lines
    .filter((l) => l.startsWith("{"))
    .map((l) => JSON.parse(l))
    .filter((n) => n.role === role)
    .map((n) => n.name);
}

/**
 * Presses the switch `css` in `label` and waits for `settled` (a script);
 * answers the checked-state events the switch sent for that press.
 */
async function pressSwitch(app, label, css, settled, isSwitch) {
  const b = await theBus();
  const from = b.mark();
  await app.click(label, css);
  await app
    .waitFor(label, settled, {
      what: `the press on ${css} taken`,
      timeoutMs: 30_000,
    })
    .catch(async (error) => {
      const state = await app.run(
        label,
        `const s = document.querySelector(${js(css)}); return s.outerHTML + " | " + [...document.querySelectorAll(".toast")].map((t) => t.innerText).join(" | ");`,
      );
      throw new Error(`${error.message}\n      now: ${state}`);
    });
  await settle(app, [label]);
  const mine = b.events(from).filter(isSwitch);
  const flips = mine.filter((e) => /^object:state-changed:(enabled|sensitive)/.test(e.type));
  assert.deepEqual(
    flips.map((e) => `${e.type} ${e.detail1} (${e.name})`),
    [],
    "a busy switch keeps its enabled state around its change",
  );
  return mine.filter((e) => e.type.startsWith("object:state-changed:checked"));
}

/** Asserts that `pattern` was put before the reader once since `from`, in whatever window. */
function toldOnce(b, pattern, from, what = String(pattern)) {
  const told = b.messages(pattern, from);
  assert.equal(
    told.length,
    1,
    `${what} told once; it was ${told.length} times:\n      ` +
      told.map((a) => `${a.event.window}: ${a.text}`).join("\n      "),
  );
  return told[0];
}

/** A recap of the fixture's session: one decision, evidenced by its second segment. */
const RECAP = recapOf({ decisions: [NOTES_DECISION] });

// What the voice reply's recording is recognised as.
const VOICE_REPLY = "We ship on Friday.";
const asrFinal = (text) => ({
  type: "asr_final",
  text,
  isFinal: true,
  speechFinal: true,
  confidence: 0.9,
  wordConfidence: 0.9,
  audioStartSecs: 0,
  audioDurationSecs: 0.1,
});

const TRANSLATE_ROUTE = {
  method: "POST",
  path: "/v1/translate",
  reply: { status: 200, json: { result: { translatedText: "Good morning." } } },
};

// The update channel, which fails; a foreground check is told its failure.
const UPDATE_FAILS = { method: "GET", path: "/updates/failing/latest.json", reply: { status: 503, json: {} } };

suite(
  "announce",
  {
    app: {
      account: true,
      session: false,
      standinArgs: ["--diagnostics", "--voices", voicesFile],
      env: (standin) => ({
        PARLANTO_OPENER: opener.script,
        PARLANTO_SIMHAL_WORLD: world,
        PARLANTO_UPDATER_ENDPOINT: `${standin.baseUrl}${UPDATE_FAILS.path}`,
      }),
      // One listening session, which recognises nothing, then a voice reply's recording.
      scenario: {
        routes: [TRANSLATE_ROUTE, recapRoute(RECAP), UPDATE_FAILS],
        asr: { sessions: [[], [{ after_samples: 1600, json: asrFinal(VOICE_REPLY) }]] },
      },
    },
  },
  (test) => {
    test("toasts while signed out and signing in are put once; Signed in is told", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      const checks = new Checks();
      await showPage(app, "Session");

      // The listen switch pressed while signed out asks for a sign-in.
      let from = b.mark();
      await app.click("main", '[data-testid="listen-switch"]');
      await toastOnce(app, "Sign in required", from, checks);

      await showPage(app, "Account");
      from = b.mark();
      const signInUrl = await startSignIn(app, opener);
      await toastOnce(app, "Continue in your browser", from, checks);
      from = b.mark();
      await secondLaunch(app, await websiteCallback(app, signInUrl));
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-email"]');`, {
        what: "signed in",
      });
      await checks.told(b.announcement("Signed in", { from }));
      checks.done();
    });

    test("Help: Check connection tells Connected; the diagnostics toasts are put once", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      const checks = new Checks();
      await showPage(app, "Help");
      await app.waitFor(
        "main",
        `return !!document.querySelector('[data-testid="service-connection-check"]:not([disabled])');`,
        {
          what: "Check connection",
        },
      );
      let from = b.mark();
      await app.click("main", '[data-testid="service-connection-check"]');
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="service-connection-badge"]')?.dataset.status === "connected";`,
        {
          what: "connected",
          timeoutMs: 30_000,
        },
      );
      await checks.told(b.announcement("Connected", { from }));

      const out = join(app.home.root, "help-diagnostics.zip");
      app.answerDialogs({ kind: "save", value: out });
      from = b.mark();
      await app.run(
        "main",
        `[...document.querySelectorAll('[data-testid="help-content"] button')].find((x) => x.textContent.trim() === "Export diagnostic package").click();`,
      );
      await toastOnce(app, "Diagnostic package exported", from, checks);
      assert.ok(existsSync(out), "the package was written");

      await app.click("main", '[data-testid="open-diagnostic-report"]');
      await app.waitFor("main", `return !!document.querySelector('[data-testid="diagnostic-report-dialog"]');`);
      try {
        from = b.mark();
        await app.click("main", '[data-testid="diagnostic-report-send"]');
        await toastOnce(app, "Diagnostics sent", from, checks);
      } finally {
        await app.run("main", `document.querySelector('[data-testid="diagnostic-report-success"] button')?.click();`);
      }
      checks.done();
    });

    test("the auto-save switch tells one state per press: the new one", async ({ app }) => {
      await ready(app);
      await showPage(app, "Session");
      const css = '[data-testid="session-panel"] [data-testid="auto-save-switch"]';
      for (let i = 0; i < 2; i++) {
        const before = (await app.invoke("main", "get_auto_save_status")).ok?.enabled;
        const events = await pressSwitch(
          app,
          "main",
          css,
          `const s = document.querySelector(${js(css)}); return s.checked === ${!before} && s.getAttribute("aria-busy") !== "true" && s.getAttribute("aria-disabled") !== "true";`,
          (e) => e.role === "check box",
        );
        assert.equal((await app.invoke("main", "get_auto_save_status")).ok?.enabled, !before, "the host took it");
        assert.deepEqual(
          events.map((e) => e.detail1),
          [before ? 0 : 1],
          `press ${i + 1}: one checked change, to ${!before}`,
        );
      }
    });

    test("the listen switch tells one state per press under the name it keeps", async ({ app }) => {
      await ready(app);
      const zoom = await startMeetingApp(world, ["--tone", "440"]);
      try {
        await signedIn(app);
        await showPage(app, "Session");
        const css = '[data-testid="session-panel"] [data-testid="listen-switch"]';
        const isSwitch = (e) => e.role === "toggle button" || e.role === "switch";
        for (const on of [true, false]) {
          const events = await pressSwitch(
            app,
            "main",
            css,
            `const s = document.querySelector(${js(css)});
             if (s.dataset.transition === "startFailed") return "failed";
             return s.getAttribute("aria-checked") === "${on}" && s.dataset.transition === "idle";`,
            isSwitch,
          );
          assert.equal(
            await app.run("main", `return document.querySelector(${js(css)}).dataset.transition;`),
            "idle",
            "listening started and stopped",
          );
          assert.deepEqual(
            events.map((e) => e.detail1),
            [on ? 1 : 0],
            `${on ? "start" : "stop"}: one checked change`,
          );
          const now = (await namesOf(events[0].role)).filter(Boolean);
          assert.ok(
            now.includes(events[0].name),
            `the change came under the switch's name "${events[0].name}"; the switches are named now: ${now.join(", ")}`,
          );
        }
      } finally {
        // Listening stopped whatever the outcome, before the meeting goes.
        const css = '[data-testid="session-panel"] [data-testid="listen-switch"]';
        if (
          await app.run("main", `return document.querySelector(${js(css)})?.getAttribute("aria-checked") === "true";`)
        ) {
          await app.run("main", `document.querySelector(${js(css)}).click();`);
          await app.waitFor(
            "main",
            `const s = document.querySelector(${js(css)}); return s.getAttribute("aria-checked") === "false" && s.dataset.transition === "idle";`,
            { what: "listening stopped", timeoutMs: 30_000 },
          );
        }
        await zoom.stop();
      }
    });

    test("a reply's translation ready for review is told", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await signedIn(app);
      await showPage(app, "Session");
      await app.run(
        "main",
        `const review = document.querySelector('[data-testid="review-option"]'); if (review && !review.checked) review.click();`,
      );
      await app.waitFor("main", `return !!document.querySelector('[data-testid="reply-source"]:not([disabled])');`, {
        what: "the reply composer",
      });
      await app.type("main", '[data-testid="reply-source"]', "Hello world");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="composer-main"]:not([disabled])');`, {
        what: "the preview button",
      });
      const from = b.mark();
      await app.click("main", '[data-testid="composer-main"]');
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="reply-translation"]')?.value === "Good morning.";`,
        {
          what: "the translation",
          timeoutMs: 30_000,
        },
      );
      await b.announcement("Good morning.", { from });
    });

    test("with the floating window owning the conversation, a translation and an export are told once there", async ({
      app,
    }) => {
      await ready(app);
      const b = await theBus();
      await signedIn(app);
      await showPage(app, "Session");
      // A caption, so the floating window has a conversation to export.
      const caption = { id: "a1", original: "Guten Morgen.", revision: 1, sourceLang: "de", targetLang: "en" };
      await emitThroughShell(app, "realtime-caption-drafts", {
        segments: [caption],
        sourceLang: "de",
        targetLang: "en",
      });
      await emitThroughShell(app, "realtime-segment", { ...caption, translated: "Good morning, all." });
      await app.waitFor("main", `return !!document.querySelector('.caption-entry[data-id="a1"]');`, {
        what: "the caption",
      });
      await moveToFloating(app);
      const checks = new Checks();
      try {
        await app.click("subtitle", '[data-testid="subtitle-layout"]');
        await app.waitFor(
          "subtitle",
          `return !!document.querySelector('.floating-reply [data-testid="reply-source"]:not([disabled])');`,
          { what: "the floating composer" },
        );
        await app.run(
          "subtitle",
          `const r = document.querySelector('[data-testid="review-option"]'); if (r && !r.checked) r.click();`,
        );
        await app.type("subtitle", '[data-testid="reply-source"]', "Hello world");
        await app.waitFor(
          "subtitle",
          `return !!document.querySelector('[data-testid="composer-main"]:not([disabled])');`,
          { what: "the preview button" },
        );
        let from = b.mark();
        await app.click("subtitle", '[data-testid="composer-main"]');
        await app.waitFor(
          "subtitle",
          `return document.querySelector('[data-testid="reply-translation"]')?.value === "Good morning.";`,
          { what: "the translation", timeoutMs: 30_000 },
        );
        await checks.told(b.announcement("Good morning", { from }));
        await settle(app);
        await checks.told(
          (async () => {
            const told = toldOnce(b, "Good morning.", from, "the translation");
            assert.equal(
              told.event.window,
              "Live Translation",
              "told in the floating window, which owns the conversation",
            );
            assert.doesNotMatch(told.text, /\.\./, "the translation's own full stop, not two");
          })(),
        );

        const out = join(app.home.root, "announce-floating-export.md");
        app.answerDialogs({ kind: "save", value: out });
        await app.click("subtitle", '[data-testid="subtitle-export"]');
        await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="export-dialog"]');`);
        from = b.mark();
        // Pressed as a key or a pointer presses it: what is told is the question
        // here, not where a loaded 490 px window has drawn the button.
        await app.run("subtitle", `document.querySelector('[data-testid="export-confirm"]').click();`);
        await app
          .waitFor("subtitle", `return !document.querySelector('[data-testid="export-dialog"]');`, {
            what: "the export done",
            timeoutMs: 30_000,
          })
          .catch(async (error) => {
            const shown = await app.run(
              "subtitle",
              `return document.querySelector('[data-testid="export-dialog"]')?.innerText;`,
            );
            await app.screenshot("subtitle", "announce-floating-export-stuck").catch(() => undefined);
            const dialogs = app.dialogRecords().map((r) => JSON.stringify(r));
            throw new Error(
              `${error.message}\n      the dialog shows: ${shown}\n      dialogs asked: ${dialogs.join("\n        ")}`,
            );
          });
        await checks.told(b.announcement("Conversation exported", { from, timeoutMs: 10_000 }));
        await app.screenshot("subtitle", "announce-floating-exported").catch(() => undefined);
        await settle(app);
        await checks.told((async () => void toldOnce(b, "Conversation exported", from))());
        assert.ok(existsSync(out), "the conversation was written");
      } finally {
        // The export dialog closed (Escape closes it), then the conversation back in main.
        if (await app.run("subtitle", `return !!document.querySelector('[data-testid="export-dialog"]');`))
          await app.run(
            "subtitle",
            `document.querySelector('[data-testid="export-dialog"]').dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`,
          );
        await returnToMain(app);
      }
      checks.done();
    });

    test("a caption's copy tells what it did", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await showPage(app, "Session");
      const copy = '.caption-entry[data-id="a1"] .caption-copy';
      await app.waitFor("main", `return !!document.querySelector(${js(copy)});`, { what: "a caption's copy button" });
      await app.run("main", `document.querySelector(${js(copy)}).focus();`);
      let from = b.mark();
      await press(app, "main", KEY.enter);
      await b.announcement("Copied to the clipboard", { from, timeoutMs: 10_000 });
    });

    test("voice input tells the recording's start and the text it was recognised as", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await signedIn(app);
      await showPage(app, "Session");
      const pane = '[data-testid="speak-pane-body"]';
      const phase = `document.querySelector('${pane}')?.dataset.phase`;
      const mode = (name) =>
        app.run(
          "main",
          `[...document.querySelectorAll('${pane} [data-testid="input-mode"] button')].find((x) => x.textContent.trim() === ${js(name)}).click();`,
        );
      await mode("Voice input");
      // An empty draft, which the recording fills.
      await app.run(
        "main",
        `[...document.querySelectorAll('${pane} button')].find((x) => x.textContent.trim() === "Clear draft")?.click();`,
      );
      await app.waitFor("main", `return document.querySelector('[data-testid="reply-source"]').value === "";`, {
        what: "an empty draft",
      });
      try {
        const toggle = `${pane} [data-testid="record-toggle"]`;
        await app.waitFor("main", `return !!document.querySelector('${toggle}:not([disabled])');`, {
          what: "Start recording",
        });
        await app.run("main", `document.querySelector('${toggle}').focus();`);
        let from = b.mark();
        const heard = app.output.length;
        await press(app, "main", KEY.enter);
        await app.waitFor("main", `return ${phase} === "recording";`, { what: "recording" });
        await b.announcement(/^Recording\.?$/, { from, what: "Recording", timeoutMs: 10_000 });
        // Held until the recognition has had its tenth of a second of speech.
        await app.driver.waitForLine(
          {
            test: (line) =>
              /role=speak .*total_bytes=\d+/.test(line) && Number(/total_bytes=(\d+)/.exec(line)[1]) >= 6_400,
            toString: () => "a fifth of a second of speech sent",
          },
          30_000,
          heard,
        );
        from = b.mark();
        await press(app, "main", KEY.enter);
        await app.waitFor("main", `return ["readyToSend", "error"].includes(${phase});`, {
          what: "the recording recognised",
          timeoutMs: 30_000,
        });
        assert.equal(await app.run("main", `return ${phase};`), "readyToSend", "the recording was recognised");
        // "Processing…" is told while the recognition lasts, which may be less than a drawing:
        // the step's outcome is the text it was recognised as.
        await b.announcement(`Original text, editable: ${VOICE_REPLY}`, { from, timeoutMs: 10_000 });
      } finally {
        await app.run(
          "main",
          `[...document.querySelectorAll('${pane} button')].find((x) => x.textContent.trim() === "Clear draft")?.click();`,
        );
        await mode("Type a reply");
      }
    });

    test("Swap languages tells both languages as they now stand", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await showPage(app, "Session");
      await app.click("main", '[data-testid="language-summary"]');
      await app.waitFor("main", `return !!document.querySelector('[data-testid="language-dialog"]');`);
      try {
        // The linked mode, whose two languages swap.
        await app.run(
          "main",
          `const r = document.querySelector('[data-testid="language-dialog"] input[value="linked"]'); if (!r.checked) r.click();`,
        );
        await app.waitFor("main", `return !!document.querySelector('[data-testid="language-other"]');`);
        await app.run(
          "main",
          `const s = document.querySelector('[data-testid="language-other"]'); s.value = "de"; s.dispatchEvent(new Event("change", { bubbles: true }));
           const m = document.querySelector('[data-testid="language-my"]'); m.value = "en"; m.dispatchEvent(new Event("change", { bubbles: true }));`,
        );
        await app.waitFor("main", `return !!document.querySelector('.language-swap:not([disabled])');`);
        const from = b.mark();
        await app.click("main", ".language-swap");
        await app.waitFor("main", `return document.querySelector('[data-testid="language-other"]').value === "en";`);
        await b.announcement(/Other person's language: English\. My language: German/, { from, timeoutMs: 10_000 });
      } finally {
        await app.run(
          "main",
          `[...document.querySelectorAll('[data-testid="language-dialog"] button')].find((x) => x.textContent.trim() === "Cancel")?.click();`,
        );
        await app.waitFor("main", `return !document.querySelector('[data-testid="language-dialog"]');`);
      }
    });

    test("meeting preparation tells a level check's result", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      const zoom = await startMeetingApp(world, ["--tone", "440"]);
      try {
        await showPage(app, "Session");
        await app.run(
          "main",
          `[...document.querySelectorAll(".workspace-header-actions button")].find((b) => b.textContent.trim() === "Meeting preparation").click();`,
        );
        await app.waitFor("main", `return !!document.querySelector('[data-testid="level-check-button-meeting"]');`);
        await settle(app, ["main"]);
        const from = b.mark();
        const line = await meetingLevelLine(app, 30_000);
        assert.match(line, /^Meeting audio received · RMS/);
        await app.screenshot("main", "announce-level-check").catch(() => undefined);
        await b.announcement(line, { from, timeoutMs: 10_000 });
        await settle(app, ["main"]);
        toldOnce(b, line, from, "the level check's result");
      } finally {
        await closeMeetingPreparation(app);
        await zoom.stop();
      }
    });

    test("closing the guide replay tells nothing of an update check nobody asked for", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await showPage(app, "Settings");
      await app.click("main", '[data-testid="settings-tab-general"]');
      // The start-up's own check, in the background, failed: the row shows it.
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="update-settings-status"]')?.textContent.includes("Could not check");`,
        { what: "the background check's failure shown", timeoutMs: 30_000 },
      );
      const card = `document.querySelector('[data-testid="tour-card"]')`;
      const from = b.mark();
      await app.run("main", `document.getElementById("view-guide-again").focus();`);
      await press(app, "main", KEY.enter);
      await app.waitFor("main", `return ${card}?.dataset.step === "1";`, { what: "the guide replayed" });
      try {
        await press(app, "main", KEY.escape);
        await app.waitFor("main", `return !${card} && document.activeElement?.id === "view-guide-again";`, {
          what: "the guide closed, focus back on View guide again",
        });
      } finally {
        await app.run("main", `${card}?.querySelector('[data-testid="tour-close"]')?.click();`);
      }
      await settle(app, ["main"]);
      const told = b.announcements(from).filter((a) => /Could not check|Update check failed/.test(a.text));
      assert.deepEqual(
        told.map((a) => `${a.politeness}: ${a.text}`),
        [],
        "no failure told: no check was asked for",
      );
    });

    test("Audio & devices tells Voice applied when Apply voice is pressed, not when the tab is shown", async ({
      app,
    }) => {
      await ready(app);
      const b = await theBus();
      await signedIn(app);
      await showPage(app, "Settings");
      const tab = (name) => app.click("main", `[data-testid="settings-tab-${name}"]`);
      await tab("audio");
      const other = '[data-testid="voice-choose"] [data-voice-id] input[type="radio"]:not(:checked)';
      await app.waitFor("main", `return !!document.querySelector(${js(other)});`, {
        what: "a voice to choose",
        timeoutMs: 30_000,
      });
      await app.click("main", other);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="voice-apply"]:not([disabled])');`, {
        what: "Apply voice",
      });
      let from = b.mark();
      await app.click("main", '[data-testid="voice-apply"]');
      await app.waitFor("main", `return !!document.querySelector(".voice-applied");`, { what: "the voice applied" });
      await b.announcement("Voice applied", { from, timeoutMs: 10_000 });
      await settle(app, ["main"]);
      toldOnce(b, "Voice applied", from);
      // Away and back: the tab shows the voice applied, which no press did now.
      await tab("general");
      await app.waitFor("main", `return !document.querySelector(".voice-applied");`, { what: "the general tab" });
      from = b.mark();
      await tab("audio");
      await app.waitFor("main", `return !!document.querySelector(".voice-applied");`, { what: "the audio tab again" });
      await settle(app, ["main"]);
      assert.deepEqual(
        b
          .announcements(from)
          .map((a) => a.text)
          .filter((t) => t.includes("Voice applied")),
        [],
        "arriving at the tab tells no Voice applied",
      );
    });

    test("a failed update check is told once, in one wording", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await showPage(app, "Settings");
      const check = '[data-testid="update-settings-check"]';
      await app.waitFor(
        "main",
        `const c = document.querySelector(${js(check)}); return !!c && c.getAttribute("aria-disabled") !== "true";`,
        {
          what: "Check for updates",
          timeoutMs: 30_000,
        },
      );
      const from = b.mark();
      await app.click("main", check);
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="update-settings-status"]')?.textContent.includes("Could not check");`,
        { what: "the failed check", timeoutMs: 30_000 },
      );
      const failure = /Could not check|Update check failed|temporarily unavailable/;
      await b.announcement(failure, { from, timeoutMs: 10_000 });
      await settle(app, ["main"]);
      toldOnce(b, failure, from, "the failure");
      await app.run("main", `document.querySelector('[data-update-action="close"]')?.click();`);
    });

    test("the recap tells what it holds and Not saved after Generate, Saved locally after saving; an export's toast is put once", async ({
      app,
    }) => {
      await ready(app);
      const b = await theBus();
      await showPage(app, "records");
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
        what: "the history row",
      });
      const out = join(app.home.root, "announce-export.md");
      app.answerDialogs({ kind: "save", value: out });
      await app.click("main", ".transcripts-row button.icon");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="export-dialog"]');`);
      let from = b.mark();
      await app.click("main", '[data-testid="export-confirm"]');
      const checks = new Checks();
      await toastOnce(app, "Conversation exported", from, checks);

      await app.click("main", '[data-testid="meeting-recap-open"]');
      await app.waitFor(
        "meeting-recap",
        `return !!document.querySelector('[data-testid="recap-generate"]:not([disabled])');`,
        {
          what: "a session chosen",
        },
      );
      from = b.mark();
      // One press, made as soon as a session is chosen: the window may not yet
      // know it is shown, and its first showing must not drop the recap.
      await app.run("meeting-recap", `document.querySelector('[data-testid="recap-generate"]').click();`);
      await app
        .waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-sections"]');`, {
          what: "the recap",
          timeoutMs: 60_000,
        })
        .catch(async (error) => {
          const shown = await app.run("meeting-recap", `return document.body.innerText.slice(0, 600);`);
          throw new Error(`${error.message}\n      the recap window shows: ${shown}`);
        });
      // The recap arrives told with what it holds (the fixture's one decision), then its state.
      await checks.told(
        b.announcement(/^Recap ready: Decisions 1, .*Not saved\.?$/, { from, what: "the recap ready, not saved" }),
      );
      await app.run("meeting-recap", `document.querySelector('[data-testid="recap-save"]').click();`);
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-save-dialog"]');`);
      from = b.mark();
      await app.run(
        "meeting-recap",
        `document.querySelector('[data-testid="recap-save-dialog"] button[type=submit]').click();`,
      );
      await app.waitFor("meeting-recap", `return !document.querySelector('[data-testid="recap-save-dialog"]');`);
      await checks.told(b.announcement("Saved locally", { from }));
      checks.done();
    });

    test("a phrase played now is told", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await signedIn(app);
      await ensureMeetingMicrophone(app, world);
      await showPage(app, "Resources");
      const play = '[data-testid="phrase-card"] [data-testid="phrase-play-now"]:not([disabled])';
      await app.waitFor("main", `return !!document.querySelector(${js(play)});`, { what: "a playable phrase" });
      const from = b.mark();
      await app.click("main", play);
      await b.announcement("Playing", { from });
    });

    test("the queue's Pause is a pressed state; Add to playback list, a keyboard move and the layout are told", async ({
      app,
    }) => {
      await ready(app);
      const b = await theBus();
      await signedIn(app);
      await ensureMeetingMicrophone(app, world);
      await showPage(app, "Session");
      // Pause: the button keeps its name and is pressed.
      const pause = '[data-testid="speak-pane"] [data-testid="play-pause"]';
      await app.waitFor("main", `return !!document.querySelector(${js(`${pause}:not([disabled])`)});`, {
        what: "the queue's Pause",
      });
      const pausedNow = () =>
        app.run("main", `return document.querySelector(${js(pause)}).getAttribute("aria-pressed");`);
      if ((await pausedNow()) === "true") await app.click("main", pause);
      await app.waitFor(
        "main",
        `return document.querySelector(${js(pause)}).getAttribute("aria-pressed") === "false";`,
      );
      await app.run("main", `document.querySelector(${js(pause)}).focus();`);
      let from = b.mark();
      await press(app, "main", KEY.enter);
      await app.waitFor(
        "main",
        `return document.querySelector(${js(pause)}).getAttribute("aria-pressed") === "true";`,
        {
          what: "the queue paused",
        },
      );
      const pressed = await b.event((e) => e.type.startsWith("object:state-changed:pressed") && e.detail1 === 1, {
        from,
        what: "a pressed state on the bus",
        timeoutMs: 10_000,
      });
      assert.equal(pressed.name, "Pause", "the pressed button keeps its name");
      const renamed = b
        .events(from)
        .filter((e) => e.type.startsWith("object:property-change:accessible-name") && e.role === pressed.role);
      assert.deepEqual(
        renamed.map((e) => e.name),
        [],
        "the button is not renamed",
      );

      // Two phrases added to the paused queue, each told.
      await showPage(app, "Resources");
      const append = '[data-testid="phrase-card"] [data-testid="phrase-append"]:not([disabled])';
      await app.waitFor("main", `return document.querySelectorAll(${js(append)}).length >= 2;`, {
        what: "two phrases",
      });
      for (const n of [0, 1]) {
        await app.run("main", `document.querySelectorAll(${js(append)})[${n}].focus();`);
        from = b.mark();
        await press(app, "main", KEY.enter);
        await b.announcement("Added to playback list", { from, timeoutMs: 10_000 });
      }

      // In the floating window: the reply layout, its queue, and a move by keys.
      await showPage(app, "Session");
      await moveToFloating(app);
      try {
        const layout = '[data-testid="subtitle-layout"]';
        await app.waitFor("subtitle", `return !!document.querySelector('${layout}:not([disabled])');`);
        if (await app.run("subtitle", `return !!document.querySelector(".floating-reply");`))
          await app.click("subtitle", layout);
        await app.waitFor("subtitle", `return !document.querySelector(".floating-reply");`, { what: "captions only" });
        await settle(app, ["subtitle"]);
        await app.run("subtitle", `document.querySelector('${layout}').focus();`);
        from = b.mark();
        await press(app, "subtitle", KEY.space);
        await app.waitFor("subtitle", `return !!document.querySelector(".floating-reply");`, {
          what: "the reply shown",
        });
        await b.announcement(/^Captions only\.?$/, { from, what: "the layout button's new name", timeoutMs: 10_000 });

        const toggle = '[data-testid="subtitle-queue-toggle"]';
        if (
          (await app.run("subtitle", `return document.querySelector('${toggle}').getAttribute("aria-expanded");`)) !==
          "true"
        )
          await app.click("subtitle", toggle);
        // The two phrases are the last two items; the last moves up one place.
        const rows = '[data-testid="subtitle-queue"] li[data-id]';
        const order = () =>
          app.run("subtitle", `return [...document.querySelectorAll('${rows}')].map((r) => r.dataset.id);`);
        await app.waitFor(
          "subtitle",
          `return document.querySelectorAll('${rows} [data-testid="queue-handle"]').length >= 2;`,
          {
            what: "the two phrases pending in the floating queue",
            timeoutMs: 30_000,
          },
        );
        const before = await order();
        const n = before.length;
        const after = [...before.slice(0, n - 2), before[n - 1], before[n - 2]];
        await app.run(
          "subtitle",
          `[...document.querySelectorAll('${rows}')].at(-1).querySelector('[data-testid="queue-handle"]').focus();`,
        );
        from = b.mark();
        await press(app, "subtitle", KEY.up);
        await app.waitFor(
          "subtitle",
          `return [...document.querySelectorAll('${rows}')].map((r) => r.dataset.id).join() === ${js(after.join())};`,
          {
            what: "the last item moved up",
          },
        );
        await b.announcement(`Moved to position ${n - 1} of ${n}`, { from, timeoutMs: 10_000 });
      } finally {
        await returnToMain(app);
        await app.run(
          "main",
          `document.querySelector('[data-testid="clear-pending"]:not([disabled])')?.click();
           const p = document.querySelector(${js(pause)}); if (p.getAttribute("aria-pressed") === "true") p.click();`,
        );
      }
    });

    test("the history's Refresh tells the sessions it lists; a deleted record is told", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await showPage(app, "records");
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
        what: "the history row",
      });
      // A session saved meanwhile, which the Refresh brings in.
      const extra = savedSession([{ original: "We ship on Friday.", translated: "金曜日に出荷します。" }], {
        hoursAgo: 3,
      });
      writeTranscripts(app, extra);
      await app.run("main", `document.querySelector(".transcripts-history-header button").focus();`);
      let from = b.mark();
      await press(app, "main", KEY.enter);
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 2;`, {
        what: "the saved session listed",
      });
      await b.announcement("History: 2 sessions in total", { from, timeoutMs: 10_000 });

      app.answerDialogs({ kind: "message", value: "Delete" });
      from = b.mark();
      await app.run(
        "main",
        `[...document.querySelectorAll('.transcripts-row[data-file="${extra.name}"] button')].find((x) => (x.getAttribute("aria-label") ?? x.textContent).trim().startsWith("Delete")).focus();`,
      );
      await press(app, "main", KEY.enter);
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
        what: "the record deleted",
      });
      await b.announcement("Record deleted", { from, timeoutMs: 10_000 });
    });

    test("signing out puts its toast once", async ({ app }) => {
      await ready(app);
      const b = await theBus();
      await showPage(app, "Account");
      const from = b.mark();
      await app.click("main", '[data-testid="account-sign-out"]');
      await toastOnce(app, "Signed out", from);
      await bus.stop();
      bus = null;
    });
  },
);

// As a new user meets them: the guide over the workspace first (a modal
// dialog from the page's start), then the outcomes of the workspace's
// presses, pressed by keys, each of which moves focus as it is told.
const firstUseOpener = recordingOpener("announce-first-use");
suite(
  "announce: first use",
  { app: { account: true, env: { PARLANTO_SIMHAL_WORLD: world, PARLANTO_OPENER: firstUseOpener.script } } },
  (test) => {
    test("the guide tells every step as it comes, the first with its number and text", async ({ app }) => {
      const gaps = missing("atspiListen", "x11Keys");
      if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
      const b = await theBus();
      let stepFrom = b.mark();
      // The guide as a first start shows it, with the diagnostics invitation to follow.
      await app.reload(
        "main",
        `localStorage.removeItem("parlanto:main-tour-done"); localStorage.removeItem("parlanto:client-telemetry-prompted-v1");`,
      );
      const card = `document.querySelector('[data-testid="tour-card"]')`;
      const checks = new Checks();
      try {
        for (let step = 1; step <= 8; step++) {
          await app.waitFor(
            "main",
            `return ${card}?.dataset.step === "${step}" && document.activeElement?.dataset.testid === "tour-next";`,
            { what: `guide step ${step} with focus on Next` },
          );
          const [title, body] = await app.run(
            "main",
            `const c = ${card}; return [c.querySelector("h3").textContent.trim(), c.querySelector("p").textContent.trim()];`,
          );
          const told = `Step ${step} of 8 ${title}. ${body}`;
          await checks.told(b.announcement(told, { from: stepFrom, what: `guide step ${step} ("${told}")` }));
          stepFrom = b.mark();
          await press(app, "main", KEY.enter);
        }
        await app.waitFor("main", `return !${card};`, { what: "the guide done" });
        checks.done();
      } finally {
        // Whatever the outcome, the guide ends here: Next until it is gone.
        for (let i = 0; i < 9 && (await app.run("main", `return !!${card};`)); i++)
          await app.run("main", `document.querySelector('[data-testid="tour-next"]')?.click();`);
      }
    });

    test("after the guide, Enable sharing tells Diagnostic sharing is on as focus moves", async ({ app }) => {
      const b = await theBus();
      const enable = '[data-testid="telemetry-invite"] button.primary';
      // The invitation, which follows the guide of a first start.
      await app.waitFor("main", `return !!document.querySelector(${js(enable)});`, {
        what: "the diagnostics invitation",
        timeoutMs: 30_000,
      });
      await app.run("main", `document.querySelector(${js(enable)}).focus();`);
      const from = b.mark();
      await press(app, "main", KEY.enter);
      // The step's outcome: sharing on and the invitation gone, focus moved on.
      await app.waitFor("main", `return !document.querySelector('[data-testid="telemetry-invite"]');`, {
        what: "the invitation answered",
      });
      assert.equal((await app.invoke("main", "get_client_telemetry_enabled")).ok, true, "sharing is on");
      assert.notEqual(await focused(app, "main"), "body", "focus moved to a control");
      await b.announcement("Diagnostic sharing is on.", { from, timeoutMs: 10_000 });
      await settle(app, ["main"]);
      toldOnce(b, "Diagnostic sharing is on.", from);
    });

    test("after the guide, a settled caption is told by the caption log", async ({ app }) => {
      const b = await theBus();
      await showPage(app, "Session");
      const caption = { id: "g1", original: "Guten Abend.", revision: 1, sourceLang: "de", targetLang: "en" };
      const from = b.mark();
      await emitThroughShell(app, "realtime-caption-drafts", {
        segments: [caption],
        sourceLang: "de",
        targetLang: "en",
      });
      await emitThroughShell(app, "realtime-segment", { ...caption, translated: "Good evening, all." });
      await app.waitFor("main", `return !!document.querySelector('.caption-entry[data-id="g1"]');`, {
        what: "the caption shown",
      });
      await b.announcement(/Good evening, all\.|Guten Abend\./, { from, timeoutMs: 10_000, what: "the caption" });
    });

    test("after the guide, Signed in is told as focus moves to the signed-in card", async ({ app }) => {
      const b = await theBus();
      await showPage(app, "Account");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-sign-in"]:not([disabled])');`, {
        what: "the sign-in button",
      });
      await app.run("main", `document.querySelector('[data-testid="account-sign-in"]').focus();`);
      const before = firstUseOpener.urls().length;
      await press(app, "main", KEY.enter);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-signing-in"]');`, {
        what: "signing in",
      });
      for (let i = 0; i < 100 && firstUseOpener.urls().length === before; i++) await sleep(100);
      assert.equal(firstUseOpener.urls().length, before + 1, "the opener received the sign-in URL");
      const from = b.mark();
      await secondLaunch(app, await websiteCallback(app, new URL(firstUseOpener.urls().at(-1))));
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-email"]');`, {
        what: "signed in",
      });
      await b.announcement("Signed in", { from, timeoutMs: 10_000 });
      await settle(app, ["main"]);
      toldOnce(b, /^Signed in\.?$/, from, "Signed in");
    });

    test("meeting preparation tells a check that passed by itself", async ({ app }) => {
      const b = await theBus();
      const from = b.mark();
      await app.run(
        "main",
        `[...document.querySelectorAll(".workspace-header-actions button")].find((b) => b.textContent.trim() === "Meeting preparation").click();`,
      );
      await app.waitFor(
        "main",
        `return !!document.querySelector('[data-testid="audio-preflight-center"] .prep-chip[data-status="passed"]');`,
        {
          what: "a check passed",
          timeoutMs: 30_000,
        },
      );
      try {
        // Told with the check it is the result of: its card's heading, the note after it aside.
        const subject = await app.run(
          "main",
          `const h = document.querySelector('[data-testid="audio-preflight-center"] .prep-chip[data-status="passed"]').closest(".prep-section").querySelector("h3");
           return [...h.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("").trim();`,
        );
        await b.announcement(`${subject}: Automatically passed`, { from });
      } finally {
        await closeMeetingPreparation(app);
      }
    });

    test("the context pack trial's failure is told", async ({ app }) => {
      const b = await theBus();
      await showPage(app, "Resources");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="context-pack-manage"]');`);
      await app.click("main", '[data-testid="context-pack-manage"]');
      await app.waitFor("main", `return !!document.querySelector('[data-testid="context-pack-editor"]');`);
      await app.click("main", '[data-testid="context-pack-footer-trial"]');
      await app.waitFor(
        "main",
        `return !!document.querySelector('[data-testid="context-pack-run-trial"]:not([disabled])');`,
        {
          what: "Run trial",
        },
      );
      const from = b.mark();
      await app.run("main", `document.querySelector('[data-testid="context-pack-run-trial"]').click();`);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="context-pack-trial-error"]');`, {
        what: "the trial's failure",
        timeoutMs: 30_000,
      });
      await b.announcement("Trial check failed", { from });
      await bus.stop();
      bus = null;
    });
  },
);

// An update channel that offers a newer release (its package is never fetched here).
const UPDATE_FOUND = {
  method: "GET",
  path: "/updates/found/latest.json",
  reply: {
    status: 200,
    json: {
      version: "9.9.9",
      notes: "Faster captions.",
      pub_date: "2026-12-01T00:00:00Z",
      platforms: { "linux-x86_64": { url: "https://127.0.0.1:9/parlanto-9.9.9.zip", signature: "eA==" } },
    },
  },
};

suite(
  "announce: an update found",
  {
    app: {
      env: (standin) => ({ PARLANTO_UPDATER_ENDPOINT: `${standin.baseUrl}${UPDATE_FOUND.path}` }),
      scenario: { routes: [UPDATE_FOUND] },
    },
  },
  (test) => {
    test("a runtime issue's Copy details tells Details copied", async ({ app }) => {
      const gaps = missing("atspiListen", "x11Keys");
      if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
      const b = await theBus();
      // The runtime issue of this start's service connection, and its details.
      const details = '[data-testid="runtime-error-details"]';
      await app.waitFor("main", `return !!document.querySelector('[data-testid="runtime-error-details-open"]');`, {
        what: "a runtime issue's Details",
        timeoutMs: 30_000,
      });
      await app.click("main", '[data-testid="runtime-error-details-open"]');
      await app.waitFor("main", `return !!document.querySelector('${details} [data-testid="runtime-error-copy"]');`, {
        what: "the details dialog",
      });
      try {
        await app.run("main", `document.querySelector('[data-testid="runtime-error-copy"]').focus();`);
        const from = b.mark();
        await press(app, "main", KEY.enter);
        await b.announcement("Details copied", { from, timeoutMs: 10_000 });
        await settle(app, ["main"]);
        toldOnce(b, "Details copied", from);
      } finally {
        await press(app, "main", KEY.escape);
        await app.waitFor("main", `return !document.querySelector(${js(details)});`, { what: "the details closed" });
        await bus.stop();
        bus = null;
      }
    });

    test("a found update is told once, its heading before its detail", async ({ app }) => {
      const gaps = missing("atspiListen");
      if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
      const b = await theBus();
      try {
        await showPage(app, "Settings");
        const check = '[data-testid="update-settings-check"]';
        await app.waitFor(
          "main",
          `const c = document.querySelector(${js(check)}); return !!c && c.getAttribute("aria-disabled") !== "true";`,
          { what: "Check for updates", timeoutMs: 30_000 },
        );
        await settle(app, ["main"]);
        const from = b.mark();
        await app.click("main", check);
        await app.waitFor(
          "main",
          `return document.querySelector('[data-testid="update-settings-status"]')?.textContent.includes("An update is available");`,
          { what: "the update found", timeoutMs: 30_000 },
        );
        const heading = "A Parlanto update is available";
        const detail = "Parlanto will restart after updating";
        await b.announcement(heading, { from, timeoutMs: 10_000 });
        await settle(app, ["main"]);
        const pieces = b
          .announcements(from)
          .filter((a) => [heading, detail, "Faster captions", "Upgrade", "Later"].some((p) => a.text.includes(p)));
        assert.equal(
          pieces.length,
          1,
          `the update told in one message; it came in ${pieces.length}:\n      ` +
            pieces.map((a) => a.text).join("\n      "),
        );
        const text = pieces[0].text;
        assert.ok(
          text.indexOf(heading) >= 0 && text.indexOf(heading) < text.indexOf(detail),
          `heading, then detail: "${text}"`,
        );
      } finally {
        await bus.stop();
        bus = null;
      }
    });
  },
);
