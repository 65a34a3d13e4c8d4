// The session panel in the real application, signed in: the listen switch
// against the host's listen commands (the start configuration built from the
// host's capabilities, a refused start shown with the host's own text), the
// auto-save switch through the host, and caption events travelling through
// the shell's event system into the caption view, which settles them and
// leaves the open drafts "Unconfirmed" when listening stops. Then the whole
// listen road on a SimHAL world: a simulated meeting application speaks, the
// listen switch starts the real pipeline, the stand-in's scripted recognition
// and translation come back as captions in the window.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { recordingOpener, showPage, signIn, sleep } from "./lib/signin.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";
import { Child, runToEnd } from "./lib/processes.mjs";
import { paths } from "./lib/paths.mjs";
import { closeDialog, emitThroughShell } from "./lib/history.mjs";

const LANGUAGE_DIALOG = '[data-testid="language-dialog"]';
/** Undoes a language dialog left open: its Cancel. */
const closeLanguages = (app) =>
  closeDialog(app, "main", LANGUAGE_DIALOG, `${LANGUAGE_DIALOG} .panel-actions button:not(.primary)`);

/** The English the UI gives for the catalogued native text `native` (found by its code), or `native` itself when it is not catalogued. */
function englishNativeText(native) {
  const catalogue = readFileSync(new URL("../../src/shell/personTexts.generated.ts", import.meta.url), "utf8");
  const code = catalogue
    .split("\n")
    .map((line) => /^  ([A-Z0-9_]+): (".*"),$/.exec(line))
    .find((m) => m && JSON.parse(m[2]) === native)?.[1];
  if (!code) return native;
  const texts = readFileSync(new URL("../../src/i18n/features/personTexts.ts", import.meta.url), "utf8");
  const english = texts.slice(texts.indexOf("\n  en: {"));
  const row = new RegExp(`^    ${code}: ("(?:[^"\\\\]|\\\\.)*"),$`, "m").exec(english);
  return row ? JSON.parse(row[1]) : native;
}

/** Resolves after the page of `label` has drawn two more frames. */
async function frames(app, label = "main") {
  await app.window(label);
  await app.wd.executeAsync(
    `const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`,
  );
}

const opener = recordingOpener("session");

suite("session", { app: { account: true, env: { PARLANTO_OPENER: opener.script } } }, (test) => {
  test("the panel in the real window, signed in", async ({ app }) => {
    await signIn(app, opener);
    await showPage(app, "Session");
    await app.waitFor(
      "main",
      `return !!document.querySelector('[data-testid="session-panel"] [data-testid="listen-switch"]');`,
    );
    assert.equal(await app.run("main", `return !!document.getElementById("app-update-notice-slot");`), true);
    const caps = await app.invoke("main", "get_audio_platform_capabilities");
    assert.equal(caps.ok?.listenBackend, "processTap");
    await app.screenshot("main", "session-panel");
  });

  test("an open dialog keeps still as toasts leave: Apply pressed meanwhile closes it", async ({ app, undo }) => {
    await showPage(app, "Session");
    // Two different toasts: a second one of the same text only renews the first.
    const toastEvents = ["subtitle-source-matches-target", "transcript-save-error"];
    for (const [toasts, givesRoom] of [
      // A dialog clear of the toasts gives up nothing.
      [1, false],
      // One the toasts would lie over moves once, and stays there until it closes.
      [2, true],
    ]) {
      const at = `const b = document.querySelector('[data-testid="language-apply"]').getBoundingClientRect();
        return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };`;
      await app.waitFor("main", `return document.querySelectorAll(".toast").length === 0;`, { what: "no toast" });
      for (const event of toastEvents.slice(0, toasts)) await emitThroughShell(app, event, {});
      await app.waitFor(
        "main",
        `return document.querySelectorAll(".toast-container[data-placement] .toast").length === ${toasts};`,
        { what: `${toasts} toasts in their place` },
      );
      await app.click("main", '[data-testid="language-summary"]');
      undo(() => closeLanguages(app));
      await app.waitFor("main", `return !!document.querySelector('[data-testid="language-dialog"]');`);
      await frames(app);
      assert.equal(
        await app.run("main", `return document.documentElement.hasAttribute("data-toast-reserve");`),
        givesRoom,
        `the dialog gives ${toasts} toasts room`,
      );
      const pressed = await app.run("main", at);
      await app.wd.pointerDown(await app.wd.findElement('[data-testid="language-apply"]'));
      // The toasts go while the button is held down.
      await app.run("main", `for (const close of document.querySelectorAll(".toast .toast-close")) close.click();`);
      await app.waitFor("main", `return document.querySelectorAll(".toast").length === 0;`, {
        what: "the toasts gone",
      });
      await frames(app);
      assert.deepEqual(await app.run("main", at), pressed, "Apply stays where it was pressed");
      await app.wd.pointerUp(pressed.x, pressed.y);
      await app.waitFor("main", `return !document.querySelector('[data-testid="language-dialog"]');`, {
        what: "Apply to close the dialog",
      });
    }
  });

  test("the auto-save switch goes through the host and shows its state", async ({ app }) => {
    await app.click("main", '[data-testid="auto-save-switch"]');
    await app.waitFor(
      "main",
      `return document.querySelector('[data-testid="auto-save-switch"]').getAttribute("aria-busy") === "false";`,
      {
        what: "auto-save settled",
      },
    );
    const host = await app.invoke("main", "get_auto_save_status");
    const shown = await app.run("main", `return document.querySelector('[data-testid="auto-save-switch"]').checked;`);
    assert.equal(typeof host.ok?.enabled, "boolean", JSON.stringify(host));
    assert.equal(shown, host.ok.enabled, "the switch shows the host's state");
  });

  test("the listen switch asks the host; a refusal shows its text and the retry state", async ({ app }) => {
    await app.click("main", '[data-testid="listen-switch"]');
    const state = await app.waitFor(
      "main",
      `const s = document.querySelector('[data-testid="listen-switch"]');
       return s.dataset.transition === "startFailed" ? "startFailed" : s.getAttribute("aria-checked") === "true" ? "listening" : null;`,
      { what: "the start to settle", timeoutMs: 30_000 },
    );
    if (state === "startFailed") {
      const toast = await app.waitFor(
        "main",
        `return [...document.querySelectorAll(".toast")].map((t) => t.innerText).join("\\n");`,
      );
      const direct = await app.invoke("main", "start_listen_pipeline", {
        config: {
          source_lang: "ja",
          target_lang: "en",
          capture_device: null,
          backend: "processTap",
          transcript_header_lang: "en",
          start_processing: true,
          asr_keyterms: [],
        },
      });
      assert.ok(direct.err, "the host refuses a start now too");
      // The UI shows the host's text in the person's language (English here)
      // where its table of native texts knows it, and as it is otherwise.
      const expected = englishNativeText(direct.err);
      assert.ok(toast.includes(expected), `toast shows the host's text (${expected}): ${toast}`);
      assert.equal(
        await app.run("main", `return document.querySelector('[data-testid="listen-switch"]').title;`),
        "Retry starting listening",
      );
      // The failed start is drawn in the failure colours, and its hint names
      // what the start failed on: here, as the toast says, the meeting audio.
      // The pill fades into its colours: they are read once it has.
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="listen-switch"]').getAnimations().length === 0;`,
        { what: "the switch's colours settled" },
      );
      const look = await app.run(
        "main",
        `
        const s = document.querySelector('[data-testid="listen-switch"]');
        // The failure colours, at rest and under the pointer (the click left it there).
        const danger = ["--btn-danger-bg", "--btn-danger-hover"].map((token) => {
          const probe = document.createElement("span");
          probe.style.background = "var(" + token + ")";
          document.getElementById("root").append(probe);
          const colour = getComputedStyle(probe).backgroundColor;
          probe.remove();
          return colour;
        });
        return { background: getComputedStyle(s).backgroundColor, danger, hint: s.querySelector(".listen-switch-hint")?.textContent ?? "" };`,
      );
      assert.ok(look.danger.includes(look.background), `the failed start's pill: ${JSON.stringify(look)}`);
      // The meeting audio is what the start failed on when its error says so by
      // its kind or code, never by its words.
      const meetingAudio =
        ["capture_failed", "target_exited"].includes(direct.kind) ||
        ["NO_MEETING_SOURCE", "MEETING_SOURCE_NOT_PLAYING", "MEETING_APP_EXITED", "NO_TAP_OBJECT"].includes(
          direct.code,
        );
      if (meetingAudio) {
        assert.equal(look.hint, "Check that the meeting app is open and playing audio, then use the switch to retry.");
      } else {
        assert.notEqual(
          look.hint,
          "Check that the meeting app is open and playing audio, then use the switch to retry.",
          direct.err,
        );
      }
      await app.screenshot("main", "listen-start-refused");
    } else {
      await app.screenshot("main", "listen-started");
      await app.click("main", '[data-testid="listen-switch"]');
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked") === "false";`,
      );
    }
  });

  test("caption events through the shell settle in the view; stopping leaves drafts unconfirmed", async ({ app }) => {
    await emitThroughShell(app, "realtime-resumed", { direction: "listen" });
    await emitThroughShell(app, "realtime-caption-drafts", {
      segments: [
        { id: "n1", original: "本日はお集まりいただきありがとうございます", revision: 1 },
        { id: "n2", original: "<img src=x onerror=window.__pwned=1>", revision: 1 },
        { id: "n3", original: "次の議題に移ります", revision: 1 },
      ],
      sourceLang: "ja",
      targetLang: "en",
    });
    await emitThroughShell(app, "realtime-segment", {
      id: "n1",
      original: "本日はお集まりいただきありがとうございます",
      translated: "Thank you all for coming today.",
      revision: 1,
    });
    await emitThroughShell(app, "realtime-segment", {
      id: "n2",
      original: "<img src=x onerror=window.__pwned=1>",
      translated: "<b>markup</b>",
      revision: 1,
    });
    await emitThroughShell(app, "realtime-draft-translation", {
      id: "n3",
      original: "次の議題に移ります",
      translated: "Moving on to the next",
      revision: 1,
    });
    await app.waitFor(
      "main",
      `return document.querySelector('.caption-entry[data-id="n3"]')?.dataset.status === "provisional";`,
    );
    assert.equal(
      await app.run("main", `return document.querySelector('.caption-entry[data-id="n1"]').dataset.status;`),
      "final",
    );
    assert.equal(
      await app.run(
        "main",
        `return document.querySelector('.caption-entry[data-id="n2"] .caption-primary').textContent;`,
      ),
      "<b>markup</b>",
    );
    assert.equal(
      await app.run(
        "main",
        `return document.querySelectorAll(".caption-view img, .caption-view b").length + String(window.__pwned);`,
      ),
      "0undefined",
    );
    await sleep(200);
    await app.screenshot("main", "captions-settled");

    await emitThroughShell(app, "realtime-stopped", {
      direction: "listen",
      unfinished: [{ id: "n3", original: "次の議題に移ります", revision: 1 }],
    });
    await app.waitFor(
      "main",
      `return document.querySelector('.caption-entry[data-id="n3"]')?.dataset.status === "incomplete";`,
    );
    const status = await app.run(
      "main",
      `return document.querySelector('.caption-entry[data-id="n3"] .caption-status').textContent;`,
    );
    assert.equal(status, "Unconfirmed");
    assert.equal(
      await app.run(
        "main",
        `return document.querySelector('.caption-entry[data-id="n3"] .caption-primary').textContent;`,
      ),
      "Moving on to the next",
    );
    assert.equal(
      await app.run(
        "main",
        `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked");`,
      ),
      "false",
    );
    await sleep(200);
    await app.screenshot("main", "captions-unconfirmed");

    await app.click("main", '[data-testid="caption-history"]');
    await app.waitFor(
      "main",
      `return document.querySelectorAll('[data-testid="history-dialog"] .caption-entry').length === 3;`,
    );
    await sleep(200);
    await app.screenshot("main", "history-dialog");
    await app.run("main", `document.querySelector('[data-testid="history-dialog"] .history-header button').click();`);
    await app.waitFor("main", `return !document.querySelector('[data-testid="history-dialog"]');`, {
      what: "the history dialog closed",
    });
  });

  test("a recognition fault's banner stays while captions begun before it settle and goes once listening recovers", async ({
    app,
  }) => {
    const banner = `return !!document.querySelector('[data-testid="runtime-error-card"][data-code="ASR_PROVIDER_UNAVAILABLE"]');`;
    await emitThroughShell(app, "realtime-resumed", { direction: "listen" });
    await emitThroughShell(app, "realtime-caption-drafts", {
      segments: [{ id: "r1", original: "予算の話です", revision: 1 }],
      sourceLang: "ja",
      targetLang: "en",
    });
    await app.waitFor("main", `return !!document.querySelector('.caption-entry[data-id="r1"]');`, {
      what: "the caption begun before the fault",
    });
    await sleep(20);
    await emitThroughShell(app, "realtime-error", {
      direction: "listen",
      stage: "asr_stream",
      service: "asr",
      message: "speech recognition provider unavailable",
      personText: { serverCode: "PROVIDER_UNAVAILABLE" },
    });
    await app.waitFor("main", banner, { what: "the recognition banner" });
    assert.match(
      await app.run(
        "main",
        `return document.querySelector('[data-testid="runtime-error-card"][data-code="ASR_PROVIDER_UNAVAILABLE"]').innerText;`,
      ),
      /Speech recognition is unavailable/,
    );
    await emitThroughShell(app, "realtime-segment", {
      id: "r1",
      original: "予算の話です",
      translated: "This is about the budget.",
      revision: 1,
    });
    await app.waitFor(
      "main",
      `return document.querySelector('.caption-entry[data-id="r1"]')?.dataset.status === "final";`,
      { what: "the earlier caption settled" },
    );
    await sleep(200);
    assert.equal(await app.run("main", banner), true, "a caption begun before the fault proves nothing");
    await app.screenshot("main", "recognition-fault-banner");
    await sleep(20);
    await emitThroughShell(app, "realtime-caption-drafts", {
      segments: [{ id: "r2", original: "来週の予定です", revision: 1 }],
      sourceLang: "ja",
      targetLang: "en",
    });
    await emitThroughShell(app, "realtime-segment", {
      id: "r2",
      original: "来週の予定です",
      translated: "This is next week's plan.",
      revision: 1,
    });
    await app.waitFor(
      "main",
      `return !document.querySelector('[data-testid="runtime-error-card"][data-code="ASR_PROVIDER_UNAVAILABLE"]');`,
      { what: "the banner gone with listening recovered" },
    );
    await app.screenshot("main", "recognition-recovered");
    await emitThroughShell(app, "realtime-stopped", { direction: "listen", unfinished: [] });
  });
});

// ---- the real listen pipeline ---------------------------------------------------

const world = mkdtempSync(join(tmpdir(), "parlanto-session-world-"));
const pcmDir = mkdtempSync(join(tmpdir(), "parlanto-session-pcm-"));
const meetingAppBinary =
  process.env.PARLANTO_SIM_MEETING_APP || join(paths.build, "tools/sim-meeting-app/sim-meeting-app");
const listenOpener = recordingOpener("session-listen");

/** Recognition results of the stand-in, sent once so many 16 kHz samples have arrived. */
const asrResult = (type, text) =>
  JSON.stringify({
    type,
    text,
    isFinal: type === "asr_final",
    speechFinal: type === "asr_final",
    confidence: 0.9,
    wordConfidence: 0.9,
  });
const SPEECH = "Good morning everyone. Thanks for joining us. Let's look at the budget for next quarter.";
const STALLED = "Can everyone hear";
const DROPPED = "Shall we begin";

/**
 * Starts listening on the stand-in's next recognition session, whose script
 * ends in a fault after one draft, and waits until the session has failed;
 * answers what the person reads then (the runtime issue's card and its
 * details, the listen switch, the draft) and the host's error line. The card
 * is dismissed again before it answers.
 */
async function listenUntilFault(app, heard, shot) {
  const errorLines = () => app.output.filter((l) => l.includes("asr_task error:"));
  const before = errorLines().length;
  await app.click("main", '[data-testid="listen-switch"]');
  await app.waitFor(
    "main",
    `const s = document.querySelector('[data-testid="listen-switch"]');
     return s.getAttribute("aria-checked") === "true" && s.dataset.transition === "idle";`,
    { what: "listening to start", timeoutMs: 30_000 },
  );
  const draft = `[...document.querySelectorAll('.caption-entry[data-direction="listen"]')].find((x) => x.textContent.includes(${JSON.stringify(heard)}))`;
  await app.waitFor("main", `return !!${draft};`, { what: `the draft "${heard}"`, timeoutMs: 30_000 });
  // A stalled stream is noticed by its watch, some seconds after the last word.
  const shown = await app.waitFor(
    "main",
    `const card = document.querySelector('[data-testid="runtime-error-card"]');
     const s = document.querySelector('[data-testid="listen-switch"]');
     const d = ${draft};
     return card && s.getAttribute("aria-checked") === "false" && s.dataset.transition === "idle"
       ? {
           code: card.dataset.code,
           feature: card.querySelector(".runtime-error-feature").textContent,
           title: card.querySelector(".runtime-error-title").textContent,
           listen: s.querySelector(".listen-switch-heading")?.textContent ?? "",
           draft: d?.querySelector(".caption-status")?.textContent ?? "",
         }
       : null;`,
    { what: "the failed session shown", timeoutMs: 45_000 },
  );
  const hostError = errorLines().slice(before).join(" | ");
  await app.click("main", '[data-testid="runtime-error-details-open"]');
  shown.message = await app.waitFor(
    "main",
    `return document.querySelector('[data-testid="runtime-error-details"] .runtime-error-meta + p')?.textContent ?? null;`,
    { what: "the issue's details" },
  );
  await app.screenshot("main", shot);
  await app.click("main", '[data-testid="runtime-error-details"] .dialog-head button');
  await app.waitFor("main", `return !document.querySelector('[data-testid="runtime-error-details"]');`, {
    what: "the details closed",
  });
  await app.click("main", '[data-testid="runtime-error-dismiss"]');
  await app.waitFor("main", `return !document.querySelector('[data-testid="runtime-error-card"]');`, {
    what: "the issue dismissed",
  });
  return { shown, hostError };
}

/** What the person reads after a recognition stream that broke off. */
const INTERRUPTED = {
  code: "ASR_STREAM_INTERRUPTED",
  feature: "Listen subtitles",
  title: "Speech recognition was interrupted",
  listen: "Listening stopped",
  draft: "Unconfirmed",
  message: "Speech recognition stopped unexpectedly. Restart the affected meeting translation or voice input.",
};

/** A WAV's 16-bit mono samples and rate (the first channel when there are more). */
function readWav(bytes) {
  let at = 12;
  let rate = 0;
  let channels = 1;
  for (; at + 8 <= bytes.length;) {
    const id = bytes.toString("ascii", at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === "fmt ") {
      channels = bytes.readUInt16LE(at + 10);
      rate = bytes.readUInt32LE(at + 12);
    } else if (id === "data") {
      const frames = Math.floor(Math.min(size, bytes.length - at - 8) / (2 * channels));
      const samples = new Float64Array(frames);
      for (let i = 0; i < frames; i++) samples[i] = bytes.readInt16LE(at + 8 + i * 2 * channels) / 32768;
      return { rate, samples };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error("no data chunk");
}

/** Loudness per 20 ms. */
function envelope(samples, rate) {
  const frame = Math.round(rate * 0.02);
  const out = [];
  for (let i = 0; i + frame <= samples.length; i += frame) {
    let sum = 0;
    for (let j = i; j < i + frame; j++) sum += samples[j] * samples[j];
    out.push(Math.sqrt(sum / frame));
  }
  return out;
}

/** The best correlation of the received loudness with the looping speech's, over every start offset. */
function bestCorrelation(received, speech) {
  const n = received.length;
  let best = -1;
  for (let shift = 0; shift < speech.length; shift++) {
    const ref = Array.from({ length: n }, (_, i) => speech[(shift + i) % speech.length]);
    const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
    const ma = mean(received);
    const mb = mean(ref);
    let num = 0;
    let da = 0;
    let db = 0;
    for (let i = 0; i < n; i++) {
      num += (received[i] - ma) * (ref[i] - mb);
      da += (received[i] - ma) ** 2;
      db += (ref[i] - mb) ** 2;
    }
    if (da > 0 && db > 0) best = Math.max(best, num / Math.sqrt(da * db));
  }
  return best;
}

let meetingApp = null;
let speechWav = null;

suite(
  "session-listen",
  {
    app: {
      account: true,
      env: { PARLANTO_OPENER: listenOpener.script, PARLANTO_SIMHAL_WORLD: world },
      scenario: {
        asr: {
          sessions: [
            [
              { after_samples: 8000, text: asrResult("asr_interim", "Good morning") },
              { after_samples: 16000, text: asrResult("asr_final", "Good morning everyone.") },
              { after_samples: 28000, text: asrResult("asr_interim", "Thanks for joining") },
              { after_samples: 36000, text: asrResult("asr_final", "Thanks for joining us.") },
              { after_samples: 48000, text: asrResult("asr_interim", "Let's look at the budget") },
            ],
            // The second start: one draft, then the service neither reads nor writes.
            [
              { after_samples: 8000, text: asrResult("asr_interim", STALLED) },
              { after_samples: 16000, stall: true },
            ],
            // The third: one draft, then the connection goes without a close frame.
            [
              { after_samples: 8000, text: asrResult("asr_interim", DROPPED) },
              { after_samples: 16000, drop: true },
            ],
          ],
          pcm_dir: pcmDir,
        },
        translate: {
          answers: {
            "Good morning everyone.": "皆さん、おはようございます。",
            "Thanks for joining us.": "ご参加ありがとうございます。",
            "Let's look at the budget": "予算を見てみましょう",
          },
        },
      },
    },
  },
  (test) => {
    test("a meeting application speaks; the listen switch starts the real pipeline and captions settle", async ({
      app,
      undo,
    }) => {
      if (!existsSync(meetingAppBinary)) throw new SkipTest(`sim-meeting-app missing (${meetingAppBinary})`);
      speechWav = join(world, "speech.wav");
      const spoken = await runToEnd("espeak-ng", ["-v", "en-us", "-s", "150", "-w", speechWav, SPEECH]);
      if (spoken.code !== 0) throw new SkipTest(`espeak-ng failed: ${spoken.lines.join(" ")}`);
      meetingApp = new Child(
        "sim-meeting-app",
        meetingAppBinary,
        ["--world", world, "--bundle-id", "us.zoom.xos", "--name", "Zoom", "--wav", speechWav],
        {
          env: { ...process.env, PARLANTO_SIMHAL_WORLD: world },
        },
      );
      await meetingApp.waitForLine(/\[sim-meeting-app\] ready pid=/, 20_000);

      await signIn(app, listenOpener);
      await showPage(app, "Session");
      // The other person speaks English; captions are in Japanese.
      await app.click("main", '[data-testid="language-summary"]');
      undo(() => closeLanguages(app));
      await app.waitFor("main", `return !!document.querySelector('[data-testid="language-dialog"]');`);
      for (const [id, value] of [
        ["language-other", "en"],
        ["language-my", "ja"],
      ]) {
        await app.run(
          "main",
          `const s = document.querySelector('[data-testid="${id}"]'); s.value = ${JSON.stringify(value)}; s.dispatchEvent(new Event("change", { bubbles: true }));`,
        );
      }
      await app.click("main", '[data-testid="language-apply"]');
      await app.waitFor("main", `return !document.querySelector('[data-testid="language-dialog"]');`);

      await app.click("main", '[data-testid="listen-switch"]');
      const state = await app.waitFor(
        "main",
        `const s = document.querySelector('[data-testid="listen-switch"]');
         return s.dataset.transition === "startFailed" ? "startFailed" : s.getAttribute("aria-checked") === "true" && s.dataset.transition === "idle" ? "listening" : null;`,
        { what: "listening to start", timeoutMs: 30_000 },
      );
      if (state !== "listening") {
        const toasts = await app.run(
          "main",
          `return [...document.querySelectorAll(".toast")].map((t) => t.innerText).join(" | ");`,
        );
        assert.fail(`listening did not start: ${toasts}`);
      }

      // Two sentences settle with the stand-in's translations; the third stays a draft.
      const settled = await app.waitFor(
        "main",
        `const e = [...document.querySelectorAll('.caption-entry[data-direction="listen"]')];
         const finals = e.filter((x) => x.dataset.status === "final");
         const open = e.filter((x) => x.dataset.status !== "final");
         return finals.length >= 2 && open.some((x) => /budget|予算/.test(x.textContent))
           ? e.map((x) => [x.dataset.status, x.querySelector(".caption-primary")?.textContent, x.querySelector(".caption-secondary")?.textContent ?? ""])
           : null;`,
        { what: "two settled captions and an open draft", timeoutMs: 45_000 },
      );
      assert.deepEqual(settled.slice(0, 2), [
        ["final", "皆さん、おはようございます。", "Good morning everyone."],
        ["final", "ご参加ありがとうございます。", "Thanks for joining us."],
      ]);
      assert.equal(settled.length, 3, JSON.stringify(settled));
      await sleep(300);
      await app.screenshot("main", "listen-captions-live");
    });

    test("switching off leaves the open draft unconfirmed; the stand-in heard the meeting", async ({ app }) => {
      if (!meetingApp) throw new SkipTest("no meeting application");
      await app.click("main", '[data-testid="listen-switch"]');
      await app.waitFor(
        "main",
        `const s = document.querySelector('[data-testid="listen-switch"]');
         return s.getAttribute("aria-checked") === "false" && s.dataset.transition === "idle";`,
        { what: "listening to stop", timeoutMs: 20_000 },
      );
      const entries = await app.waitFor(
        "main",
        `const e = [...document.querySelectorAll('.caption-entry[data-direction="listen"]')];
         return e.some((x) => x.dataset.status === "incomplete")
           ? e.map((x) => [x.dataset.status, x.querySelector(".caption-status")?.textContent ?? ""])
           : null;`,
        { what: "the open draft to become unconfirmed" },
      );
      assert.deepEqual(
        entries.map(([status]) => status),
        ["final", "final", "incomplete"],
      );
      assert.equal(entries[2][1], "Unconfirmed");
      await sleep(300);
      await app.screenshot("main", "listen-stopped-unconfirmed");

      // The recognition session carried the meeting application's speech.
      const handshakes = app.standin.requests().filter((r) => r.path?.startsWith("/v1/asr/stream"));
      assert.ok(handshakes.length >= 1, "the host opened the recognition stream");
      const file = await (async () => {
        for (let i = 0; i < 100; i++) {
          const found = readdirSync(pcmDir).filter((f) => f.endsWith(".pcm"));
          if (found.length) return join(pcmDir, found[0]);
          await sleep(100);
        }
        throw new Error("the stand-in saved no recognition audio");
      })();
      const pcm = readFileSync(file);
      const received = new Float64Array(Math.floor(pcm.length / 2));
      for (let i = 0; i < received.length; i++) received[i] = pcm.readInt16LE(i * 2) / 32768;
      assert.ok(received.length >= 48000, `received ${received.length} samples`);
      const speech = readWav(readFileSync(speechWav));
      // Loudness over time follows the speech (start offset unknown: it loops),
      // past the capture's first half second. A starved machine may drop
      // capture frames from a full channel (its "[capture-timing]" line says
      // so), and the stand-in's copy jumps there: so 1.5 s stretches of it,
      // one every 0.5 s, each against every offset of the speech; the best
      // one must follow it.
      const from = Math.min(8000, received.length - 48000);
      const got = envelope(received.subarray(from), 16000);
      const spoken = envelope(speech.samples, speech.rate);
      let correlation = -1;
      for (let at = 0; at + 75 <= got.length; at += 25) {
        correlation = Math.max(correlation, bestCorrelation(got.slice(at, at + 75), spoken));
      }
      assert.ok(correlation > 0.8, `received audio follows the spoken WAV: correlation ${correlation.toFixed(3)}`);
    });

    test("a recognition stream that stalls reads as interrupted recognition; the draft stays unconfirmed", async ({
      app,
    }) => {
      if (!meetingApp) throw new SkipTest("no meeting application");
      const { shown, hostError } = await listenUntilFault(app, STALLED, "recognition-stalled");
      assert.deepEqual(shown, INTERRUPTED, hostError);
      // Only a watch can notice a service that has gone quiet.
      assert.match(hostError, /timed out/, "the stream's watch ended the session");
    });

    test("a recognition connection dropped without a close frame reads as interrupted recognition", async ({ app }) => {
      if (!meetingApp) throw new SkipTest("no meeting application");
      const { shown, hostError } = await listenUntilFault(app, DROPPED, "recognition-dropped");
      assert.deepEqual(shown, INTERRUPTED, hostError);
      assert.doesNotMatch(hostError, /timed out/, "a dropped connection is noticed when it goes");
      await meetingApp.stop();
    });
  },
);
