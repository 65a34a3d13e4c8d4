// State and operations of the device bar and the meeting-preparation panel.
import { audioPlatformStore, type AudioPlatformStore } from "../audio/audioPlatform";
import { audioRouteStore, isVirtualDevice, pickListenSource, type AudioRouteStore } from "../audio/audioRoute";
import { accountStore, isSignedIn } from "../service/accountState";
import { languageSettingsStore } from "../conversation/languageSettings";
import { liveSession } from "../conversation/session";
import { currentUiLanguage } from "../i18n/uiLanguage";
import { buildUiTexts, fillText, type TextKey } from "../i18n/texts";
import { errorMessage, errorText, invokeCommand, type CommandArgs } from "../shell/bridge";
import type { ErrorMessage } from "../shell/errorCodes";
import { serverConnection } from "../service/serverConnection";
import { voiceKey } from "../queue/presets";
import { voiceChoiceStore } from "../voices/voiceChoice";
import { createStore } from "../stores/store";
import { toastStore } from "../stores/toast";
import { workspaceStore, type WorkspaceStore } from "../stores/workspace";
import type { CheckResult, SourceEntry } from "./checks";
import { monitorControls } from "./monitor";
import { testToneWavBase64 } from "./testTone";
import type { SpeakOutputStatus } from "./virtualMic";

export interface OutputDevice {
  name: string;
  id?: string;
  isVirtual?: boolean;
  transportType?: string;
}

export interface PreflightSource extends SourceEntry {
  [field: string]: unknown;
  bundleId?: string;
  pid?: number | null;
  meetingSpeakerDeviceName?: string | null;
}

export interface PreflightState {
  microphones: Array<{ name: string; id?: string }>;
  outputs: OutputDevice[];
  defaultOutput: string | null;
  sources: PreflightSource[];
  meetingMicReady: boolean;
  devicesLoading: boolean;
  meetingMicBusy: boolean;
  meetingAudioBusy: boolean;
  switchBusy: boolean;
  toneBusy: boolean;
  routeBusy: boolean;
  serviceBusy: boolean;
  deviceError: ErrorMessage | null;
  sourceError: ErrorMessage | null;
  switchError: ErrorMessage | null;
  meetingMicError: string | null;
  monitorError: ErrorMessage | null;
  routeError: string | null;
  serviceCheck: CheckResult;
  testSend: CheckResult;
  monitorOn: boolean;
}

export const MIN_BUSY_MS = { meetingAudio: 350, tone: 450, meetingMic: 700, route: 700 } as const;

export type TextOf = (key: TextKey, values?: Record<string, string>) => string;

function uiText(key: TextKey, values?: Record<string, string>): string {
  const text = buildUiTexts(currentUiLanguage(), audioPlatformStore.get())[key];
  return values ? fillText(text, values) : text;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Runs `work` with a busy flag that stays up for at least `minMs`. */
async function busyFor<T>(minMs: number, setBusy: (on: boolean) => void, work: () => Promise<T>): Promise<T> {
  const started = Date.now();
  setBusy(true);
  try {
    return await work();
  } finally {
    const left = minMs - (Date.now() - started);
    if (left > 0) await sleep(left);
    setBusy(false);
  }
}

export interface PreflightDeps {
  platform: AudioPlatformStore;
  route: AudioRouteStore;
  workspace: WorkspaceStore;
  text: TextOf;
  switchListenSource: (sourceId: string) => Promise<void>;
}

export function stale(text: TextOf): CheckResult {
  return { status: "stale", detail: text("preflightRunWhenReady") };
}

/** What the panel starts from each time it opens: nothing busy, no error, every check to run again. */
function openingState(
  text: TextOf,
): Omit<
  PreflightState,
  "microphones" | "outputs" | "defaultOutput" | "sources" | "meetingMicReady" | "devicesLoading" | "monitorOn"
> {
  return {
    meetingMicBusy: false,
    meetingAudioBusy: false,
    switchBusy: false,
    toneBusy: false,
    routeBusy: false,
    serviceBusy: false,
    deviceError: null,
    sourceError: null,
    switchError: null,
    meetingMicError: null,
    monitorError: null,
    routeError: null,
    serviceCheck: stale(text),
    testSend: stale(text),
  };
}

export function createPreflight(deps: PreflightDeps) {
  const { platform, route, workspace, text } = deps;
  const store = createStore<PreflightState>({
    microphones: [],
    outputs: [],
    defaultOutput: null,
    sources: [],
    meetingMicReady: false,
    devicesLoading: false,
    ...openingState(text),
    monitorOn: monitorControls.monitorSpeaker(),
  });
  monitorControls.subscribe((on) => store.set({ monitorOn: on }));

  const clearMeetingConfirmations = () => {
    workspace.setMeetingMicConfirmed(false);
    workspace.setIsolationConfirmed(false);
    workspace.setRemoteAudioConfirmed(false);
  };

  const physicalOutputs = (outputs = store.get().outputs) => outputs.filter((d) => !isVirtualDevice(d));

  async function listSources(): Promise<PreflightSource[]> {
    try {
      const list = await invokeCommand("list_process_audio_sources");
      store.set({ sourceError: null });
      // Copied into the panel's own entries (which may carry more keys).
      return Array.isArray(list) ? list.map((source) => ({ ...source })) : [];
    } catch (error) {
      console.warn("[preflight] list_process_audio_sources failed:", error);
      store.set({ sourceError: errorMessage(error) });
      return [];
    }
  }

  let sourcesInFlight: Promise<void> | null = null;
  function reloadSources(): Promise<void> {
    if (!platform.listenSupported()) return Promise.resolve();
    sourcesInFlight ??= listSources()
      .then((sources) => store.set({ sources }))
      .finally(() => (sourcesInFlight = null));
    return sourcesInFlight;
  }

  /** The meeting microphone check; answers whether it is ready. */
  async function checkMeetingMic(): Promise<boolean> {
    try {
      const status = await invokeCommand("get_process_virtual_mic_status");
      const ready = !!status?.ready;
      store.set({ meetingMicReady: ready, meetingMicError: ready ? null : text("preflightVirtualMicNotReady") });
      if (!ready) clearMeetingConfirmations();
      return ready;
    } catch (error) {
      console.warn("[preflight] get_process_virtual_mic_status failed:", error);
      store.set({ meetingMicReady: false, meetingMicError: errorText(error) });
      clearMeetingConfirmations();
      return false;
    }
  }

  /** Drops a stored monitor output that is no longer a physical output; answers false on a refusal. */
  async function dropMissingMonitorOutput(): Promise<boolean> {
    const stored = route.get().localMonitorOutputDevice;
    if (!stored || physicalOutputs().some((d) => d.name === stored)) return true;
    return chooseMonitorOutput(null);
  }

  async function loadDevices(): Promise<void> {
    store.set({ devicesLoading: true });
    const mics = invokeCommand("list_microphone_devices");
    const outs = invokeCommand("list_output_devices");
    const def = invokeCommand("get_default_output_device").catch(() => null);
    const sources = platform.listenSupported() ? listSources() : Promise.resolve<PreflightSource[]>([]);
    const mic = checkMeetingMic();
    const [micsR, outsR, defR, sourcesR] = await Promise.allSettled([mics, outs, def, sources, mic]);
    const patch: Partial<PreflightState> = { devicesLoading: false };
    let failure: ErrorMessage | null = null;
    if (micsR.status === "fulfilled") {
      // Only a real list can tell that the stored microphone is gone.
      const answered = Array.isArray(micsR.value);
      const list = (answered ? micsR.value : []).filter((d) => !isVirtualDevice(d));
      patch.microphones = list;
      const chosen = route.get().speakInputDevice;
      if (answered && chosen && !list.some((d) => d.name === chosen)) route.setSpeakInputDevice(null);
    } else failure = errorMessage(micsR.reason);
    if (outsR.status === "fulfilled") patch.outputs = Array.isArray(outsR.value) ? outsR.value : [];
    else failure ??= errorMessage(outsR.reason);
    patch.defaultOutput = defR.status === "fulfilled" ? (defR.value ?? null) : null;
    if (sourcesR.status === "fulfilled") patch.sources = sourcesR.value;
    patch.deviceError = failure;
    store.set(patch);
    if (failure) toastStore.showToast(text("audioDeviceLoadFailed"), failure, "error", "audio");
    if (workspace.get().audioRouteOpen && outsR.status === "fulfilled") await dropMissingMonitorOutput();
  }

  function resetForOpen(): void {
    store.set(openingState(text));
  }

  /** "Prepare" / "Recheck device". */
  async function prepareMeetingMic(): Promise<void> {
    await busyFor(
      MIN_BUSY_MS.meetingMic,
      (on) => store.set({ meetingMicBusy: on }),
      async () => {
        try {
          const reported = platform.get().speakBackend;
          route.setSpeakBackend(reported);
          await invokeCommand("set_audio_backend_config", {
            config: { listen: route.get().listenBackend, speak: reported },
          });
          await invokeCommand("ensure_process_virtual_mic", {
            monitorEnabled: monitorControls.monitorSpeaker(),
            monitorOutputDevice: route.get().localMonitorOutputDevice,
          });
          await checkMeetingMic();
        } catch (error) {
          const message = errorText(error);
          store.set({ meetingMicReady: false, meetingMicError: message });
          workspace.setMeetingMicConfirmed(false);
          toastStore.showToast(text("preflightVirtualMicFailed"), errorMessage(error), "error", "audio");
        }
      },
    );
    void workspace.refreshVirtualMic();
  }

  /** Switches the captured application ("Auto" = null); refused while another switch runs. */
  async function switchSource(sourceId: string | null): Promise<boolean> {
    if (store.get().switchBusy) return false;
    store.set({ switchBusy: true, switchError: null });
    try {
      if (sourceId === null) route.setListenProcessSource(null);
      else await deps.switchListenSource(sourceId);
      return true;
    } catch (error) {
      const message = errorMessage(error);
      store.set({ switchError: message });
      toastStore.showToast(text("listenRestartFailed"), message, "error");
      return false;
    } finally {
      store.set({ switchBusy: false });
    }
  }

  /** "Recheck target app audio". */
  async function recheckMeetingAudio(): Promise<void> {
    await busyFor(
      MIN_BUSY_MS.meetingAudio,
      (on) => store.set({ meetingAudioBusy: on }),
      async () => {
        try {
          await reloadSources();
          const picked = pickListenSource(store.get().sources, route.get().listenProcessSource);
          const reported = platform.get().listenBackend;
          route.setListenBackend(reported);
          if (picked?.available) await switchSource(picked.id);
          else
            await invokeCommand("set_audio_backend_config", {
              config: { listen: reported, speak: route.get().speakBackend },
            });
        } catch (error) {
          console.warn("[preflight] meeting audio repair failed:", error);
          store.set({ switchError: errorMessage(error) });
        }
      },
    );
  }

  /** "Use recommended audio setup"; answers whether the route is ready. */
  async function useRecommendedRoute(): Promise<boolean> {
    return busyFor(
      MIN_BUSY_MS.route,
      (on) => store.set({ routeBusy: on, routeError: null }),
      async () => {
        try {
          await reloadSources();
          const picked = pickListenSource(store.get().sources, route.get().listenProcessSource);
          const caps = platform.get();
          route.setListenBackend(caps.listenBackend);
          route.setSpeakBackend(caps.speakBackend);
          if (picked) await switchSource(picked.id);
          await invokeCommand("set_audio_backend_config", {
            config: { listen: caps.listenBackend, speak: caps.speakBackend },
          });
          await invokeCommand("ensure_process_virtual_mic", {
            monitorEnabled: monitorControls.monitorSpeaker(),
            monitorOutputDevice: route.get().localMonitorOutputDevice,
          });
          const ready = await checkMeetingMic();
          void workspace.refreshVirtualMic();
          if (!ready) {
            store.set({ routeError: text("preflightVirtualMicNotReady") });
            return false;
          }
          route.setSpeakBackend(caps.speakBackend);
          if (picked) return switchSource(picked.id);
          route.setListenBackend(caps.listenBackend);
          return true;
        } catch (error) {
          const message = errorText(error);
          store.set({ routeError: message });
          toastStore.showToast(text("preflightSetupFailed"), errorMessage(error), "error", "audio");
          return false;
        }
      },
    );
  }

  async function setMonitor(on: boolean): Promise<void> {
    workspace.setLocalMonitorConfirmed(false);
    const ok = await monitorControls.setMonitorSpeaker(on);
    if (!ok) {
      store.set({ monitorError: text("preflightVirtualMicFailed") });
      toastStore.showToast(text("preflightVirtualMicFailed"), undefined, "error", "audio");
    } else store.set({ monitorError: null });
  }

  async function chooseMonitorOutput(device: string | null): Promise<boolean> {
    workspace.setLocalMonitorConfirmed(false);
    if (!platform.speakRouteUsable()) {
      route.setLocalMonitorOutputDevice(device);
      return true;
    }
    const ok = await monitorControls.setMonitorOutputDevice(device);
    if (!ok) {
      store.set({ monitorError: text("preflightVirtualMicFailed") });
      toastStore.showToast(text("preflightVirtualMicFailed"), undefined, "error", "audio");
      await checkMeetingMic();
    }
    return ok;
  }

  /** "Play local test tone". */
  async function playLocalTone(): Promise<void> {
    workspace.setLocalMonitorConfirmed(false);
    await busyFor(
      MIN_BUSY_MS.tone,
      (on) => store.set({ toneBusy: on }),
      async () => {
        try {
          store.set({ monitorError: null });
          const [outputs, def] = await Promise.all([
            invokeCommand("list_output_devices"),
            invokeCommand("get_default_output_device").catch(() => null),
          ]);
          store.set({ outputs: Array.isArray(outputs) ? outputs : [], defaultOutput: def ?? null });
          if (!(await dropMissingMonitorOutput())) throw new Error(text("preflightVirtualMicFailed"));
          const physical = physicalOutputs();
          const stored = route.get().localMonitorOutputDevice;
          const device =
            (stored && physical.find((d) => d.name === stored)?.name) ||
            (def && physical.find((d) => d.name === def)?.name) ||
            physical[0]?.name ||
            null;
          if (!device) throw new Error(text("preflightNoPhysicalOutput"));
          await invokeCommand("play_wav_to_device", { wavBase64: testToneWavBase64(), deviceName: device });
        } catch (error) {
          const message = errorMessage(error);
          store.set({ monitorError: message });
          toastStore.showToast(text("preflightLocalTestFailed"), message, "error", "audio");
        }
      },
    );
  }

  // The test speech, kept in memory under the key of its inputs.
  let keptWav: { key: string; wav: string } | null = null;

  function testLanguage(): { lang: string; unknown: boolean } {
    const target = languageSettingsStore().get().speakTargetLang;
    const unknown = !target || target === "auto" || target === "unknown";
    return { lang: unknown ? "en" : target, unknown };
  }

  const chosenVoice = (lang: string) => voiceChoiceStore().get().choices[lang] ?? null;

  function voiceKeyFor(lang: string, gender: string): string {
    const voice = chosenVoice(lang);
    return voiceKey({
      userId: accountStore.get().userId,
      language: lang,
      voiceId: voice?.id ?? null,
      voiceVersion: voice?.version ?? null,
      gender,
      speed: "normal",
      model: voiceChoiceStore().get().catalogModel,
      baseUrl: serverConnection.get().serverBaseUrl,
    });
  }

  type SpeechOutcome = { ok: true; wav: string } | { ok: false; unsupported: boolean; message: string };

  async function makeTestSpeech(): Promise<SpeechOutcome> {
    if (!isSignedIn()) return { ok: false, unsupported: false, message: text("preflightTestNotSent") };
    const ui = currentUiLanguage();
    const source = languageSettingsStore().get().speakSourceLang;
    const { lang } = testLanguage();
    const gender = voiceChoiceStore().get().gender;
    const key = [ui, source, lang, gender, voiceKeyFor(lang, gender)].join(":");
    if (keptWav?.key === key) return { ok: true, wav: keptWav.wav };
    try {
      const phrase = text("preflightTestPhrase");
      const spoken = await invokeCommand("translate", { text: phrase, targetLang: lang, sourceLang: source });
      const voice = chosenVoice(lang);
      const args: CommandArgs<"text_to_speech"> = {
        text: spoken,
        engine: "default",
        targetLang: lang,
        gender,
        speed: "normal",
        language: lang,
      };
      if (voice) args.voiceId = voice.id;
      const wav = await invokeCommand("text_to_speech", args);
      keptWav = { key, wav };
      return { ok: true, wav };
    } catch (error) {
      const message = errorText(error);
      const lower = message.toLowerCase();
      return {
        ok: false,
        unsupported: lower.includes("不支持的 tts 配置") || lower.includes("unsupported tts configuration"),
        message,
      };
    }
  }

  function languageName(lang: string): string {
    try {
      return new Intl.DisplayNames([currentUiLanguage()], { type: "language" }).of(lang) ?? lang;
    } catch {
      return lang;
    }
  }

  const withUnknownPrefix = (detail: string) =>
    testLanguage().unknown ? `${text("preflightUnknownLanguageUsesEnglish")} ${detail}` : detail;

  /** "Recheck services". */
  async function recheckServices(): Promise<void> {
    store.set({ serviceBusy: true, serviceCheck: { status: "checking", detail: text("preflightCheckingServices") } });
    keptWav = null;
    const outcome = await makeTestSpeech();
    if (outcome.ok) {
      store.set((s) => ({
        serviceCheck: { status: "manual", detail: withUnknownPrefix(text("preflightApiPartial")) },
        testSend: s.testSend.status === "failed" ? stale(text) : s.testSend,
      }));
    } else if (outcome.unsupported) {
      store.set({
        serviceCheck: {
          status: "manual",
          detail: text("preflightApiTtsUnsupported", { language: languageName(testLanguage().lang) }),
        },
      });
    } else store.set({ serviceCheck: { status: "failed", detail: outcome.message } });
    store.set({ serviceBusy: false });
  }

  /** "Send test again". */
  async function sendTest(): Promise<void> {
    workspace.setIsolationConfirmed(false);
    workspace.setRemoteAudioConfirmed(false);
    store.set({ testSend: { status: "checking", detail: text("preflightSendingTest") } });
    try {
      if (!recommendedActive() || !store.get().meetingMicReady) {
        if (!(await useRecommendedRoute())) {
          store.set({ testSend: { status: "failed", detail: text("preflightVirtualMicNotReady") } });
          return;
        }
      }
      const outcome = await makeTestSpeech();
      if (!outcome.ok) {
        if (outcome.unsupported) {
          const language = languageName(testLanguage().lang);
          store.set({
            serviceCheck: { status: "manual", detail: text("preflightApiTtsUnsupported", { language }) },
            testSend: { status: "failed", detail: text("preflightTtsLanguageUnsupported", { language }) },
          });
        } else
          store.set({
            serviceCheck: { status: "failed", detail: outcome.message },
            testSend: { status: "failed", detail: outcome.message },
          });
        return;
      }
      store.set({ serviceCheck: { status: "passed", detail: withUnknownPrefix(text("preflightApiPartial")) } });
      await invokeCommand("play_wav_dual", {
        wavBase64: outcome.wav,
        virtualDevice: null,
        playToSpeaker: monitorControls.monitorSpeaker(),
      });
      store.set({ testSend: { status: "manual", detail: withUnknownPrefix(text("preflightConfirmRemoteHeard")) } });
    } catch (error) {
      store.set({ testSend: { status: "failed", detail: errorMessage(error) } });
    }
  }

  function recommendedActive(): boolean {
    const caps = platform.get();
    return (
      caps.listenUnsupportedReason === null &&
      route.get().listenBackend === caps.listenBackend &&
      platform.speakRouteUsable()
    );
  }

  return {
    ...store,
    physicalOutputs,
    recommendedActive,
    loadDevices,
    reloadSources,
    resetForOpen,
    checkMeetingMic,
    prepareMeetingMic,
    switchSource,
    recheckMeetingAudio,
    useRecommendedRoute,
    setMonitor,
    chooseMonitorOutput,
    playLocalTone,
    recheckServices,
    sendTest,
  };
}

export type Preflight = ReturnType<typeof createPreflight>;

let shared: Preflight | null = null;

/** The main window's panel state, shared by the device bar and the panel. */
export function preflight(): Preflight {
  shared ??= createPreflight({
    platform: audioPlatformStore,
    route: audioRouteStore,
    workspace: workspaceStore,
    text: uiText,
    switchListenSource: (id) => liveSession().controller.switchListenSource(id),
  });
  return shared;
}
