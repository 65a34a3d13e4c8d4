// One meeting end to end in the real application: a fresh profile, the
// service stand-in over TLS playing meeting.scenario.json (recognition results
// keyed to the meeting audio, translations, synthesis, a recap answer), and a
// SimHAL world where a simulated meeting application plays speech and a second
// one records "Parlanto Microphone". Each step ends in a screenshot named after
// it ($PARLANTO_ARTIFACTS_DIR/meeting-<step>.png); the last test holds the
// guards over the whole run, keeps the application's log beside them and
// prints the run's "[latency]" figures. A second suite breaks the recognition
// stream mid-session.
//
//   node ui/tests/native/run.mjs meeting.e2e.mjs
//   PARLANTO_MEETING_WITHOUT=asr ...   # the scenario without its recognition script: steps fail, naming what they waited for
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  copyFileSync,
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { audibleSpan, MIC, readPcm16, tool } from "./lib/audio.mjs";
import { Child, runToEnd } from "./lib/processes.mjs";
import { paths } from "./lib/paths.mjs";
import { pcm16Wav } from "../support/wav.mjs";
import { recordingOpener, showPage, signIn, sleep } from "./lib/signin.mjs";
import { suite, SkipTest } from "./lib/suite.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SCENARIO = JSON.parse(readFileSync(join(here, "meeting.scenario.json"), "utf8"));
const without = new Set((process.env.PARLANTO_MEETING_WITHOUT ?? "").split(",").filter(Boolean));
const MEETING_BUNDLE = "us.zoom.xos";
const MEETING_NAME = "Zoom";
const { captions: CAPTIONS, reply: REPLY } = SCENARIO;

const scratch = mkdtempSync(join(tmpdir(), "parlanto-meeting-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));

// ---- speech ----

/** A 16-bit mono WAV file's bytes from samples in [-1, 1]. */
function wavBytes(rate, samples) {
  return pcm16Wav(rate, samples.length, (i) => Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32767))));
}

/** Voiced syllables with pauses, where espeak-ng is not installed. */
function syllables(seconds, rate = 16000) {
  const samples = new Float64Array(Math.round(rate * seconds));
  for (let i = 0; i < samples.length; i++) {
    const t = i / rate;
    const syllable = t % 0.5 < 0.35 ? Math.sin((Math.PI * (t % 0.5)) / 0.35) : 0;
    const f0 = 140 + 30 * Math.sin(2 * Math.PI * 0.7 * t);
    samples[i] =
      0.8 *
      syllable *
      (0.3 * Math.sin(2 * Math.PI * f0 * t) +
        0.15 * Math.sin(2 * Math.PI * 700 * t) +
        0.08 * Math.sin(2 * Math.PI * 1200 * t));
  }
  return { rate, samples };
}

let spoken = 0;
/** `text` spoken (espeak-ng, else syllables), cut to its audible span: a WAV file's bytes. */
function speech(text, voice, fallbackSeconds) {
  const file = join(scratch, `speech-${++spoken}.wav`);
  const made = spawnSync("espeak-ng", ["-v", voice, "-s", "150", "-w", file, text], { stdio: "ignore" });
  const pcm =
    made.status === 0 && existsSync(file) && statSync(file).size > 10_000
      ? readPcm16(file)
      : syllables(fallbackSeconds);
  const { startSeconds, seconds } = audibleSpan(pcm);
  const from = Math.round(startSeconds * pcm.rate);
  return wavBytes(pcm.rate, pcm.samples.subarray(from, from + Math.round(seconds * pcm.rate)));
}

/** What the meeting application plays: the captions' original text spoken. */
function meetingSpeech() {
  const file = join(scratch, "meeting-speech.wav");
  if (!existsSync(file)) writeFileSync(file, speech(CAPTIONS.map((c) => c.original).join(" "), "ja", 6));
  return file;
}

/** The reply's synthesised speech, served by the stand-in's synthesis route. */
const REPLY_WAV = speech(REPLY.spoken ?? REPLY.translated, "ja", 1.5);
const REPLY_RATE = REPLY_WAV.readUInt32LE(24);
const REPLY_SECONDS = (REPLY_WAV.length - 44) / 2 / REPLY_RATE;

// ---- the stand-in's scenario, built from the one kept beside this file ----

const RATE = 16000; // the recognition stream's samples per second
const asrResult = (text, final, from, to) => ({
  type: final ? "asr_final" : "asr_interim",
  text,
  isFinal: final,
  speechFinal: final,
  confidence: 0.9,
  wordConfidence: 0.9,
  // Where the result sits in the meeting audio: the host maps it to the captured frame.
  audioStartSecs: from / RATE,
  audioDurationSecs: (to - from) / RATE,
});
const captionSteps = () =>
  CAPTIONS.flatMap((c, i) => {
    const from = i ? CAPTIONS[i - 1].final_at : 0;
    return [
      { after_samples: c.draft_at, json: asrResult(c.draft, false, from, c.draft_at) },
      { after_samples: c.final_at, json: asrResult(c.original, true, from, c.final_at) },
    ];
  });

function standinScenario({ fault = false } = {}) {
  const answers = Object.fromEntries([
    ...CAPTIONS.map((c) => [c.original, c.translated]),
    [REPLY.typed, REPLY.translated],
  ]);
  const faultStep = {
    after_samples: SCENARIO.fault.provider_error_at,
    json: { type: "provider_error", message: SCENARIO.fault.message, retryable: false },
  };
  const synthesis = {
    audio: REPLY_WAV.toString("base64"),
    audioFormat: "wav",
    sampleRate: REPLY_RATE,
    durationMs: Math.round(REPLY_SECONDS * 1000),
    provider: "standin",
    model: "speech-1",
  };
  return {
    // Without its recognition script the service still takes the audio, and recognises nothing.
    asr: without.has("asr")
      ? { steps: [] }
      : fault
        ? { delay_ms: 20, sessions: [[...captionSteps(), faultStep], captionSteps()] }
        : { delay_ms: 20, steps: captionSteps() },
    translate: { delay_ms: 50, answers },
    routes: [
      {
        method: "POST",
        path: "/v1/recap",
        reply: { status: 200, json: { result: { content: JSON.stringify(SCENARIO.recap) } } },
      },
      { method: "POST", path: "/v1/tts/synthesize", reply: { status: 200, json: { result: synthesis } } },
    ],
  };
}

// ---- page helpers ----

/**
 * Presses the element as a person would: waits for it (present and enabled),
 * brings it to the middle of its scrolled pane, then clicks it.
 */
async function press(app, label, css) {
  await app.waitFor(label, `const e = document.querySelector(${JSON.stringify(css)}); return !!e && !e.disabled;`, {
    what: `${css} to press`,
  });
  await app.run(
    label,
    `document.querySelector(${JSON.stringify(css)}).scrollIntoView({ block: "center", inline: "center" });`,
  );
  await app.click(label, css).catch((error) => {
    throw new Error(`${label}: pressing ${css} failed: ${String(error.message).split("\n")[0]}`);
  });
}

/** Starts the page's own record of host events and of errors in every window it is called for. */
async function watchWindow(app, label) {
  await app.run(
    label,
    `
    if (window.__meeting) return;
    const m = (window.__meeting = { events: {}, errors: [] });
    for (const name of ["realtime-caption-drafts", "realtime-segment", "realtime-error", "realtime-stopped", "playback-done"]) {
      m.events[name] = [];
      window.__PARLANTO__.listen(name, (e) => m.events[name].push(e.payload), { target: { kind: "Any" } });
    }
    window.addEventListener("error", (e) => m.errors.push("page error: " + e.message));
    window.addEventListener("unhandledrejection", (e) => m.errors.push("unhandled rejection: " + String(e.reason && e.reason.message || e.reason)));
    document.addEventListener("securitypolicyviolation", (e) => m.errors.push("CSP violation: " + e.violatedDirective + " " + e.blockedURI));
    const original = console.error.bind(console);
    console.error = (...args) => { m.errors.push("console error: " + args.map(String).join(" ")); original(...args); };`,
  );
}

const events = (app, name) => app.run("main", `return window.__meeting.events[${JSON.stringify(name)}];`);

function waitForEvent(app, name, count, what, timeoutMs = 30_000) {
  return app.waitFor(
    "main",
    `const e = window.__meeting.events[${JSON.stringify(name)}]; return e.length >= ${count} ? e : null;`,
    { what, timeoutMs },
  );
}

/** The caption entries the session panel shows: { id, status, primary }. */
const shownCaptions = (app, label = "main") =>
  app.run(
    label,
    `return [...document.querySelectorAll(".caption-entry")].map((e) => ({
      id: e.dataset.id, status: e.dataset.status, primary: e.querySelector(".caption-primary")?.textContent ?? "" }));`,
  );

async function waitForCaption(app, text, { label = "main", status = "final", after = 0, timeoutMs = 40_000 } = {}) {
  return app
    .waitFor(
      label,
      `const hits = [...document.querySelectorAll(".caption-entry")].slice(${after}).filter((e) =>
         e.dataset.status === ${JSON.stringify(status)} && e.querySelector(".caption-primary")?.textContent === ${JSON.stringify(text)});
       return hits.length ? hits[0].dataset.id : null;`,
      { what: `the ${status} caption "${text}"`, timeoutMs },
    )
    .catch(async (error) => {
      const shown = await shownCaptions(app, label).catch(() => []);
      throw new Error(`${error.message}\n  the captions shown: ${JSON.stringify(shown)}`);
    });
}

const listenOn = (app) =>
  app.run(
    "main",
    `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked") === "true";`,
  );

async function switchListen(app, on) {
  if ((await listenOn(app)) === on) return;
  await press(app, "main", '[data-testid="listen-switch"]');
  await app
    .waitFor(
      "main",
      `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked") === ${JSON.stringify(String(on))};`,
      {
        what: `the listen switch ${on ? "on" : "off"}`,
        timeoutMs: 30_000,
      },
    )
    .catch(async (error) => {
      const shown = await app
        .run(
          "main",
          `return [...document.querySelectorAll(".toast, .runtime-notice, [data-testid='runtime-error-card']")].map((t) => t.innerText.replace(/\\s+/g, " ")).join(" | ");`,
        )
        .catch(() => "?");
      throw new Error(`${error.message}; toasts and error notices: ${shown || "none"}`);
    });
}

const transcriptDir = (app) => join(app.home.XDG_CONFIG_HOME, "com.parlanto.desktop", "transcripts");
const sessionFiles = (app) =>
  existsSync(transcriptDir(app))
    ? readdirSync(transcriptDir(app))
        .filter((f) => /^session-.*\.md$/.test(f))
        .sort()
    : [];

/** A simulated meeting application on the world; `args` say what it plays or records. */
async function meetingApp(world, name, args) {
  const child = new Child(name, tool("sim-meeting-app"), ["--world", world, ...args], {
    env: { ...process.env, PARLANTO_SIMHAL_WORLD: world },
  });
  await child.waitForLine(/^\[sim-meeting-app\] ready/, 20_000);
  return child;
}

/** Signs in with the stand-in's sign-in routes and sets the conversation's languages; the page reloads first. */
async function prepareProfile(app, opener) {
  const { source, target } = SCENARIO.listen;
  await app.reload(
    "main",
    `
    localStorage.setItem("parlanto:language:mode", "linked");
    localStorage.setItem("parlanto:language:listen-source", ${JSON.stringify(source)});
    localStorage.setItem("parlanto:language:listen-target", ${JSON.stringify(target)});
    localStorage.setItem("parlanto:language:speak-source", ${JSON.stringify(target)});
    localStorage.setItem("parlanto:language:speak-target", ${JSON.stringify(source)});`,
  );
  await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`, {
    what: "the main view after the reload",
  });
  await watchWindow(app, "main");
  await signIn(app, opener);
}

/** Chooses the meeting application in meeting preparation and prepares the meeting microphone. */
async function prepareMeeting(app) {
  await app.waitFor("main", `return !!document.querySelector('[data-testid="device-bar"]');`, {
    what: "the device bar",
  });
  await app.run(
    "main",
    `[...document.querySelectorAll(".workspace-header-actions button")].find((b) => b.textContent.trim() === "Meeting preparation").click();`,
  );
  await app.waitFor("main", `return !!document.querySelector('[data-testid="audio-preflight-center"]');`, {
    what: "the meeting preparation panel",
  });
  const value = await app.waitFor(
    "main",
    `const o = [...document.querySelectorAll('[data-testid="prep-source-select"] option')].find((x) => x.textContent.trim() === ${JSON.stringify(`${MEETING_NAME} · playing audio`)});
     return o && !o.disabled ? o.value : null;`,
    { what: `"${MEETING_NAME} · playing audio" among the meeting applications`, timeoutMs: 20_000 },
  );
  await app.waitFor(
    "main",
    `return document.querySelector('[data-testid="prep-source-select"]').getAttribute("aria-disabled") === "false";`,
    {
      what: "the meeting application list to settle",
    },
  );
  await app.run(
    "main",
    `const s = document.querySelector('[data-testid="prep-source-select"]');
    s.value = ${JSON.stringify(value)}; s.dispatchEvent(new Event("change", { bubbles: true }));`,
  );
  await app.waitFor(
    "main",
    `const s = document.querySelector('[data-testid="prep-source-select"]'); return s.getAttribute("aria-disabled") === "false" && s.value === ${JSON.stringify(value)};`,
    {
      what: `the meeting application ${value} chosen`,
    },
  );
  // "Prepare": the host sets up the virtual microphone; the person then
  // confirms "Parlanto Microphone" is the microphone chosen in the meeting
  // application (the recording meeting application of step 5 records it).
  await press(app, "main", '[data-testid="prep-meeting-mic"] .prep-row button');
  const status = await app
    .waitFor(
      "main",
      `const s = document.querySelector('[data-testid="prep-status-meeting-mic"]')?.dataset.status; return ["manual", "confirmed"].includes(s) ? s : null;`,
      {
        what: "the meeting microphone prepared",
        timeoutMs: 20_000,
      },
    )
    .catch(async (error) => {
      const detail = await app
        .run("main", `return document.querySelector('[data-testid="prep-meeting-mic"] .prep-detail')?.textContent;`)
        .catch(() => "?");
      throw new Error(`${error.message}; the panel says: ${detail}`);
    });
  if (status === "manual") await press(app, "main", '[data-testid="prep-meeting-mic"] .prep-confirm input');
  await app.waitFor(
    "main",
    `return document.querySelector('[data-testid="prep-status-meeting-mic"]')?.dataset.status === "confirmed";`,
    {
      what: "the meeting microphone ready (confirmed)",
    },
  );
  return value;
}

async function closeMeetingPreparation(app) {
  await app.run(
    "main",
    `document.querySelector('[data-testid="audio-preflight-center"] button[data-modal-autofocus]').click();`,
  );
  await app.waitFor("main", `return !document.querySelector('[data-testid="audio-preflight-center"]');`, {
    what: "meeting preparation closed",
  });
}

async function autoSaveOn(app) {
  await app.waitFor(
    "main",
    `return document.querySelector('[data-testid="auto-save-switch"]')?.getAttribute("aria-busy") === "false";`,
    {
      what: "the auto-save switch",
    },
  );
  if (!(await app.run("main", `return document.querySelector('[data-testid="auto-save-switch"]').checked;`)))
    await press(app, "main", '[data-testid="auto-save-switch"]');
  await app.waitFor(
    "main",
    `const s = document.querySelector('[data-testid="auto-save-switch"]'); return s.getAttribute("aria-busy") === "false" && s.checked;`,
    { what: "auto-save on" },
  );
  const host = await app.invoke("main", "get_auto_save_status");
  assert.equal(host.ok?.enabled, true, `the host's auto-save: ${JSON.stringify(host)}`);
}

// ---- guards and figures over the whole run ----

const guardPatterns = [
  [/Command \S+ not found/, "a command not found"],
  [/not allowed by ACL/, "a command not allowed by ACL"],
  [/\bCONSOLE (?:\S+ )?ERROR\b/, "a console error"],
  [/Content Security Policy|Refused to (load|execute|connect|apply)/, "a CSP violation"],
];

async function guard(app, labels) {
  const problems = [];
  for (const line of app.output)
    for (const [re, what] of guardPatterns) if (re.test(line)) problems.push(`${what}: ${line}`);
  for (const label of labels) {
    const found = await app.run(label, `return window.__meeting ? window.__meeting.errors : [];`).catch(() => []);
    for (const e of found) problems.push(`${label}: ${e}`);
  }
  return problems;
}

/** Keeps what the application printed and its own log file(s) as artifacts. */
function keepLog(app, name) {
  const file = join(paths.artifacts, `${name}-app-output.log`);
  writeFileSync(file, app.output.join("\n") + "\n");
  const logs = readdirSync(app.home.root, { recursive: true }).filter((f) => /\.log(\.\d+)?$/.test(f));
  logs.forEach((f, i) =>
    copyFileSync(join(app.home.root, f), join(paths.artifacts, `${name}-app${i ? `-${i}` : ""}.log`)),
  );
  return file;
}

const percentile = (values, p) => {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

/** The "[latency]" records of the run, grouped by trace. */
function latencyRecords(app) {
  return app.output
    .filter((l) => l.includes("[latency] {"))
    .map((l) => {
      try {
        return JSON.parse(l.slice(l.indexOf("{")));
      } catch {
        return null;
      }
    })
    .filter(Boolean);
}

/**
 * The run's figures from its "[latency]" records. A caption's trace starts when
 * its final recognition result arrives, and that result's "asr_wait_ms" is how
 * long after the captured frame holding the end of its audio it came: the two
 * add up to captured frame → caption event.
 */
function captionLatencies(app) {
  const records = latencyRecords(app);
  const asrWait = new Map(records.filter((r) => r.stage === "asr_final").map((r) => [r.trace_id, r.asr_wait_ms]));
  const asrOf = new Map(records.filter((r) => r.stage === "sentence").map((r) => [r.trace_id, r.asr_trace_id]));
  return records
    .filter((r) => r.stage === "subtitle_emitted")
    .map((r) => asrWait.get(asrOf.get(r.trace_id)) + r.since_anchor_ms)
    .filter((ms) => Number.isFinite(ms));
}

const figure = (values) => ({ count: values.length, p50: percentile(values, 50), p95: percentile(values, 95) });

/** Prints one figure as a "[latency]" line of the run and answers it. */
function printLatency(what, values) {
  const f = { what, ...figure(values.map((v) => Math.round(v * 10) / 10)), unit: "ms" };
  console.log(`  [latency] ${JSON.stringify(f)}`);
  return f;
}

/**
 * Registers the steps of one meeting: they build on each other, so a step
 * after a failed one is skipped, naming it. A failing step leaves a
 * screenshot of the whole screen, <suite>-<step>-failed.png.
 */
function stepper(test) {
  let failed = null;
  return (name, fn) =>
    test(name, async ({ app }) => {
      const id = name.split(" ")[0];
      if (failed) throw new SkipTest(`step ${failed} failed`);
      try {
        await fn({ app });
      } catch (error) {
        failed = id;
        await app.screenshotScreen(`${id}-failed`).catch(() => {});
        throw error;
      }
    });
}

// ---- the meeting ----

const opener = recordingOpener("meeting");
const world = join(scratch, "simhal-world");
let player = null;
const runStarted = Date.now();

suite(
  "meeting",
  {
    app: {
      account: true,
      onboarded: false,
      scenario: standinScenario(),
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world, PARLANTO_WEBVIEW_CONSOLE: "1" },
    },
  },
  (test) => {
    const state = { captionIds: [], sessionFile: null, audibleMs: [], closedWindowErrors: [] };
    const step = stepper(test);

    /**
     * Sends the composed reply with `send` while a meeting application records
     * the virtual microphone: one playback of the whole synthesis, heard there
     * as long as it played (within 50 ms). Notes how soon after the host had the
     * synthesised PCM it was audible there: the recorder's first frame plus
     * the silence before the reply, from the arrival of the host's line.
     */
    async function sendHeard(app, name, send) {
      const linesBefore = app.output.length;
      const doneBefore = (await events(app, "playback-done")).length;
      const recorder = join(scratch, `${name}.wav`);
      const listener = await meetingApp(world, "meeting-recorder", [
        "--bundle-id",
        `${MEETING_BUNDLE}.recorder`,
        "--name",
        "Zoom recorder",
        "--record",
        MIC,
        "--out",
        recorder,
        "--seconds",
        "6",
      ]);
      await send();
      const done = await waitForEvent(app, "playback-done", doneBefore + 1, `playback-done (${name})`);
      assert.match(String(done.at(-1).reason), /^[Cc]ompleted$/, JSON.stringify(done.at(-1)));
      const handed = app.output
        .map((line, i) => ({
          i,
          m: /\[audio:process-tap\] playback=\d+ owner=\S+ source=(\d+)Hz\/(\d+)ch samples=(\d+)/.exec(line),
        }))
        .slice(linesBefore)
        .filter((x) => x.m);
      assert.equal(
        handed.length,
        1,
        `one play_wav_dual: ${app.output
          .slice(linesBefore)
          .filter((l) => l.includes("[audio"))
          .join("\n")}`,
      );
      const [, rate, channels, samples] = handed[0].m.map(Number);
      assert.equal(rate, REPLY_RATE);
      // Typed speech at the normal speed plays at 0.85 of its pace (the queue stretches it, pitch kept).
      const playedSeconds = samples / channels / rate;
      assert.ok(
        Math.abs(playedSeconds - REPLY_SECONDS / 0.85) < 0.02,
        `the queue played ${playedSeconds} s of the ${REPLY_SECONDS} s synthesis`,
      );
      // The playback has ended: a moment more of recording, then the recorder ends and writes its file.
      await sleep(300);
      await listener.stop();
      assert.ok(existsSync(recorder), `the recording meeting application wrote nothing:\n${listener.lines.join("\n")}`);
      copyFileSync(recorder, join(paths.artifacts, `meeting-${name}.wav`));
      const heard = audibleSpan(readPcm16(recorder));
      assert.ok(
        Math.abs(heard.seconds - playedSeconds) <= 0.05,
        `the meeting heard ${heard.seconds.toFixed(3)} s of a ${playedSeconds.toFixed(3)} s reply (${name})`,
      );
      const firstFrame = listener.lines.map((l) => /first frame monotonic_ns=(\d+)/.exec(l)).find(Boolean);
      assert.ok(firstFrame, `the recorder's first frame: ${listener.lines.join("\n")}`);
      const audibleNs = BigInt(firstFrame[1]) + BigInt(Math.round(heard.startSeconds * 1e9));
      state.audibleMs.push(Number(audibleNs - app.driver.arrivals[handed[0].i]) / 1e6);
      return { playedSeconds, heardSeconds: heard.seconds };
    }

    step("1 first start: disclaimer, Agree, first-launch dialog, the tour to the end", async ({ app }) => {
      await app.waitFor("main", `return !!document.querySelector('[data-testid="disclaimer-dialog"]');`, {
        what: "the disclaimer",
        timeoutMs: 60_000,
      });
      await watchWindow(app, "main");
      assert.deepEqual(await app.invoke("main", "check_consent"), { ok: false });
      await app.screenshot("main", "1-disclaimer");
      await press(app, "main", '[data-testid="disclaimer-checkbox"]');
      await press(app, "main", '[data-testid="disclaimer-agree"]');
      await app.waitFor("main", `return !!document.querySelector('[data-testid="first-launch-dialog"]');`, {
        what: "the first-launch dialog",
      });
      assert.deepEqual(await app.invoke("main", "check_consent"), { ok: true });
      const consent = [app.home.XDG_DATA_HOME, app.home.XDG_CONFIG_HOME]
        .map((d) => join(d, "com.parlanto.desktop", "consent.json"))
        .find((f) => existsSync(f));
      assert.ok(consent, "consent.json written");
      assert.equal(statSync(consent).mode & 0o777, 0o600, "consent.json mode");
      const { source, target } = SCENARIO.listen;
      // The dialog first suggests languages from the system locale (en_US: English and Chinese).
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="first-launch-counterparty-language"]')?.value === "zh";`,
        {
          what: "the languages suggested from the system locale",
        },
      );
      await app.run(
        "main",
        `
        const set = (id, v) => { const s = document.querySelector('[data-testid="' + id + '"]'); s.value = v; s.dispatchEvent(new Event("change", { bubbles: true })); };
        set("first-launch-my-language", ${JSON.stringify(target)});
        set("first-launch-counterparty-language", ${JSON.stringify(source)});`,
      );
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="first-launch-my-language"]').value === ${JSON.stringify(target)} &&
           document.querySelector('[data-testid="first-launch-counterparty-language"]').value === ${JSON.stringify(source)};`,
        { what: `the first-launch languages ${target} and ${source} chosen` },
      );
      await app.screenshot("main", "1-first-launch");
      await press(app, "main", '[data-testid="first-launch-start"]');
      await app.waitFor("main", `return !!document.querySelector('[data-testid="tour-card"]');`, {
        what: "the guided tour",
      });
      // The tour to its last card; each "Next" moves it on one card.
      for (let i = 1; ; i++) {
        const card = await app.waitFor(
          "main",
          `const c = document.querySelector('[data-testid="tour-card"]'); return c ? c.dataset.step : "closed";`,
          {
            what: `tour card ${i}`,
          },
        );
        if (card === "closed") break;
        assert.ok(i <= 20, "the tour ends");
        await press(app, "main", '[data-testid="tour-next"]');
        await app.waitFor(
          "main",
          `return document.querySelector('[data-testid="tour-card"]')?.dataset.step !== ${JSON.stringify(card)};`,
          {
            what: `the tour to move on from card ${card}`,
          },
        );
      }
      await app.waitFor("main", `return !document.querySelector('[data-testid="tour-card"]');`, {
        what: "the tour's end",
      });
      // The invitation to share diagnostics: "Not now".
      await app.waitFor("main", `return !!document.querySelector('[data-testid="telemetry-invite"]');`, {
        what: "the diagnostics invitation",
      });
      await press(app, "main", '[data-testid="telemetry-invite"] .runtime-notice-actions button:not(.primary)');
      await app.waitFor("main", `return !document.querySelector('[data-testid="telemetry-invite"]');`, {
        what: "the diagnostics invitation answered",
      });
      await app.screenshot("main", "1-first-start-done");
    });

    step("2 sign-in through the deep link; the host holds the token", async ({ app }) => {
      await prepareProfile(app, opener);
      // The host's own service calls now carry the signed-in token.
      const before = app.standin.requests().length;
      const answer = await app.invoke("main", "translate", {
        text: "Good morning.",
        sourceLang: "en",
        targetLang: "ja",
      });
      assert.ok(!answer.err, `translate through the host: ${answer.err}`);
      const sent = app.standin
        .requests()
        .slice(before)
        .find((r) => r.path === "/v1/translate");
      const token = sent?.headers.find(([n]) => n.toLowerCase() === "x-parlanto-auth-token")?.[1];
      assert.ok(token, `the host's translation request carries the token: ${JSON.stringify(sent?.headers)}`);
      assert.ok(!app.output.some((l) => l.includes(token)), "the token is not printed");
      await app.screenshot("main", "2-signed-in");
    });

    step(
      "3 meeting preparation: the meeting application listed and chosen, the meeting microphone ready",
      async ({ app }) => {
        for (const name of ["sim-meeting-app", "simhal-ctl"])
          if (!existsSync(tool(name))) throw new Error(`${name} is not built (${tool(name)})`);
        player = await meetingApp(world, "meeting-player", [
          "--bundle-id",
          MEETING_BUNDLE,
          "--name",
          MEETING_NAME,
          "--wav",
          meetingSpeech(),
        ]);
        await prepareMeeting(app);
        await app.screenshot("main", "3-meeting-preparation");
        await closeMeetingPreparation(app);
      },
    );

    step(
      "4 listen: drafts grow and settle into the translated captions; auto-save; the floating window and back",
      async ({ app }) => {
        await showPage(app, "Session");
        await autoSaveOn(app);
        await switchListen(app, true);
        for (const c of CAPTIONS) state.captionIds.push(await waitForCaption(app, c.translated));
        const drafts = await events(app, "realtime-caption-drafts");
        const draftTexts = drafts.flatMap((d) => d.segments.map((s) => s.original));
        for (const c of CAPTIONS)
          assert.ok(
            draftTexts.includes(c.draft),
            `the draft "${c.draft}" was shown before it settled: ${JSON.stringify(draftTexts)}`,
          );
        // Markup in a caption shows as text.
        assert.equal(
          await app.run("main", `return document.querySelectorAll(".caption-view b, .caption-view img").length;`),
          0,
          "no markup rendered from captions",
        );
        state.sessionFile = sessionFiles(app).at(-1);
        assert.ok(state.sessionFile, `a session file in ${transcriptDir(app)}`);
        await app.screenshot("main", "4-listening");
        // At the window's default size the captions have room for six lines or more, and the reply field is in view.
        const room = await app.run(
          "main",
          `
        const list = document.querySelector(".session-panes .caption-scroll");
        const line = parseFloat(getComputedStyle(document.querySelector(".session-panes .caption-primary")).lineHeight) || 24;
        const field = document.querySelector('[data-testid="reply-source"]').getBoundingClientRect();
        return { width: innerWidth, height: innerHeight, lines: Math.floor(list.clientHeight / line), fieldBottom: field.bottom, fieldTop: field.top };`,
        );
        console.log(`[meeting] caption room at ${room.width}×${room.height}: ${room.lines} lines`);
        if (room.width <= 820 && room.height <= 620) {
          assert.ok(room.lines >= 6, `caption lines in view at 800×${room.height}: ${room.lines}`);
          assert.ok(
            room.fieldTop >= 0 && room.fieldTop + 24 <= room.height,
            `the reply field in view: ${JSON.stringify(room)}`,
          );
        }

        await press(app, "main", '[data-testid="move-to-floating"]');
        await app.waitFor("main", `return !!document.querySelector('[data-testid="conversation-moved"]');`, {
          what: "the conversation-moved section",
        });
        await watchWindow(app, "subtitle");
        await app.waitFor(
          "subtitle",
          `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"]');`,
          { what: "the floating window owning the conversation" },
        );
        await waitForCaption(app, CAPTIONS[0].translated, { label: "subtitle" });
        assert.equal(
          await app.run("subtitle", `return document.querySelectorAll("b, img").length;`),
          0,
          "no markup rendered in the floating window",
        );
        // The captions are drawn in the floating window's caption colour, not the workspace ink.
        const colours = await app.run(
          "subtitle",
          `return {
        chosen: getComputedStyle(document.querySelector(".caption-view")).color,
        caption: getComputedStyle(document.querySelector(".caption-entry .caption-primary")).color };`,
        );
        assert.equal(colours.caption, colours.chosen, "the floating captions' colour");
        await sleep(300);
        await app.screenshot("subtitle", "4-floating");
        await app.screenshot("main", "4-floating-main");
        await app.screenshotScreen("4-floating-screen");
        await press(app, "subtitle", '[data-testid="subtitle-return"]');
        await app.waitFor(
          "main",
          `return !document.querySelector('[data-testid="conversation-moved"]') && !!document.querySelector('[data-testid="reply-source"]');`,
          {
            what: "the conversation back in the main window",
          },
        );
        await app.waitVisible("subtitle", false);
        await app.screenshot("main", "4-back-in-main");
      },
    );

    step(
      "5 typed reply: preview with safety review, confirm; the virtual microphone carries it; recently sent",
      async ({ app }) => {
        const before = app.standin.requests().length;
        await app.waitFor("main", `return !!document.querySelector('[data-testid="reply-source"]:not([disabled])');`, {
          what: "the reply composer",
        });
        await app.run(
          "main",
          `
        const review = document.querySelector('[data-testid="review-option"]');
        if (!review.checked) review.click();
        const field = document.querySelector('[data-testid="reply-source"]');
        field.value = ${JSON.stringify(REPLY.typed)};
        field.dispatchEvent(new Event("input", { bubbles: true }));`,
        );
        await app.waitFor("main", `return !!document.querySelector('[data-testid="composer-main"]:not([disabled])');`, {
          what: "the preview button",
        });
        await press(app, "main", '[data-testid="composer-main"]');
        await app.waitFor(
          "main",
          `return document.querySelector('[data-testid="reply-translation"]')?.value === ${JSON.stringify(REPLY.translated)};`,
          {
            what: `the preview "${REPLY.translated}"`,
          },
        );
        await app.run(
          "main",
          `const s = document.querySelector('[data-testid="safety-switch"]'); if (s && !s.checked) s.click();`,
        );
        await app.waitFor("main", `return !!document.querySelector('[data-testid="safety-review"]');`, {
          what: "the safety review",
        });
        await app.screenshot("main", "5-preview");

        const first = await sendHeard(app, "5-heard", () => press(app, "main", '[data-testid="confirm-send"]'));
        const sent = app.standin.requests().slice(before);
        const translated = sent.filter((r) => r.method === "POST" && r.path === "/v1/translate").map((r) => r.body);
        assert.ok(
          translated.some((b) => b.includes(REPLY.typed)),
          `the reply went to translation: ${translated.join("\n")}`,
        );
        const synth = sent
          .filter((r) => r.method === "POST" && r.path === "/v1/tts/synthesize")
          .map((r) => JSON.parse(r.body));
        assert.equal(synth.length, 1, `one synthesis: ${JSON.stringify(synth)}`);
        assert.equal(synth[0].text, REPLY.translated);
        console.log(
          `  [meeting] synthesised ${REPLY_SECONDS.toFixed(3)} s, played ${first.playedSeconds.toFixed(3)} s; the meeting heard ${first.heardSeconds.toFixed(3)} s`,
        );

        await press(app, "main", '[data-testid="toggle-recent"]');
        await app.waitFor(
          "main",
          `return [...document.querySelectorAll('[data-testid="recent-entry"]')].some((e) => e.innerText.includes(${JSON.stringify(REPLY.translated)}));`,
          { what: `"${REPLY.translated}" under recently sent` },
        );
        await app.screenshot("main", "5-reply-sent");
        // The same reply sent straight from the composer: more samples of how soon the meeting hears it.
        for (let i = 2; i <= REPLY.sends; i++) {
          await app.run(
            "main",
            `
          const review = document.querySelector('[data-testid="review-option"]');
          if (review.checked) review.click();
          const field = document.querySelector('[data-testid="reply-source"]');
          field.value = ${JSON.stringify(REPLY.typed)};
          field.dispatchEvent(new Event("input", { bubbles: true }));`,
          );
          await sendHeard(app, `5-heard-${i}`, () => press(app, "main", '[data-testid="composer-main"]'));
        }
      },
    );

    step("6 stop listening: the session file, mode 0600, holds the captions and the reply", async ({ app }) => {
      await switchListen(app, false);
      const file = join(transcriptDir(app), state.sessionFile);
      assert.equal(statSync(file).mode & 0o777, 0o600, `${file} mode`);
      const text = await app.waitFor("main", "return true;", { what: "the page" }).then(async () => {
        for (let i = 0; i < 50; i++) {
          const t = readFileSync(file, "utf8");
          if (t.includes(REPLY.translated)) return t;
          await sleep(100);
        }
        return readFileSync(file, "utf8");
      });
      for (const c of CAPTIONS) {
        assert.ok(text.includes(c.translated), `the session file holds "${c.translated}":\n${text}`);
        assert.ok(text.includes(c.original), `the session file holds "${c.original}":\n${text}`);
      }
      assert.ok(
        text.includes(REPLY.typed) && text.includes(REPLY.translated),
        `the session file holds the reply:\n${text}`,
      );
      copyFileSync(file, join(paths.artifacts, "meeting-6-session.md"));
      await app.screenshot("main", "6-stopped");
    });

    step("7 session history lists it; Markdown and PDF exports hold every caption and the reply", async ({ app }) => {
      await showPage(app, "Records");
      const count = CAPTIONS.length + REPLY.sends;
      await app.waitFor(
        "main",
        `const r = document.querySelector('.transcripts-row[data-file=${JSON.stringify(state.sessionFile)}]');
         return r && r.querySelector(".transcripts-row-count").textContent === ${JSON.stringify(`${count} segments`)};`,
        { what: `the session ${state.sessionFile} listed with ${count} segments` },
      );
      await app.screenshot("main", "7-history");
      const expected = [...CAPTIONS.flatMap((c) => [c.original, c.translated]), REPLY.typed, REPLY.translated];
      for (const format of ["md", "pdf"]) {
        const out = join(scratch, `export.${format}`);
        app.answerDialogs({ kind: "save", value: out });
        await press(app, "main", `.transcripts-row[data-file="${state.sessionFile}"] button.icon`);
        await app.waitFor("main", `return !!document.querySelector('[data-testid="export-dialog"]');`, {
          what: "the export dialog",
        });
        await app.run(
          "main",
          `const s = document.querySelector('[data-testid="export-format"]');
          s.value = [...s.options].map((o) => o.value).find((v) => v.toLowerCase().startsWith(${JSON.stringify(format === "md" ? "m" : "p")}));
          s.dispatchEvent(new Event("change", { bubbles: true }));`,
        );
        if (format === "pdf") await app.screenshot("main", "7-export-dialog");
        await press(app, "main", `[data-testid="export-confirm"]`);
        await app.waitFor("main", `return !document.querySelector('[data-testid="export-dialog"]');`, {
          what: `the ${format} export dialog to close`,
        });
        assert.ok(existsSync(out), `the ${format} export written to ${out}`);
        copyFileSync(out, join(paths.artifacts, `meeting-7-export.${format}`));
        const text =
          format === "md"
            ? readFileSync(out, "utf8")
            : (await runToEnd("pdftotext", [out, "-"], { env: process.env })).lines.join("\n");
        // pdftotext may break a long line; compare without white space.
        const flat = text.replace(/\s+/g, "");
        for (const e of expected)
          assert.ok(flat.includes(e.replace(/\s+/g, "")), `the ${format} export holds "${e}":\n${text}`);
      }
    });

    step(
      "8 the recap window from the history page: generate; sections with evidence from the real segments; Close",
      async ({ app }) => {
        await press(app, "main", '[data-testid="meeting-recap-open"]');
        await watchWindow(app, "meeting-recap");
        await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length >= 1;`, {
          what: "the recap window's sessions",
        });
        await app.run("meeting-recap", `[...document.querySelectorAll(".meeting-recap-toolbar button")][1].click();`);
        await app.waitFor(
          "meeting-recap",
          `return /^[1-9]/.test(document.querySelector('[data-testid="recap-selected-count"]').textContent);`,
          { what: "a session selected" },
        );
        await press(app, "meeting-recap", `[data-testid="recap-generate"]`);
        await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-sections"]');`, {
          what: "the recap sections",
          timeoutMs: 30_000,
        });
        const recap = app.standin.requests().filter((r) => r.method === "POST" && r.path === "/v1/recap");
        assert.equal(recap.length, 1);
        for (const c of CAPTIONS)
          assert.ok(
            recap[0].body.includes(JSON.stringify(c.original).slice(1, -1)),
            `the recap request carries "${c.original}"`,
          );
        await app.run(
          "meeting-recap",
          `document.querySelectorAll('.meeting-recap-evidence-toggle[aria-expanded="false"]').forEach((b) => b.click());`,
        );
        const shown = await app.run(
          "meeting-recap",
          `return {
        decision: document.querySelector('[data-section="decisions"] .meeting-recap-item-main')?.textContent,
        decisionEvidence: [...document.querySelectorAll('[data-section="decisions"] .meeting-recap-evidence-entry')].map((e) => e.innerText),
        term: document.querySelector('[data-section="unconfirmed_terms"]')?.innerText ?? "",
        markup: document.querySelectorAll('[data-testid="recap-sections"] b, [data-testid="recap-sections"] img, .meeting-recap-session-list b').length,
      };`,
        );
        assert.equal(shown.decision, SCENARIO.recap.decisions[0].target);
        assert.equal(shown.decisionEvidence.length, 1, JSON.stringify(shown));
        assert.match(shown.decisionEvidence[0], /#3/);
        assert.ok(shown.decisionEvidence[0].includes(CAPTIONS[2].original), JSON.stringify(shown));
        assert.ok(shown.term.includes("<b>x</b>"), `the term shows as text: ${shown.term}`);
        assert.equal(shown.markup, 0, "no markup rendered from recap items");
        await sleep(300);
        await app.screenshot("meeting-recap", "8-recap");
        // What the recap page recorded goes with it when it closes: kept for the guards.
        state.closedWindowErrors.push(
          ...(await app.run("meeting-recap", `return window.__meeting.errors;`)).map((e) => `meeting-recap: ${e}`),
        );
        await press(app, "meeting-recap", `[data-testid="recap-close"]`);
        let labels = await app.windowLabels();
        for (let i = 0; i < 50 && labels.includes("meeting-recap"); i++) {
          await sleep(100);
          labels = await app.windowLabels();
        }
        assert.ok(!labels.includes("meeting-recap"), `the recap window closed: ${JSON.stringify(labels)}`);
        await app.screenshot("main", "8-recap-closed");
      },
    );

    test("guards: no refused command, page error, CSP violation or console error in any window; latency figures", async ({
      app,
    }) => {
      if (player) await player.stop();
      const log = keepLog(app, "meeting");
      const problems = [...(await guard(app, ["main", "subtitle"])), ...state.closedWindowErrors];
      assert.deepEqual(problems, [], `the run's problems (log: ${log})`);
      const figures = [
        printLatency("captured frame → caption event", captionLatencies(app)),
        printLatency("first synthesised PCM → audible at the virtual microphone", state.audibleMs),
      ];
      writeFileSync(join(paths.artifacts, "meeting-latency.json"), JSON.stringify(figures, null, 2) + "\n");
      console.log(`  [meeting] wall time so far: ${Math.round((Date.now() - runStarted) / 1000)} s; log: ${log}`);
    });
  },
);

// ---- the fault pass: the recognition stream ends with an error mid-session ----

const faultOpener = recordingOpener("meeting-fault");
const faultWorld = join(scratch, "simhal-world-fault");
let faultPlayer = null;

suite(
  "meeting-fault",
  {
    app: {
      account: true,
      scenario: standinScenario({ fault: true }),
      env: { PARLANTO_OPENER: faultOpener.script, PARLANTO_SIMHAL_WORLD: faultWorld, PARLANTO_WEBVIEW_CONSOLE: "1" },
    },
  },
  (test) => {
    test("a recognition error mid-session: an error card, the switch off, on again brings captions back, settled segments saved", async ({
      app,
    }) => {
      await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`, {
        what: "the main view",
      });
      await prepareProfile(app, faultOpener);
      faultPlayer = await meetingApp(faultWorld, "meeting-player", [
        "--bundle-id",
        MEETING_BUNDLE,
        "--name",
        MEETING_NAME,
        "--wav",
        meetingSpeech(),
      ]);
      await prepareMeeting(app);
      await closeMeetingPreparation(app);
      await showPage(app, "Session");
      await autoSaveOn(app);
      await switchListen(app, true);
      for (const c of CAPTIONS) await waitForCaption(app, c.translated);
      const file = join(transcriptDir(app), sessionFiles(app).at(-1));

      await waitForEvent(app, "realtime-error", 1, "the recognition error event", 40_000);
      await app
        .waitFor(
          "main",
          `return [...document.querySelectorAll('[data-testid="runtime-error-card"]')].map((c) => c.innerText).join(" | ") || null;`,
          {
            what: "an error card in the error centre",
          },
        )
        .then((cards) => console.log(`  [meeting] error card: ${cards.replace(/\s+/g, " ")}`));
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked") === "false";`,
        {
          what: "the listen switch off after the error",
        },
      );
      await app.screenshot("main", "error-card");

      const text = readFileSync(file, "utf8");
      for (const c of CAPTIONS)
        assert.ok(
          text.includes(c.translated),
          `the transcript file keeps "${c.translated}" settled before the drop:\n${text}`,
        );

      const before = (await shownCaptions(app)).length;
      await switchListen(app, true);
      await waitForCaption(app, CAPTIONS[0].translated, { after: before });
      await app.screenshot("main", "captions-back");
      await switchListen(app, false);
      if (faultPlayer) await faultPlayer.stop();
      keepLog(app, "meeting-fault");
      // The error the stand-in sent is expected here; nothing else is.
      const problems = (await guard(app, ["main"])).filter((p) => !p.includes(SCENARIO.fault.message));
      assert.deepEqual(problems, [], "the fault pass's problems");
      console.log(
        `  [meeting] wall time of the meeting and the fault pass: ${Math.round((Date.now() - runStarted) / 1000)} s`,
      );
    });
  },
);
