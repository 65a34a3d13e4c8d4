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
import { autoSaveSetter } from "../../../conversation/autoSave";
import { TRANSCRIPT_TEXTS } from "../../../i18n/features/transcripts";
import { APPEARANCE_TEXTS, SYNC_TEXTS } from "../../../i18n/features/floatingWindow";
import { handleAuthRequiredError, requireSignedIn } from "../../../account/signInGate";
import { contextPackStore } from "../../../contextPacks/contextPackStore";
import { prepareGlossaryContext } from "../../../contextPacks/glossaryContext";
import { ORIGIN_LANGUAGE_TEXTS } from "../../../i18n/features/phraseQueue";
import { PHRASE_PANEL_TEXTS } from "../../../i18n/features/phrasePanel";
import { mainUpdate, runNoticeAction } from "../../../update/mainUpdate";
import { textsIn } from "../../../i18n/featureDictionary";

let sync: MainSync | null = null;
let started: Promise<void> | null = null;

export function floatingConversation(
  options: { uiLanguage?: () => string; openDialog?: (name: "languages" | "context") => void } = {},
): MainSync {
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
      toastStore.showToast(textsIn(TRANSCRIPT_TEXTS, currentUiLanguage()).saveFailed ?? "", undefined, "error"),
    ),
    text: (key) => {
      const ui = currentUiLanguage();
      if (key === "subtitleWindowNotReady") return String(buildUiTexts(ui).subtitleWindowNotReady ?? key);
      if (key === "windowFailed") return textsIn(APPEARANCE_TEXTS, ui).windowFailed;
      return textsIn(SYNC_TEXTS, ui).syncError;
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
        prepareGlossaryContext(
          contextPackStore().currentPack("speak", languageSettingsStore().get().languageMode),
          { sourceLang, targetLang, role: "speak" },
          true,
        ),
      translateFailed: () => {
        const t = textsIn(PHRASE_PANEL_TEXTS, currentUiLanguage());
        toastStore.showToast(t.translationFailed, t.translationFailedBody, "error");
      },
      versionFailed: () =>
        toastStore.showToast(textsIn(ORIGIN_LANGUAGE_TEXTS, currentUiLanguage()).failed, undefined, "error"),
    },
  });
  return sync;
}

let fromPage = false;

/**
 * The moved section's "Move back": the conversation back in the main window,
 * asked for from its page (focus then stays in the page).
 */
export async function returnFromPage(): Promise<void> {
  fromPage = true;
  try {
    await floatingConversation().returnToMain();
  } finally {
    fromPage = false;
  }
}

/** Whether a return under way was asked for by the moved section's "Move back". */
export function returningFromPage(): boolean {
  return fromPage;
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
