// Native dialogs and the system URL opener (main window only, by grant).
import { invokeCommand } from "./bridge";
import type { DialogKind, MessageButtons, OpenDialogOptions, SaveDialogOptions } from "./pluginRecords";

export type { DialogFilter, DialogKind, MessageButtons, OpenDialogOptions, SaveDialogOptions } from "./pluginRecords";

export interface MessageDialogOptions {
  title?: string;
  kind?: DialogKind;
  buttons?: MessageButtons;
}

export interface ConfirmDialogOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
  cancelLabel?: string;
}

/** Shows a message dialog; resolves to the label of the chosen button. */
export async function messageDialog(message: string, options: MessageDialogOptions = {}): Promise<string> {
  const answer = await invokeCommand("plugin:dialog|message", {
    message,
    title: options.title,
    kind: options.kind,
    buttons: options.buttons ?? "Ok",
  });
  return typeof answer === "string" ? answer : "";
}

/** Asks a yes/no question; true when the OK (or "Yes") button was chosen. */
export async function confirmDialog(message: string, options: string | ConfirmDialogOptions = {}): Promise<boolean> {
  const opts: ConfirmDialogOptions = typeof options === "string" ? { title: options } : options;
  const labelled = opts.okLabel !== undefined || opts.cancelLabel !== undefined;
  const okLabel = opts.okLabel ?? "Yes";
  const buttons: MessageButtons = labelled ? { ok: okLabel, cancel: opts.cancelLabel ?? "No" } : "YesNo";
  const chosen = await messageDialog(message, { title: opts.title, kind: opts.kind, buttons });
  return labelled ? chosen === okLabel : chosen === "Yes";
}

/** Resolves to the chosen path (or paths with `multiple`), or null when cancelled. */
export async function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const answer = await invokeCommand("plugin:dialog|open", {
    options: Object.freeze({ ...options }),
  });
  return answer ?? null;
}

export async function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const answer = await invokeCommand("plugin:dialog|save", {
    options: Object.freeze({ ...options }),
  });
  return answer ?? null;
}

/**
 * Opens a URL with the system handler. The shell's opener scope lets only
 * http, https, mailto and tel URLs through.
 */
export async function openExternalUrl(url: string, withApp?: string): Promise<void> {
  await invokeCommand("plugin:opener|open_url", { url, with: withApp });
}
