// Where focus lands in the real main window when the control pressed by key
// goes away, with every key through the X server: in the page the press was
// in (the Account page's own first control, the opener of the editor that
// closed), not the navigation beside it. And a busy control, pressed by Enter
// and by Space, runs nothing and lets no key reach the page.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ensureMeetingMicrophone } from "./lib/audio.mjs";
import { recordingOpener, showPage, signIn } from "./lib/signin.mjs";
import { moveToFloating, returnToMain, savedSession, writeTranscripts } from "./lib/history.mjs";
import { suite } from "./lib/suite.mjs";
import { pcm16Wav } from "../support/wav.mjs";
import { DIALOG_ESCAPES } from "./lib/dialogFocus.mjs";
import { KEY, press, settledFocus, typeText } from "./lib/keys.mjs";

/** Gives focus to the element, as Tab would have brought it there. */
async function focusOn(app, css) {
  await app.waitFor("main", `return !!document.querySelector(${JSON.stringify(css)});`, { what: css });
  await app.run("main", `document.querySelector(${JSON.stringify(css)}).focus();`);
  assert.equal(
    await app.run("main", `return document.activeElement === document.querySelector(${JSON.stringify(css)});`),
    true,
    `${css} takes focus`,
  );
  // Marks the element pressed, to tell when focus has left it.
  await app.run("main", `window.__pressed = document.activeElement;`);
}

/**
 * Where focus rests once it has left the element pressed: its test id (or
 * tag and name) and whether it lies in the navigation or the page.
 */
async function landing(app) {
  await app.waitFor(
    "main",
    `const a = document.activeElement;
     return !!a && a !== document.body && a !== window.__pressed && !a.disabled && a.getClientRects().length > 0;`,
    { what: "focus leaving the control pressed" },
  );
  return app.run(
    "main",
    `const a = document.activeElement;
     return {
       place: a.dataset.testid || a.tagName.toLowerCase() + ":" + (a.getAttribute("aria-label") || a.textContent).trim(),
       inSidebar: !!a.closest(".workspace-sidebar"),
       inPage: !!a.closest(".workspace-page"),
       ...(a.closest(".transcripts-row") ? { row: a.closest(".transcripts-row").dataset.file } : {}),
     };`,
  );
}

const HEARD = [{ original: "Good morning.", translated: "おはようございます。" }];

suite("focus", { app: { account: true } }, (test) => {
  test("the listen switch pressed by Space while signed out lands on the Account page's Sign in / Register", async ({
    app,
  }) => {
    await showPage(app, "Session");
    await focusOn(app, '[data-testid="listen-switch"]');
    await press(app, "main", KEY.space);
    await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === "account";`, {
      what: "the Account page",
    });
    assert.deepEqual(await landing(app), { place: "account-sign-in", inSidebar: false, inPage: true });
  });

  test("deleting a record by Enter, answered Delete in the host's dialog, lands on the next record's box", async ({
    app,
  }) => {
    const newer = savedSession(HEARD, { hoursAgo: 2 });
    const older = savedSession(HEARD, { hoursAgo: 3 });
    writeTranscripts(app, newer, older);
    await showPage(app, "Records");
    const row = (s) => `.transcripts-row[data-file="${s.name}"]`;
    await app.waitFor("main", `return !!document.querySelector('${row(older)}');`, { what: "both records" });
    app.answerDialogs({ kind: "message", value: "Delete" });
    await focusOn(app, `${row(newer)} button.danger`);
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return !document.querySelector('${row(newer)}');`, { what: "the record deleted" });
    const place = await landing(app);
    assert.equal(place.row, older.name, JSON.stringify(place));
    assert.match(place.place, /^input:/, JSON.stringify(place));
    assert.equal(place.inSidebar, false);
  });

  test("Discard changes in the context pack editor gives focus back to Manage context packs", async ({ app, undo }) => {
    await showPage(app, "Resources");
    await focusOn(app, '[data-testid="context-pack-manage"]');
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return !!document.querySelector('[data-testid="context-pack-editor"]');`, {
      what: "the editor",
    });
    undo(async () => {
      // Left open by a failure: closed without saving.
      if (await app.run("main", `return !!document.querySelector('[data-testid="context-pack-editor"]');`)) {
        await app.reload("main");
      }
    });
    // Unsaved work: a new pack with a name.
    await app.click("main", '[data-testid="context-pack-new"]');
    await focusOn(app, '[data-testid="context-pack-create-name"]');
    await typeText(app, "main", "Board");
    await app.click("main", '[data-testid="context-pack-create-next"]');
    await app.waitFor("main", `return !document.querySelector('[data-testid="context-pack-create-name"]');`, {
      what: "the new pack",
    });
    await focusOn(app, ".context-pack-close");
    await press(app, "main", KEY.enter);
    await focusOn(app, '[data-testid="context-pack-confirm-action"]');
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return !document.querySelector('[data-testid="context-pack-editor"]');`, {
      what: "the editor closed",
    });
    assert.deepEqual(await landing(app), { place: "context-pack-manage", inSidebar: false, inPage: true });
  });

  test("a busy Check connection pressed by Enter and by Space runs no check and no key reaches the page", async ({
    app,
    undo,
  }) => {
    const bootstraps = () => app.standin.requests().filter((r) => r.path.includes("bootstrap")).length;
    await showPage(app, "Help");
    const check = '[data-testid="service-connection-check"]';
    await app.waitFor(
      "main",
      `const c = document.querySelector('${check}'); return !!c && c.getAttribute("aria-disabled") !== "true" && c.getAttribute("aria-busy") !== "true";`,
      {
        what: "Check connection available",
      },
    );
    // The service holds its answer: the check stays busy while the keys are pressed.
    await app.standin.control("scenario", { bootstrapDelayMs: 15_000 });
    undo(() => app.standin.control("scenario", { bootstrapDelayMs: 0 }));
    const before = bootstraps();
    await focusOn(app, check);
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return document.querySelector('${check}').getAttribute("aria-busy") === "true";`, {
      what: "Check connection busy",
    });
    await app.run(
      "main",
      `window.__reached = [];
       for (const type of ["keydown", "keypress", "keyup", "click"])
         document.addEventListener(type, (e) => window.__reached.push(e.type + ":" + (e.key ?? "")));
       window.__released = 0;
       window.addEventListener("keyup", () => (window.__released += 1), true);`,
    );
    await press(app, "main", KEY.enter);
    await press(app, "main", KEY.space);
    // press() returns on the key going down; what a release would run comes with its keyup.
    await app.waitFor("main", `return window.__released >= 2;`, { what: "Enter and Space released" });
    const after = await app.run(
      "main",
      `return {
         busy: document.querySelector('${check}').getAttribute("aria-busy") === "true",
         focused: document.activeElement === document.querySelector('${check}'),
         reached: window.__reached.filter((e) => /^click:|:( |Enter)$/.test(e)),
       };`,
    );
    assert.equal(after.busy, true, "the check was still running while the keys were pressed");
    assert.equal(after.focused, true, "the busy control keeps focus");
    assert.deepEqual(after.reached, [], "no Enter or Space reached the page");
    // The one check ends; had a key run another, the service would have seen it first.
    await app.waitFor(
      "main",
      `return document.querySelector('[data-testid="service-connection-badge"]')?.dataset.status !== "checking";`,
      { what: "the check ended", timeoutMs: 60_000 },
    );
    assert.equal(bootstraps(), before + 1, "one check reached the service");
  });
});

// ---- the floating window: an open dialog keeps focus --------------------------

const floatingOpener = recordingOpener("focus-floating");
const floatingWorld = mkdtempSync(join(tmpdir(), "parlanto-focus-world-"));
const QUEUED = ["First reply.", "Second reply.", "Third reply."];
// Half a second of tone, as the synthesis answers.
const SPEECH = pcm16Wav(24000, 12000, (i) => Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 24000)));

suite(
  "focus-floating",
  {
    app: {
      account: true,
      env: { PARLANTO_OPENER: floatingOpener.script, PARLANTO_SIMHAL_WORLD: floatingWorld },
      scenario: {
        // A recognition service that hears and answers nothing: a live send stays live until stopped.
        asr: { steps: [] },
        translate: { answers: Object.fromEntries(QUEUED.map((t, i) => [t, `返事${i + 1}。`])) },
        routes: [
          {
            method: "POST",
            path: "/v1/tts/synthesize",
            reply: {
              status: 200,
              json: {
                result: {
                  audio: SPEECH.toString("base64"),
                  audioFormat: "wav",
                  sampleRate: 24000,
                  durationMs: 500,
                  provider: "standin",
                  model: "speech-1",
                },
              },
            },
          },
        ],
      },
    },
  },
  (test) => {
    test("after a keyboard reorder of the pending speech, Subtitles & windows keeps focus through its changes", async ({
      app,
      undo,
    }) => {
      await app.reload(
        "main",
        `localStorage.setItem("parlanto:language:speak-source", "en");
         localStorage.setItem("parlanto:language:speak-target", "ja");
         localStorage.setItem("parlanto:confirm-mode", "0");`,
      );
      await signIn(app, floatingOpener);
      await showPage(app, "Session");
      // Three replies sent from main wait in the paused queue.
      await app.click("main", '[data-testid="play-pause"]');
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="playback-status"]').textContent.trim() === "Paused";`,
        {
          what: "the queue paused",
        },
      );
      for (const text of QUEUED) {
        await app.type("main", '[data-testid="reply-source"]', text);
        await app.waitFor("main", `return !!document.querySelector('[data-testid="composer-main"]:not([disabled])');`);
        await app.click("main", '[data-testid="composer-main"]');
        await app.waitFor(
          "main",
          `return document.querySelector('[data-testid="reply-source"]').value === "" && document.querySelector('[data-testid="composer-main"]').getAttribute("aria-disabled") !== "true";`,
          { what: `"${text}" sent` },
        );
      }
      // All three wait in main's queue before the conversation moves.
      await app.waitFor(
        "main",
        `return /\\(3\\)/.test(document.querySelector('[data-testid="toggle-queue"]')?.textContent ?? "");`,
        { what: "three replies pending in the main window", timeoutMs: 30_000 },
      );
      await moveToFloating(app);
      undo(() => returnToMain(app));
      await app.click("subtitle", '[data-testid="subtitle-layout"]');
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-queue-toggle"]');`, {
        what: "the reply pane",
      });
      await app.click("subtitle", '[data-testid="subtitle-queue-toggle"]');
      const rows = `[...document.querySelectorAll('[data-testid="subtitle-queue"] li[data-id]')]`;
      const order = `return ${rows}.map((r) => r.querySelector(".src").textContent).join(" | ");`;
      await app.waitFor("subtitle", `return ${rows}.length === 3;`, {
        what: "the three replies queued",
        timeoutMs: 30_000,
      });
      const before = await app.run("subtitle", order);
      // The last reply's handle, as Tab brings a person there; Up moves it before the one above.
      await app.run("subtitle", `${rows}[2].querySelector('[data-testid="queue-handle"]').focus();`);
      await press(app, "subtitle", KEY.up);
      const moved = await app.waitFor(
        "subtitle",
        `const o = (() => { ${order} })(); return o !== ${JSON.stringify(before)} && o;`,
        {
          what: "the reply moved up",
        },
      );
      assert.equal(moved.split(" | ")[1], before.split(" | ")[2], `${before} → ${moved}`);
      assert.equal(await settledFocus(app, "subtitle"), "queue-handle", "the moved reply's handle keeps focus");

      // Subtitles & windows, opened by key.
      await app.run("subtitle", DIALOG_ESCAPES);
      await app.run("subtitle", `document.querySelector('[data-testid="subtitle-appearance"]').focus();`);
      await press(app, "subtitle", KEY.enter);
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="appearance-dialog"]');`, {
        what: "Subtitles & windows",
      });
      undo(async () => {
        if (await app.run("subtitle", `return !!document.querySelector('[data-testid="appearance-dialog"]');`))
          await app.click("subtitle", '[data-testid="appearance-done"]');
      });
      const dialog = '[data-testid="appearance-dialog"]';
      const inDialog = async (when) => {
        await settledFocus(app, "subtitle");
        const where = await app.run(
          "subtitle",
          `const a = document.activeElement; return { inside: !!a?.closest('${dialog}'), at: a?.dataset.testid || a?.getAttribute("aria-label") || a?.tagName };`,
        );
        const { escaped } = await app.run("subtitle", DIALOG_ESCAPES);
        assert.deepEqual(
          { inside: where.inside, escapes: escaped.map((x) => x.at) },
          { inside: true, escapes: [] },
          `focus ${when} (on ${where.at})`,
        );
      };
      // The font size slider, one step by Right: the size comes back from main.
      const size = `document.querySelector('${dialog} output')?.textContent`;
      const sizeBefore = await app.run("subtitle", `return ${size};`);
      await app.run("subtitle", `document.querySelector('${dialog} input[type="range"]').focus();`);
      await press(app, "subtitle", KEY.right);
      await app.waitFor("subtitle", `return ${size} !== ${JSON.stringify(sizeBefore)};`, {
        what: "the font size changed",
      });
      await inDialog("after Right on the font size");
      // A colour swatch by Space.
      const swatch = `${dialog} .swatch:not([aria-pressed="true"])`;
      const label = await app.run(
        "subtitle",
        `const s = document.querySelector('${swatch}'); s.focus(); return s.getAttribute("aria-label");`,
      );
      await press(app, "subtitle", KEY.space);
      await app.waitFor(
        "subtitle",
        `return document.querySelector('${dialog} .swatch[aria-label="${label}"]').getAttribute("aria-pressed") === "true";`,
        { what: `the colour ${label} chosen` },
      );
      await inDialog(`after Space on the colour ${label}`);
      await app.screenshot("subtitle", "floating-appearance-after-reorder");
    });

    test("Type a reply pressed in the floating window while sending live keeps focus through the switch", async ({
      app,
      undo,
    }) => {
      await ensureMeetingMicrophone(app, floatingWorld);
      await moveToFloating(app);
      undo(() => returnToMain(app));
      if (!(await app.run("subtitle", `return !!document.querySelector('[data-testid="input-mode"]');`)))
        await app.click("subtitle", '[data-testid="subtitle-layout"]');
      const tab = (group, n) => `document.querySelectorAll('[data-testid="${group}"] button')[${n}]`;
      await app.waitFor("subtitle", `return !!${tab("input-mode", 1)};`, { what: "the input mode tabs" });
      await app.run("subtitle", `${tab("input-mode", 1)}.click();`);
      await app.waitFor("subtitle", `return !!${tab("send-mode", 1)};`, { what: "the send mode tabs" });
      await app.run("subtitle", `${tab("send-mode", 1)}.click();`);
      const live = `document.querySelector('[data-testid="live-button"]')`;
      await app.waitFor("subtitle", `return !!${live} && !${live}.disabled;`, { what: "the live button" });
      await app.run("subtitle", `${live}.click();`);
      await app.waitFor("subtitle", `return ${live}?.classList.contains("stop");`, {
        what: "sending live",
        timeoutMs: 20_000,
      });
      // "Type a reply", as Tab brings a person there; what focus does from the key on is noted.
      await app.run(
        "subtitle",
        `const t = ${tab("input-mode", 0)}; t.focus(); window.__left = [];
         t.addEventListener("focusout", (e) => window.__left.push(e.relatedTarget?.dataset?.testid || e.relatedTarget?.tagName || "the page body"));`,
      );
      await press(app, "subtitle", KEY.enter);
      await app.waitFor(
        "subtitle",
        `return !document.querySelector('[data-testid="send-mode"]') && ${tab("input-mode", 0)}.getAttribute("aria-pressed") === "true" && ${tab("input-mode", 0)}.getAttribute("aria-busy") !== "true";`,
        { what: "typing again", timeoutMs: 20_000 },
      );
      await settledFocus(app, "subtitle");
      assert.deepEqual(
        await app.run(
          "subtitle",
          `return { onTab: document.activeElement === ${tab("input-mode", 0)}, left: window.__left };`,
        ),
        { onTab: true, left: [] },
        "focus stays on Type a reply",
      );
    });

    test("a control the page moves while it has focus gets focus back, not the page body", async ({ app }) => {
      // What a list drawing a row anew does: the focused control leaves its
      // place and comes back in the same moment, and the web view drops its
      // focus to the page body on the way.
      await app.run("main", `document.querySelector('[data-testid="move-to-floating"]').focus();`);
      const dropped = await app.run(
        "main",
        `const b = document.activeElement;
         b.parentNode.insertBefore(b, b.nextSibling);
         return document.activeElement === document.body;`,
      );
      assert.equal(dropped, true, "the move dropped focus to the body");
      await app.waitFor("main", `return document.activeElement?.dataset.testid === "move-to-floating";`, {
        what: "focus back on Move to floating window",
        timeoutMs: 5_000,
      });
    });
  },
);

// ---- the focus ring after an arrow key ------------------------------------------

/** The focused element and the ring drawn around it (its outline, else a shadow). */
const RING = `
  const a = document.activeElement;
  const s = getComputedStyle(a);
  const outline = s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2;
  return {
    at: (a.type === "radio" ? "radio:" : a.tagName.toLowerCase() + ":") + (a.labels?.[0]?.textContent ?? a.textContent).trim().replace(/\\s+/g, " ").slice(0, 40),
    ring: outline || s.boxShadow !== "none",
  };`;

/**
 * Tabs (through the X server) until a voice radio inside `within` has focus;
 * answers it with its ring, then presses Down and answers the radio reached.
 */
async function ringThroughVoices(app, within, name) {
  const onRadio = `const a = document.activeElement; return a?.type === "radio" && !!a.closest(${JSON.stringify(within)});`;
  for (let i = 0; i < 40 && !(await app.run("main", onRadio)); i++) await press(app, "main", KEY.tab);
  assert.ok(await app.run("main", onRadio), `Tab reached a voice in ${within}`);
  await settledFocus(app, "main");
  const tabbed = await app.run("main", RING);
  await press(app, "main", KEY.down);
  await app.waitFor("main", `return document.activeElement?.type === "radio" && document.activeElement.checked;`, {
    what: "the next voice chosen",
  });
  await settledFocus(app, "main");
  const arrowed = await app.run("main", RING);
  await app.screenshot("main", name);
  return { tabbed, arrowed };
}

suite("focus-ring", { app: { onboarded: false } }, (test) => {
  test("the voice lists draw the focus ring after Down as after Tab: first launch, Settings › Audio & devices", async ({
    app,
  }) => {
    await app.waitFor("main", `return !!document.querySelector('[data-testid="disclaimer-checkbox"]');`, {
      what: "the disclaimer",
      timeoutMs: 60_000,
    });
    await app.click("main", '[data-testid="disclaimer-checkbox"]');
    await app.click("main", '[data-testid="disclaimer-agree"]');
    await app.waitFor(
      "main",
      `return !!document.querySelector('[data-testid="first-launch-voice"] input[type="radio"]');`,
      {
        what: "the first-launch voices",
      },
    );
    const first = await ringThroughVoices(app, '[data-testid="first-launch-voice"]', "ring-first-launch-voice");
    // Past the tour and the invitation: the settings page.
    await app.run(
      "main",
      `localStorage.setItem("parlanto:main-tour-done", "1"); localStorage.setItem("parlanto:client-telemetry-prompted-v1", "1");`,
    );
    await app.click("main", '[data-testid="first-launch-start"]');
    await app.waitFor("main", `return !document.querySelector('[data-testid="first-launch-dialog"]');`);
    await showPage(app, "Settings");
    await app.click("main", '[data-testid="settings-tab-audio"]');
    await app.waitFor("main", `return !!document.querySelector('[data-testid="voice-choose"] input[type="radio"]');`, {
      what: "the settings' voices",
    });
    await app.run("main", `document.querySelector('[data-testid="settings-tab-audio"]').focus();`);
    const settings = await ringThroughVoices(app, '[data-testid="voice-choose"]', "ring-settings-voice");
    for (const [where, seen] of [
      ["first launch", first],
      ["Settings › Audio & devices", settings],
    ]) {
      assert.notEqual(seen.arrowed.at, seen.tabbed.at, `${where}: Down moved to the next voice`);
      assert.deepEqual(
        [seen.tabbed.ring, seen.arrowed.ring],
        [true, true],
        `${where}: the ring on ${seen.tabbed.at} (Tab), then on ${seen.arrowed.at} (Down)`,
      );
    }
  });
});
