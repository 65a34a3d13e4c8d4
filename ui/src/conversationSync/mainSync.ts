// The main window's side of the floating conversation: the host, the command
// table the subtitle window drives, and moving the conversation between windows.
import { errorMessage, errorText, type UnlistenFn, unlistenWithRetry } from "../shell/bridge";
import { createWindow, currentWindow, getWindowByLabel, WindowHandle } from "../shell/window";
import { CREATE_MIN_HEIGHT, DEFAULT_WIDTH, MIN_WIDTH, placeWindow } from "./geometry";
import { ConversationHost } from "./host";
import {
  HOST_WINDOW,
  SYNC_ERRORS,
  SyncError,
  VIEW_WINDOW,
  shellTransport,
  type SyncCommandType,
  type WireCommand,
} from "./protocol";
import { createSectionReader } from "./sections";
import { floatingUpdateSection } from "./updateSection";
import { runtimeErrorStore as windowRuntimeErrors } from "../diagnostics/runtimeErrors";
import type { CommandContext, CommandHandlers, MainSyncDeps } from "./commands/context";
import { composerCommands } from "./commands/composer";
import { controlCommands } from "./commands/control";
import { displayCommands } from "./commands/display";
import { phraseCommands } from "./commands/phrases";
import { queueCommands } from "./commands/queue";
import { FLOATING_FOCUS, FLOATING_POINTER, windowCommands } from "./commands/window";

export type { MainSyncDeps, PhraseCommandDeps, SpeakHostDeps } from "./commands/context";

/** Every command the floating window can send, by section. */
function commandTable(context: CommandContext): CommandHandlers<SyncCommandType> {
  return {
    ...composerCommands(context),
    ...controlCommands(context),
    ...queueCommands(context),
    ...phraseCommands(context),
    ...displayCommands(context),
    ...windowCommands(context),
  };
}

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

  async function showMain(): Promise<true> {
    const main = new WindowHandle(HOST_WINDOW);
    await main.show();
    await main.unminimize();
    await main.setFocus();
    return true;
  }

  const handlers = commandTable({
    deps,
    update,
    showMain,
    returnToMain: () => returnToMain(),
    publish: () => host?.publish(),
  });

  function execute(command: WireCommand): unknown {
    const { type } = command;
    // Letting go of a toast is never refused: a refused release would hold it for good.
    if (type !== "returnMain" && type !== "update" && type !== "holdToast" && update.read().blocking === true)
      throw new SyncError(SYNC_ERRORS.updateInProgress);
    // A command this version does not know: the main window can do it.
    if (!Object.hasOwn(handlers, type)) return showMain();
    // The table is keyed by type, so this handler is the one for this command;
    // it reads the fields as they arrived.
    const handler = handlers[type as SyncCommandType] as (command: WireCommand) => unknown;
    return handler(command);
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
        deps.toasts.showToast(deps.text("subtitleWindowNotReady"), errorMessage(error), "error");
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
      deps.toasts.showToast(deps.text("syncError"), errorMessage(error), "error");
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
          await win
            .hide()
            .catch((error) => console.warn("[conversation] hiding the main window failed", errorText(error)));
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

  /** Once the conversation is back here, the floating window holds no toast of this window. */
  function releaseFloatingHolds(): () => void {
    return deps.ui.subscribe(() => {
      if (deps.ui.get().owner !== "main") return;
      deps.toasts.releaseAll(FLOATING_FOCUS);
      deps.toasts.releaseAll(FLOATING_POINTER);
    });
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
      unsubscribers.push(guardMainClose(), releaseFloatingHolds());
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
