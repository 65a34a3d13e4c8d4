// The main window's live session: one conversation store and one listen
// controller, wired to the language settings, the route and the account.
import { isSignedIn } from "../service/accountState";
import { promptSignIn } from "../account/signInGate";
import { audioRouteStore } from "../audio/audioRoute";
import { currentUiLanguage } from "../i18n/uiLanguage";
import { buildUiTexts, type TextKey } from "../i18n/texts";
import { toastStore } from "../stores/toast";
import { LISTEN_TEXTS, type ListenToastKey } from "../i18n/features/listen";
import { createConversationStore, type ConversationStore } from "./conversationStore";
import { languageSettingsStore } from "./languageSettings";
import {
  createListenController,
  createTranscriptLanguageSync,
  transcriptHeaderLang,
  type ListenContext,
  type ListenController,
} from "./listenController";
import { TRANSCRIPT_TEXTS } from "../i18n/features/transcripts";
import { autoSaveSetter } from "./autoSave";
import { contextPackStore } from "../contextPacks/contextPackStore";
import { recognitionHintTerms } from "../contextPacks/packs";
import { buildGlossaryContext, prepareGlossaryContext } from "../contextPacks/glossaryContext";
import { createRouteErrorDismissal } from "./routeErrors";
import { textsIn } from "../i18n/featureDictionary";

export interface LiveSession {
  conversation: ConversationStore;
  controller: ListenController;
  /** The auto-save switch of every window's caption tools. */
  setAutoSave: (enabled: boolean) => Promise<void>;
  /** A completed caption changed the timeline (route-error auto-dismissal). */
  captionCompleted: (id: string | null) => void;
}

let session: LiveSession | null = null;

// The update controller installs its block here; until then nothing blocks.
let updateBlocks: () => boolean = () => false;

export function installListenUpdateBlock(blocks: () => boolean): void {
  updateBlocks = blocks;
}

function textFor(key: ListenToastKey): string {
  const ui = currentUiLanguage();
  const own = textsIn(LISTEN_TEXTS, ui);
  return key in own ? own[key as keyof typeof own] : buildUiTexts(ui)[key as TextKey];
}

/** Created on first use in the main window. */
export function liveSession(): LiveSession {
  if (session) return session;
  const conversation = createConversationStore();
  const languages = languageSettingsStore();
  const packs = contextPackStore();

  // The active listen pack: the linked pack, or the listen slot's in independent mode.
  const activeListenPack = () => packs.currentPack("listen", languages.get().languageMode);
  const listenDirection = () => {
    const l = languages.get();
    return { sourceLang: l.listenSourceLang, targetLang: l.listenTargetLang, role: "listen" as const };
  };
  const listenContextNow = (): ListenContext => {
    const pack = activeListenPack();
    const direction = listenDirection();
    let contextPackPrompt: string | undefined;
    try {
      contextPackPrompt = buildGlossaryContext(pack, direction);
    } catch {
      // Too large to send: the start prepares it again and reports the failure.
      contextPackPrompt = undefined;
    }
    return { contextPackPrompt, asrKeyterms: recognitionHintTerms(pack, direction) };
  };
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
    context: () => listenContextNow(),
    prepareContext: async (context, useLatest) => ({
      contextPackPrompt: await prepareGlossaryContext(activeListenPack(), listenDirection(), useLatest),
      asrKeyterms: context.asrKeyterms,
    }),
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
    const anyChanged =
      listenChanged || s.speakSourceLang !== last.speakSourceLang || s.speakTargetLang !== last.speakTargetLang;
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
  // A change of the listen context (pack, its rules, its library, or the
  // language mode choosing another pack) reconfigures a running listen.
  let lastContext = JSON.stringify(listenContextNow());
  const contextMayHaveChanged = () => {
    const now = JSON.stringify(listenContextNow());
    if (now === lastContext) return;
    lastContext = now;
    void controller.reconfigure({});
  };
  packs.subscribe(contextMayHaveChanged);
  languages.subscribe(contextMayHaveChanged);

  const setAutoSave = autoSaveSetter(conversation, () =>
    toastStore.showToast(textsIn(TRANSCRIPT_TEXTS, currentUiLanguage()).saveFailed, undefined, "error"),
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
