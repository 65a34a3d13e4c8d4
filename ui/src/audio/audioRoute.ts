// Route settings of the audio views, kept in local storage, and the rule that
// picks the meeting application to capture.
import { routeSettings } from "../storage/keys";
import { createStore } from "../stores/store";
import type { ListenAudioBackend, SpeakAudioBackend } from "../shell/wireRecords";

export interface AudioRouteState {
  listenBackend: ListenAudioBackend;
  speakBackend: SpeakAudioBackend;
  listenProcessSource: string | null;
  speakInputDevice: string | null;
  localMonitorOutputDevice: string | null;
}

export function createAudioRouteStore() {
  const store = createStore<AudioRouteState>({
    listenBackend: "processTap",
    speakBackend: "processTapAggregate",
    listenProcessSource: routeSettings.listenProcessSource.read(),
    speakInputDevice: routeSettings.speakInputDevice.read(),
    localMonitorOutputDevice: routeSettings.localMonitorOutputDevice.read(),
  });
  const blank = (v: string | null | undefined) => (v === null || v === undefined || v.trim() === "" ? null : v);
  return {
    ...store,
    setListenBackend(method: ListenAudioBackend) {
      routeSettings.writeListenBackend(method);
      store.set({ listenBackend: method });
    },
    setSpeakBackend(method: SpeakAudioBackend) {
      routeSettings.writeSpeakBackend(method);
      store.set({ speakBackend: method });
    },
    setListenProcessSource(id: string | null) {
      routeSettings.listenProcessSource.write(id ?? "");
      store.set({ listenProcessSource: blank(id) });
    },
    setSpeakInputDevice(name: string | null) {
      routeSettings.speakInputDevice.write(name ?? "");
      store.set({ speakInputDevice: blank(name) });
    },
    setLocalMonitorOutputDevice(name: string | null) {
      routeSettings.localMonitorOutputDevice.write(name ?? "");
      store.set({ localMonitorOutputDevice: blank(name) });
    },
  };
}

export type AudioRouteStore = ReturnType<typeof createAudioRouteStore>;
export const audioRouteStore: AudioRouteStore = createAudioRouteStore();

const VIRTUAL_NAME_PARTS = [
  "parlanto microphone",
  "parlanto receive",
  "sokujivirtualaudio",
  "virtual",
  "loopback",
  "soundflower",
  "vb-audio",
  "cable input",
  "cable in 16ch",
];

/** Marked virtual by the host, or named like a virtual device. */
export function isVirtualDevice(device: { name: string; isVirtual?: boolean | null }): boolean {
  if (device.isVirtual === true) return true;
  const lower = device.name.toLowerCase();
  return VIRTUAL_NAME_PARTS.some((part) => lower.includes(part));
}

export interface ListenSource {
  id: string;
  name: string;
  available: boolean;
  runningOutput: boolean;
  [field: string]: unknown;
}

/** The stored source if available; else the first available one playing audio, the first available, the stored one, or none. */
export function pickListenSource<T extends ListenSource>(
  sources: readonly T[],
  storedId: string | null,
  _listenBackend?: string,
): T | null {
  const stored = storedId ? sources.find((s) => s.id === storedId) : undefined;
  if (stored && stored.available) return stored;
  return sources.find((s) => s.available && s.runningOutput) ?? sources.find((s) => s.available) ?? stored ?? null;
}
