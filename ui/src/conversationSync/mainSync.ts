// The main window's side of the floating conversation: the host, the command
// table the subtitle window drives, and moving the conversation between windows.
import type { ConversationStore } from "../conversation/conversationStore";
import type { DisplaySettingsStore } from "../conversation/displaySettings";
import type { LanguageSettingsStore } from "../conversation/languageSettings";
import type { ListenController } from "../conversation/listenController";
import type { PlaybackQueueStore } from "../queue/playbackQueue";
import { errorText } from "../shell/bridge";
import { createWindow, currentWindow, getWindowByLabel, WindowHandle } from "../shell/window";
import type { TtsSpeed } from "../storage/keys";
import type { ToastStore } from "../stores/toast";
import type { WorkspaceStore } from "../stores/workspace";
import { CREATE_MIN_HEIGHT, DEFAULT_WIDTH, MIN_WIDTH, placeWindow } from "../views/subtitle/geometry";
import type { ConversationUiStore } from "../speak/conversationUi";
import { ConversationHost } from "./host";
import { HOST_WINDOW, SYNC_ERRORS, SyncError, VIEW_WINDOW, shellTransport, type SyncCommand, type SyncTransport } from "./protocol";
import { createSectionReader } from "./sections";

export interface MainSyncDeps {
  ui: ConversationUiStore;
  conversation: ConversationStore;
  controller: Pick<ListenController, "toggle">;
  display: DisplaySettingsStore;
  languages: LanguageSettingsStore;
  toasts: ToastStore;
  workspace: WorkspaceStore;
  queue: PlaybackQueueStore;
  uiLanguage: () => string;
  setAutoSave: (enabled: boolean) => Promise<void>;
  /** Localised texts for the toasts this module shows. */
  text: (key: "subtitleWindowNotReady" | "syncError" | "windowFailed") => string;
  /** Opens a dialog of the main window ("languages" or "context"). */
  openDialog?: (name: "languages" | "context") => void;
  transport?: SyncTransport;
  /** The update controller: its section, whether it blocks, and the notice actions. */
  update?: {
    section(): Record<string, unknown>;
    blocking(): boolean;
    act(action: string): Promise<void>;
    subscribe(run: () => void): () => void;
  };
}

const SPEEDS = new Set(["slow", "normal", "fast"]);
const SHOW_MAIN_TYPES = new Set(["managePhrases", "issueDetails", "preflight", "languages", "context", "account", "help"]);

export function createMainSync(deps: MainSyncDeps) {
  const transport = deps.transport ?? shellTransport;
  const read = createSectionReader({
    ui: () => deps.ui.get(),
    conversation: deps.conversation,
    display: () => deps.display.get(),
    languages: () => deps.languages.get(),
    toasts: () => deps.toasts.get(),
    queue: () => deps.queue.get(),
    uiLanguage: deps.uiLanguage,
    update: deps.update ? () => deps.update!.section() : undefined,
  });
  let host: ConversationHost | null = null;
  let moving: Promise<void> | null = null;
  let stacking: Promise<unknown> = Promise.resolve();

  async function showMain(): Promise<true> {
    const main = new WindowHandle(HOST_WINDOW);
    await main.show();
    await main.unminimize();
    await main.setFocus();
    return true;
  }

  function changeStacking(on: boolean): Promise<void> {
    deps.display.markStackingPending(1);
    host?.publish();
    const run = stacking.then(async () => {
      try {
        const win = await getWindowByLabel(VIEW_WINDOW);
        if (win) await win.setAlwaysOnTop(on);
        deps.display.setFloatingAlwaysOnTop(on);
      } catch (error) {
        deps.toasts.showToast(deps.text("windowFailed"), errorText(error), "error");
        throw error;
      } finally {
        deps.display.markStackingPending(-1);
      }
    });
    stacking = run.catch(() => undefined);
    return run;
  }

  function execute(command: SyncCommand): unknown {
    const { type } = command;
    const value = command.value;
    if (type === "update") return deps.update ? deps.update.act(String(command.action ?? "")).then(() => true) : false;
    // While an update blocks the window only the way back to it stays open.
    if (type !== "returnMain" && deps.update?.blocking()) throw new SyncError(SYNC_ERRORS.updateInProgress);
    const ui = deps.ui;
    // Source and translation edits wait while the composer translates or sends.
    const composing = ui.get().translating || ui.get().submitting;
    switch (type) {
      case "source":
        if (!composing) ui.setSource(String(value ?? ""));
        return true;
      case "appendSource":
        if (!composing) ui.appendSource(String(value ?? ""));
        return true;
      case "translation":
        if (!composing) ui.setTranslation(String(value ?? ""));
        return true;
      case "safety":
        return ui.setSafety(Boolean(value)), true;
      case "phrasesCollapsed":
        return ui.setPresetsCollapsed(Boolean(value)), true;
      case "phraseEditor":
        return ui.setPhraseEditor(value), true;
      case "review":
        return deps.queue.setConfirmMode(Boolean(value)), true;
      case "speed":
        if (typeof value === "string" && SPEEDS.has(value)) deps.queue.setTtsSpeed(value as TtsSpeed);
        return true;
      case "monitor":
        return deps.queue.setMonitorSpeaker(Boolean(value));
      case "toggleQueue":
        return deps.queue.togglePlayPause(), true;
      case "clearQueue":
        return deps.queue.clearPending(), true;
      case "queueRemove":
        return deps.queue.remove(String(command.id ?? "")), true;
      case "queueRetry":
        return deps.queue.retryFailed(String(command.id ?? ""));
      case "pauseAfter":
        return deps.queue.togglePauseAfterCurrent(String(command.id ?? "")), true;
      case "queueMove":
        if (command.position !== "before" && command.position !== "after") return false;
        return deps.queue.reorderPendingQueueItem(String(command.id ?? ""), String(command.targetId ?? ""), command.position);
      case "phraseDelete":
        return deletePhrase(Number(command.id));
      case "phraseUrgent":
      case "phraseAppend": {
        // Playing a phrase needs the other person's language.
        const target = deps.languages.get().speakTargetLang;
        if (!target || target === "unknown") return false;
        const id = Number(command.id);
        return type === "phraseUrgent" ? deps.queue.playPresetUrgent(id) : deps.queue.playPresetAppend(id);
      }
      case "display":
        return deps.display.setDisplaySettingsForMode(command.mode === "full" ? "full" : "compact", (command.settings ?? {}) as Record<string, unknown>), true;
      case "titlePinned":
        return deps.display.setFloatingTitlePinned(Boolean(value)), true;
      case "alwaysOnTop":
        return changeStacking(Boolean(value)).then(() => true);
      case "layout":
        return ui.setFloatingLayout(value === "reply" ? "reply" : "captions"), true;
      case "filter":
        if (value === "all" || value === "listen" || value === "speak") deps.conversation.setTimelineFilter(value);
        return true;
      case "autoSave":
        return deps.setAutoSave(Boolean(value)).then(() => true);
      case "toggleListen":
        return deps.controller.toggle().then(() => true);
      case "detectedLanguage": {
        const langs = deps.languages;
        if (langs.get().suggestedCounterpartyLanguage !== value) return false;
        if (command.accept === true) langs.acceptDetectedCounterpartyLanguage();
        else langs.clearDetectedLanguageCandidate();
        return true;
      }
      case "dismissToast":
        return deps.toasts.dismiss(Number(command.id)), true;
      case "returnMain":
        return returnToMain().then(() => true);
      default:
        if (SHOW_MAIN_TYPES.has(type)) openInMain(command);
        else if (type === "toastAction") runToastAction(Number(command.id));
        // Anything this window does not run itself brings the main window forward.
        return showMain();
    }
  }

  async function deletePhrase(id: number): Promise<true> {
    await deps.queue.removeCustomPreset(id);
    const editor = deps.ui.get().phraseEditor;
    if (editor && typeof editor === "object" && (editor as { id?: unknown }).id === id) deps.ui.setPhraseEditor(null);
    return true;
  }

  function openInMain(command: SyncCommand) {
    const ws = deps.workspace;
    switch (command.type) {
      case "managePhrases": ws.navigateWorkspace("resources"); break;
      case "issueDetails": ws.openRuntimeErrorDetails(String(command.id ?? "")); break;
      case "preflight": ws.openAudioRoute(); break;
      case "account": ws.openSettings("account"); break;
      case "help": ws.openSettings("help"); break;
      case "languages":
      case "context":
        ws.navigateWorkspace("session");
        deps.openDialog?.(command.type);
        break;
    }
  }

  function runToastAction(id: number) {
    const toast = deps.toasts.get().messages.find((m) => m.id === id);
    if (!toast?.action) return;
    if (toast.action === "audio") deps.workspace.openAudioRoute();
    else deps.workspace.openSettings(toast.action);
    deps.toasts.dismiss(id);
  }

  async function start(): Promise<ConversationHost> {
    const fresh = new ConversationHost({
      transport,
      read,
      ownership: () => ({ owner: deps.ui.get().owner, ownerEpoch: deps.ui.get().ownerEpoch }),
      execute,
      applyDraft: (draft) => deps.ui.applyDraft(draft),
      onError: (error) => console.warn("[conversation] window synchronization failed", errorText(error)),
    });
    host = fresh;
    await fresh.start();
    return fresh;
  }

  /** Moves the conversation into the floating window; one run at a time. */
  function showFloatingConversation(): Promise<void> {
    moving ??= moveToFloating().finally(() => (moving = null));
    return moving;
  }

  async function moveToFloating(): Promise<void> {
    if (!host) throw new SyncError(SYNC_ERRORS.hostNotReady);
    const h = host;
    let win: WindowHandle | null = null;
    try {
      win = await getWindowByLabel(VIEW_WINDOW);
      if (!win) {
        h.forgetView();
        win = await createWindow(
          VIEW_WINDOW,
          {
            title: "Live Translation",
            url: "/",
            width: DEFAULT_WIDTH,
            height: 220,
            decorations: false,
            transparent: true,
            alwaysOnTop: deps.display.get().floatingAlwaysOnTop,
            visible: false,
            resizable: true,
            minWidth: MIN_WIDTH,
            minHeight: CREATE_MIN_HEIGHT,
          },
          "failed to create subtitle window",
        );
      }
      const main = currentWindow();
      const [origin, scale] = await Promise.all([main.outerPosition(), main.scaleFactor()]);
      const s = scale || 1;
      await placeWindow(win, {
        layout: deps.ui.get().floatingLayout,
        titlePinned: deps.display.get().floatingTitlePinned,
        dialogOpen: false,
        fallback: origin ? { x: origin.x + 50 * s, y: origin.y + 80 * s } : null,
      });
      await win.setAlwaysOnTop(deps.display.get().floatingAlwaysOnTop);
      await win.show();
      await win.unminimize();
      await h.waitForView(8000);
      deps.ui.setOwner("subtitle");
      h.publish();
      await win.setFocus();
    } catch (error) {
      if (deps.ui.get().owner === "main") {
        await win?.hide().catch(() => undefined);
        deps.toasts.showToast(deps.text("subtitleWindowNotReady"), errorText(error), "error");
      }
      throw error;
    }
  }

  /** Brings the conversation back to the main window with the floating window's draft. */
  async function returnToMain(): Promise<void> {
    const h = host;
    if (h) await h.flushDraft(4000);
    await showMain();
    deps.workspace.navigateWorkspace("session");
    if (deps.ui.get().owner !== "main") deps.ui.setOwner("main");
    h?.publish();
    const win = await getWindowByLabel(VIEW_WINDOW);
    await win?.hide();
  }

  /** The main window's "Move back" button: failures become a toast. */
  async function returnFromButton(): Promise<void> {
    try {
      await returnToMain();
    } catch (error) {
      deps.toasts.showToast(deps.text("syncError"), errorText(error), "error");
    }
  }

  /** For the updater: hands the draft back before anything restarts. */
  async function flushForUpdate(): Promise<void> {
    if (deps.ui.get().owner === "subtitle" && !host) throw new SyncError("UPDATE_CONTROLLER_NOT_READY");
    await host?.flushDraft();
  }

  const unsubscribers: Array<() => void> = [];
  function publishOnChange() {
    const publish = () => host?.publish();
    unsubscribers.push(
      deps.ui.subscribe(publish),
      deps.conversation.subscribe(publish),
      deps.display.subscribe(publish),
      deps.languages.subscribe(publish),
      deps.toasts.subscribe(publish),
      deps.queue.subscribe(publish),
    );
    if (deps.update) unsubscribers.push(deps.update.subscribe(publish));
  }

  return {
    start: async () => {
      publishOnChange();
      await start();
    },
    host: () => host,
    publish: () => host?.publish(),
    showFloatingConversation,
    returnToMain: returnFromButton,
    flushForUpdate,
    dispose() {
      for (const off of unsubscribers.splice(0)) off();
      host?.dispose();
      host = null;
    },
  };
}
export type MainSync = ReturnType<typeof createMainSync>;
