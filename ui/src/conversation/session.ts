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
import { createListenController, createTranscriptLanguageSync, transcriptHeaderLang, type ListenController } from "./listenController";

export interface LiveSession {
  conversation: ConversationStore;
  controller: ListenController;
}

let session: LiveSession | null = null;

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
  session = { conversation, controller };
  return session;
}
