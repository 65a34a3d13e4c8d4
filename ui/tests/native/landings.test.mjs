// Where the keyboard leads, in the real windows (keys through the X server,
// the accessibility bus read by a client kept open): holding Space or Enter
// on "Hold to voice input" is the keyboard's hold (down starts the
// recording, up finishes it, the key's repeats change nothing, Escape while
// held cancels); "Saved recaps" lands in its drawer; "Apply voice" keeps
// focus; after a text field's editing menu closes, and after "Move back to
// main window", the bus tells focus on a named control, not on the view.
//
//   node ui/tests/native/run.mjs landings.test.mjs
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { listenOnBus } from "./lib/atspi.mjs";
import { microphoneSays } from "./lib/audio.mjs";
import { moveToFloating, returnToMain, writeTranscripts } from "./lib/history.mjs";
import { KEY, focused, keyDown, keyUp, press, settledFocus } from "./lib/keys.mjs";
import { paths } from "./lib/paths.mjs";
import { runToEnd } from "./lib/processes.mjs";
import { recordingOpener, showPage, signIn } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";
import { transcriptFixture } from "../support/transcriptFixture.mjs";

const js = JSON.stringify;
const scratch = mkdtempSync(join(tmpdir(), "parlanto-landings-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
const world = join(scratch, "simhal-world");
const opener = recordingOpener("landings");
const RECOGNISED = "Could you send the report by Friday?";

const phase = (app) =>
  app.run("main", `return document.querySelector('[data-testid="speak-pane-body"]')?.dataset.phase;`);
const phaseIs = (app, want, what = `speak phase ${want}`) =>
  app.waitFor(
    "main",
    `return document.querySelector('[data-testid="speak-pane-body"]')?.dataset.phase === ${js(want)};`,
    { what, timeoutMs: 30_000 },
  );
/** The recognition sessions the stand-in was asked for so far. */
const recognitions = (app) => app.standin.requests().filter((r) => r.path.includes("/asr/")).length;

suite(
  "landings: voice input",
  {
    app: {
      name: "landings-voice",
      account: true,
      scenario: {
        asr: {
          steps: [
            {
              after_samples: 8000,
              json: {
                type: "asr_final",
                text: RECOGNISED,
                isFinal: true,
                speechFinal: true,
                confidence: 0.95,
                wordConfidence: 0.95,
              },
            },
          ],
        },
      },
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world },
    },
  },
  (test) => {
    test("holding Space on Hold to voice input records while held, its repeats aside; Escape while holding Enter cancels", async ({
      app,
    }) => {
      await app.reload(
        "main",
        `localStorage.setItem("parlanto:language:speak-source", "en");
         localStorage.setItem("parlanto:language:speak-target", "ja");`,
      );
      await signIn(app, opener);
      await showPage(app, "Session");
      await microphoneSays(world, scratch, "Could you send the report by Friday");
      await app.run(
        "main",
        `document.querySelectorAll(".toast .toast-close").forEach((b) => b.click());
         document.querySelectorAll('[data-testid="input-mode"] button')[1].click();`,
      );
      const hold = '[data-testid="hold-to-talk"]';
      await app.waitFor("main", `return !!document.querySelector('${hold}:not([disabled])');`, {
        what: "the talk button",
      });
      await app.run("main", `document.querySelector('${hold}').focus();`);
      assert.equal(await focused(app, "main"), "hold-to-talk");

      // Space down: the recording starts, and stays one recording while the key repeats.
      const before = recognitions(app);
      await keyDown(app, "main", KEY.space);
      try {
        await phaseIs(app, "recording", "recording while Space is held");
        await app.waitFor("main", `return window.__x11LastKey?.key === " " && window.__x11LastKey.repeat === true;`, {
          what: "Space repeating while held",
        });
        await app.waitFor("main", `return !!document.querySelector('[data-testid="meter-percent"]');`, {
          what: "the level while recording",
        });
        assert.equal(await phase(app), "recording", "the repeats left the recording as it was");
        await app.screenshot("main", "hold-space-recording");
      } finally {
        await keyUp(app, "main", KEY.space);
      }
      // Space up: the recording is finished and its text reaches the composer; focus stays.
      await phaseIs(app, "readyToSend", "the recording finished by letting go of Space");
      assert.equal(
        await app.run("main", `return document.querySelector('[data-testid="reply-source"]').value;`),
        RECOGNISED,
      );
      assert.equal(recognitions(app) - before, 1, "one recognition session for one hold");
      assert.equal(await focused(app, "main"), "hold-to-talk", "focus stays on the button through the recognition");
      await app.screenshot("main", "hold-space-recognised");

      // Enter held, then Escape: the recording is cancelled; letting go of Enter starts nothing.
      await app.run(
        "main",
        `const f = document.querySelector('[data-testid="reply-source"]');
         f.value = ""; f.dispatchEvent(new Event("input", { bubbles: true }));`,
      );
      await keyDown(app, "main", KEY.enter);
      try {
        await phaseIs(app, "recording", "recording while Enter is held");
        await press(app, "main", KEY.escape);
        await phaseIs(app, "idle", "the recording cancelled by Escape");
      } finally {
        await keyUp(app, "main", KEY.enter);
      }
      assert.equal(await phase(app), "idle", "letting go of Enter after Escape finished nothing");
      assert.equal(
        await app.run("main", `return document.querySelector('[data-testid="reply-source"]').value;`),
        "",
        "nothing recognised reached the composer",
      );
      assert.equal(await focused(app, "main"), "hold-to-talk");
    });
  },
);

/**
 * Waits until the focus the bus last told since `from` in window `title` (as
 * a screen reader takes it: focus in the active window) is on a named
 * control; answers that event. Fails with every focus told since.
 */
async function focusToldOnNamed(bus, title, from, what) {
  const told = () => bus.events(from).filter((e) => e.type === "object:state-changed:focused" && e.detail1 === 1);
  const last = () =>
    told()
      .filter((e) => e.window === title)
      .at(-1);
  for (const until = Date.now() + 20_000; Date.now() < until; await new Promise((r) => setTimeout(r, 100))) {
    const e = last();
    if (e && e.name.trim() && e.role !== "filler") return e;
  }
  const seen = told().map((e) => `${e.window}: ${e.role} "${e.name}"`);
  throw new Error(
    `after ${what} the bus last told focus in ${title} on ${js(last() ?? null)}; told:\n  ${seen.join("\n  ")}`,
  );
}

/** Closes the recap window when it is open (an undo of opening it). */
async function closeRecap(app) {
  if (!(await app.windowLabels()).includes("meeting-recap")) return;
  await app.click("meeting-recap", '[data-testid="recap-close"]');
  for (let i = 0; i < 100 && (await app.windowLabels()).includes("meeting-recap"); i++)
    await new Promise((r) => setTimeout(r, 100));
  assert.ok(!(await app.windowLabels()).includes("meeting-recap"), "the recap window closed");
}

/** Keys through the X server to window `label` without waiting for its page (a menu may take them). */
async function xKeys(app, label, ...keys) {
  const title = (await app.invoke(label, "plugin:window|title", { label })).ok;
  const out = await runToEnd(paths.x11Keys, [title, ...keys], { name: "x11-keys", env: process.env });
  assert.equal(out.code, 0, `x11-keys ${keys.join(" ")}: ${out.lines.join(" ")}`);
  return title;
}

suite("landings: focus told", { app: { name: "landings-focus" } }, (test) => {
  test("after a text field's editing menu closes, the bus tells focus on the field again", async ({ app, undo }) => {
    const bus = await listenOnBus("com.parlanto.desktop", "object:state-changed:focused");
    undo(() => bus.stop());
    const title = (await app.invoke("main", "plugin:window|title", { label: "main" })).ok;
    await app.run("main", `document.querySelector('[data-testid="reply-source"]').focus();`);
    const opened = bus.mark();
    await press(app, "main", "Menu");
    await bus.event((e) => e.role === "menu" && e.detail1 === 1, { from: opened, what: "the editing menu focused" });
    await app.screenshot("main", "editing-menu-open");
    const closed = bus.mark();
    await xKeys(app, "main", "Escape");
    const told = await focusToldOnNamed(bus, title, closed, "the editing menu closed");
    assert.equal(told.role, "entry", js(told));
    assert.equal(await focused(app, "main"), "reply-source");
  });

  test("after Move back to main window, the bus tells focus on a named control of the main window", async ({
    app,
    undo,
  }) => {
    const bus = await listenOnBus("com.parlanto.desktop", "object:state-changed:focused");
    undo(() => bus.stop());
    await moveToFloating(app, '[data-testid="subtitle-return"]');
    undo(() => returnToMain(app));
    await app.run("subtitle", `document.querySelector('[data-testid="subtitle-return"]').focus();`);
    const title = (await app.invoke("main", "plugin:window|title", { label: "main" })).ok;
    const from = bus.mark();
    await press(app, "subtitle", KEY.enter);
    await app.waitFor("main", `return !!document.querySelector('[data-testid="move-to-floating"]');`, {
      what: "the conversation back in main",
    });
    const told = await focusToldOnNamed(bus, title, from, "Move back to main window");
    const page = await app.run(
      "main",
      `const a = document.activeElement; return a && a !== document.body ? (a.getAttribute("aria-label") || a.textContent).replace(/\\s+/g, " ").trim() : "body";`,
    );
    assert.equal(told.name, page, "the bus tells the control that has focus in the page");
    await app.screenshot("main", "moved-back");
  });

  test("Apply voice pressed by keys keeps focus on itself once the voice is applied", async ({ app }) => {
    await showPage(app, "Settings");
    await app.run("main", `document.querySelector('[data-testid="settings-tab-audio"]').click();`);
    const radios = `[...document.querySelectorAll('[data-testid="voice-choose"] [data-testid="voice-row"] input[type=radio]')]`;
    await app.waitFor("main", `return ${radios}.filter((r) => !r.disabled).length > 1;`, { what: "the voices" });
    // Another voice chosen by the arrow key, then Apply voice by Enter.
    await app.run("main", `const r = ${radios}; (r.find((x) => x.checked) ?? r[0]).focus();`);
    const chosen = `${radios}.find((x) => x.checked)?.closest("[data-voice-id]").dataset.voiceId ?? null`;
    const before = await app.run("main", `return ${chosen};`);
    await press(app, "main", KEY.down);
    await app.waitFor("main", `const now = ${chosen}; return !!now && now !== ${js(before)};`, {
      what: "another voice chosen",
    });
    await app.run("main", `document.querySelector('[data-testid="voice-apply"]').focus();`);
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return !!document.querySelector(".voice-applied");`, { what: "Voice applied" });
    assert.equal(await settledFocus(app, "main"), "voice-apply", "focus stays on Apply voice");
    assert.equal(
      await app.run(
        "main",
        `return document.querySelector('[data-testid="voice-apply"]').getAttribute("aria-disabled");`,
      ),
      "true",
      "nothing left to apply",
    );
    await app.run("main", `document.querySelector('[data-testid="voice-apply"]').scrollIntoView({ block: "center" });`);
    await app.screenshot("main", "voice-applied");
  });

  test("Saved recaps opened by keys lands on its first record; Escape gives focus back to the toggle", async ({
    app,
    undo,
  }) => {
    writeTranscripts(app, transcriptFixture());
    const record = {
      id: "recap-1-abcdef",
      name: "Budget review",
      saved_at: new Date().toISOString(),
      output_language: "en",
      source_session_file_names: [],
      source_session_titles: [],
      segment_count: 2,
      recap: { sections: {}, evidence_segments: [], source_sessions: [] },
    };
    await app.run("main", `localStorage.setItem("meeting-recap:saved-records", ${js(JSON.stringify([record]))});`);
    undo(() => app.run("main", `localStorage.removeItem("meeting-recap:saved-records");`));
    await showPage(app, "Records");
    await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
      what: "the history row",
    });
    await app.click("main", '[data-testid="meeting-recap-open"]');
    undo(() => closeRecap(app));
    await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length === 1;`, {
      what: "the recap window's session",
    });
    await app.waitVisible("meeting-recap", true);
    // The window was made when the application started: its page reads the record anew.
    await app.reload("meeting-recap");
    await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length === 1;`, {
      what: "the recap window's session, read again",
    });
    await app.run("meeting-recap", `document.querySelector('[data-testid="recap-drawer-toggle"]').focus();`);
    await press(app, "meeting-recap", KEY.enter);
    await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-drawer"]');`, {
      what: "the drawer",
    });
    const landed = await app.waitFor(
      "meeting-recap",
      `const a = document.activeElement;
       return a && a.closest('[data-testid="recap-drawer"]') ? a.getAttribute("aria-labelledby").split(" ").map((id) => document.getElementById(id).textContent.trim()).join(" ") : null;`,
      { what: `focus in the drawer (it is on ${await focused(app, "meeting-recap")})` },
    );
    assert.equal(landed, "Open saved recap Budget review");
    await app.screenshot("meeting-recap", "saved-recaps-drawer");
    await press(app, "meeting-recap", KEY.escape);
    await app.waitFor("meeting-recap", `return !document.querySelector('[data-testid="recap-drawer"]');`, {
      what: "the drawer closed",
    });
    assert.equal(await settledFocus(app, "meeting-recap"), "recap-drawer-toggle");
  });
});
