// Meeting preparation in the real application on a SimHAL world: a simulated
// meeting application plays a tone; the panel lists it, the meeting level check
// hears it, and the local test tone plays on the world's default output.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Child, runToEnd } from "./lib/processes.mjs";
import { meetingLevelLine } from "./lib/audio.mjs";
import { paths } from "./lib/paths.mjs";
import { suite, SkipTest } from "./lib/suite.mjs";

const world = mkdtempSync(join(tmpdir(), "parlanto-preflight-world-"));
const meetingApp = process.env.PARLANTO_SIM_MEETING_APP || join(paths.build, "tools/sim-meeting-app/sim-meeting-app");
const simhalCtl = process.env.PARLANTO_SIMHAL_CTL || join(paths.build, "tools/simhal-ctl/simhal-ctl");

let zoom = null;

suite("preflight", { app: { env: { PARLANTO_SIMHAL_WORLD: world } } }, (test) => {
  test("the panel lists the meeting application, hears its audio and plays the local test tone", async ({ app }) => {
    if (!existsSync(meetingApp)) throw new SkipTest(`sim-meeting-app missing (${meetingApp})`);
    zoom = new Child(
      "sim-meeting-app",
      meetingApp,
      ["--world", world, "--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440", "--amplitude", "0.25"],
      {
        env: { ...process.env, PARLANTO_SIMHAL_WORLD: world },
      },
    );
    await zoom.waitForLine(/\[sim-meeting-app\] ready pid=/, 20_000);

    await app.waitFor("main", `return !!document.querySelector('[data-testid="device-bar"]');`);
    await app.run(
      "main",
      `[...document.querySelectorAll(".workspace-header-actions button")].find((b) => b.textContent.trim() === "Meeting preparation").click();`,
    );
    await app.waitFor("main", `return !!document.querySelector('[data-testid="audio-preflight-center"]');`);

    // The source list (reloaded every 2 s while open) names Zoom as playing audio.
    const options = await app.waitFor(
      "main",
      `const o = [...document.querySelectorAll('[data-testid="prep-source-select"] option')].map((x) => x.textContent.trim());
       return o.some((t) => t.startsWith("Zoom") && t.includes("playing audio")) ? o : null;`,
      { what: "Zoom in the source list", timeoutMs: 15_000 },
    );
    assert.ok(options.includes("Zoom · playing audio"), JSON.stringify(options));

    // The meeting level check on the automatic source hears the tone.
    const line = await meetingLevelLine(app, 15_000);
    assert.match(line, /^Meeting audio received · RMS -\d+\.\d dBFS · Peak -\d+\.\d dBFS$/);
    const rms = Number(/RMS (-[\d.]+)/.exec(line)[1]);
    assert.ok(rms > -30 && rms < -5, line);
    await app.screenshot("main", "meeting-level-received");

    // The local test tone: no failure, and the default output played it
    // (alone: the meeting application, which plays there too, has ended).
    await zoom.stop();
    await new Promise((r) => setTimeout(r, 3200));
    await app.click("main", '[data-testid="prep-play-tone"]');
    await app.waitFor(
      "main",
      `return !document.querySelector('[data-testid="prep-status-local-monitor"][data-status="checking"]');`,
      { timeoutMs: 15_000 },
    );
    await new Promise((r) => setTimeout(r, 300));
    const status = await app.run(
      "main",
      `return document.querySelector('[data-testid="prep-status-local-monitor"]').dataset.status;`,
    );
    const toasts = await app.run(
      "main",
      `return [...document.querySelectorAll(".toast")].map((t) => t.innerText).join(" | ");`,
    );
    assert.notEqual(status, "failed", toasts);
    assert.ok(!toasts.includes("Local test playback failed"), toasts);
    if (existsSync(simhalCtl)) {
      // What the default output played lately holds the 660 Hz tone at about 0.22.
      const out = join(world, "speakers.wav");
      const dumped = await runToEnd(simhalCtl, ["--world", world, "dump", "BuiltInSpeakerDevice", out, "3"]);
      assert.equal(dumped.code, 0, dumped.lines.join("\n"));
      const wav = readFileSync(out);
      const data = wav.indexOf("data") + 8;
      const bits = wav.readUInt16LE(34);
      let peak = 0;
      for (let i = data; i + bits / 8 <= wav.length; i += bits / 8) {
        const v = bits === 32 ? Math.abs(wav.readFloatLE(i)) : Math.abs(wav.readInt16LE(i)) / 32768;
        if (v > peak) peak = v;
      }
      assert.ok(peak > 0.18 && peak < 0.26, `peak ${peak}`);
    }
    await app.screenshot("main", "meeting-preparation-simhal");
  });
});
