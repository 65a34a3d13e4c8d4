// Runs one export: the save dialog, then the host's export command.
import { invokeCommand } from "../shell/bridge";
import { saveFileDialog } from "../shell/dialogs";
import { defaultExportName, exportArguments, filterRows, type ExportChoices, type ExportSnapshot } from "./snapshot";

export interface ExportContext {
  uiLanguage: string;
  /** The UI's word for unconfirmed text. */
  unconfirmedWord: string;
  /** Title of the save dialog. */
  title: string;
  now?: () => Date;
}

/**
 * Resolves to true when a file was written, false when nothing matched or the
 * save dialog was cancelled. Rejects with the host's error text.
 */
export async function exportSnapshot(
  snapshot: ExportSnapshot,
  choices: ExportChoices,
  ctx: ExportContext,
): Promise<boolean> {
  if (filterRows(snapshot.rows, choices.content, choices.direction).length === 0) return false;
  const path = await saveFileDialog({
    title: ctx.title,
    defaultPath: defaultExportName(choices.format, ctx.now?.() ?? new Date()),
    filters: [{ name: choices.format.toUpperCase(), extensions: [choices.format] }],
  });
  if (!path) return false;
  await invokeCommand("export_transcript", {
    ...exportArguments(snapshot, choices, path, ctx.uiLanguage, ctx.unconfirmedWord),
  });
  return true;
}
