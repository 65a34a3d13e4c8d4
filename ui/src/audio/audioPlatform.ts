// The host's audio platform capabilities as the UI keeps them.
import { invokeCommand } from "../shell/bridge";
import { createStore } from "../stores/store";
import { audioRouteStore } from "./audioRoute";
import type { AudioPlatformCapabilities } from "../shell/wireRecords";
export type { AudioPlatformCapabilities };

export interface AudioPlatformState extends AudioPlatformCapabilities {
  loaded: boolean;
}

export const DEFAULT_CAPABILITIES: AudioPlatformCapabilities = {
  platform: "macos",
  listenBackend: "processTap",
  listenUnsupportedReason: null,
  speakBackend: "processTapAggregate",
  speakUnsupportedReason: null,
  requiresExternalDriver: false,
  meetingMicDeviceName: "Parlanto Microphone",
  speakOutputDeviceName: null,
};

const oneOf = <T>(value: unknown, allowed: readonly T[]): value is T => allowed.includes(value as T);

/** The answer as capabilities, or null when it is not an object, holds a value outside the sets or a blank name. */
export function parseCapabilities(answer: unknown): AudioPlatformCapabilities | null {
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  if (!oneOf(a.platform, ["macos", "windows", "other"] as const)) return null;
  if (!oneOf(a.listenBackend, ["processTap", "applicationLoopback"] as const)) return null;
  if (!oneOf(a.listenUnsupportedReason, [null, "notImplemented"] as const)) return null;
  if (!oneOf(a.speakBackend, ["processTapAggregate", "usbMicrophone"] as const)) return null;
  if (!oneOf(a.speakUnsupportedReason, [null, "notImplemented"] as const)) return null;
  if (typeof a.meetingMicDeviceName !== "string" || a.meetingMicDeviceName.trim() === "") return null;
  return {
    platform: a.platform,
    listenBackend: a.listenBackend,
    listenUnsupportedReason: a.listenUnsupportedReason,
    speakBackend: a.speakBackend,
    speakUnsupportedReason: a.speakUnsupportedReason,
    requiresExternalDriver: a.requiresExternalDriver === true,
    meetingMicDeviceName: a.meetingMicDeviceName,
    speakOutputDeviceName: typeof a.speakOutputDeviceName === "string" ? a.speakOutputDeviceName : null,
  };
}

export function createAudioPlatformStore(route = audioRouteStore) {
  const store = createStore<AudioPlatformState>({ ...DEFAULT_CAPABILITIES, loaded: false });
  return {
    ...store,
    async loadCapabilities(): Promise<AudioPlatformCapabilities> {
      let answer: unknown;
      try {
        answer = await invokeCommand("get_audio_platform_capabilities");
      } catch (error) {
        console.warn("[audio-platform] capabilities unavailable, keeping defaults:", error);
        return capabilitiesOf(store.get());
      }
      const caps = parseCapabilities(answer);
      if (!caps) return capabilitiesOf(store.get());
      store.set({ ...caps, loaded: true });
      if (route.get().listenBackend !== caps.listenBackend) route.setListenBackend(caps.listenBackend);
      if (route.get().speakBackend !== caps.speakBackend) route.setSpeakBackend(caps.speakBackend);
      return caps;
    },
    listenSupported: () => store.get().listenUnsupportedReason === null,
    speakRouteUsable: () =>
      store.get().speakUnsupportedReason === null && route.get().speakBackend === store.get().speakBackend,
  };
}

function capabilitiesOf(state: AudioPlatformState): AudioPlatformCapabilities {
  const { loaded: _loaded, ...caps } = state;
  return caps;
}

export type AudioPlatformStore = ReturnType<typeof createAudioPlatformStore>;
export const audioPlatformStore: AudioPlatformStore = createAudioPlatformStore();
