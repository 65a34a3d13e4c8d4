// Commands that act on the main window itself: the toasts, the update notice,
// the runtime error details, going back, and opening a page or dialog there.
import type { CommandContext, CommandHandlers } from "./context";

type WindowCommand =
  | "dismissToast"
  | "holdToast"
  | "toastAction"
  | "update"
  | "returnMain"
  | "managePhrases"
  | "issueDetails"
  | "preflight"
  | "languages"
  | "context"
  | "account"
  | "help";

/** What holds a main toast from the floating window: its focus, its pointer. */
export const FLOATING_FOCUS = "floating-focus";
export const FLOATING_POINTER = "floating-pointer";

export function windowCommands({
  deps,
  update,
  showMain,
  returnToMain,
}: CommandContext): CommandHandlers<WindowCommand> {
  const ws = deps.workspace;

  /** Runs the toast's action in this window; false when the toast or its action is gone. */
  function runToastAction(id: number): boolean {
    const toast = deps.toasts.get().messages.find((m) => m.id === id);
    if (!toast?.action) return false;
    if (toast.action === "audio") ws.openAudioRoute();
    else ws.openSettings(toast.action);
    deps.toasts.dismiss(id);
    return true;
  }

  /** Opens a page or dialog of the main window and brings it forward. */
  const inMain = (open: () => void) => () => {
    open();
    return showMain();
  };
  const dialog = (name: "languages" | "context") =>
    inMain(() => {
      ws.navigateWorkspace("session");
      deps.openDialog?.(name);
    });

  return {
    dismissToast: (command) => (deps.toasts.dismiss(Number(command.id)), true),
    // A toast the person is on in the floating window stays, as it does here.
    holdToast: (command) => {
      const by = command.by === "pointer" ? FLOATING_POINTER : FLOATING_FOCUS;
      if (command.held === true) deps.toasts.hold(Number(command.id), by);
      else deps.toasts.release(Number(command.id), by);
      return true;
    },
    // Only an action that ran brings the main window forward.
    toastAction: (command) => (runToastAction(Number(command.id)) ? showMain() : false),
    update: (command) => update.act(String(command.action ?? "")),
    returnMain: () => returnToMain().then(() => true),
    managePhrases: inMain(() => ws.navigateWorkspace("resources")),
    issueDetails: (command) => inMain(() => ws.openRuntimeErrorDetails(String(command.id ?? "")))(),
    preflight: inMain(() => ws.openAudioRoute()),
    languages: dialog("languages"),
    context: dialog("context"),
    account: inMain(() => ws.openSettings("account")),
    help: inMain(() => ws.openSettings("help")),
  };
}
