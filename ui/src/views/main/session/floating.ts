// The main window's floating-conversation controller, made once per page.
import { displaySettingsStore } from "../../../conversation/displaySettings";
import { languageSettingsStore } from "../../../conversation/languageSettings";
import { liveSession } from "../../../conversation/session";
import { createMainSync, type MainSync } from "../../../conversationSync/mainSync";
import { playbackQueue } from "../../../queue/playbackQueue";
import { speakSession } from "../../../speak/speakSession";
import { buildUiTexts } from "../../../i18n/texts";
import { currentUiLanguage } from "../../../i18n/uiLanguage";
import { toastStore } from "../../../stores/toast";
import { workspaceStore } from "../../../stores/workspace";
import { autoSaveSetter } from "../../../transcripts/autoSave";
import { TRANSCRIPT_TEXTS } from "../transcriptTexts";
import { APPEARANCE_TEXTS, SYNC_TEXTS } from "../../subtitle/syncTexts";
import { handleAuthRequiredError, requireSignedIn } from "../../../account/signInGate";
import { contextPackStore } from "../../../contextPacks/contextPackStore";
import { prepareGlossaryContext } from "../../../glossary/glossaryContext";
import { ORIGIN_LANGUAGE_TEXTS } from "../../../queue/queueTexts";
import { PHRASE_PANEL_TEXTS } from "../../../queue/phrasePanelTexts";
import { mainUpdate, runNoticeAction } from "../../../update/mainUpdate";

let sync: MainSync | null = null;
let started: Promise<void> | null = null;

export function floatingConversation(options: { uiLanguage?: () => string; openDialog?: (name: "languages" | "context") => void } = {}): MainSync {
  if (sync) return sync;
  const live = liveSession();
  const speak = speakSession();
  const language = options.uiLanguage ?? currentUiLanguage;
  sync = createMainSync({
    ui: speak.composer,
    speak: { ptt: speak.ptt, controller: speak.controller },
    conversation: live.conversation,
    controller: live.controller,
    display: displaySettingsStore(),
    languages: languageSettingsStore(),
    toasts: toastStore,
    workspace: workspaceStore,
    queue: playbackQueue(),
    uiLanguage: language,
    setAutoSave: autoSaveSetter(live.conversation, () =>
      toastStore.showToast((TRANSCRIPT_TEXTS[currentUiLanguage()] ?? TRANSCRIPT_TEXTS.en).saveFailed ?? "", undefined, "error"),
    ),
    text: (key) => {
      const ui = currentUiLanguage();
      if (key === "subtitleWindowNotReady") return String(buildUiTexts(ui).subtitleWindowNotReady ?? key);
      if (key === "windowFailed") return (APPEARANCE_TEXTS[ui] ?? APPEARANCE_TEXTS.en).windowFailed;
      return (SYNC_TEXTS[ui] ?? SYNC_TEXTS.en).syncError;
    },
    openDialog: options.openDialog,
    safetyTerms: () => speakSession().safetyTerms(),
    update: {
      read: () => mainUpdate().syncSection(),
      subscribe: (run) => mainUpdate().controller.subscribe(() => run()),
      act: runNoticeAction,
    },
    phrases: {
      requireSignedIn,
      handleAuthRequired: handleAuthRequiredError,
      prepareContext: (sourceLang, targetLang) =>
        prepareGlossaryContext(contextPackStore().currentPack("speak", languageSettingsStore().get().languageMode), { sourceLang, targetLang, role: "speak" }, true),
      translateFailed: () => {
        const t = PHRASE_PANEL_TEXTS[currentUiLanguage()] ?? PHRASE_PANEL_TEXTS.en;
        toastStore.showToast(t.translationFailed, t.translationFailedBody, "error");
      },
      versionFailed: () => toastStore.showToast((ORIGIN_LANGUAGE_TEXTS[currentUiLanguage()] ?? ORIGIN_LANGUAGE_TEXTS.en).failed, undefined, "error"),
    },
  });
  return sync;
}

/** Starts the host once; later calls share the first start. */
export function startFloatingConversation(options: Parameters<typeof floatingConversation>[0] = {}): Promise<void> {
  const s = floatingConversation(options);
  started ??= s.start().catch((error) => {
    started = null;
    console.warn("[conversation] window synchronization failed", error);
  });
  return started;
}

export function stopFloatingConversation(): void {
  sync?.dispose();
  sync = null;
  started = null;
}
