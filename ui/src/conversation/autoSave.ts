// The page's handle on the live session's auto-save setter: one switch (one
// chain of `set_auto_save` calls) per conversation store.
import type { ConversationStore } from "./conversationStore";
import { createAutoSaveSwitch } from "./listenController";

interface Entry {
  set: (enabled: boolean) => Promise<void>;
  onFailed: () => void;
}
const switches = new WeakMap<ConversationStore, Entry>();

export function autoSaveSetter(
  conversation: ConversationStore,
  onFailed: () => void,
): (enabled: boolean) => Promise<void> {
  let entry = switches.get(conversation);
  if (!entry) {
    const fresh: Entry = { onFailed, set: async () => undefined };
    fresh.set = createAutoSaveSwitch(conversation, () => fresh.onFailed());
    switches.set(conversation, fresh);
    entry = fresh;
  }
  const e = entry;
  return (enabled) => {
    e.onFailed = onFailed;
    return e.set(enabled);
  };
}
