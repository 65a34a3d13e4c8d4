// The subtitle window's appearance controls, which the caption tools' button
// "Subtitles & windows" opens: that part installs its opener when the main
// window starts; until then the button is not shown.
import { createStore } from "../../../stores/store";

export interface SessionToolOpeners {
  openAppearance: (() => void) | null;
}

export const sessionToolsStore = createStore<SessionToolOpeners>({ openAppearance: null });

export function installSessionTools(openers: Partial<SessionToolOpeners>): void {
  sessionToolsStore.set(openers);
}
