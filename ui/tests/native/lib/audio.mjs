// Sound in the SimHAL world: WAV samples, how much of a recording is audible,
// and a simulated meeting application recording the virtual microphone.
import assert from "node:assert/strict";
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Child, runToEnd } from "./processes.mjs";
import { paths } from "./paths.mjs";
import { SkipTest } from "./suite.mjs";

export const MIC = "Parlanto Microphone";
export const tool = (name) => join(paths.build, "tools", name, name);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * A simulated Zoom in the world, playing what `play` names ("--tone", "440"),
 * once it is ready; the test skips where the tool is not built.
 */
export async function startMeetingApp(world, play) {
  const binary = process.env.PARLANTO_SIM_MEETING_APP || tool("sim-meeting-app");
  if (!existsSync(binary)) throw new SkipTest(`sim-meeting-app missing (${binary})`);
  const child = new Child(
    "sim-meeting-app",
    binary,
    ["--world", world, "--bundle-id", "us.zoom.xos", "--name", "Zoom", ...play],
    { env: { ...process.env, PARLANTO_SIMHAL_WORLD: world } },
  );
  await child.waitForLine(/\[sim-meeting-app\] ready pid=/, 20_000);
  return child;
}

/** The samples of a 16-bit PCM WAV file (first channel) and its rate. */
export function readPcm16(file) {
  const buf = readFileSync(file);
  let at = 12;
  let rate = 0;
  let channels = 1;
  while (at + 8 <= buf.length) {
    const id = buf.toString("ascii", at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    if (id === "fmt ") {
      channels = buf.readUInt16LE(at + 10);
      rate = buf.readUInt32LE(at + 12);
    } else if (id === "data") {
      const frames = Math.floor(Math.min(size, buf.length - at - 8) / (2 * channels));
      const samples = new Float64Array(frames);
      for (let i = 0; i < frames; i++) samples[i] = buf.readInt16LE(at + 8 + i * 2 * channels) / 32768;
      return { rate, samples };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`no data chunk in ${file}`);
}

/** Seconds of the recording louder than a whisper (20 ms windows). */
export function audibleSeconds({ rate, samples }) {
  const window = Math.max(1, Math.round(rate / 50));
  let loud = 0;
  for (let i = 0; i + window <= samples.length; i += window) {
    let sum = 0;
    for (let j = i; j < i + window; j++) sum += samples[j] * samples[j];
    if (Math.sqrt(sum / window) > 0.005) loud++;
  }
  return (loud * window) / rate;
}

/**
 * The audible span of a recording: seconds from the first to the last 5 ms
 * window louder than a whisper (pauses inside speech count), and where it starts.
 */
export function audibleSpan({ rate, samples }) {
  const window = Math.max(1, Math.round(rate / 200));
  let first = -1;
  let last = -1;
  for (let i = 0; i + window <= samples.length; i += window) {
    let sum = 0;
    for (let j = i; j < i + window; j++) sum += samples[j] * samples[j];
    if (Math.sqrt(sum / window) > 0.005) {
      if (first < 0) first = i;
      last = i + window;
    }
  }
  return first < 0
    ? { seconds: 0, startSeconds: null }
    : { seconds: (last - first) / rate, startSeconds: first / rate };
}

/**
 * A meeting application of `world` recording the virtual microphone into
 * `out`, for `seconds` or, without them, until finish(); finish() answers the
 * audible seconds it heard.
 */
export async function recordMeeting(world, out, seconds = 0) {
  const meeting = new Child("meeting", tool("sim-meeting-app"), [
    "--world",
    world,
    "--bundle-id",
    "us.zoom.xos",
    "--name",
    "zoom.us",
    "--record",
    MIC,
    "--out",
    out,
    ...(seconds > 0 ? ["--seconds", String(seconds)] : []),
  ]);
  await meeting.waitForLine(/^\[sim-meeting-app\] ready/, 10_000);
  return {
    async finish() {
      const exit =
        seconds > 0 ? await Promise.race([meeting.exited, sleep(seconds * 1000 + 10_000).then(() => null)]) : null;
      if (!exit) await meeting.stop();
      assert.ok(existsSync(out), `the meeting application wrote no recording:\n${meeting.lines.join("\n")}`);
      return audibleSeconds(readPcm16(out));
    },
  };
}

/** Makes the app's virtual microphone exist and waits until the world lists it. */
export async function ensureMeetingMicrophone(app, world) {
  const ensured = await app.invoke("main", "ensure_process_virtual_mic", {
    monitorEnabled: false,
    monitorOutputDevice: null,
  });
  assert.ok(!ensured.err, `ensure_process_virtual_mic: ${ensured.err}`);
  let listing = "";
  for (let i = 0; i < 100 && !listing.includes(`name="${MIC}"`); i++) {
    listing = (await runToEnd(tool("simhal-ctl"), ["--world", world, "list"], { env: process.env })).lines.join("\n");
    if (!listing.includes(`name="${MIC}"`)) await sleep(100);
  }
  assert.ok(listing.includes(`name="${MIC}"`), `no ${MIC} in the world:\n${listing}`);
}

/** A ready preset voice of the stand-in's catalogue, by its id ("preset.ja.female"). */
export const presetVoice = (id) => ({
  id,
  name: id.endsWith("female") ? "female" : "male",
  language: id.split(".")[1],
  kind: "preset",
  origin: "preset",
  status: "ready",
  version: 1,
});

/** Closes main's meeting preparation with its own button and waits until it is gone. */
export async function closeMeetingPreparation(app) {
  await app.run(
    "main",
    `document.querySelector('[data-testid="audio-preflight-center"] button[data-modal-autofocus]')?.click();`,
  );
  await app.waitFor("main", `return !document.querySelector('[data-testid="audio-preflight-center"]');`, {
    what: "meeting preparation closed",
  });
}

/** Presses meeting preparation's meeting level check and answers its line ("error: ..." when it failed). */
export async function meetingLevelLine(app, timeoutMs) {
  await app.click("main", '[data-testid="level-check-button-meeting"]');
  return app.waitFor(
    "main",
    `const r = document.querySelector('[data-testid="level-check-result-meeting"]');
     const e = document.querySelector('[data-testid="level-check-error-meeting"]');
     return r ? r.textContent.trim() : e ? "error: " + e.textContent.trim() : null;`,
    { what: "the meeting level answer", timeoutMs },
  );
}

/**
 * The world's default microphone says `text` from now on, over and over:
 * English speech from espeak-ng, 48 kHz mono with half a second of quiet
 * around it, written in `scratch`. Answers the WAV's path.
 */
export async function microphoneSays(world, scratch, text) {
  const said = join(scratch, "espeak.wav");
  const spoken = join(scratch, "spoken.wav");
  const a = await runToEnd("espeak-ng", ["-v", "en", "-w", said, text]);
  assert.equal(a.code, 0, a.lines.join("\n"));
  const b = await runToEnd("sox", [said, "-r", "48000", "-c", "1", "-b", "16", spoken, "pad", "0.5", "0.5"]);
  assert.equal(b.code, 0, b.lines.join("\n"));
  const file = join(world, "config.json");
  const config = JSON.parse(readFileSync(file, "utf8"));
  const mic =
    config.devices.find((d) => d.input && (d.uid === config.default_input || d.name === config.default_input)) ??
    config.devices.find((d) => d.input);
  assert.ok(mic, JSON.stringify(config));
  mic.input.source = { kind: "wav", path: spoken, loop: true };
  writeFileSync(file + ".tmp", JSON.stringify(config, null, 2));
  renameSync(file + ".tmp", file);
  return spoken;
}
