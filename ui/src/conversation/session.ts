// The main window's live session: one conversation store and one listen
// controller, wired to the language settings, the route and the account.
import { isSignedIn } from "../account/accountState";
import { promptSignIn } from "../account/signInGate";
import { audioRouteStore } from "../audio/audioRoute";
import { currentUiLanguage } from "../i18n/uiLanguage";
import { buildUiTexts } from "../i18n/texts";
import { toastStore } from "../stores/toast";
import { LISTEN_TEXTS } from "../views/main/session/listenTexts";
import { createConversationStore, type ConversationStore } from "./conversationStore";
import { languageSettingsStore } from "./languageSettings";
import {
  createListenController,
  createTranscriptLanguageSync,
  transcriptHeaderLang,
  type ListenContext,
  type ListenController,
} from "./listenController";
import { TRANSCRIPT_TEXTS } from "../views/main/transcriptTexts";
import { autoSaveSetter } from "../transcripts/autoSave";
import { createRouteErrorDismissal } from "./routeErrors";

export interface LiveSession {
  conversation: ConversationStore;
  controller: ListenController;
  /** The auto-save switch of every window's caption tools. */
  setAutoSave: (enabled: boolean) => Promise<void>;
  /** A completed caption changed the timeline (route-error auto-dismissal). */
  captionCompleted: (id: string | null) => void;
}

let session: LiveSession | null = null;

// What later parts of the main window install: the update controller's block,
// and the context-pack store's active listen context with its preparation.
// Until then nothing blocks and no pack is in use.
let updateBlocks: () => boolean = () => false;
let listenContext: (() => ListenContext) | null = null;
let prepareListenContext: ((context: ListenContext, useLatest: boolean) => Promise<ListenContext>) | null = null;

export function installListenUpdateBlock(blocks: () => boolean): void {
  updateBlocks = blocks;
}

export function installListenContext(
  context: () => ListenContext,
  prepare: ((context: ListenContext, useLatest: boolean) => Promise<ListenContext>) | null = null,
): void {
  listenContext = context;
  prepareListenContext = prepare;
}

function textFor(key: string): string {
  const ui = currentUiLanguage();
  const own = (LISTEN_TEXTS[ui] as unknown as Record<string, string>)[key];
  if (own) return own;
  const v = buildUiTexts(ui)[key];
  return typeof v === "string" ? v : key;
}

/** Created on first use in the main window. */
export function liveSession(): LiveSession {
  if (session) return session;
  const conversation = createConversationStore();
  const languages = languageSettingsStore();
  const controller = createListenController({
    conversation,
    languages,
    route: {
      listenProcessSource: () => audioRouteStore.get().listenProcessSource,
      listenBackend: () => audioRouteStore.get().listenBackend,
      speakBackend: () => audioRouteStore.get().speakBackend,
      storeSource: (id, backend) => {
        audioRouteStore.setListenBackend(backend);
        audioRouteStore.setListenProcessSource(id);
      },
    },
    context: () => listenContext?.() ?? { asrKeyterms: [] },
    prepareContext: (context, useLatest) => (prepareListenContext ? prepareListenContext(context, useLatest) : Promise.resolve(context)),
    updateBlocks: () => updateBlocks(),
    signedIn: () => isSignedIn(),
    promptSignIn,
    toast: (key, body) => toastStore.showToast(textFor(key), body, "error"),
    headerLang: () => transcriptHeaderLang(currentUiLanguage()),
  });

  // Listen pair changes reconfigure a running listen; every language change
  // reaches the host's transcript headings.
  const syncTranscriptLanguages = createTranscriptLanguageSync();
  let last = languages.get();
  languages.subscribe((s) => {
    const sourceChanged = s.listenSourceLang !== last.listenSourceLang;
    const listenChanged = sourceChanged || s.listenTargetLang !== last.listenTargetLang;
    const anyChanged = listenChanged || s.speakSourceLang !== last.speakSourceLang || s.speakTargetLang !== last.speakTargetLang;
    last = s;
    if (listenChanged) void controller.reconfigure({ sourceChanged });
    if (anyChanged) {
      void syncTranscriptLanguages({
        listenSource: s.listenSourceLang,
        listenTarget: s.listenTargetLang,
        speakSource: s.speakSourceLang,
        speakTarget: s.speakTargetLang,
        headerLang: transcriptHeaderLang(currentUiLanguage()),
      });
    }
  });
  // One chain of auto-save changes for every switch of this conversation.
  const setAutoSave = autoSaveSetter(conversation, () =>
    toastStore.showToast((TRANSCRIPT_TEXTS[currentUiLanguage()] ?? TRANSCRIPT_TEXTS.en).saveFailed, undefined, "error"),
  );

  // Route errors present when listening turns on go away once captions flow again.
  const routeErrors = createRouteErrorDismissal();
  let listening = conversation.get().listenActive;
  conversation.subscribe((s) => {
    if (s.listenActive === listening) return;
    listening = s.listenActive;
    routeErrors.listenActiveChanged(listening);
  });
  const captionCompleted = (id: string | null) => {
    if (!conversation.get().listenActive) return;
    const t = conversation.timeline();
    const at = id === null ? undefined : t.segmentIndex.get(id);
    routeErrors.captionCompleted(at === undefined ? t.segments[t.segments.length - 1] : t.segments[at]);
  };

  session = { conversation, controller, setAutoSave, captionCompleted };
  return session;
}
