// The main window's side of the floating conversation: the host, the command
// table the subtitle window drives, and moving the conversation between windows.
import type { ConversationStore } from "../conversation/conversationStore";
import type { DisplaySettingsStore } from "../conversation/displaySettings";
import type { LanguageSettingsStore } from "../conversation/languageSettings";
import type { ListenController } from "../conversation/listenController";
import type { PlaybackQueueStore } from "../queue/playbackQueue";
import { errorText, unlistenWithRetry, type UnlistenFn } from "../shell/bridge";
import { createWindow, currentWindow, getWindowByLabel, WindowHandle } from "../shell/window";
import type { TtsSpeed } from "../storage/keys";
import type { ToastStore } from "../stores/toast";
import type { WorkspaceStore } from "../stores/workspace";
import { CREATE_MIN_HEIGHT, DEFAULT_WIDTH, MIN_WIDTH, placeWindow } from "./geometry";
import type { ConversationUiStore, PhraseBusy } from "../speak/conversationUi";
import { readQuickEditor } from "../queue/quickPhraseEditor";
import { isTranslationLanguage } from "../i18n/languages";
import { ConversationHost } from "./host";
import { HOST_WINDOW, SYNC_ERRORS, SyncError, VIEW_WINDOW, shellTransport, type SyncCommand, type SyncTransport } from "./protocol";
import { createSectionReader } from "./sections";
import { floatingUpdateSection, type UpdateSectionSource } from "./updateSection";
import { runtimeErrorStore as windowRuntimeErrors, type RuntimeErrorStore } from "../diagnostics/runtimeErrors";
import type { SafetyTerm } from "../speak/safetyChecks";
import type { PushToTalkStore } from "../speak/pushToTalk";
import type { SpeakController } from "../speak/speakController";

export interface MainSyncDeps {
  ui: ConversationUiStore;
  conversation: ConversationStore;
  controller: Pick<ListenController, "toggle">;
  display: DisplaySettingsStore;
  languages: LanguageSettingsStore;
  toasts: ToastStore;
  workspace: WorkspaceStore;
  queue: PlaybackQueueStore;
  /** The voice side of the speak direction: its state and the controller that drives it. */
  speak: SpeakHostDeps;
  uiLanguage: () => string;
  setAutoSave: (enabled: boolean) => Promise<void>;
  /** Localised texts for the toasts this module shows. */
  text: (key: "subtitleWindowNotReady" | "syncError" | "windowFailed") => string;
  /** The runtime errors shown as issues (this window's store when not given). */
  runtimeErrors?: RuntimeErrorStore;
  /** The pack terms the composer's safety review checks. */
  safetyTerms?: () => readonly SafetyTerm[];
  /** The updater's section and notice actions. */
  update?: UpdateSectionSource;
  /** What the quick phrase commands need besides the phrase queue. */
  phrases?: PhraseCommandDeps;
  /** Opens a dialog of the main window ("languages" or "context"). */
  openDialog?: (name: "languages" | "context") => void;
  transport?: SyncTransport;
}

export interface SpeakHostDeps {
  ptt: Pick<PushToTalkStore, "get" | "subscribe">;
  controller: Pick<
    SpeakController,
    "view" | "setInputMode" | "setSendMode" | "setSafety" | "startRecording" | "finishRecording" | "cancelVoice" | "toggleLive" | "stopLive"
  >;
}

export interface PhraseCommandDeps {
  /** Signed in, else the sign-in requirement is shown and false answered. */
  requireSignedIn(): boolean;
  /** True (and the sign-in requirement shown) for an AUTH_REQUIRED failure. */
  handleAuthRequired(error: unknown): boolean;
  /** The glossary context of the active speak pack for a phrase's language pair. */
  prepareContext(sourceLang: string, targetLang: string): Promise<string | undefined>;
  /** The toast of a failed phrase translation. */
  translateFailed(): void;
  /** The toast of a language version that could not be made. */
  versionFailed(): void;
}

const SPEEDS = new Set(["slow", "normal", "fast"]);

export function createMainSync(deps: MainSyncDeps) {
  const transport = deps.transport ?? shellTransport;
  const runtimeErrors = deps.runtimeErrors ?? windowRuntimeErrors;
  const update = deps.update ?? floatingUpdateSection();
  const read = createSectionReader({
    runtimeErrors: () => runtimeErrors.get(),
    safetyTerms: deps.safetyTerms ?? (() => []),
    update: () => update.read(),
    ui: () => deps.ui.get(),
    conversation: deps.conversation,
    display: () => deps.display.get(),
    languages: () => deps.languages.get(),
    toasts: () => deps.toasts.get(),
    queue: () => deps.queue.get(),
    voice: () => deps.speak.ptt.get(),
    voiceView: () => deps.speak.controller.view.get(),
    uiLanguage: deps.uiLanguage,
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
    if (type !== "returnMain" && type !== "update" && update.read().blocking === true) throw new SyncError(SYNC_ERRORS.updateInProgress);
    const ui = deps.ui;
    const voice = deps.speak.controller;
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
        // The safety switch also moves the segmented send mode.
        return voice.setSafety(Boolean(value)), true;
      case "phrasesCollapsed":
        return ui.setPresetsCollapsed(Boolean(value)), true;
      case "phraseEditor":
        return ui.setPhraseEditor(value), true;
      case "review":
        return deps.queue.setConfirmMode(Boolean(value)), true;
      case "speed":
        if (typeof value === "string" && SPEEDS.has(value)) deps.queue.setTtsSpeed(value as TtsSpeed);
        return true;
      case "input":
        if (value !== "type" && value !== "voice") return false;
        return voice.setInputMode(value).then(() => deps.queue.get().speakMode === value);
      case "voiceMode":
        return voice.setSendMode(value === "live" ? "live" : "segmented").then(() => true);
      case "preview":
        return ui.preview().then(() => true);
      case "direct":
        return ui.direct().then(() => true);
      case "confirmed":
        return ui.confirmed().then(() => true);
      case "cancel":
        return ui.cancel(), true;
      case "recordStart":
        return voice.startRecording().then(() => true);
      case "recordFinish":
        return voice.finishRecording().then(() => true);
      case "recordCancel":
        return voice.cancelVoice().then(() => true);
      case "toggleLive":
        return voice.toggleLive().then(() => true);
      case "stop":
        return stopSpeaking();
      case "monitor":
        return deps.queue.setMonitorSpeaker(Boolean(value));
      case "toggleQueue":
        return deps.queue.togglePlayPause(), true;
      case "clearQueue":
        return deps.queue.clearPending(), true;
      case "queueRemove": {
        // An item still being generated is the composer's send: stop waiting for it.
        const id = String(command.id ?? "");
        if (deps.queue.get().queue.some((i) => i.id === id && i.status === "generating")) ui.cancel();
        else deps.queue.remove(id);
        return true;
      }
      case "queueRetry":
        return deps.queue.retryFailed(String(command.id ?? ""));
      case "pauseAfter":
        return deps.queue.togglePauseAfterCurrent(String(command.id ?? "")), true;
      case "queueMove":
        if (command.position !== "before" && command.position !== "after") return false;
        return deps.queue.reorderPendingQueueItem(String(command.id ?? ""), String(command.targetId ?? ""), command.position);
      case "phraseTranslate":
        return translatePhrase(command);
      case "phraseSave":
        return savePhrase(command);
      case "phraseVersion":
        return phraseVersion(command);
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
      case "toastAction":
        // Only an action that ran brings the main window forward.
        return runToastAction(Number(command.id)) ? showMain() : false;
      case "returnMain":
        return returnToMain().then(() => true);
      case "update":
        return update.act(String(command.action ?? ""));
      case "managePhrases":
      case "issueDetails":
      case "preflight":
      case "languages":
      case "context":
      case "account":
      case "help":
        openInMain(command);
        return showMain();
      default:
        // A command this version does not know: the main window can do it.
        return showMain();
    }
  }

  /**
   * "Stop": the composer stops waiting, live sending stops (else the voice flow
   * is cancelled) and the queue yields to voice. Answers false when live
   * sending could not be confirmed stopped; the voice error line says so.
   */
  async function stopSpeaking(): Promise<boolean> {
    deps.ui.cancel();
    const voice = deps.speak.controller;
    const [voiceStop, queueYield] = await Promise.allSettled([
      deps.speak.ptt.get().phase === "live" ? voice.stopLive() : voice.cancelVoice(),
      deps.queue.suspendForVoicePriority(),
    ]);
    if (queueYield.status === "rejected") throw queueYield.reason;
    return voiceStop.status === "fulfilled";
  }

  // ---- quick phrase commands: one at a time, `phraseBusy` marking translate and save ----
  const phraseDeps: PhraseCommandDeps = deps.phrases ?? {
    requireSignedIn: () => true,
    handleAuthRequired: () => false,
    prepareContext: async () => undefined,
    translateFailed: () => undefined,
    versionFailed: () => undefined,
  };
  let phraseRunning = false;
  async function phraseCommand<T>(busy: PhraseBusy | null, idle: T, work: () => Promise<T>): Promise<T> {
    if (phraseRunning) return idle;
    phraseRunning = true;
    if (busy) deps.ui.setPhraseBusy(busy);
    try {
      return await work();
    } finally {
      phraseRunning = false;
      if (busy) deps.ui.setPhraseBusy(null);
    }
  }
  const speakPair = () => {
    const l = deps.languages.get();
    return { source: l.speakSourceLang, target: l.speakTargetLang };
  };

  async function translatePhrase(command: SyncCommand): Promise<string | null> {
    if (phraseRunning) return null;
    if (!phraseDeps.requireSignedIn()) return null;
    const editor = readQuickEditor(deps.ui.get().phraseEditor);
    const pair = speakPair();
    const source = String(command.source ?? "").trim();
    if (!editor || editor.source.trim() !== source || !source) return null;
    if (editor.sourceLang !== pair.source || editor.targetLang !== pair.target || command.target !== pair.target) return null;
    if (!isTranslationLanguage(editor.language)) return null;
    const shown = deps.ui.get().phraseEditor;
    return phraseCommand("translate", null, async () => {
      try {
        const context = await phraseDeps.prepareContext(editor.language, pair.target);
        const text = editor.language === pair.target ? source : await deps.queue.translateOnly(source, pair.target, context, editor.language);
        // Written into the editor only when nobody changed it meanwhile.
        if (deps.ui.get().phraseEditor === shown) deps.ui.setPhraseEditor({ ...editor, translation: text });
        return text;
      } catch (error) {
        if (!phraseDeps.handleAuthRequired(error)) phraseDeps.translateFailed();
        return null;
      }
    });
  }

  async function savePhrase(command: SyncCommand): Promise<boolean> {
    const editor = readQuickEditor(command.editor);
    const pair = speakPair();
    if (!editor || editor.sourceLang !== pair.source || editor.targetLang !== pair.target || command.target !== pair.target) return false;
    const original = editor.source.trim();
    const translation = editor.translation.trim();
    if (!original || !translation || !isTranslationLanguage(editor.language)) return false;
    const speed = (typeof command.speed === "string" && SPEEDS.has(command.speed) ? command.speed : deps.queue.get().ttsSpeed) as TtsSpeed;
    const shown = deps.ui.get().phraseEditor;
    return phraseCommand("save", false, async () => {
      const q = deps.queue;
      q.setPresetLang(pair.target);
      let saved = false;
      if (editor.id === null) {
        const known = new Set(q.get().customPresets.map((p) => p.id));
        const made = await q.addCustomPresetConfirmed(original, translation, speed, editor.language);
        saved = !!made && !known.has(made.id) && !!q.get().customPresets.find((p) => p.id === made.id)?.translations[pair.target]?.audioPath;
      } else {
        const id = editor.id;
        try {
          await q.updateCustomPresetTranslation(id, translation, speed);
        } catch {
          return false;
        }
        const version = q.get().customPresets.find((p) => p.id === id)?.translations[pair.target];
        saved = !!version && version.text === translation && !!version.audioPath;
        if (saved) q.setCustomPresetSourceLanguage(id, editor.language);
      }
      if (saved && deps.ui.get().phraseEditor === shown) deps.ui.setPhraseEditor(null);
      return saved;
    });
  }

  async function phraseVersion(command: SyncCommand): Promise<string | null> {
    const id = Number(command.id);
    const language = String(command.language ?? "");
    const pair = speakPair();
    if (!Number.isInteger(id) || (language !== pair.source && language !== pair.target)) return null;
    return phraseCommand(null, null, async () => {
      try {
        return await deps.queue.ensurePresetText(id, language);
      } catch (error) {
        if (!phraseDeps.handleAuthRequired(error)) phraseDeps.versionFailed();
        return null;
      }
    });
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

  /** Runs the toast's action in this window; false when the toast or its action is gone. */
  function runToastAction(id: number): boolean {
    const toast = deps.toasts.get().messages.find((m) => m.id === id);
    if (!toast?.action) return false;
    if (toast.action === "audio") deps.workspace.openAudioRoute();
    else deps.workspace.openSettings(toast.action);
    deps.toasts.dismiss(id);
    return true;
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

  /**
   * While the floating window owns the conversation, closing the main window
   * only hides it: the session goes on there. The close request is listened to
   * only then, so at other times the window closes as it always does.
   */
  function guardMainClose(): () => void {
    let off: Promise<UnlistenFn> | null = null;
    const release = () => {
      const p = off;
      off = null;
      void p?.then((u) => unlistenWithRetry(u)).catch(() => undefined);
    };
    const follow = () => {
      const moved = deps.ui.get().owner === "subtitle";
      if (moved && !off) {
        const win = currentWindow();
        const registering = win.onCloseRequested(async (event) => {
          if (deps.ui.get().owner !== "subtitle") return;
          event.preventDefault();
          await win.hide().catch((error) => console.warn("[conversation] hiding the main window failed", errorText(error)));
        });
        off = registering;
        registering.catch((error) => {
          console.warn("[conversation] close request listener failed", errorText(error));
          if (off === registering) off = null;
        });
      } else if (!moved && off) {
        release();
      }
    };
    follow();
    const unsubscribe = deps.ui.subscribe(follow);
    return () => {
      unsubscribe();
      release();
    };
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
      deps.speak.ptt.subscribe(publish),
      deps.speak.controller.view.subscribe(publish),
      runtimeErrors.subscribe(publish),
      update.subscribe(publish),
    );
  }

  return {
    start: async () => {
      publishOnChange();
      unsubscribers.push(guardMainClose());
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
