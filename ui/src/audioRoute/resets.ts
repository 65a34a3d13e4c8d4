// Manual confirmations of the preparation panel go stale when what they
// confirmed changes.
import { audioPlatformStore, type AudioPlatformStore } from "../audio/audioPlatform";
import { audioRouteStore, type AudioRouteStore } from "../audio/audioRoute";
import { languageSettingsStore } from "../conversation/languageSettings";
import { currentUiLanguage } from "../i18n/uiLanguage";
import { voiceChoiceStore } from "../voices/voiceChoice";
import { workspaceStore, type WorkspaceStore } from "../stores/workspace";
import { monitorControls } from "./monitor";
import { createStore } from "../stores/store";

/** The main view sets the UI language here so that a change resets the remote confirmation. */
export const uiLanguageSignal = createStore({ language: "" });

interface Watched<T> {
  subscribe(run: (value: T) => void): () => void;
}

/** Calls `changed` whenever `key(value)` differs from the last one seen. */
function onChange<T>(source: Watched<T>, key: (value: T) => string, changed: () => void): () => void {
  let last: string | null = null;
  return source.subscribe((value) => {
    const next = key(value);
    if (last !== null && next !== last) changed();
    last = next;
  });
}

export interface ResetDeps {
  workspace: WorkspaceStore;
  route: AudioRouteStore;
  platform: AudioPlatformStore;
  /** The voice inputs of the test speech: UI language, gender, chosen voices. */
  voiceInputs: () => string;
  /** A store that notifies when the voice inputs may have changed. */
  voiceSignal: Watched<unknown>;
}

export function installConfirmationResets(deps: ResetDeps): () => void {
  const ws = deps.workspace;
  const speakUsable = () => deps.platform.speakRouteUsable();
  const offs = [
    onChange(
      deps.route,
      (s) => `${monitorControls.monitorSpeaker()}|${s.localMonitorOutputDevice ?? ""}`,
      () => ws.setLocalMonitorConfirmed(false),
    ),
    monitorControls.subscribe(() => ws.setLocalMonitorConfirmed(false)),
    onChange(
      deps.route,
      (s) => `${s.listenBackend}|${s.listenProcessSource ?? ""}`,
      () => ws.setIsolationConfirmed(false),
    ),
    onChange(
      { subscribe: (run: (v: unknown) => void) => combine([deps.route, deps.platform], run) },
      () => `${deps.route.get().speakBackend}|${speakUsable()}`,
      () => {
        ws.setRemoteAudioConfirmed(false);
        if (!speakUsable()) {
          ws.setMeetingMicConfirmed(false);
          ws.setIsolationConfirmed(false);
        }
      },
    ),
    onChange(
      deps.voiceSignal,
      () => deps.voiceInputs(),
      () => ws.setRemoteAudioConfirmed(false),
    ),
  ];
  return () => offs.forEach((off) => off());
}

function combine(stores: Array<Watched<unknown>>, run: (v: unknown) => void): () => void {
  const offs = stores.map((s) => s.subscribe(run));
  return () => offs.forEach((off) => off());
}

/** The main window's resets: voices and languages are read from their stores and keys. */
export function installMainWindowResets(languageSignal: Watched<unknown> = uiLanguageSignal): () => void {
  const languages = languageSettingsStore();
  return installConfirmationResets({
    workspace: workspaceStore,
    route: audioRouteStore,
    platform: audioPlatformStore,
    voiceInputs: () => {
      const l = languages.get();
      const v = voiceChoiceStore().get();
      return JSON.stringify([currentUiLanguage(), l.speakSourceLang, l.speakTargetLang, v.gender, v.choices]);
    },
    voiceSignal: { subscribe: (run) => combine([languages, voiceChoiceStore(), languageSignal], run) },
  });
}
