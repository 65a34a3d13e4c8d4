// The speak pane in the real application, signed in, on a SimHAL world: a
// typed reply previewed with the safety review shows the number its scripted
// translation changed; confirmed, it is synthesised and played into the
// virtual microphone "Parlanto Microphone", where a simulated meeting
// application records it, and lands in the timeline and the recently-sent
// list. Holding the talk button while the SimHAL microphone plays spoken
// English puts the stand-in's scripted recognition into the composer.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ensureMeetingMicrophone, microphoneSays, presetVoice, readPcm16, recordMeeting, tool } from "./lib/audio.mjs";

import { recordingOpener, showPage, signIn, sleep } from "./lib/signin.mjs";
import { suite, SkipTest } from "./lib/suite.mjs";

const opener = recordingOpener("speak");
const scratch = mkdtempSync(join(tmpdir(), "parlanto-speak-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
const world = join(scratch, "simhal-world");
const catalogFile = join(scratch, "voices.json");

const TYPED = "Please send 100 units today.";
// The scripted translation changed the amount: the review must show it.
const TRANSLATED = "本日1000個送ってください。";
const RECOGNISED = "Could you send the report by Friday?";

writeFileSync(
  catalogFile,
  JSON.stringify({
    voices: ["preset.ja.female", "preset.en.female"].map(presetVoice),
    model: "voice-model-7",
    quota: { selfUsed: 0, selfLimit: 2, creationAttemptsUsed: 0, creationAttemptsLimit: 3, importedUsed: 0 },
  }),
);

const pane = (app, script) => app.run("main", script);
const phaseIs = (app, phase, timeoutMs = 20_000) =>
  app.waitFor(
    "main",
    `return document.querySelector('[data-testid="speak-pane-body"]')?.dataset.phase === ${JSON.stringify(phase)};`,
    {
      what: `speak phase ${phase}`,
      timeoutMs,
    },
  );

suite(
  "speak",
  {
    app: {
      account: true,
      standinArgs: ["--voices", catalogFile],
      scenario: {
        routes: [
          {
            method: "POST",
            path: "/v1/translate",
            reply: { status: 200, json: { result: { translatedText: TRANSLATED, safetyItems: [] } } },
          },
        ],
        // Recognition answers once half a second of speech has arrived.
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
    test("a typed reply: the review shows the changed number; confirmed, it plays into the meeting microphone and is listed", async ({
      app,
    }) => {
      for (const name of ["sim-meeting-app", "simhal-ctl"])
        if (!existsSync(tool(name))) throw new SkipTest(`${name} is not built`);
      // The user speaks English; the meeting speaks Japanese.
      await app.reload(
        "main",
        `localStorage.setItem("parlanto:language:speak-source", "en");
        localStorage.setItem("parlanto:language:speak-target", "ja");`,
      );
      await signIn(app, opener);
      await showPage(app, "Session");
      await pane(
        app,
        `window.__doneEvents = [];
        window.__PARLANTO__.listen("playback-done", (e) => window.__doneEvents.push(e.payload), { target: { kind: "Any" } });
        document.querySelectorAll(".toast .toast-close").forEach((b) => b.click());`,
      );
      await app.waitFor("main", `return !!document.querySelector('[data-testid="reply-source"]:not([disabled])');`, {
        what: "the reply composer",
      });
      await pane(
        app,
        `const review = document.querySelector('[data-testid="review-option"]');
        if (review && !review.checked) review.click();`,
      );
      await app.type("main", '[data-testid="reply-source"]', TYPED);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="composer-main"]:not([disabled])');`, {
        what: "the preview button",
      });
      await app.click("main", '[data-testid="composer-main"]');

      const shown = await app.waitFor(
        "main",
        `const t = document.querySelector('[data-testid="reply-translation"]');
        return t && t.value ? t.value : null;`,
        { what: "the previewed translation", timeoutMs: 30_000 },
      );
      assert.equal(shown, TRANSLATED);
      const items = await app.waitFor(
        "main",
        `const items = [...document.querySelectorAll('[data-testid="safety-item"]')];
        return items.length ? items.map((e) => ({ kind: e.dataset.kind, text: e.innerText })) : null;`,
        { what: "the safety review" },
      );
      const number = items.find((i) => i.kind === "number");
      assert.ok(number, JSON.stringify(items));
      assert.match(number.text, /100\b/);
      assert.match(number.text, /1000/);
      const translateCalls = app.standin.requests().filter((r) => r.method === "POST" && r.path === "/v1/translate");
      assert.ok(
        translateCalls.some((r) => r.body.includes(TYPED)),
        "the host asked the service for the translation",
      );
      await pane(app, `document.querySelector('[data-testid="safety-review"]').scrollIntoView({ block: "center" });`);
      await sleep(300);
      await app.screenshot("main", "typed-review-number");

      // The meeting microphone exists; a meeting application records it while the reply plays.
      await ensureMeetingMicrophone(app, world);
      const meeting = await recordMeeting(world, join(scratch, "typed-heard.wav"));
      const linesBefore = app.output.length;
      await app.click("main", '[data-testid="confirm-send"]');
      const done = await app.waitFor("main", `return window.__doneEvents.length ? window.__doneEvents[0] : null;`, {
        what: "playback-done",
        timeoutMs: 30_000,
      });
      assert.match(String(done.reason), /^[Cc]ompleted$/, JSON.stringify(done));
      assert.match(String(done.owner), /^type_?[Qq]ueue$/, JSON.stringify(done));

      const synth = app.standin
        .requests()
        .filter((r) => r.method === "POST" && r.path === "/v1/tts/synthesize")
        .map((r) => JSON.parse(r.body));
      assert.equal(synth.length, 1, JSON.stringify(synth));
      assert.equal(synth[0].text, TRANSLATED);
      // What the queue handed the host, and what the meeting heard of it.
      const played = app.output
        .slice(linesBefore)
        .map((l) => /play_wav\w*: rate=(\d+), channels=(\d+), samples=(\d+)/.exec(l))
        .filter(Boolean);
      assert.equal(played.length, 1, app.output.slice(linesBefore).join("\n"));
      const [, rate, channels, samples] = played[0].map(Number);
      const queuedSeconds = samples / channels / rate;
      const heard = await meeting.finish();
      assert.ok(
        Math.abs(heard - queuedSeconds) < 0.3,
        `queued ${queuedSeconds.toFixed(2)} s, the meeting heard ${heard.toFixed(2)} s`,
      );
      const { samples: rec } = readPcm16(join(scratch, "typed-heard.wav"));
      assert.ok(
        rec.some((v) => Math.abs(v) > 0.05),
        "the recording is not silent",
      );

      // The timeline shows the sent reply; so does the recently-sent list.
      await app.waitFor(
        "main",
        `return [...document.querySelectorAll('.caption-entry[data-direction="speak"]')]
        .some((e) => e.innerText.includes(${JSON.stringify(TYPED)}) && e.innerText.includes(${JSON.stringify(TRANSLATED)}));`,
        {
          what: "the reply in the timeline",
        },
      );
      assert.equal(await pane(app, `return document.querySelector('[data-testid="reply-source"]').value;`), "");
      await app.click("main", '[data-testid="toggle-recent"]');
      const recent = await app.waitFor(
        "main",
        `return [...document.querySelectorAll('[data-testid="recent-entry"]')].map((e) => e.innerText).join("\\n") || null;`,
        {
          what: "the recently-sent list",
        },
      );
      assert.ok(recent.includes(TRANSLATED), recent);
      await sleep(300);
      await app.screenshot("main", "typed-sent-listed");
    });

    test("holding the talk button while the microphone hears speech puts the recognised text into the composer", async ({
      app,
    }) => {
      // The push-to-talk commands must be bound in this build.
      const probe = await app.invoke("main", "cancel_speak_voice_capture", { config: null });
      if (probe.err && /unknown|not (bound|found|implemented|available)/i.test(probe.err)) {
        console.log(
          `[native] speak: push-to-talk commands are not in this build (${probe.err}); hold-to-talk step skipped`,
        );
        throw new SkipTest("push-to-talk commands not bound");
      }
      // Spoken English from the SimHAL microphone from now on.
      const spoken = await microphoneSays(world, scratch, "Could you send the report by Friday");

      await app.click("main", '[data-testid="clear-draft"]').catch(() => {});
      await pane(
        app,
        `const field = document.querySelector('[data-testid="reply-source"]');
        field.value = ""; field.dispatchEvent(new Event("input", { bubbles: true }));
        document.querySelectorAll('[data-testid="input-mode"] button')[1].click();`,
      );
      await app.waitFor("main", `return !!document.querySelector('[data-testid="hold-to-talk"]:not([disabled])');`, {
        what: "the talk button",
      });

      const asrBefore = app.standin.requests().filter((r) => r.path.includes("/asr/")).length;
      const button = await app.wd.findElement('[data-testid="hold-to-talk"]');
      await app.wd.pointerDown(button);
      await phaseIs(app, "recording");
      const levels = [];
      for (let i = 0; i < 12; i++) {
        levels.push(
          await pane(app, `return document.querySelector('[data-testid="meter-percent"]')?.textContent ?? "";`),
        );
        await sleep(200);
      }
      const level = levels.join(" ");
      console.log(`[native] speak: meter while held: ${level}`);
      assert.ok(
        levels.some((l) => parseInt(l, 10) > 0),
        `the level meter never moved: ${level}`,
      );
      await pane(app, `document.querySelector('[data-testid="level-meter"]').scrollIntoView({ block: "center" });`);
      await app.screenshot("main", "hold-recording");
      // Released away from the button: the recording still finishes.
      await app.wd.pointerUp(5, 5);
      const settled = await app.waitFor(
        "main",
        `const body = document.querySelector('[data-testid="speak-pane-body"]');
        const error = document.querySelector('[data-testid="speak-error"]');
        return body?.dataset.phase === "readyToSend" ? "ready" : error ? "error: " + error.textContent : null;`,
        {
          what: "the recognition",
          timeoutMs: 30_000,
        },
      );
      assert.equal(settled, "ready", `level while held: ${level}`);
      assert.equal(await pane(app, `return document.querySelector('[data-testid="reply-source"]').value;`), RECOGNISED);
      const asr = app.standin
        .requests()
        .filter((r) => r.path.includes("/asr/"))
        .slice(asrBefore);
      assert.equal(asr.length, 1, "one recognition session for one press");
      await pane(app, `document.querySelector('[data-testid="reply-source"]').scrollIntoView({ block: "center" });`);
      await sleep(300);
      await app.screenshot("main", "hold-recognised");
    });
  },
);
