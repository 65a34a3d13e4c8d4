// The update state of the main window and its operations: checks of the update
// channel, the urgency of a found update combined with the service's release
// policy, the download, and installing and restarting once nothing is in
// progress. Work in progress is saved before a restart (recovery.ts).
import { createStore, type Store } from "../stores/store";
import type { ClientBootstrap } from "../service/serverConnection";

export type UpdateStatus =
  "idle" | "checking" | "current" | "available" | "downloading" | "ready" | "installing" | "error";
export type UpdateStage = "check" | "download" | "prepare" | "install" | "restart";
export type UpdateUrgency = "normal" | "urgent" | "critical";

export interface UpdateState {
  status: UpdateStatus;
  version: string | null;
  notes: string | null;
  progress: number | null;
  errorMessage: string | null;
  errorStage: UpdateStage | null;
  urgency: UpdateUrgency;
  dismissed: boolean;
  automaticInstall: boolean;
  preparing: boolean;
  criticalStopped: boolean;
  waitingForIdle: boolean;
  restartAt: number | null;
  startup: boolean;
  requiredByServer: boolean;
  maintenance: boolean;
  message: string | null;
  helpUrl: string;
  backgroundCheck: boolean;
  checkErrorDismissed: boolean;
}

export const CHECK_TIMEOUT_MS = 15_000;
export const DOWNLOAD_TIMEOUT_MS = 120_000;
export const RESTART_DELAY_MS = 5_000;

/** What the shell's updater answers for an offered update. */
export interface FoundUpdate {
  rid: number;
  version: string;
  body?: string | null;
  rawJson?: Record<string, unknown> | null;
}

export type DownloadReport =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: Record<string, never> };

/** The shell's self-updater and process restart. */
export interface UpdaterShell {
  check(timeoutMs: number): Promise<FoundUpdate | null>;
  download(rid: number, onReport: (report: DownloadReport) => void, timeoutMs: number): Promise<void>;
  install(rid: number): Promise<void>;
  restart(): Promise<void>;
}

/** The live session as the updater reaches it, registered by the session panel. */
export interface UpdateSessionController {
  /** Hands the floating window's draft back to the main window. */
  flushDraft(): Promise<void>;
  /** Stops everything the session is doing; rejects with the first failure. */
  stop(): Promise<void>;
}

/** The session stores the busy test reads. */
export interface SessionActivity {
  queue: { status: string; queue: ReadonlyArray<{ status: string }> };
  voice: { phase: string; reconfiguring: boolean };
  conversation: { listenActive: boolean; speakActive: boolean; listenTransition: string; autoSavePending: boolean };
  composer: { translating: boolean; submitting: boolean; phraseBusy: unknown };
}

export interface RecoveryOps {
  /** Saves a snapshot of the current work; answers whether one was written. */
  save(options: { keepStored: boolean; version: string }): Promise<boolean>;
  /** Removes the stored snapshot. */
  remove(): void;
}

export interface UpdateDeps {
  shell: UpdaterShell;
  session: () => SessionActivity;
  recovery: RecoveryOps;
  setPendingUpdateExit: (targetVersion: string | null) => Promise<unknown>;
  /** The website's download page, used when the service names no help link. */
  defaultHelpUrl: () => string;
  now?: () => number;
}

export class UpdateError extends Error {
  constructor(public readonly code: string) {
    super(code);
    this.name = "UpdateError";
  }
}

/** The text of a failure: host commands reject with plain strings. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** The release document's urgency hint; anything but the three words fails. */
export function readUrgency(raw: Record<string, unknown> | null | undefined): UpdateUrgency {
  const value = raw && typeof raw === "object" ? raw.urgency : undefined;
  if (value === undefined || value === null) return "normal";
  if (value === "normal" || value === "urgent" || value === "critical") return value;
  throw new UpdateError("UPDATE_POLICY_INVALID");
}

export interface ReleasePolicy {
  requiredByServer: boolean;
  blocked: boolean;
}

/** The effective urgency of an update's own urgency under the release policy. */
export function combineUrgency(own: UpdateUrgency, policy: ReleasePolicy): UpdateUrgency {
  if (policy.blocked) return "critical";
  if (policy.requiredByServer && own === "normal") return "urgent";
  return own;
}

/** A session activity is running. */
export function isSessionBusy(s: SessionActivity): boolean {
  if (s.queue.status === "playing" || s.queue.queue.some((i) => i.status === "generating" || i.status === "playing"))
    return true;
  if (!["idle", "readyToSend", "error"].includes(s.voice.phase) || s.voice.reconfiguring) return true;
  const c = s.conversation;
  if (c.listenActive || c.speakActive || c.autoSavePending) return true;
  if (c.listenTransition === "starting" || c.listenTransition === "stopping" || c.listenTransition === "stopFailed")
    return true;
  return s.composer.translating || s.composer.submitting || s.composer.phraseBusy != null;
}

/** The update blocks further work in the main window. */
export function isUpdateBlocking(s: UpdateState, busy: boolean): boolean {
  return (
    s.maintenance ||
    (s.requiredByServer && !busy) ||
    s.urgency === "critical" ||
    s.status === "installing" ||
    (s.status === "error" && s.errorStage === "restart") ||
    (s.startup && s.urgency === "urgent")
  );
}

export function initialUpdateState(helpUrl: string): UpdateState {
  return {
    status: "idle",
    version: null,
    notes: null,
    progress: null,
    errorMessage: null,
    errorStage: null,
    urgency: "normal",
    dismissed: false,
    automaticInstall: false,
    preparing: false,
    criticalStopped: false,
    waitingForIdle: false,
    restartAt: null,
    startup: false,
    requiredByServer: false,
    maintenance: false,
    message: null,
    helpUrl,
    backgroundCheck: false,
    checkErrorDismissed: false,
  };
}

interface Handle {
  rid: number;
  version: string;
  notes: string | null;
  raw: Record<string, unknown> | null;
  ownUrgency: UpdateUrgency;
}

export function createUpdateController(deps: UpdateDeps) {
  const now = deps.now ?? Date.now;
  const store: Store<UpdateState> = createStore(initialUpdateState(deps.defaultHelpUrl()));
  let handle: Handle | null = null;
  let lastCheckAt: number | null = null;
  let firstCheck = true;
  let dismissedVersion: string | null = null;
  let policy: ReleasePolicy = { requiredByServer: false, blocked: false };
  let controller: UpdateSessionController | null = null;
  let running: Promise<void> | null = null;
  let downloading: Promise<void> | null = null;
  let stopping: Promise<boolean> | null = null;
  let installing: Promise<void> | null = null;

  const busy = () => isSessionBusy(deps.session());
  const blocking = () => isUpdateBlocking(store.get(), busy());

  function setError(stage: UpdateStage, error: unknown): void {
    store.set({
      status: "error",
      preparing: false,
      restartAt: null,
      errorStage: stage,
      errorMessage: failureText(error),
    });
  }

  function effectiveUrgency(): UpdateUrgency {
    return combineUrgency(handle?.ownUrgency ?? "normal", policy);
  }

  // ---- check ------------------------------------------------------------------

  function checkForUpdate(options: { background?: boolean } = {}): Promise<void> {
    const background = options.background === true;
    const s = store.get();
    if (s.status === "checking" && !background) store.set({ backgroundCheck: false, dismissed: false });
    if (s.preparing || ["checking", "downloading", "ready", "installing"].includes(s.status))
      return running ?? Promise.resolve();
    if (s.status === "error" && s.errorStage === "restart") return Promise.resolve();
    if (background && s.status === "error" && s.errorStage !== "check") return Promise.resolve();
    const run = runCheck(background).finally(() => {
      if (running === run) running = null;
    });
    running = run;
    return run;
  }

  async function runCheck(background: boolean): Promise<void> {
    const previous = store.get().status;
    const wasDismissed = store.get().dismissed;
    lastCheckAt = now();
    store.set({
      status: "checking",
      backgroundCheck: background,
      checkErrorDismissed: false,
      errorMessage: null,
      errorStage: null,
      progress: null,
      ...(background ? {} : { dismissed: false }),
    });
    // Only one update handle is held: the earlier one is forgotten before asking again.
    handle = null;
    let found: FoundUpdate | null;
    try {
      found = await deps.shell.check(CHECK_TIMEOUT_MS);
      if (!found) {
        store.set({ status: "current", version: null, notes: null, progress: null, urgency: effectiveUrgency() });
        return;
      }
      const ownUrgency = readUrgency(found.rawJson);
      handle = {
        rid: found.rid,
        version: found.version,
        notes: typeof found.body === "string" ? found.body : null,
        raw: found.rawJson ?? null,
        ownUrgency,
      };
    } catch (error) {
      handle = null;
      setError("check", error);
      return;
    }
    const urgency = effectiveUrgency();
    store.set({
      status: "available",
      version: handle.version,
      notes: handle.notes,
      urgency,
      dismissed: background && wasDismissed && dismissedVersion === handle.version,
      automaticInstall: urgency !== "normal",
      waitingForIdle: false,
      restartAt: null,
      startup: firstCheck && previous === "idle" && !busy() && urgency !== "normal",
    });
    if (urgency !== "normal") await downloadUpdate();
  }

  // ---- download ---------------------------------------------------------------

  function downloadUpdate(): Promise<void> {
    downloading ??= runDownload().finally(() => (downloading = null));
    return downloading;
  }

  async function runDownload(): Promise<void> {
    const s = store.get();
    if (!handle || s.status !== "available" || s.preparing || s.maintenance) return;
    if (s.urgency === "critical") {
      const stopped = await stopSessionForCriticalUpdate();
      if (!stopped || store.get().status !== "available" || !handle) return;
    }
    const h = handle;
    store.set({ status: "downloading", progress: 0, errorMessage: null, errorStage: null, dismissed: false });
    let length: number | null = null;
    let received = 0;
    try {
      await deps.shell.download(
        h.rid,
        (report) => {
          if (report.event === "Started") {
            const n = report.data?.contentLength;
            length = typeof n === "number" && Number.isFinite(n) && n > 0 ? n : null;
          } else if (report.event === "Progress") {
            const n = report.data?.chunkLength;
            if (typeof n === "number" && Number.isFinite(n)) received += n;
          } else return;
          if (store.get().status !== "downloading" || handle !== h) return;
          store.set({ progress: length === null ? null : Math.min(100, Math.round((received / length) * 100)) });
        },
        DOWNLOAD_TIMEOUT_MS,
      );
    } catch (error) {
      if (handle === h) setError("download", error);
      return;
    }
    if (handle !== h || store.get().status !== "downloading") return;
    store.set({ status: "ready", progress: 100 });
    updateTick();
  }

  function upgrade(): Promise<void> {
    store.set({ automaticInstall: true, dismissed: false });
    return downloadUpdate();
  }

  function dismiss(): void {
    const s = store.get();
    if (s.status === "error" && s.errorStage === "check") {
      if (!s.requiredByServer && !blocking()) store.set({ checkErrorDismissed: true });
      return;
    }
    if (s.status === "available" && s.urgency === "normal" && !s.requiredByServer) {
      dismissedVersion = s.version;
      store.set({ dismissed: true });
    }
  }

  async function retryUpdate(): Promise<void> {
    const s = store.get();
    if (s.status === "error" && s.errorStage === "restart") {
      store.set({ status: "installing", errorMessage: null, errorStage: null });
      try {
        await deps.shell.restart();
      } catch (error) {
        setError("restart", error);
      }
      return;
    }
    await checkForUpdate({ background: false });
    if (store.get().status === "available") await upgrade();
  }

  // ---- saving work and stopping the session ------------------------------------

  function stopSessionForCriticalUpdate(): Promise<boolean> {
    const s = store.get();
    if (stopping) return stopping;
    if (s.criticalStopped || s.preparing) return Promise.resolve(s.criticalStopped);
    stopping = runStop().finally(() => (stopping = null));
    return stopping;
  }

  async function runStop(): Promise<boolean> {
    store.set({ preparing: true });
    try {
      const c = controller;
      if (!c && busy()) throw new UpdateError("UPDATE_CONTROLLER_NOT_READY");
      if (c) await c.flushDraft();
      let remembered: unknown = null;
      try {
        await deps.recovery.save({ keepStored: true, version: handle?.version ?? store.get().version ?? "" });
      } catch (error) {
        remembered = error;
      }
      if (c) await c.stop();
      if (busy()) throw new UpdateError("UPDATE_SESSION_STOP_FAILED");
      if (remembered !== null) throw remembered;
      store.set({ preparing: false, criticalStopped: true });
      return true;
    } catch (error) {
      setError("prepare", error);
      return false;
    }
  }

  // ---- install ------------------------------------------------------------------

  function installAndRelaunch(): Promise<void> {
    installing ??= runInstall().finally(() => (installing = null));
    return installing;
  }

  async function pendingExit(version: string | null): Promise<void> {
    try {
      await deps.setPendingUpdateExit(version);
    } catch (error) {
      console.warn("[app-update] Could not record the update exit state:", failureText(error));
    }
  }

  function backToWaiting(): void {
    store.set({ status: "ready", waitingForIdle: true, restartAt: null, errorMessage: null, errorStage: null });
  }

  async function runInstall(): Promise<void> {
    const s = store.get();
    const h = handle;
    if (!h || s.status !== "ready" || s.maintenance) return;
    if (busy()) throw new UpdateError("UPDATE_BLOCKED_BY_ACTIVE_SESSION");
    store.set({ status: "installing", restartAt: null, waitingForIdle: false, errorMessage: null, errorStage: null });
    let stage: UpdateStage = "prepare";
    let written = false;
    try {
      if (controller) await controller.flushDraft();
      else if (busy()) throw new UpdateError("UPDATE_CONTROLLER_NOT_READY");
      if (busy()) return backToWaiting();
      if (!store.get().criticalStopped) written = await deps.recovery.save({ keepStored: false, version: h.version });
      await pendingExit(h.version);
      if (busy()) {
        await pendingExit(null);
        if (written) deps.recovery.remove();
        return backToWaiting();
      }
      stage = "install";
      await deps.shell.install(h.rid);
      stage = "restart";
      await deps.shell.restart();
    } catch (error) {
      if (stage === "install") await pendingExit(null);
      if (written && stage !== "restart" && store.get().urgency !== "critical") deps.recovery.remove();
      setError(stage, error);
      throw error;
    }
  }

  // ---- release policy and tick ----------------------------------------------------

  function applyReleasePolicy(bootstrap: ClientBootstrap | null): void {
    if (bootstrap) {
      const wasRequired = policy.requiredByServer;
      policy = {
        requiredByServer: bootstrap.clientUpdateRequired && !bootstrap.clientAccessAllowed,
        blocked: bootstrap.clientVersionBlocked,
      };
      store.set({
        requiredByServer: policy.requiredByServer,
        urgency: effectiveUrgency(),
        maintenance: bootstrap.clientAccessMode === "maintenance",
        message: bootstrap.clientAccessMessage,
        helpUrl: bootstrap.updateHelpUrl || deps.defaultHelpUrl(),
        ...(policy.requiredByServer ? { automaticInstall: true, dismissed: false } : {}),
      });
      if (policy.requiredByServer && !wasRequired && ["idle", "current", "available"].includes(store.get().status)) {
        void checkForUpdate({ background: true });
      }
    }
    updateTick();
  }

  function updateTick(): void {
    const s = store.get();
    if (s.maintenance || s.preparing || s.status === "error") return;
    const hasUpdate = handle !== null && ["available", "downloading", "ready"].includes(s.status);
    if (hasUpdate && s.urgency === "critical" && !s.criticalStopped) {
      void stopSessionForCriticalUpdate()
        .then((stopped) => {
          if (stopped && store.get().status === "available") return downloadUpdate();
        })
        .catch(() => undefined);
      return;
    }
    if (s.status === "available" && handle && (s.urgency !== "normal" || s.requiredByServer)) {
      store.set({ automaticInstall: true });
      void downloadUpdate().catch(() => undefined);
      return;
    }
    if (s.status === "ready" && s.automaticInstall) {
      if (busy()) {
        store.set({ waitingForIdle: true, restartAt: null, startup: false });
        return;
      }
      if (s.startup || s.urgency === "critical") {
        installAndRelaunch().catch(() => undefined);
        return;
      }
      if (s.restartAt === null) {
        store.set({ restartAt: now() + RESTART_DELAY_MS, waitingForIdle: false });
        return;
      }
      if (now() >= s.restartAt) installAndRelaunch().catch(() => undefined);
    }
  }

  return {
    store,
    subscribe: store.subscribe,
    get: store.get,
    checkForUpdate,
    downloadUpdate,
    upgrade,
    dismiss,
    retryUpdate,
    installAndRelaunch,
    stopSessionForCriticalUpdate,
    applyReleasePolicy,
    updateTick,
    isSessionBusy: busy,
    isUpdateBlocking: blocking,
    /** A pointer or key press: the next found update is no longer a start-up update. */
    noteUserInput(): void {
      const status = store.get().status;
      if (status === "idle" || status === "checking") firstCheck = false;
    },
    lastCheckAt: () => lastCheckAt,
    /** The session panel registers its stop and flush; the returned function unregisters. */
    registerController(c: UpdateSessionController): () => void {
      controller = c;
      return () => {
        if (controller === c) controller = null;
      };
    },
  };
}

export type UpdateController = ReturnType<typeof createUpdateController>;
