// The meeting-preparation panel against the fake shell in scripted states,
// light and dark.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, seededPage } from "./fixtures.mjs";

const zoom = {
  id: "bundle:us.zoom.xos",
  name: "Zoom",
  bundleId: "us.zoom.xos",
  pid: 4242,
  available: true,
  runningOutput: true,
};
const teams = {
  id: "bundle:com.microsoft.teams2",
  name: "Microsoft Teams",
  bundleId: "com.microsoft.teams2",
  pid: null,
  available: false,
  runningOutput: false,
};
const devices = {
  list_microphone_devices: {
    value: [
      { name: "MacBook Microphone", id: "m1" },
      { name: "USB Mic", id: "m2" },
      { name: "Parlanto Microphone", id: "v" },
    ],
  },
  list_output_devices: {
    value: [
      { name: "MacBook Speakers", id: "o1", isVirtual: false, transportType: "builtIn" },
      { name: "Parlanto Microphone", id: "v", isVirtual: true },
    ],
  },
  get_default_output_device: { value: "MacBook Speakers" },
  list_process_audio_sources: { value: [teams, zoom] },
  get_process_virtual_mic_status: {
    value: {
      ready: true,
      name: "Parlanto Microphone",
      uid: "com.parlanto.microphone",
      monitorEnabled: true,
      rendererPid: 77,
    },
  },
};
const caps = (patch = {}) => ({
  get_audio_platform_capabilities: {
    value: {
      platform: "macos",
      listenBackend: "processTap",
      listenUnsupportedReason: null,
      speakBackend: "processTapAggregate",
      speakUnsupportedReason: null,
      requiresExternalDriver: false,
      meetingMicDeviceName: "Parlanto Microphone",
      speakOutputDeviceName: null,
      ...patch,
    },
  },
});

// Five states: [name, answers, stored settings, what to do, what the status chips must read]
const STATES = [
  [
    "ready",
    { ...caps(), ...devices },
    { "parlanto:route:listen-process-source": zoom.id },
    null,
    {
      microphone: "passed",
      "meeting-audio": "passed",
      "meeting-mic": "manual",
      "local-monitor": "manual",
      "test-send": "stale",
    },
  ],
  [
    "device-failure",
    {
      ...caps(),
      ...devices,
      list_microphone_devices: { error: "AUDIO_DEVICE_ENUM_TIMEOUT" },
      list_process_audio_sources: { error: "process tap unavailable" },
      get_process_virtual_mic_status: { value: { ready: false, name: "Parlanto Microphone" } },
    },
    {},
    null,
    {
      microphone: "failed",
      "meeting-audio": "failed",
      "meeting-mic": "failed",
      "local-monitor": "manual",
      "test-send": "stale",
    },
  ],
  [
    "platform-unsupported",
    {
      ...caps({
        platform: "other",
        listenUnsupportedReason: "notImplemented",
        speakUnsupportedReason: "notImplemented",
      }),
      ...devices,
    },
    {},
    null,
    {
      microphone: "passed",
      "meeting-audio": "failed",
      "meeting-mic": "failed",
      "local-monitor": "manual",
      "test-send": "failed",
    },
  ],
  [
    "level-checks",
    {
      ...caps(),
      ...devices,
      sample_input_level: [
        { value: { peak: 0.12, rms: 0.02, samples: 96000, sampleRate: 48000 } },
        { value: { peak: 0.03, rms: 0.004, samples: 96000, sampleRate: 48000 } },
      ],
    },
    { "parlanto:route:listen-process-source": zoom.id, "parlanto:monitor-speaker": "0" },
    async (page) => {
      // Each check is named by what it checks, the switch by what it switches.
      for (const [role, name] of [
        ["button", "Check level My microphone"],
        ["button", "Check level Target app"],
        ["switch", "Local monitor"],
      ])
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `a ${role} named "${name}"`);
      await page.getByTestId("level-check-button-microphone").click();
      await page.getByTestId("level-check-result-microphone").waitFor();
      await page.getByTestId("level-check-button-meeting").click();
      await page.getByTestId("level-check-result-meeting").waitFor();
      const line = await page.getByTestId("level-check-result-meeting").textContent();
      assert.equal(line.trim(), "Meeting audio received · RMS -48.0 dBFS · Peak -30.5 dBFS");
    },
    {
      microphone: "passed",
      "meeting-audio": "passed",
      "meeting-mic": "manual",
      "local-monitor": "passed",
      "test-send": "stale",
    },
  ],
  [
    "test-sent",
    {
      ...caps(),
      ...devices,
      translate: { value: "これは Parlanto の音声テストです。" },
      text_to_speech: { value: "UklGRiQAAABXQVZFZm10IBAAAAABAAEAwF0AAIC7AAACABAAZGF0YQAAAAA=" },
      play_wav_dual: { value: 7 },
    },
    { "parlanto:route:listen-process-source": zoom.id },
    async (page) => {
      await page.getByTestId("prep-send-test").click();
      await page.locator('[data-testid="prep-status-test-send"][data-status="manual"]').waitFor();
      await page.getByText("I selected it in the target app").click();
      await page.getByText("The target app received it").click();
      const play = await page.evaluate(() => window.__FAKE_SHELL__.calls.find((c) => c.cmd === "play_wav_dual").args);
      assert.deepEqual(
        { virtualDevice: play.virtualDevice, playToSpeaker: play.playToSpeaker },
        { virtualDevice: null, playToSpeaker: true },
      );
    },
    {
      microphone: "passed",
      "meeting-audio": "passed",
      "meeting-mic": "confirmed",
      "local-monitor": "manual",
      "test-send": "manual",
    },
  ],
];

export function registerPreflightSuite(test, { browser, server, artifactsDir }) {
  for (const scheme of ["light", "dark"]) {
    for (const [name, answers, storage, act, expected] of STATES) {
      test(`meeting preparation: ${name} (${scheme})`, async () => {
        const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 900, height: 1400 } });
        await routeIdentity(context);
        await routeService(context);
        const { page, problems } = await seededPage(context, {
          "parlanto:language:speak-source": "en",
          "parlanto:language:speak-target": "ja",
          ...storage,
        });
        await page.addInitScript(fakeShellInitScript({ label: "main", secrets: { refresh_token: "rt" }, answers }));
        await page.goto(server.origin + "/");
        await page.getByTestId("device-bar").waitFor();
        await page.waitForFunction(() =>
          window.__FAKE_SHELL__.calls.some((c) => c.cmd === "set_server_auth_token" && c.args.token),
        );
        if (name === "ready") await page.screenshot({ path: join(artifactsDir, `session-device-bar-${scheme}.png`) });
        await page.getByRole("button", { name: "Meeting preparation" }).first().click();
        const panel = page.getByTestId("audio-preflight-center");
        await panel.waitFor();
        await page.waitForFunction(
          () => !document.querySelector('[data-testid="prep-status-microphone"][data-status="checking"]'),
        );
        if (act) await act(page);
        for (const [id, status] of Object.entries(expected)) {
          await page
            .locator(`[data-testid="prep-status-${id}"][data-status="${status}"]`)
            .waitFor({ timeout: 4000 })
            .catch(async () => {
              const actual = await page.getByTestId(`prep-status-${id}`).getAttribute("data-status");
              throw new Error(`${id}: expected ${status}, got ${actual}`);
            });
        }
        if (name === "device-failure") {
          // Each failed card names its own step, not one route problem for all.
          const details = await panel.locator(".prep-detail").allTextContents();
          assert.ok(details.includes("Failed to read audio devices"), details.join(" | "));
          assert.ok(details.includes("Target app audio setup failed"), details.join(" | "));
          assert.ok(!details.includes("Could not use the selected microphone or speaker"), details.join(" | "));
          // A retry from a failure's details: the details go while the check
          // runs again, and focus moves to the card's own check button.
          const failure = page.getByTestId("prep-failure-microphone");
          await failure.locator(".disclosure-toggle").click();
          await failure.getByRole("button", { name: "Recheck microphone", exact: true }).focus();
          await page.keyboard.press("Enter");
          const focused = () =>
            page.evaluate(() => {
              const a = document.activeElement;
              if (a === document.body) return "body";
              const where = a.closest(".disclosure") ? "details" : a.closest("section")?.dataset.testid;
              return `${where}: ${a.textContent.trim()}`;
            });
          assert.equal(await focused(), "prep-microphone: Recheck microphone");
          await page.locator('[data-testid="prep-status-microphone"][data-status="failed"]').waitFor();
          assert.equal(await focused(), "prep-microphone: Recheck microphone");
        }
        if (name === "platform-unsupported") {
          assert.equal(
            await page.evaluate(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "ensure_process_virtual_mic")),
            false,
          );
          await page.getByTestId("prep-route-notice").waitFor();
        }
        if (name === "ready") {
          const options = await page.getByTestId("prep-source-select").locator("option").allTextContents();
          assert.deepEqual(options, ["Auto", "Zoom · playing audio", "Microsoft Teams"]);
        }
        await panel.screenshot({ path: join(artifactsDir, `meeting-preparation-${name}-${scheme}.png`) });
        await page.keyboard.press("Escape");
        await panel.waitFor({ state: "detached" });
        assert.deepEqual(problems, []);
        await context.close();
      });
    }
  }
}
