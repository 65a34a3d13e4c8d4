// Who holds the live conversation (the main window or the floating one), the
// floating layout, and the composer's draft that travels between the windows.
import { createStore } from "../stores/store";
import { appendLine, type Draft, type FloatingLayout, type Owner } from "./protocol";

export interface ConversationUiState extends Draft {
  owner: Owner;
  ownerEpoch: number;
  floatingLayout: FloatingLayout;
  /** The composer is busy; source edits wait until it is done. */
  translating: boolean;
  submitting: boolean;
}

export function createConversationUiStore() {
  const store = createStore<ConversationUiState>({
    owner: "main",
    ownerEpoch: 0,
    floatingLayout: "captions",
    inputText: "",
    translatedText: "",
    speechInputSource: null,
    previewOpen: false,
    previewSafetyItems: [],
    safetyReviewEnabled: true,
    presetsCollapsed: false,
    phraseEditor: null,
    translating: false,
    submitting: false,
  });
  const busy = () => store.get().translating || store.get().submitting;
  return {
    ...store,
    setOwner(owner: Owner) {
      store.set((s) => ({ owner, ownerEpoch: s.ownerEpoch + 1 }));
    },
    setFloatingLayout(layout: FloatingLayout) {
      if (layout === "captions" || layout === "reply") store.set({ floatingLayout: layout });
    },
    setSource(text: string) {
      if (busy()) return;
      store.set({ inputText: text, translatedText: "", previewOpen: false, previewSafetyItems: [] });
    },
    appendSource(text: string) {
      if (busy()) return;
      store.set((s) => ({ inputText: appendLine(s.inputText, text), translatedText: "", previewOpen: false, previewSafetyItems: [] }));
    },
    setTranslation(text: string) {
      if (busy()) return;
      store.set({ translatedText: text, previewSafetyItems: [] });
    },
    setSafetyReview: (on: boolean) => store.set({ safetyReviewEnabled: on }),
    setPresetsCollapsed: (on: boolean) => store.set({ presetsCollapsed: on }),
    setPhraseEditor: (editor: unknown) => store.set({ phraseEditor: editor ?? null }),
    /** Takes the draft handed back by the floating window. */
    applyDraft(draft: Partial<Draft>) {
      const patch: Partial<ConversationUiState> = {};
      if (typeof draft.inputText === "string") patch.inputText = draft.inputText;
      if (typeof draft.translatedText === "string") patch.translatedText = draft.translatedText;
      if (draft.speechInputSource === null || typeof draft.speechInputSource === "string") patch.speechInputSource = draft.speechInputSource;
      if (typeof draft.previewOpen === "boolean") patch.previewOpen = draft.previewOpen;
      if (Array.isArray(draft.previewSafetyItems)) patch.previewSafetyItems = draft.previewSafetyItems;
      if (typeof draft.safetyReviewEnabled === "boolean") patch.safetyReviewEnabled = draft.safetyReviewEnabled;
      if (typeof draft.presetsCollapsed === "boolean") patch.presetsCollapsed = draft.presetsCollapsed;
      if ("phraseEditor" in draft) patch.phraseEditor = draft.phraseEditor ?? null;
      store.set(patch);
    },
  };
}
export type ConversationUiStore = ReturnType<typeof createConversationUiStore>;

let shared: ConversationUiStore | null = null;
export function conversationUiStore(): ConversationUiStore {
  return (shared ??= createConversationUiStore());
}
