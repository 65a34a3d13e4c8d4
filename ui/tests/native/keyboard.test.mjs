// Keys only, in the real WebKitGTK windows: a control pressed from the
// keyboard keeps focus while it is busy, and where the control goes away
// focus lands on a stated place instead of the page body (the web view blurs
// a focused control that becomes disabled or leaves the page, so a keyboard
// user would start again from the top). Listening is paused and resumed with
// one key, twice, in the main and in the floating window; signing in, the
// meeting application choice, returning from the floating window, the
// history page's auto-save switch, a failed export, the recap's generation,
// the tour's last step and the diagnostics invitation follow.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, chmodSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { recordingOpener, secondLaunch, showPage, websiteCallback, sleep } from "./lib/signin.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";
import { paths } from "./lib/paths.mjs";
import { closeMeetingPreparation, startMeetingApp } from "./lib/audio.mjs";
import { RECAP } from "./lib/history.mjs";
import { KEY, press, settledFocus } from "./lib/keys.mjs";

/** Gives focus to the element, as Tab would have brought it there. */
async function focusOn(app, label, css) {
  await app.waitFor(label, `return !!document.querySelector(${JSON.stringify(css)});`, { what: css });
  await app.run(label, `document.querySelector(${JSON.stringify(css)}).focus();`);
  assert.equal(
    await app.run(label, `return document.activeElement === document.querySelector(${JSON.stringify(css)});`),
    true,
    `${css} takes focus`,
  );
}

async function assertFocus(app, label, expected, when) {
  assert.equal(await settledFocus(app, label), expected, `focus ${when}`);
}

// ---- listening, signing in, the meeting application, the floating window -------

const world = mkdtempSync(join(tmpdir(), "parlanto-keyboard-world-"));
const opener = recordingOpener("keyboard");
let meetingApp = null;

const MAIN_SWITCH = '[data-testid="listen-switch"]';
const FLOATING_SWITCH = '[data-testid="subtitle-listen-switch"]';
/** The main switch at rest, listening or not. */
const mainSwitchAt = (on) =>
  `const s = document.querySelector('${MAIN_SWITCH}');
   return s.dataset.transition === "startFailed" ? "startFailed" : s.getAttribute("aria-checked") === "${on}" && s.dataset.transition === "idle";`;
const floatingSwitchAt = (on) =>
  `const s = document.querySelector('${FLOATING_SWITCH}');
   return s.getAttribute("aria-checked") === "${on}" && s.getAttribute("aria-busy") === "false";`;

async function settle(app, label, predicate, what) {
  const state = await app.waitFor(label, predicate, { what, timeoutMs: 30_000 });
  if (state === "startFailed") {
    const toasts = await app.run(
      "main",
      `return [...document.querySelectorAll(".toast")].map((t) => t.innerText).join(" | ");`,
    );
    assert.fail(`listening did not start: ${toasts}`);
  }
}

/** Chooses `value` in the focused select of meeting preparation; focus must stay on it. */
async function choose(app, select, value) {
  await focusOn(app, "main", select);
  // The change a person makes with the arrow keys of the focused select.
  await app.run(
    "main",
    `const s = document.querySelector('${select}');
     s.value = ${JSON.stringify(value)}; s.dispatchEvent(new Event("change", { bubbles: true }));`,
  );
  // The route settings hold it once it is applied.
  await app.waitFor(
    "main",
    `const s = document.querySelector('${select}');
     return s.value === ${JSON.stringify(value)} && !s.disabled && s.getAttribute("aria-disabled") !== "true" &&
       (localStorage.getItem("parlanto:route:listen-process-source") ?? "").includes(${JSON.stringify(value)});`,
    { what: "the choice applied" },
  );
  await assertFocus(app, "main", "prep-source-select", "after the choice");
}

suite(
  "keyboard",
  {
    app: {
      account: true,
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world },
      // A recognition service that listens and answers nothing: listening stays on until switched off.
      scenario: { asr: { steps: [] } },
    },
  },
  (test) => {
    test("Sign in / Register: focus moves to Cancel sign-in, then to the signed-in card, which is announced", async ({
      app,
    }) => {
      meetingApp = await startMeetingApp(world, ["--tone", "440"]);
      // The other person speaks English; captions in Japanese.
      await app.reload(
        "main",
        `localStorage.setItem("parlanto:language:mode", "linked");
         localStorage.setItem("parlanto:language:listen-source", "en");
         localStorage.setItem("parlanto:language:listen-target", "ja");
         localStorage.setItem("parlanto:language:speak-source", "ja");
         localStorage.setItem("parlanto:language:speak-target", "en");`,
      );
      await showPage(app, "Account");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-sign-in"]:not([disabled])');`, {
        what: "the sign-in button",
      });
      // The badge is a status: its change to "Signed in" is announced.
      const badge = `const b = document.querySelector('[data-testid="account-badge"]'); return b.getAttribute("role") + ": " + b.textContent.trim();`;
      const seen = [await app.run("main", badge)];
      await focusOn(app, "main", '[data-testid="account-sign-in"]');
      const before = opener.urls().length;
      await press(app, "main", KEY.enter);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-signing-in"]');`, {
        what: "signing in",
      });
      // Sign-in goes on whatever the focus: the later steps need it.
      seen.push(await settledFocus(app, "main"));
      for (let i = 0; i < 100 && opener.urls().length === before; i++) await sleep(100);
      assert.equal(opener.urls().length, before + 1, "the opener received the sign-in URL");
      await secondLaunch(app, await websiteCallback(app, new URL(opener.urls().at(-1))));
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-email"]');`, {
        what: "signed in",
      });
      seen.push(await settledFocus(app, "main"), await app.run("main", badge));
      assert.deepEqual(
        seen,
        ["status: Not signed in", "account-cancel", "button:Password & security", "status: Signed in"],
        "the badge, focus while signing in, focus once signed in, the badge",
      );
    });

    test("Space on the main listen switch starts, pauses and starts again; focus stays on the switch", async ({
      app,
    }) => {
      if (!meetingApp) throw new SkipTest("no meeting application");
      await showPage(app, "Session");
      await focusOn(app, "main", MAIN_SWITCH);
      for (const [on, what] of [
        [true, "listening"],
        [false, "paused"],
        [true, "listening again"],
        [false, "paused again"],
      ]) {
        await press(app, "main", KEY.space);
        await settle(app, "main", mainSwitchAt(on), what);
        await assertFocus(app, "main", "listen-switch", what);
      }
    });

    test("choosing the meeting application in meeting preparation keeps focus on the choice", async ({ app }) => {
      if (!meetingApp) throw new SkipTest("no meeting application");
      await app.run(
        "main",
        `[...document.querySelectorAll(".workspace-header-actions button")].find((b) => b.textContent.trim() === "Meeting preparation").click();`,
      );
      const select = '[data-testid="prep-source-select"]';
      const value = await app.waitFor(
        "main",
        `const o = [...document.querySelectorAll('${select} option')].find((x) => x.value && !x.disabled);
         return o ? o.value : null;`,
        { what: "the meeting application among the choices" },
      );
      await app.waitFor(
        "main",
        `const s = document.querySelector('${select}'); return !s.disabled && s.getAttribute("aria-disabled") !== "true";`,
        { what: "the choices loaded" },
      );
      try {
        await choose(app, select, value);
      } finally {
        await closeMeetingPreparation(app);
      }
    });

    test("Space on the floating window's listen switch starts, pauses and starts again; focus stays on it", async ({
      app,
    }) => {
      if (!meetingApp) throw new SkipTest("no meeting application");
      await showPage(app, "Session");
      await app.click("main", '[data-testid="move-to-floating"]');
      await app.waitFor(
        "subtitle",
        `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"]');`,
        { what: "the floating window owning the conversation" },
      );
      await focusOn(app, "subtitle", FLOATING_SWITCH);
      for (const [on, what] of [
        [true, "listening"],
        [false, "paused"],
        [true, "listening again"],
        [false, "paused again"],
      ]) {
        await press(app, "subtitle", KEY.space);
        await app.waitFor("subtitle", floatingSwitchAt(on), { what, timeoutMs: 30_000 });
        await assertFocus(app, "subtitle", "subtitle-listen-switch", what);
      }
    });

    test("returning from the floating window lands focus on Move to floating window in main", async ({ app }) => {
      if (!meetingApp) throw new SkipTest("no meeting application");
      // Where a person in main last was: the moved conversation's own "Move back".
      await focusOn(app, "main", '[data-testid="move-back"]');
      await focusOn(app, "subtitle", '[data-testid="subtitle-return"]');
      await press(app, "subtitle", KEY.space);
      await app.waitFor(
        "main",
        `return !document.querySelector('[data-testid="conversation-moved"]') && !!document.querySelector('[data-testid="move-to-floating"]');`,
        { what: "the conversation back in main" },
      );
      await assertFocus(app, "main", "move-to-floating", "back in main");
      await meetingApp.stop();
    });
  },
);

// ---- the history page and the recap window ------------------------------------

const HOUR = 3600_000;
/** A transcript file as auto-save writes it (in UTC, the suite's zone). */
function transcript(startMs, segments) {
  const iso = new Date(startMs).toISOString().slice(0, 19);
  const stamp = iso.replace(/[-:T]/g, "");
  const lines = [
    "# Parlanto Meeting Transcript/Subtitles",
    `<!-- metadata: created=${iso}+00:00 source=en target=de -->`,
    "<!-- privacy: Stored locally only. Not synced to cloud. See Settings for disclaimer. -->",
    "",
    "---",
    "",
  ];
  segments.forEach(([original, translated], i) => {
    const time = new Date(startMs + (i + 1) * 5000).toISOString().slice(11, 19);
    lines.push(`**Other person** \`${time}\``, "", `> ${original}`, translated, "");
  });
  return { name: `session-${stamp}.md`, text: lines.join("\n") + "\n" };
}
const SESSION = transcript(Date.now() - HOUR, [
  ["We ship on Friday.", "Wir liefern am Freitag."],
  ["The budget is fixed.", "Das Budget steht fest."],
]);

suite(
  "keyboard-history",
  {
    app: {
      session: false,
      scenario: {
        routes: [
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
    test("Space on the history page's auto-save switch changes it; focus stays on the switch", async ({ app }) => {
      const dir = join(app.home.XDG_CONFIG_HOME, "com.parlanto.desktop", "transcripts");
      mkdirSync(dir, { recursive: true, mode: 0o700 });
      chmodSync(join(app.home.XDG_CONFIG_HOME, "com.parlanto.desktop"), 0o700);
      writeFileSync(join(dir, SESSION.name), SESSION.text, { mode: 0o600 });
      await app.startSession(paths.parlanto);
      await showPage(app, "records");
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
        what: "the session row",
      });
      const toggle = '.transcripts-switch [data-testid="auto-save-switch"]';
      for (let i = 0; i < 2; i++) {
        const before = (await app.invoke("main", "get_auto_save_status")).ok?.enabled;
        assert.equal(typeof before, "boolean");
        await focusOn(app, "main", toggle);
        await press(app, "main", KEY.space);
        await app.waitFor(
          "main",
          `const s = document.querySelector('${toggle}'); return s.checked === ${!before} && s.getAttribute("aria-disabled") !== "true";`,
          { what: `auto-save ${!before ? "on" : "off"}` },
        );
        assert.equal((await app.invoke("main", "get_auto_save_status")).ok?.enabled, !before, "the host took it");
        await assertFocus(app, "main", "auto-save-switch", `after auto-save turned ${!before ? "on" : "off"}`);
      }
    });

    test("a failed export keeps the dialog open with focus on Export", async ({ app }) => {
      // A folder that cannot exist: its parent is a file.
      app.answerDialogs({ kind: "save", value: join(app.dialogQueue, "export.md") });
      await app.click("main", `.transcripts-row[data-file="${SESSION.name}"] button.icon`);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="export-dialog"]');`);
      try {
        await focusOn(app, "main", '[data-testid="export-confirm"]');
        await press(app, "main", KEY.space);
        await app.waitFor("main", `return !!document.querySelector('[data-testid="export-error"]');`, {
          what: "the export's failure",
        });
        assert.equal(
          await app.run("main", `return document.querySelector('[data-testid="export-error"]').getAttribute("role");`),
          "alert",
        );
        await assertFocus(app, "main", "export-confirm", "after the failed export");
      } finally {
        await app.run(
          "main",
          `[...document.querySelectorAll('[data-testid="export-dialog"] button')].find((b) => !b.dataset.testid)?.click();`,
        );
        await app.waitFor("main", `return !document.querySelector('[data-testid="export-dialog"]');`, {
          what: "the dialog closed",
        });
      }
    });

    test("Generate recap keeps focus on the button and announces the recap as not saved", async ({ app }) => {
      await app.click("main", '[data-testid="meeting-recap-open"]');
      await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length === 1;`, {
        what: "the recap window's session",
      });
      await app.waitFor(
        "meeting-recap",
        `return !!document.querySelector('[data-testid="recap-generate"]:not([disabled])');`,
        { what: "a session chosen" },
      );
      await focusOn(app, "meeting-recap", '[data-testid="recap-generate"]');
      await press(app, "meeting-recap", KEY.space);
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-sections"]');`, {
        what: "the recap",
      });
      const status = await app.run(
        "meeting-recap",
        `const s = document.querySelector('[data-testid="recap-save-status"]'); return [s.getAttribute("role"), s.textContent.trim()];`,
      );
      assert.deepEqual(status, ["status", "Not saved"]);
      await assertFocus(app, "meeting-recap", "recap-generate", "after the recap appeared");
    });
  },
);

// ---- the tour and the diagnostics invitation ------------------------------------

suite("keyboard-first-use", { app: {} }, (test) => {
  test("the tour's last Done lands focus on the shown page's first control", async ({ app }) => {
    await app.reload(
      "main",
      `localStorage.removeItem("parlanto:main-tour-done");
       localStorage.removeItem("parlanto:client-telemetry-prompted-v1");`,
    );
    for (let step = 1; step <= 8; step++) {
      await app.waitFor(
        "main",
        `const c = document.querySelector('[data-testid="tour-card"]');
         return c && c.dataset.step === "${step}" && document.activeElement?.dataset.testid === "tour-next";`,
        { what: `tour step ${step} with focus on its button` },
      );
      await press(app, "main", KEY.enter);
    }
    await app.waitFor("main", `return !document.querySelector('[data-testid="tour-card"]');`, {
      what: "the tour done",
    });
    await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === "session";`);
    await assertFocus(app, "main", "language-summary", "after the tour");
  });

  test("Not now on the diagnostics invitation lands focus on the shown page's first control", async ({ app }) => {
    const notNow = '[data-testid="telemetry-invite"] button:not(.primary)';
    await focusOn(app, "main", notNow);
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return !document.querySelector('[data-testid="telemetry-invite"]');`, {
      what: "the invitation answered",
    });
    await assertFocus(app, "main", "language-summary", "after Not now");
  });
});
