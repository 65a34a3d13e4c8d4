// The voice library in settings against the fake shell, with the service's
// voice routes answered in the browser from a small scenario: choosing and
// applying a voice, the manage tab, text-only names, and a voice created from
// a 10.5 s recording of Chromium's fake microphone.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { DEFAULT_DEPLOYMENT_CONFIG, fakeShellInitScript } from "./fake-shell.mjs";
import { idToken } from "./fixtures.mjs";
import { SkipTest } from "./suite.mjs";
import { standinBinary, standinReady } from "../support/standin.mjs";
import { pcm16Wav } from "../support/wav.mjs";

/** The stand-in with the voice routes over `catalog`, accepting `token`. */
async function startVoiceStandin(pageOrigin, catalog, token) {
  const binary = standinBinary();
  if (!binary) throw new SkipTest("the service stand-in is not built (build target parlanto-service-standin)");
  const dir = mkdtempSync(join(tmpdir(), "parlanto-voices-"));
  const file = join(dir, "voices.json");
  writeFileSync(file, JSON.stringify(catalog));
  const child = spawn(binary, ["--voices", file, "--accept-token", token, "--allow-origin", pageOrigin], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const info = await standinReady(child);
  return {
    ...info,
    stop: () =>
      new Promise((r) => {
        child.once("exit", r);
        child.kill("SIGTERM");
      }),
  };
}

/** A speech-like 16-bit mono WAV for the fake microphone. */
function speechWav(seconds, rate = 48000) {
  return pcm16Wav(rate, Math.round(seconds * rate), (i) => {
    const envelope = 0.55 + 0.45 * Math.sin((2 * Math.PI * 3 * i) / rate);
    return Math.round(9000 * envelope * Math.sin((2 * Math.PI * 180 * i) / rate));
  });
}

const MARKUP = "<img src=x onerror=window.__pwned=1>";

function scenario() {
  const presets = [
    "preset.ja.female",
    "preset.ja.male",
    "preset.ja.498e7f37-7fa3-4e2c-b8e2-8b6e9276f956",
    "preset.en.female",
    "preset.en.male",
  ].map((id) => ({
    id,
    name: id.endsWith("female") ? "female" : id.endsWith("male") ? "male" : "Aiko",
    language: id.split(".")[1],
    kind: "preset",
    origin: "preset",
    status: "ready",
    version: 1,
  }));
  return {
    voices: [
      ...presets,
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
      { id: "clone-2", name: MARKUP, language: "ja", kind: "clone", origin: "imported", status: "ready", version: 1 },
      { id: "clone-3", name: "Draft", language: "de", kind: "clone", origin: "app", status: "uncertain", version: 1 },
    ],
    model: "voice-model-7",
    quota: { selfUsed: 1, selfLimit: 2, creationAttemptsUsed: 1, creationAttemptsLimit: 3, importedUsed: 1 },
  };
}

export function registerVoiceSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true });

  const standins = [];
  async function openSettings(context, storage = {}) {
    const token = idToken("ada@example.test");
    const standin = await startVoiceStandin(server.origin, scenario(), token);
    standins.push(standin);
    server.allowConnect(standin.base_url);
    const seen = [];
    await context.route("https://id.parlanto.test/**", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/x-amz-json-1.1",
        headers: { "access-control-allow-origin": "*" },
        body: JSON.stringify({ AuthenticationResult: { IdToken: token } }),
      }),
    );
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("request", (req) => {
      if (!req.url().startsWith(standin.base_url) || req.method() === "OPTIONS") return;
      seen.push({
        method: req.method(),
        path: new URL(req.url()).pathname,
        body: req.postData() ? JSON.parse(req.postData()) : null,
        headers: req.headers(),
      });
    });
    await page.addInitScript(
      (entries) => {
        if (sessionStorage.getItem("__seeded")) return;
        sessionStorage.setItem("__seeded", "1");
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      },
      { "parlanto:language:speak-source": "en", "parlanto:language:speak-target": "ja", ...storage },
    );
    await page.addInitScript(
      fakeShellInitScript({
        label: "main",
        secrets: { refresh_token: "rt" },
        deploymentConfig: { ...DEFAULT_DEPLOYMENT_CONFIG, apiBaseUrl: standin.base_url },
        answers: { get_pipeline_status: { value: { listen_active: false, speak_active: false } } },
      }),
    );
    await page.goto(server.origin + "/");
    await page.waitForFunction(() =>
      window.__FAKE_SHELL__.calls.some((c) => c.cmd === "set_server_auth_token" && c.args.token),
    );
    await page.locator('.workspace-nav-item[data-page="settings"]').click();
    await page.getByTestId("settings-tab-audio").click();
    await page.getByTestId("voice-library").waitFor();
    await page.locator('[data-voice-id="clone-1"]').first().waitFor();
    return { page, problems, seen, standin };
  }
  const stopStandins = async () => {
    while (standins.length) await standins.pop().stop();
  };

  for (const uiLang of ["en", "ja"]) {
    for (const scheme of ["light", "dark"]) {
      test(`voice library: choose and manage tabs (${uiLang}, ${scheme})`, async () => {
        const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 900, height: 1000 } });
        try {
          const { page, problems } = await openSettings(context, { "parlanto:app-language": uiLang });
          await page.getByTestId("voice-library").scrollIntoViewIfNeeded();
          await shot(page, `voices-choose-${uiLang}-${scheme}`);
          await page.locator("#voice-tab-choose").focus();
          await page.keyboard.press("End");
          await page.getByTestId("voice-manage").waitFor();
          await page.getByTestId("voice-quota").waitFor();
          await shot(page, `voices-manage-${uiLang}-${scheme}`);
          assert.deepEqual(problems, []);
        } finally {
          await context.close();
          await stopStandins();
        }
      });
    }
  }

  test("voice library: Apply voice stores the choice and pushes set_voice_selection; names render as text", async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 1000 } });
    try {
      const { page, problems, seen } = await openSettings(context);
      const voicesGet = seen.filter((r) => r.path === "/v1/voices").at(-1);
      assert.equal(voicesGet.headers["x-client-protocol-version"], "2026-09-14.phase1");
      assert.ok(voicesGet.headers["x-parlanto-user-id"], JSON.stringify(voicesGet.headers));
      assert.match(voicesGet.headers.authorization, /^Bearer /);
      // the German "male" default is named from the table; the clone speaks Japanese too
      assert.equal(
        await page.locator('[data-voice-id="preset.ja.male"] .voice-name').textContent(),
        "Daisuke - Businessman",
      );
      await page.locator('[data-voice-id="clone-1"] input[type="radio"]').check();
      await page.getByTestId("voice-apply").click();
      await page.waitForFunction(() =>
        window.__FAKE_SHELL__.calls.some(
          (c) => c.cmd === "set_voice_selection" && c.args.voices && c.args.voices.ja === "clone-1",
        ),
      );
      const user = voicesGet.headers["x-parlanto-user-id"];
      const stored = JSON.parse(await page.evaluate((u) => localStorage.getItem(`parlanto:voices:v1:${u}`), user));
      assert.deepEqual(stored.ja, { id: "clone-1", version: 2 });
      // a preview of the clone in the output language reaches the service's synthesis
      await page.locator('[data-voice-id="clone-1"] .voice-preview').click();
      for (let i = 0; i < 50 && !seen.some((r) => r.path === "/v1/tts/synthesize"); i++) await page.waitForTimeout(50);
      const previewReq = seen.find((r) => r.path === "/v1/tts/synthesize");
      assert.deepEqual(previewReq.body, {
        protocolVersion: "2026-09-14.phase1",
        role: "speak",
        targetLanguage: "ja",
        language: "ja",
        text: "こんにちは、これは通話用のサンプル音声です。",
        voiceId: "clone-1",
        speed: "normal",
        format: "wav",
        sampleRate: 24000,
      });
      await page.waitForTimeout(200);
      assert.equal(await page.locator(".voice-error").count(), 0);
      await page.locator("#voice-tab-manage").click();
      const markupRow = page.locator('[data-testid="clone-row"][data-voice-id="clone-2"] .voice-name');
      assert.equal(await markupRow.textContent(), MARKUP);
      assert.equal(await page.locator('[data-testid="clone-row"] img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await stopStandins();
    }
  });

  test("voice library: a 10.5 s fake-microphone recording creates a voice from a 16-bit mono WAV of at least 10 s", async () => {
    const dir = mkdtempSync(join(tmpdir(), "parlanto-voice-"));
    const wavPath = join(dir, "speech.wav");
    writeFileSync(wavPath, speechWav(10.5));
    const micBrowser = await browser.browserType().launch({
      executablePath: process.env.PARLANTO_CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--use-fake-ui-for-media-stream",
        "--use-fake-device-for-media-stream",
        `--use-file-for-fake-audio-capture=${wavPath}`,
      ],
    });
    try {
      const context = await micBrowser.newContext({
        viewport: { width: 900, height: 1000 },
        permissions: ["microphone"],
      });
      const { page, problems, seen, standin } = await openSettings(context);
      await page.locator("#voice-tab-manage").click();
      await page.getByTestId("voice-record").click();
      await page.getByTestId("voice-file-note").waitFor({ timeout: 20000 });
      assert.equal(await page.getByTestId("voice-file-note").textContent(), "recording.wav");
      await page.getByTestId("voice-name").fill("Meeting voice");
      await page.getByTestId("voice-consent").check();
      await page.getByTestId("voice-create-submit").click();
      await page.waitForFunction(() => document.querySelector('[data-voice-id="clone-created-1"]'));
      const create = seen.find((r) => r.method === "POST" && r.path === "/v1/voices");
      assert.equal(create.body.filename, "recording.wav");
      assert.equal(create.body.consent, true);
      assert.match(create.body.operationId, /^[0-9a-f-]{36}$/);
      // the audio the stand-in decoded and kept for the new voice
      const kept = await fetch(`${standin.base_url}/__control/voice-audio/clone-created-1`);
      assert.equal(kept.status, 200);
      const wav = Buffer.from(await kept.arrayBuffer());
      assert.equal(wav.toString("ascii", 0, 4), "RIFF");
      assert.equal(wav.readUInt16LE(20), 1);
      assert.equal(wav.readUInt16LE(22), 1);
      assert.equal(wav.readUInt16LE(34), 16);
      const seconds = wav.readUInt32LE(40) / 2 / wav.readUInt32LE(24);
      assert.ok(seconds >= 10, `recorded ${seconds} s`);
      await shot(page, "voices-created");
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await micBrowser.close();
      await stopStandins();
    }
  });
}
