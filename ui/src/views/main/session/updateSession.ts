// The session panel's part of the update controller: the window-sync flush and
// the stop of everything the session is doing.
import { speakSession } from "../../../speak/speakSession";
import { floatingConversation } from "./floating";
import { mainUpdate } from "../../../update/mainUpdate";

/** Registers the panel's stop and flush; the returned function unregisters them. */
export function registerUpdateSession(): () => void {
  return mainUpdate().registerSession({
    flushDraft: () => floatingConversation().flushForUpdate(),
    stop: () => speakSession().controller.stopEverythingForUpdate(),
  });
}
