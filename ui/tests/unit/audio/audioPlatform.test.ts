import { beforeEach, describe, expect, it } from "vitest";
import { createAudioPlatformStore, DEFAULT_CAPABILITIES, parseCapabilities } from "../../../src/audio/audioPlatform";
import { createAudioRouteStore, isVirtualDevice, pickListenSource } from "../../../src/audio/audioRoute";
import { installFakeShell } from "../support/fakeShell";

beforeEach(() => localStorage.clear());

describe("capabilities", () => {
  it.each([
    ["not an object", "macos"],
    ["unknown platform", { ...DEFAULT_CAPABILITIES, platform: "linux" }],
    ["unknown backend", { ...DEFAULT_CAPABILITIES, listenBackend: "wasapi" }],
    ["unknown reason", { ...DEFAULT_CAPABILITIES, speakUnsupportedReason: "later" }],
    ["blank device name", { ...DEFAULT_CAPABILITIES, meetingMicDeviceName: "  " }],
  ])("refuses an answer with %s", (_name, answer) => {
    expect(parseCapabilities(answer)).toBeNull();
  });

  it("counts the driver flag only when exactly true; a non-text output name becomes null", () => {
    const caps = parseCapabilities({
      ...DEFAULT_CAPABILITIES,
      platform: "windows",
      requiresExternalDriver: "yes",
      speakOutputDeviceName: 3,
    });
    expect(caps).toMatchObject({ platform: "windows", requiresExternalDriver: false, speakOutputDeviceName: null });
  });

  it("loads the host's answer and moves the route backends to the reported ones; a refused answer keeps the defaults", async () => {
    const shell = installFakeShell({ label: "main" });
    const route = createAudioRouteStore();
    const store = createAudioPlatformStore(route);
    shell.script("get_audio_platform_capabilities", { value: { ...DEFAULT_CAPABILITIES, platform: "beos" } });
    expect(await store.loadCapabilities()).toEqual(DEFAULT_CAPABILITIES);
    expect(store.get().loaded).toBe(false);
    shell.script("get_audio_platform_capabilities", {
      value: {
        ...DEFAULT_CAPABILITIES,
        listenBackend: "applicationLoopback",
        speakBackend: "usbMicrophone",
        meetingMicDeviceName: "Studio Mic",
      },
    });
    await store.loadCapabilities();
    expect(store.get()).toMatchObject({ loaded: true, meetingMicDeviceName: "Studio Mic" });
    expect(route.get()).toMatchObject({ listenBackend: "applicationLoopback", speakBackend: "usbMicrophone" });
    expect(localStorage.getItem("parlanto:route:speak-backend")).toBe("usbMicrophone");
    expect(store.speakRouteUsable()).toBe(true);
  });
});

describe("route settings", () => {
  it("a blank value removes the key and reads as none", () => {
    const route = createAudioRouteStore();
    route.setSpeakInputDevice("USB Mic");
    expect(localStorage.getItem("parlanto:route:speak-input-device")).toBe("USB Mic");
    route.setSpeakInputDevice("  ");
    expect(localStorage.getItem("parlanto:route:speak-input-device")).toBeNull();
    expect(route.get().speakInputDevice).toBeNull();
    localStorage.setItem("parlanto:route:listen-process-source", "bundle:us.zoom.xos");
    expect(createAudioRouteStore().get().listenProcessSource).toBe("bundle:us.zoom.xos");
  });

  it.each([
    [{ name: "MacBook Pro Microphone" }, false],
    [{ name: "Parlanto Microphone" }, true],
    [{ name: "My VIRTUAL Mixer" }, true],
    [{ name: "Loopback Audio", isVirtual: false }, true],
    [{ name: "Studio", isVirtual: true }, true],
  ])("virtual device %j: %s", (device, virtual) => expect(isVirtualDevice(device)).toBe(virtual));

  it("picks the stored source if available, else one playing audio, else any available, else the stored one", () => {
    const zoom = { id: "bundle:us.zoom.xos", name: "Zoom", available: false, runningOutput: false };
    const chrome = { id: "bundle:com.google.Chrome", name: "Chrome", available: true, runningOutput: false };
    const teams = { id: "bundle:com.microsoft.teams2", name: "Teams", available: true, runningOutput: true };
    expect(pickListenSource([zoom, chrome, teams], "bundle:com.google.Chrome")).toBe(chrome);
    expect(pickListenSource([zoom, chrome, teams], zoom.id)).toBe(teams);
    expect(pickListenSource([zoom, chrome], zoom.id)).toBe(chrome);
    expect(pickListenSource([zoom], zoom.id)).toBe(zoom);
    expect(pickListenSource([zoom], null)).toBeNull();
  });
});
