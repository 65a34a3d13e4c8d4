// The listen switch and its reconfiguration: every listen command runs on one
// serial chain; a start generation lets a running start notice a stop; a
// desired-state override holds what the user asked for while a switch action runs.
import type { ListenToastKey } from "../i18n/features/listen";
import { errorMessage, errorText, invokeCommand } from "../shell/bridge";
import type { ProviderErrorCode, RuntimeErrorCode } from "../diagnostics/runtimeErrors";
import type { ServerConnectionFailureCode } from "../service/serverConnection";
import { rejectionCode, type ErrorMessage } from "../shell/errorCodes";
import { ERROR_KIND, type ErrorKind } from "../shell/errorKinds.generated";
import type { NativeTextCode } from "../shell/personTexts.generated";
import type { ListenAudioBackend, SpeakAudioBackend } from "../shell/wireRecords";
import type { ConversationStore, ListenStartFailure } from "./conversationStore";
import type { LanguageSettingsStore } from "./languageSettings";

export interface ListenStartConfig {
  source_lang: string;
  target_lang: string;
  capture_device: string | null;
  backend: ListenAudioBackend;
  transcript_header_lang: string;
  start_processing: boolean;
  context_pack_prompt?: string;
  asr_keyterms: string[];
}

/** The active listen pack's context for the listen pair; none until packs exist. */
export interface ListenContext {
  contextPackPrompt?: string;
  asrKeyterms: string[];
}

export interface ListenControllerDeps {
  conversation: ConversationStore;
  languages: LanguageSettingsStore;
  route: {
    listenProcessSource(): string | null;
    listenBackend(): ListenAudioBackend;
    speakBackend(): SpeakAudioBackend;
    storeSource(id: string, backend: ListenAudioBackend): void;
  };
  /** The active listen pack's context (the context-pack store installs it). */
  context?: () => ListenContext;
  /** Prepares the context text for the newest library (the glossary store installs it). */
  prepareContext?: (context: ListenContext, useLatest: boolean) => Promise<ListenContext>;
  signedIn: () => boolean;
  promptSignIn: () => void;
  /** True while an update blocks the UI (the update controller installs it). */
  updateBlocks?: () => boolean;
  toast: (titleKey: ListenToastKey, body: ErrorMessage) => void;
  headerLang: () => string;
}

export interface ListenOverrides {
  captureDevice?: string | null;
  backend?: ListenAudioBackend;
  startProcessing?: boolean;
}

class ListenFailure extends Error {
  constructor(
    /** The failure as the person is shown it, with the code it came with. */
    readonly shown: ErrorMessage,
    readonly processing: boolean | null,
  ) {
    super(errorText(shown));
  }
}

/** A failure as it is shown: a listen failure's own, else the rejection's. */
function shownOf(error: unknown): ErrorMessage {
  return error instanceof ListenFailure ? error.shown : errorMessage(error);
}

// What a failed start failed on, from the record its error carries (never its
// words): the meeting application's audio when the capture did not open or
// the chosen application is not there to capture; the connection when a
// service could not be reached or answered with a server error. The codes
// come from four vocabularies, each set typed by its own: the desktop's
// catalogue, the runtime problems, the page's failures to reach the service,
// and the service's own codes for a provider's failure; either may arrive as
// the record's code or as its service code.
const MEETING_AUDIO_KINDS: ReadonlySet<ErrorKind> = new Set([ERROR_KIND.captureFailed, ERROR_KIND.targetExited]);
const MEETING_AUDIO_CODES: readonly ReadonlySet<string>[] = [
  new Set<NativeTextCode>([
    "NO_MEETING_SOURCE",
    "MEETING_SOURCE_NOT_PLAYING",
    "MEETING_APP_EXITED",
    "NO_TAP_OBJECT",
    "PROCESS_TAP_CREATE_FAILED",
    "PROCESS_LIST_FAILED",
  ]),
  new Set<RuntimeErrorCode>(["AUDIO_ROUTE_UNAVAILABLE"]),
];
const CONNECTION_CODES: readonly ReadonlySet<string>[] = [
  new Set<ServerConnectionFailureCode>(["SERVER_CONNECTION_FAILED", "SERVER_TIMEOUT"]),
  new Set<RuntimeErrorCode>(["SERVER_UNREACHABLE", "SERVER_5XX", "CLIENT_NETWORK_OFFLINE"]),
  new Set<ProviderErrorCode>(["PROVIDER_TIMEOUT", "PROVIDER_NETWORK_ERROR", "PROVIDER_UNAVAILABLE"]),
];

/** What a failed start's error says it failed on, by its code, kind, HTTP status and service code. */
export function startFailureOf(error: unknown): ListenStartFailure {
  const record = rejectionCode(error);
  if (!record) return "other";
  const codes = [record.code, record.serverCode].filter((c): c is string => !!c);
  const named = (sets: readonly ReadonlySet<string>[]) => codes.some((c) => sets.some((set) => set.has(c)));
  if ((record.kind && MEETING_AUDIO_KINDS.has(record.kind)) || named(MEETING_AUDIO_CODES)) return "meetingAudio";
  if (
    record.kind === ERROR_KIND.connectFailed ||
    (record.httpStatus !== undefined && record.httpStatus >= 500) ||
    named(CONNECTION_CODES)
  )
    return "connection";
  return "other";
}

export function createListenController(deps: ListenControllerDeps) {
  const { conversation } = deps;
  let chain: Promise<unknown> = Promise.resolve();
  let override: { version: number; active: boolean } | null = null;
  let overrideVersion = 0;
  let startGeneration = 0;
  let reconfigureGeneration = 0;
  let lastStarted: ListenStartConfig | null = null;
  let configChanged = false;

  const serial = <T>(task: () => Promise<T>): Promise<T> => {
    const run = chain.then(task, task);
    chain = run.catch(() => undefined);
    return run;
  };
  const desiredActive = () => (override ? override.active : conversation.get().listenActive);
  const setOverride = (active: boolean) => (override = { version: ++overrideVersion, active });
  const context = () => deps.context?.() ?? { asrKeyterms: [] };

  function buildListenConfig(overrides: ListenOverrides = {}, ctx: ListenContext = context()): ListenStartConfig {
    const l = deps.languages.get();
    const config: ListenStartConfig = {
      source_lang: l.listenSourceLang,
      target_lang: l.listenTargetLang,
      capture_device:
        overrides.captureDevice !== undefined ? overrides.captureDevice : deps.route.listenProcessSource(),
      backend: overrides.backend ?? deps.route.listenBackend(),
      transcript_header_lang: deps.headerLang(),
      start_processing: overrides.startProcessing ?? desiredActive(),
      asr_keyterms: [...ctx.asrKeyterms],
    };
    if (ctx.contextPackPrompt) config.context_pack_prompt = ctx.contextPackPrompt;
    return config;
  }

  async function prepareListenConfig(overrides: ListenOverrides = {}, useLatest = false): Promise<ListenStartConfig> {
    const ctx = deps.prepareContext ? await deps.prepareContext(context(), useLatest) : context();
    return buildListenConfig(overrides, ctx);
  }

  const sameConfig = (a: ListenStartConfig | null, b: ListenStartConfig) =>
    !!a && JSON.stringify(a) === JSON.stringify(b);
  const recomputeChanged = () => {
    configChanged = !sameConfig(
      lastStarted,
      buildListenConfig({ startProcessing: lastStarted?.start_processing ?? true }),
    );
  };

  async function start(): Promise<void> {
    if (deps.updateBlocks?.()) return;
    deps.languages.clearDetectedLanguageCandidate();
    if (!deps.signedIn()) {
      deps.promptSignIn();
      return;
    }
    const generation = ++startGeneration;
    const myOverride = setOverride(true);
    conversation.setListenTransition("starting");
    await serial(async () => {
      try {
        if (generation !== startGeneration) return;
        if (!deps.signedIn()) {
          deps.promptSignIn();
          return;
        }
        const config = await prepareListenConfig({ startProcessing: true }, true);
        let resumed = false;
        if (!configChanged && lastStarted) {
          try {
            await invokeCommand("update_listen_context_pack", {
              contextPackPrompt: config.context_pack_prompt ?? null,
            });
            await invokeCommand("resume_listen_processing");
            resumed = true;
          } catch {
            resumed = false;
          }
        }
        if (!resumed) await invokeCommand("start_listen_pipeline", { config });
        conversation.setListenActive(true);
        if (generation !== startGeneration) {
          await invokeCommand("pause_listen_processing").catch(() => undefined);
          conversation.setListenActive(false);
          return;
        }
        lastStarted = config;
        recomputeChanged();
      } catch (error) {
        if (generation === startGeneration) {
          conversation.setListenActive(false);
          conversation.setListenTransition("startFailed", startFailureOf(error));
          deps.toast("listenPipelineStartFailed", errorMessage(error));
        }
      } finally {
        if (override === myOverride) override = null;
        if (conversation.get().listenTransition === "starting") conversation.setListenTransition("idle");
      }
    });
  }

  /** Stops listening; `reason` names who asked when it is not the user ("required_update"). */
  async function stop(reason?: string): Promise<void> {
    if (conversation.get().listenTransition === "stopping") return;
    if (reason) console.info(`[listen] stop reason=${reason}`);
    startGeneration++;
    const myOverride = setOverride(false);
    conversation.setListenTransition("stopping");
    await serial(async () => {
      try {
        await invokeCommand("pause_listen_processing");
        conversation.setListenActive(false);
        conversation.setListenTransition("idle");
        if (override === myOverride) override = null;
      } catch (error) {
        conversation.setListenTransition("stopFailed");
        deps.toast("listenStopFailed", errorMessage(error));
      }
    });
  }

  function toggle(): Promise<void> {
    const s = conversation.get();
    if (s.listenTransition === "stopping") return Promise.resolve();
    if (s.listenTransition === "starting" || s.listenActive || s.listenTransition === "stopFailed") return stop();
    return start();
  }

  /** Starts the pipeline again with the current settings and converges on the desired state. */
  async function restartListening(overrides: ListenOverrides = {}): Promise<void> {
    if (!buildListenConfig(overrides).start_processing) return;
    let config: ListenStartConfig;
    try {
      config = await prepareListenConfig(overrides);
    } catch (error) {
      throw new ListenFailure(errorMessage(error), conversation.get().listenActive);
    }
    if (!desiredActive()) return;
    let reached: boolean;
    try {
      await invokeCommand("start_listen_pipeline", { config });
      reached = true;
    } catch (error) {
      throw new ListenFailure(errorMessage(error), false);
    }
    lastStarted = config;
    while (desiredActive() !== reached) {
      if (desiredActive()) {
        try {
          config = await prepareListenConfig({ ...overrides, startProcessing: true });
          await invokeCommand("start_listen_pipeline", { config });
          lastStarted = config;
          reached = true;
        } catch (error) {
          throw new ListenFailure(errorMessage(error), false);
        }
      } else {
        try {
          await invokeCommand("pause_listen_processing");
          reached = false;
        } catch (error) {
          throw new ListenFailure(errorMessage(error), reached);
        }
      }
    }
    conversation.setListenActive(reached);
  }

  /** Settings changed: a full restart, or only the target and context updates, while listening. */
  function reconfigure(change: { sourceChanged?: boolean }): Promise<void> {
    configChanged = true;
    if (change.sourceChanged) deps.languages.clearDetectedLanguageCandidate();
    const generation = ++reconfigureGeneration;
    return serial(async () => {
      if (generation !== reconfigureGeneration || !desiredActive() || !lastStarted) return;
      const next = buildListenConfig();
      const old = lastStarted;
      const sourceChanged = next.source_lang !== old.source_lang;
      const targetChanged = next.target_lang !== old.target_lang;
      const contextChanged = (next.context_pack_prompt ?? null) !== (old.context_pack_prompt ?? null);
      const keytermsChanged = JSON.stringify(next.asr_keyterms) !== JSON.stringify(old.asr_keyterms);
      const fullRestart = sourceChanged || keytermsChanged || (targetChanged && contextChanged);
      try {
        if (fullRestart) {
          await restartListening();
          if (sourceChanged) conversation.clearSegments();
        } else {
          if (targetChanged) await invokeCommand("update_listen_target_lang", { targetLang: next.target_lang });
          if (contextChanged)
            await invokeCommand("update_listen_context_pack", { contextPackPrompt: next.context_pack_prompt ?? null });
        }
        lastStarted = next;
        recomputeChanged();
      } catch (error) {
        if (generation !== reconfigureGeneration) return;
        let message: ErrorMessage = shownOf(error);
        let processing: boolean;
        if (fullRestart && error instanceof ListenFailure) {
          processing = error.processing ?? false;
        } else {
          try {
            await invokeCommand("pause_listen_processing");
            processing = false;
          } catch (pauseError) {
            message = `${message}; ${errorText(pauseError)}`;
            processing = lastStarted?.start_processing ?? false;
          }
        }
        conversation.setListenActive(processing);
        const key =
          fullRestart && processing
            ? "listenStopFailed"
            : contextChanged
              ? "listenContextFailed"
              : "listenRestartFailed";
        deps.toast(key, message);
      }
    });
  }

  /** Another meeting application: backend config, restart on the new source, then store it; rolled back on failure. */
  function switchListenSource(sourceId: string): Promise<void> {
    return serial(async () => {
      const previousSource = deps.route.listenProcessSource();
      const backends = { listen: deps.route.listenBackend(), speak: deps.route.speakBackend() };
      await invokeCommand("set_audio_backend_config", { config: backends });
      let restartBegun = false;
      try {
        restartBegun = true;
        await restartListening({ captureDevice: sourceId });
        deps.route.storeSource(sourceId, backends.listen);
      } catch (error) {
        let message: ErrorMessage = shownOf(error);
        let processing: boolean | null = error instanceof ListenFailure ? error.processing : null;
        try {
          await invokeCommand("set_audio_backend_config", { config: backends });
          if (restartBegun) await restartListening({ captureDevice: previousSource });
        } catch (rollbackError) {
          message = `${message}; ${errorText(rollbackError)}`;
          processing = rollbackError instanceof ListenFailure ? rollbackError.processing : processing;
        }
        conversation.setListenActive(processing ?? false);
        throw typeof message === "string" ? new Error(message) : message;
      }
    });
  }

  return {
    buildListenConfig,
    prepareListenConfig,
    start,
    stop,
    toggle,
    restartListening: (overrides?: ListenOverrides) => serial(() => restartListening(overrides)),
    reconfigure,
    switchListenSource,
    configChanged: () => configChanged,
    lastStartedConfig: () => lastStarted,
  };
}

export type ListenController = ReturnType<typeof createListenController>;

/** Transcript languages reach the host in order; a failure is only logged. */
export function createTranscriptLanguageSync() {
  let chain: Promise<unknown> = Promise.resolve();
  return (languages: {
    listenSource: string;
    listenTarget: string;
    speakSource: string;
    speakTarget: string;
    headerLang: string;
  }) => {
    chain = chain.then(() =>
      invokeCommand("update_transcript_languages", { languages }).catch((error) =>
        console.warn("[conversation] transcript language sync failed", errorText(error)),
      ),
    );
    return chain;
  };
}

/** The auto-save switch: one chain; a failure adopts the host's state and shows `saveFailed`. */
export function createAutoSaveSwitch(conversation: ConversationStore, onFailed: () => void) {
  let chain: Promise<unknown> = Promise.resolve();
  let pending = 0;
  return (enabled: boolean): Promise<void> => {
    pending++;
    conversation.setAutoSavePending(true);
    const run = chain.then(async () => {
      try {
        await invokeCommand("set_auto_save", { enabled });
        conversation.setAutoSave(enabled);
      } catch (error) {
        console.warn("[conversation] auto-save update failed", errorText(error));
        try {
          const status = await invokeCommand("get_auto_save_status");
          if (status && typeof status.enabled === "boolean") conversation.setAutoSave(status.enabled);
        } catch {
          // The stored value stays.
        }
        onFailed();
      } finally {
        pending--;
        conversation.setAutoSavePending(pending > 0);
      }
    });
    chain = run.catch(() => undefined);
    return run;
  };
}

/** The UI language as transcript headings want it. */
export function transcriptHeaderLang(ui: string): string {
  return ui === "zh-Hans" ? "zh" : ui;
}
