// Openers installed by the parts that own them: the subtitle window's
// appearance controls, which the caption tools' button "Subtitles & windows"
// opens (until installed the button is not shown), and the session panel's
// language and context dialogs, which the subtitle window asks for.
import { createStore } from "../../../stores/store";

export type SessionDialog = "languages" | "context";

export interface SessionToolOpeners {
  openAppearance: (() => void) | null;
  openDialog: ((name: SessionDialog) => void) | null;
}

export const sessionToolsStore = createStore<SessionToolOpeners>({ openAppearance: null, openDialog: null });

export function installSessionTools(openers: Partial<SessionToolOpeners>): void {
  sessionToolsStore.set(openers);
}
