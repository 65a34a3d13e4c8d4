// Phrases and voices in the real application, signed in: the voice library
// lists the stand-in's catalog, the chosen clone voice travels with the next
// phrase's synthesis to the stand-in, and the phrase plays into the virtual
// microphone "Parlanto Microphone" of the SimHAL world, where a simulated
// meeting application records it, until the host reports "playback-done";
// a typed reply at the slow speed reaches the microphone a quarter longer.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ensureMeetingMicrophone, presetVoice, recordMeeting as recordAudio, tool } from "./lib/audio.mjs";
import { recordingOpener, showPage, signIn, sleep } from "./lib/signin.mjs";
import { suite, SkipTest } from "./lib/suite.mjs";

const opener = recordingOpener("phrases");
const scratch = mkdtempSync(join(tmpdir(), "parlanto-phrases-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
const world = join(scratch, "simhal-world");
const catalogFile = join(scratch, "voices.json");
const TYPED_JA = "少々お待ちください";

writeFileSync(
  catalogFile,
  JSON.stringify({
    voices: [
      ...["preset.ja.female", "preset.ja.male", "preset.en.female", "preset.en.male"].map(presetVoice),
      {
        id: "clone-1",
        name: "Ada (office)",
        language: "en",
        availableLanguages: ["en", "ja"],
        kind: "clone",
        origin: "app",
        status: "ready",
        version: 2,
      },
    ],
    model: "voice-model-7",
    quota: { selfUsed: 1, selfLimit: 2, creationAttemptsUsed: 1, creationAttemptsLimit: 3, importedUsed: 0 },
  }),
);

/** A meeting application recording the virtual microphone until finish(). */
const recordMeeting = (name) => recordAudio(world, join(scratch, `${name}.wav`));

/** Waits for the next "playback-done" the page heard after `count` earlier ones. */
function nextDone(app, count) {
  return app.waitFor("main", `return window.__doneEvents.length > ${count} ? window.__doneEvents[${count}] : null;`, {
    what: "playback-done",
    timeoutMs: 30_000,
  });
}

const synthesisRequests = (app) =>
  app.standin
    .requests()
    .filter((r) => r.method === "POST" && r.path === "/v1/tts/synthesize")
    .map((r) => JSON.parse(r.body));

suite(
  "phrases",
  {
    app: {
      account: true,
      standinArgs: ["--voices", catalogFile],
      scenario: {
        routes: [
          {
            method: "POST",
            path: "/v1/translate",
            reply: { status: 200, json: { result: { translatedText: TYPED_JA } } },
          },
        ],
      },
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world },
    },
  },
  (test) => {
    test("signed in, the voice library lists the stand-in's voices; the clone voice is applied", async ({ app }) => {
      // The meeting speaks Japanese: the phrase versions and the voice are for "ja".
      await app.reload(
        "main",
        `localStorage.setItem("parlanto:language:speak-source", "en");
        localStorage.setItem("parlanto:language:speak-target", "ja");`,
      );
      await signIn(app, opener);
      await showPage(app, "Settings");
      // The voice library sits in the settings page's audio tab.
      await app.waitFor("main", `return !!document.querySelector('[data-testid="settings-tab-audio"]');`, {
        what: "the audio settings tab",
      });
      await app.click("main", '[data-testid="settings-tab-audio"]');
      await app
        .waitFor(
          "main",
          `return !!document.querySelector('[data-testid="voice-library"] [data-voice-id="clone-1"] input[type="radio"]');`,
          {
            what: "the clone voice in the library",
            timeoutMs: 30_000,
          },
        )
        .catch(async (error) => {
          const shown = await app
            .run("main", `return document.querySelector('[data-testid="voice-library"]')?.innerText;`)
            .catch(() => "");
          throw new Error(`${error.message}\nthe library shows: ${shown}`);
        });
      const listed = await app.run(
        "main",
        `return [...document.querySelectorAll('[data-testid="voice-choose"] [data-voice-id]')].map((r) => r.dataset.voiceId);`,
      );
      assert.ok(listed.includes("preset.ja.female") && listed.includes("clone-1"), `listed: ${listed}`);
      assert.equal(
        await app.run("main", `return document.querySelector('[data-voice-id="clone-1"] .voice-name').textContent;`),
        "Ada (office)",
      );
      // The sign-in hint may still be up; it is not part of this picture.
      await app.run(
        "main",
        `document.querySelectorAll(".toast .toast-close").forEach((b) => b.click());
        document.querySelector('[data-testid="voice-library"]').scrollIntoView();`,
      );
      await sleep(300);
      await app.screenshot("main", "voice-library");

      await app.click("main", '[data-voice-id="clone-1"] input[type="radio"]');
      await app.click("main", '[data-testid="voice-apply"]');
      const stored = await app.waitFor(
        "main",
        `const key = Object.keys(localStorage).find((k) => k.startsWith("parlanto:voices:v1:"));
         const v = key && JSON.parse(localStorage.getItem(key));
         return v && v.ja && v.ja.id === "clone-1" ? v.ja : null;`,
        { what: "the stored voice choice" },
      );
      assert.deepEqual(stored, { id: "clone-1", version: 2 });
    });

    test("Play now synthesises with the clone voice and plays into the virtual microphone until playback-done", async ({
      app,
    }) => {
      for (const name of ["sim-meeting-app", "simhal-ctl"])
        if (!existsSync(tool(name))) throw new SkipTest(`${name} is not built`);
      // The page's own record of the host's "playback-done" events.
      await app.run(
        "main",
        `window.__doneEvents = [];
        window.__PARLANTO__.listen("playback-done", (e) => window.__doneEvents.push(e.payload), { target: { kind: "Any" } });`,
      );
      await ensureMeetingMicrophone(app, world);

      // A meeting application records the microphone while the phrase plays.
      const meeting = await recordMeeting("phrase-heard");

      await showPage(app, "Resources");
      await app.waitFor(
        "main",
        `return !!document.querySelector('[data-testid="phrase-card"][data-preset-id="4"] [data-testid="phrase-play-now"]:not([disabled])');`,
        {
          what: "a playable phrase",
        },
      );
      const before = synthesisRequests(app).length;
      await app.click("main", '[data-testid="phrase-card"][data-preset-id="4"] [data-testid="phrase-play-now"]');
      const done = await nextDone(app, 0);
      assert.match(String(done.reason), /^[Cc]ompleted$/, JSON.stringify(done));
      assert.match(String(done.owner), /^type_?[Qq]ueue$/, JSON.stringify(done));

      const sent = synthesisRequests(app).slice(before);
      assert.equal(sent.length, 1, JSON.stringify(sent));
      assert.equal(sent[0].voiceId, "clone-1");
      assert.equal(sent[0].text, "ありがとうございます");

      // The stand-in's synthesis is a second of tone; the meeting heard it.
      const heard = await meeting.finish();
      assert.ok(heard > 0.7 && heard < 1.5, `the meeting heard ${heard.toFixed(2)} s of speech`);
      await app.run(
        "main",
        `document.querySelector('[data-testid="phrase-card"][data-preset-id="4"]').scrollIntoView({ block: "center" });`,
      );
      await sleep(200);
      await app.screenshot("main", "phrase-played");
    });

    test("a typed reply at the slow speed plays a quarter longer than its synthesised speech", async ({ app }) => {
      for (const name of ["sim-meeting-app", "simhal-ctl"])
        if (!existsSync(tool(name))) throw new SkipTest(`${name} is not built`);
      await showPage(app, "Session");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="reply-source"]:not([disabled])');`, {
        what: "the reply composer",
      });
      // Sent directly, without the review step, at the slow speed.
      await app.run(
        "main",
        `
        const review = document.querySelector('[data-testid="review-option"]');
        if (review && review.checked) review.click();
        const speed = document.querySelector('[data-testid="speaking-speed"]');
        speed.value = "slow";
        speed.dispatchEvent(new Event("change", { bubbles: true }));
        const field = document.querySelector('[data-testid="reply-source"]');
        field.value = "One moment, please.";
        field.dispatchEvent(new Event("input", { bubbles: true }));`,
      );
      await app.waitFor("main", `return !!document.querySelector('[data-testid="composer-main"]:not([disabled])');`, {
        what: "the send button",
      });
      const doneBefore = await app.run("main", `return window.__doneEvents.length;`);
      const linesBefore = app.output.length;
      const before = synthesisRequests(app).length;
      const meeting = await recordMeeting("typed-heard");
      await app.click("main", '[data-testid="composer-main"]');
      const done = await nextDone(app, doneBefore);
      assert.match(String(done.reason), /^[Cc]ompleted$/, JSON.stringify(done));

      const sent = synthesisRequests(app).slice(before);
      assert.equal(sent.length, 1, JSON.stringify(sent));
      assert.equal(sent[0].text, TYPED_JA);
      assert.equal(sent[0].voiceId, "clone-1");
      // The stand-in answered one second at 24 kHz; the host was handed 1.25 s (±1 frame).
      const played = app.output
        .slice(linesBefore)
        .map((l) => /^\[audio\] play_wav: rate=(\d+), channels=(\d+), samples=(\d+)/.exec(l))
        .filter(Boolean);
      assert.equal(played.length, 1, app.output.slice(linesBefore).join("\n"));
      const [, rate, channels, samples] = played[0].map(Number);
      const frames = samples / channels;
      assert.ok(Math.abs(frames - 1.25 * rate) <= 1, `played ${frames} frames at ${rate} Hz`);
      const heard = await meeting.finish();
      assert.ok(heard > 1.1 && heard < 1.6, `the meeting heard ${heard.toFixed(2)} s of speech`);
      await app.screenshot("main", "typed-slow-played");
    });
  },
);
