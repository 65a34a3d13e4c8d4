import { catalogueText } from "../../../src/diagnostics/nativeErrors";
import { beforeEach, describe, expect, it } from "vitest";
import { createAudioPlatformStore, DEFAULT_CAPABILITIES } from "../../../src/audio/audioPlatform";
import { createAudioRouteStore } from "../../../src/audio/audioRoute";
import { derivePreflightChecks, type PreflightInputs } from "../../../src/audioRoute/checks";
import {
  createLevelCheck,
  formatDb,
  levelLabelKey,
  nextLevelRequestId,
  type LevelCheckState,
} from "../../../src/audioRoute/levelCheck";
import { createPreflight } from "../../../src/audioRoute/preflight";
import { installConfirmationResets } from "../../../src/audioRoute/resets";
import { pcm16Wav, testToneSamples, testToneWavBase64 } from "../../../src/audioRoute/testTone";
import { createVirtualMicRefresher, startAudioRoutes } from "../../../src/audioRoute/virtualMic";
import { buildUiTexts, fillText, type TextKey } from "../../../src/i18n/texts";
import { createStore } from "../../../src/stores/store";
import { createWorkspaceStore } from "../../../src/stores/workspace";
import { installFakeShell } from "../support/fakeShell";

const dict = buildUiTexts("en");
const t = (key: TextKey, values?: Record<string, string>) => fillText(dict[key], values ?? {});
const settle = (ms = 0) => new Promise((r) => setTimeout(r, ms));

beforeEach(() => localStorage.clear());

const zoom = { id: "bundle:us.zoom.xos", name: "Zoom", available: true, runningOutput: true };
const stale = { status: "stale" as const, detail: t("preflightRunWhenReady") };
const base: PreflightInputs = {
  devicesLoading: false,
  deviceError: null,
  microphones: [{ name: "USB Mic" }],
  chosenMicrophone: null,
  meetingAudioBusy: false,
  switchError: null,
  sourceError: null,
  listenSupported: true,
  storedListenBackend: "processTap",
  reportedListenBackend: "processTap",
  storedSourceId: zoom.id,
  sources: [zoom],
  meetingMicBusy: false,
  meetingMicError: null,
  speakSupported: true,
  speakRouteUsable: true,
  meetingMicReady: true,
  meetingMicConfirmed: false,
  toneBusy: false,
  monitorError: null,
  monitorOn: true,
  effectiveOutput: "MacBook Speakers",
  localMonitorConfirmed: false,
  routeBusy: false,
  routeError: null,
  recommendedActive: true,
  isolationConfirmed: false,
  remoteAudioConfirmed: false,
  serviceCheck: stale,
  testSend: stale,
};

describe("panel status rows", () => {
  type Row = [string, Partial<PreflightInputs>, keyof ReturnType<typeof derivePreflightChecks>, string, string];
  const rows: Row[] = [
    [
      "devices loading",
      { devicesLoading: true, deviceError: "x" },
      "microphone",
      "checking",
      "Reading available audio devices.",
    ],
    ["device error", { deviceError: "AUDIO_DEVICE_ENUM_TIMEOUT" }, "microphone", "failed", "AUDIO_DEVICE_ENUM_TIMEOUT"],
    ["default microphone", {}, "microphone", "passed", "System default microphone"],
    ["chosen microphone", { chosenMicrophone: "USB Mic" }, "microphone", "passed", "USB Mic"],
    ["no microphone", { microphones: [] }, "microphone", "failed", "No real microphone is currently available."],
    ["source playing", {}, "meetingAudio", "passed", "Current selection: Zoom. Audio output detected."],
    [
      "source silent",
      { sources: [{ ...zoom, runningOutput: false }] },
      "meetingAudio",
      "waiting",
      "Current selection: Zoom. Waiting for audio.",
    ],
    [
      "source not running",
      { sources: [{ ...zoom, available: false, runningOutput: false }] },
      "meetingAudio",
      "waiting",
      "Current selection: Zoom. Start Zoom and play audio.",
    ],
    [
      "no stored source",
      { storedSourceId: null },
      "meetingAudio",
      "waiting",
      "Select a supported app as the audio source.",
    ],
    [
      "listen backend differs",
      { storedListenBackend: "applicationLoopback" },
      "meetingAudio",
      "failed",
      "Choose the recommended meeting audio source to start translating it.",
    ],
    [
      "listen unsupported",
      { listenSupported: false },
      "meetingAudio",
      "failed",
      "This version cannot yet capture meeting audio or send voice to meetings on your operating system.",
    ],
    [
      "switch error wins over support",
      { switchError: "restart failed", listenSupported: false },
      "meetingAudio",
      "failed",
      "restart failed",
    ],
    ["meeting mic unconfirmed", {}, "meetingMic", "manual", "Select Parlanto Microphone in the target app."],
    [
      "meeting mic confirmed",
      { meetingMicConfirmed: true },
      "meetingMic",
      "confirmed",
      "You confirmed the target app uses Parlanto Microphone.",
    ],
    ["meeting mic not ready", { meetingMicReady: false }, "meetingMic", "failed", "Parlanto Microphone is not ready."],
    [
      "speak unsupported",
      { speakSupported: false, speakRouteUsable: false },
      "meetingMic",
      "failed",
      "This version cannot yet capture meeting audio or send voice to meetings on your operating system.",
    ],
    ["monitor off", { monitorOn: false }, "localMonitor", "passed", "Local monitor is intentionally off."],
    [
      "monitor without output",
      { effectiveOutput: null },
      "localMonitor",
      "failed",
      "No physical speaker or headphones are available.",
    ],
    ["tone playing", { toneBusy: true }, "localMonitor", "checking", "Playing test tone..."],
    [
      "route inactive",
      { recommendedActive: false },
      "isolation",
      "failed",
      "Prepare the recommended audio setup before checking for repeated audio.",
    ],
    [
      "route preparing",
      { routeBusy: true, recommendedActive: false },
      "isolation",
      "checking",
      "Preparing audio to prevent repeats (no sound will be played)...",
    ],
    [
      "test send unsupported",
      { speakSupported: false, speakRouteUsable: false },
      "testSend",
      "failed",
      "This version cannot yet capture meeting audio or send voice to meetings on your operating system.",
    ],
    ["nothing run yet", {}, "testSection", "stale", "Run this check when you are ready."],
    [
      "service failure first",
      { serviceCheck: { status: "failed", detail: "503" } },
      "testSection",
      "failed",
      "Prepare",
    ],
    [
      "both confirmed",
      { isolationConfirmed: true, remoteAudioConfirmed: true },
      "testSection",
      "confirmed",
      "You confirmed the target app received the test phrase.",
    ],
    ["test sent", { testSend: { status: "manual", detail: "ask them" } }, "testSection", "manual", "ask them"],
    [
      "test sending",
      { testSend: { status: "checking", detail: "sending" }, serviceCheck: { status: "failed", detail: "x" } },
      "testSection",
      "checking",
      "sending",
    ],
  ];
  it.each(rows)("%s", (_name, patch, check, status, detail) => {
    const result = derivePreflightChecks({ ...base, ...patch }, t)[check];
    expect(result.status).toBe(status);
    if (detail === "Prepare") expect(result.detail).toBe("503");
    else expect(result.detail).toBe(detail);
  });

  it("uses the English status labels the panel shows", () => {
    expect(
      (["passed", "confirmed", "waiting", "manual", "stale"] as const).map((s) => t(`preflightStatus_${s}`)),
    ).toEqual([
      "Automatically passed",
      "Manually confirmed",
      "Waiting for signal or action",
      "Manual confirmation needed",
      "Not checked or stale",
    ]);
  });
});

describe("test tone", () => {
  it("is 10,800 samples of 24 kHz mono 16-bit PCM behind a 44-byte header", () => {
    const samples = testToneSamples();
    expect(samples.length).toBe(10800);
    const wav = Uint8Array.from(atob(testToneWavBase64()), (c) => c.charCodeAt(0));
    const v = new DataView(wav.buffer);
    const ascii = (o: number) => String.fromCharCode(...wav.subarray(o, o + 4));
    expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(v.getUint32(4, true)).toBe(36 + 21600);
    expect([
      v.getUint16(20, true),
      v.getUint16(22, true),
      v.getUint32(24, true),
      v.getUint32(28, true),
      v.getUint16(32, true),
      v.getUint16(34, true),
    ]).toEqual([1, 1, 24000, 48000, 2, 16]);
    expect(v.getUint32(40, true)).toBe(21600);
    expect(wav.length).toBe(44 + 21600);
    expect(v.getInt16(44 + 200 * 2, true)).toBe(samples[200]);
  });

  it("fades in and out over 800 samples and peaks at amplitude 0.22", () => {
    const s = testToneSamples();
    const peak = (from: number, to: number) => Math.max(...Array.from(s.subarray(from, to), Math.abs));
    expect(s[0]).toBe(0);
    expect(s[s.length - 1]).toBe(0);
    expect(peak(0, 100)).toBeLessThan(0.22 * 32767 * 0.13);
    expect(peak(s.length - 100, s.length)).toBeLessThan(0.22 * 32767 * 0.13);
    expect(peak(2000, 8000)).toBeGreaterThan(0.22 * 32767 * 0.99);
    expect(peak(0, s.length)).toBeLessThanOrEqual(Math.round(0.22 * 32767));
  });

  it("writes an empty data chunk for no samples", () => {
    expect(pcm16Wav(new Int16Array(0), 24000).length).toBe(44);
  });
});

describe("level check", () => {
  it.each<[number, string, TextKey, string | null]>([
    [
      0.002,
      "−54.0 dBFS".replace("−", "-"),
      "levelCheckMeetingLow",
      "Audio received, but the level is very low. Ask the other person to speak continuously, then try again.",
    ],
    [0.004, "-48.0 dBFS", "levelCheckMeetingReceived", "Meeting audio received"],
    [0, "≤−60 dBFS", "levelCheckMeetingLow", null],
    [0.0005, "≤−60 dBFS", "levelCheckMeetingLow", null],
    [1, "0.0 dBFS", "levelCheckMeetingReceived", null],
  ])("RMS %s reads %s", (rms, db, key, text) => {
    expect(formatDb(rms)).toBe(db);
    expect(levelLabelKey("meeting", rms)).toBe(key);
    if (text) expect(t(key)).toBe(text);
  });

  it("gives strictly increasing ids within one millisecond", () => {
    const now = 1_900_000_000_000;
    const a = nextLevelRequestId(now);
    const b = nextLevelRequestId(now);
    const c = nextLevelRequestId(now - 5);
    expect(a).toBeGreaterThanOrEqual(now);
    expect(b).toBe(a + 1);
    expect(c).toBe(b + 1);
  });

  it("cancels a running check by its id, ignores its late answer and maps the host codes", async () => {
    const shell = installFakeShell({ label: "main" });
    const states: LevelCheckState[] = [];
    const check = createLevelCheck("meeting", (s) => states.push(s));
    shell.script("sample_input_level", {
      delayMs: 30,
      value: { peak: 0.5, rms: 0.004, samples: 96000, sampleRate: 48000 },
    });
    const first = check.toggle("bundle:us.zoom.xos");
    await settle();
    await check.toggle(null); // pressed again: cancel
    await first;
    expect(states.map((s) => s.phase)).toEqual(["measuring", "idle"]);
    const samples = shell.calls.filter((c) => c.cmd === "sample_input_level");
    const cancel = shell.calls.find((c) => c.cmd === "cancel_input_level");
    expect(samples[0].args).toMatchObject({ source: "meeting", device: "bundle:us.zoom.xos" });
    expect(cancel?.args.requestId).toBe(samples[0].args.requestId);

    // The host answers a refusal with its code as the text and as the code;
    // the code decides, and the same words without it are just a failure.
    const coded = (code: string) => ({ error: code, code, details: [] });
    const answers = [
      [coded("AUDIO_LEVEL_BUSY"), { phase: "error", key: "levelCheckBusy" }],
      [coded("AUDIO_LEVEL_NO_SAMPLES"), { phase: "error", key: "levelCheckNoSamplesMeeting" }],
      [coded("AUDIO_LEVEL_TIMEOUT"), { phase: "error", key: "levelCheckFailed" }],
      [coded("AUDIO_LEVEL_CANCELLED"), { phase: "idle" }],
      [{ error: "AUDIO_LEVEL_BUSY" }, { phase: "error", key: "levelCheckFailed" }],
      [{ error: "AUDIO_LEVEL_CANCELLED" }, { phase: "error", key: "levelCheckFailed" }],
    ] as const;
    const answered: Array<[string, LevelCheckState]> = [];
    for (const [answer] of answers) {
      shell.script("sample_input_level", answer);
      await check.toggle(null);
      answered.push([JSON.stringify(answer), check.state()]);
    }
    expect(answered).toEqual(answers.map(([answer, state]) => [JSON.stringify(answer), state]));
    const ids = shell.calls.filter((c) => c.cmd === "sample_input_level").map((c) => c.args.requestId as number);
    expect(ids.every((id, i) => i === 0 || id > ids[i - 1])).toBe(true);
  });
});

function routeDeps(caps: Record<string, unknown>) {
  const shell = installFakeShell({ label: "main" });
  shell.script("get_audio_platform_capabilities", { value: { ...DEFAULT_CAPABILITIES, ...caps } });
  shell.script("get_process_virtual_mic_status", { value: { ready: true, name: "Parlanto Microphone" } });
  const route = createAudioRouteStore();
  const platform = createAudioPlatformStore(route);
  const workspace = createWorkspaceStore();
  const refresh = createVirtualMicRefresher({ workspace });
  return { shell, route, platform, workspace, refresh };
}

describe("route start-up", () => {
  it("syncs the backends, then ensures the meeting microphone and refreshes; again after the delay", async () => {
    localStorage.setItem("parlanto:route:local-monitor-output-device", "Headphones");
    const { shell, route, platform, workspace, refresh } = routeDeps({});
    const stop = startAudioRoutes({
      platform,
      route,
      workspace,
      refresh: () => refresh(),
      mounted: () => true,
      recheckDelayMs: 40,
    });
    await settle(10);
    const order = shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));
    expect(order.slice(0, 4)).toEqual([
      "get_audio_platform_capabilities",
      "set_audio_backend_config",
      "ensure_process_virtual_mic",
      "get_process_virtual_mic_status",
    ]);
    expect(shell.calls.find((c) => c.cmd === "ensure_process_virtual_mic")?.args).toEqual({
      monitorEnabled: true,
      monitorOutputDevice: "Headphones",
    });
    expect(workspace.get()).toMatchObject({ virtualMicStatus: "ready" });
    // the page's own text, with its code so that each language words it
    expect(catalogueText(workspace.get().virtualMicDetail ?? "", "en")).toBe("Parlanto Microphone is ready.");
    await settle(60);
    expect(shell.calls.filter((c) => c.cmd === "get_process_virtual_mic_status")).toHaveLength(2);
    route.setListenBackend("applicationLoopback");
    await settle();
    expect(shell.calls.filter((c) => c.cmd === "set_audio_backend_config").at(-1)?.args).toEqual({
      config: { listen: "applicationLoopback", speak: "processTapAggregate" },
    });
    stop();
  });

  it('"notImplemented" for speaking skips ensure_process_virtual_mic', async () => {
    const { shell, route, platform, workspace, refresh } = routeDeps({ speakUnsupportedReason: "notImplemented" });
    const stop = startAudioRoutes({
      platform,
      route,
      workspace,
      refresh: () => refresh(),
      mounted: () => true,
      recheckDelayMs: 10_000,
    });
    await settle(10);
    expect(shell.calls.some((c) => c.cmd === "set_audio_backend_config")).toBe(true);
    expect(shell.calls.some((c) => c.cmd === "ensure_process_virtual_mic")).toBe(false);
    stop();
  });

  it("a refresh overtaken by a newer one changes nothing; a failure reads missing and clears the confirmations", async () => {
    const { shell, workspace, refresh } = routeDeps({});
    workspace.setMeetingMicConfirmed(true);
    workspace.setRemoteAudioConfirmed(true);
    shell.script("get_process_virtual_mic_status", [
      { delayMs: 30, value: { ready: false } },
      { value: { ready: true, name: "Parlanto Microphone" } },
    ]);
    const older = refresh();
    const newer = refresh();
    expect(await newer).toBe("ready");
    expect(await older).toBe("ready");
    expect(workspace.get()).toMatchObject({ virtualMicStatus: "ready", meetingMicConfirmed: true });
    shell.script("get_process_virtual_mic_status", { error: "boom" });
    await refresh();
    expect(String(workspace.get().virtualMicDetail)).toBe("状态查询失败");
    expect(workspace.get()).toMatchObject({
      virtualMicStatus: "missing",
      meetingMicConfirmed: false,
      remoteAudioConfirmed: false,
    });
  });
});

describe("preparation panel operations", () => {
  function panel(caps: Record<string, unknown> = {}) {
    const d = routeDeps(caps);
    const pf = createPreflight({
      platform: d.platform,
      route: d.route,
      workspace: d.workspace,
      text: t,
      switchListenSource: async () => undefined,
    });
    return { ...d, pf };
  }

  it("clears an unplugged stored microphone and hides virtual devices", async () => {
    localStorage.setItem("parlanto:route:speak-input-device", "USB Mic");
    const { shell, pf, route } = panel();
    shell.script("list_microphone_devices", {
      value: [
        { name: "MacBook Microphone", id: "1" },
        { name: "Parlanto Microphone", id: "2" },
        { name: "Loopback Audio", id: "3" },
      ],
    });
    shell.script("list_output_devices", { value: [{ name: "MacBook Speakers", id: "o1", isVirtual: false }] });
    shell.script("get_default_output_device", { value: "MacBook Speakers" });
    shell.script("list_process_audio_sources", { value: [zoom] });
    await pf.loadDevices();
    expect(pf.get().microphones.map((m) => m.name)).toEqual(["MacBook Microphone"]);
    expect(route.get().speakInputDevice).toBeNull();
    expect(localStorage.getItem("parlanto:route:speak-input-device")).toBeNull();
    expect(pf.get()).toMatchObject({
      meetingMicReady: true,
      devicesLoading: false,
      deviceError: null,
      sources: [zoom],
    });
  });

  it("a failing microphone list is the device error and an audio toast; the route settings stay", async () => {
    localStorage.setItem("parlanto:route:speak-input-device", "USB Mic");
    const { shell, pf, route } = panel();
    shell.script("list_microphone_devices", { error: "AUDIO_DEVICE_ENUM_TIMEOUT" });
    shell.script("list_output_devices", { value: [] });
    await pf.loadDevices();
    expect(pf.get().deviceError).toBe("AUDIO_DEVICE_ENUM_TIMEOUT");
    expect(route.get().speakInputDevice).toBe("USB Mic");
  });

  it("plays the tone on the stored physical output, else the default", async () => {
    localStorage.setItem("parlanto:route:local-monitor-output-device", "Gone Headset");
    const { shell, pf, workspace } = panel();
    workspace.openAudioRoute();
    workspace.setLocalMonitorConfirmed(true);
    shell.script("list_output_devices", {
      value: [
        { name: "BlackHole 2ch", isVirtual: true },
        { name: "Desk Speakers", isVirtual: false },
      ],
    });
    shell.script("get_default_output_device", { value: "BlackHole 2ch" });
    await pf.playLocalTone();
    const play = shell.calls.find((c) => c.cmd === "play_wav_to_device");
    expect(play?.args.deviceName).toBe("Desk Speakers");
    expect(play?.args.wavBase64).toBe(testToneWavBase64());
    expect(workspace.get().localMonitorConfirmed).toBe(false);
    expect(pf.get()).toMatchObject({ toneBusy: false, monitorError: null });
  });

  it("without a physical output the tone fails with its text", async () => {
    const { shell, pf } = panel();
    shell.script("list_output_devices", { value: [{ name: "Parlanto Microphone" }] });
    shell.script("get_default_output_device", { error: "没有可用的默认输出设备" });
    await pf.playLocalTone();
    expect(pf.get().monitorError).toBe("No physical speaker or headphones are available.");
    expect(shell.calls.some((c) => c.cmd === "play_wav_to_device")).toBe(false);
  });

  it("a test send while signed out fails with its text and plays nothing", async () => {
    const { shell, pf } = panel();
    await pf.sendTest();
    expect(pf.get().testSend).toEqual({ status: "failed", detail: "The test phrase could not be generated or sent." });
    expect(shell.calls.some((c) => c.cmd === "play_wav_dual")).toBe(false);
  });
});

describe("confirmation resets", () => {
  it("a voice change resets the remote confirmation; a listen source change the echo one; losing the speak route also the meeting microphone", () => {
    const route = createAudioRouteStore();
    const platform = createAudioPlatformStore(route);
    const workspace = createWorkspaceStore();
    const voices = createStore({ voice: "preset.en.a" });
    const off = installConfirmationResets({
      workspace,
      route,
      platform,
      voiceInputs: () => voices.get().voice,
      voiceSignal: voices,
    });
    const confirmAll = () => {
      workspace.setMeetingMicConfirmed(true);
      workspace.setIsolationConfirmed(true);
      workspace.setRemoteAudioConfirmed(true);
    };
    confirmAll();
    voices.set({ voice: "preset.en.b" });
    expect(workspace.get()).toMatchObject({
      remoteAudioConfirmed: false,
      isolationConfirmed: true,
      meetingMicConfirmed: true,
    });
    confirmAll();
    route.setListenProcessSource("bundle:com.microsoft.teams2");
    expect(workspace.get()).toMatchObject({ remoteAudioConfirmed: true, isolationConfirmed: false });
    confirmAll();
    route.setSpeakBackend("usbMicrophone");
    expect(workspace.get()).toMatchObject({
      remoteAudioConfirmed: false,
      isolationConfirmed: false,
      meetingMicConfirmed: false,
    });
    off();
  });
});
