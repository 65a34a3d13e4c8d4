// The main window's speak side: one push-to-talk store, one reply composer and
// one speak controller, wired to the languages, the route, the context packs,
// the account and the phrase queue.
import { isSignedIn } from "../service/accountState";
import { handleAuthRequiredError, promptSignIn, requireSignedIn } from "../account/signInGate";
import { audioRouteStore } from "../audio/audioRoute";
import { contextPackStore } from "../contextPacks/contextPackStore";
import { recognitionHintTerms, type ContextPack } from "../contextPacks/packs";
import { liveSession } from "../conversation/session";
import { languageSettingsStore } from "../conversation/languageSettings";
import { buildGlossaryContext, prepareGlossaryContext } from "../contextPacks/glossaryContext";
import { packAppliesTo } from "../glossary/applicability";
import { buildUiTexts, type TextKey } from "../i18n/texts";
import { currentUiLanguage } from "../i18n/uiLanguage";
import { ttsGender } from "../storage/keys";
import { playbackQueue } from "../queue/playbackQueue";
import { toastStore } from "../stores/toast";
import { showSessionNotice } from "../stores/sessionNotice";
import { createConversationUiStore, type ComposerQueue, type ConversationUiStore } from "./conversationUi";
import { createPushToTalkStore, type PushToTalkStore } from "./pushToTalk";
import { safetyTermsOf, type SafetyTerm } from "./safetyChecks";
import { createSpeakController, type SpeakController, type SpeakQueue } from "./speakController";
import { SPEAK_TEXTS } from "../i18n/features/speak";
import { textsIn } from "../i18n/featureDictionary";

/** The queue operations the speak pane shows besides those of the composer and the controller. */
export interface PaneQueue {
  togglePlayPause(): void;
  remove(id: string): void;
  clearPending(): void;
  retryFailed(id: string): Promise<boolean>;
  togglePauseAfterCurrent(id: string): void;
  reorderPendingQueueItem(draggedId: string, targetId: string, side: "before" | "after"): boolean;
  setMonitorSpeaker(on: boolean): Promise<boolean> | void;
}

export type SpeakPhraseQueue = SpeakQueue & ComposerQueue & PaneQueue;

/** The main window's phrase queue. */
export const speakQueue = (): SpeakPhraseQueue => playbackQueue();

// The update controller installs its block here; until then nothing blocks.
let updateBlocks: () => boolean = () => false;
export function installSpeakUpdateBlock(blocks: () => boolean): void {
  updateBlocks = blocks;
}

export interface SpeakSession {
  ptt: PushToTalkStore;
  composer: ConversationUiStore;
  controller: SpeakController;
  /** The pack terms the safety review checks, for the current speak pair. */
  safetyTerms(): SafetyTerm[];
}

let session: SpeakSession | null = null;

function mainText(key: TextKey): string {
  return buildUiTexts(currentUiLanguage())[key];
}

/** Created on first use in the main window. */
export function speakSession(): SpeakSession {
  if (session) return session;
  const languages = languageSettingsStore();
  const packs = contextPackStore();
  const live = liveSession();

  const pair = () => {
    const l = languages.get();
    return { sourceLang: l.speakSourceLang, targetLang: l.speakTargetLang };
  };
  const direction = () => ({ ...pair(), role: "speak" as const });
  const activePack = (): ContextPack | null => {
    const pack = packs.currentPack("speak", languages.get().languageMode);
    return pack && packAppliesTo(pack, direction()) ? pack : null;
  };
  const counterpartyKnown = () => pair().targetLang !== "unknown" && pair().targetLang !== "";
  const warnCounterparty = () => showSessionNotice(mainText("selectCounterpartyLanguageHint"), "warning");
  const prepareContext = () => prepareGlossaryContext(activePack(), direction(), true);

  const composer = createConversationUiStore({
    queue: speakQueue,
    speakPair: pair,
    counterpartyKnown,
    requireSignedIn,
    handleAuthRequired: handleAuthRequiredError,
    prepareContext,
    warnCounterparty,
    showTranslateFailed: () =>
      toastStore.showToast(mainText("translateFailed"), mainText("translateFailedRetry"), "error"),
  });
  const ptt = createPushToTalkStore();
  // Outside live sending the send mode follows the safety switch.
  if (ptt.get().sendMode !== "live") ptt.setSendMode(composer.get().safetyReviewEnabled ? "safe" : "confirm");

  const packKey = (pack: ContextPack | null) =>
    pack
      ? JSON.stringify([
          pack.id,
          pack.name,
          pack.version,
          pack.scope,
          pack.languagePair,
          pack.topic,
          pack.terms,
          pack.selectedTemplateModuleIds,
        ])
      : null;
  const context = () => {
    const pack = activePack();
    const asrKeyterms = recognitionHintTerms(pack, direction());
    let text: string | undefined;
    try {
      text = buildGlossaryContext(pack, direction());
    } catch {
      text = undefined;
    }
    return { packKey: packKey(pack), contextKey: JSON.stringify([text ?? null, asrKeyterms]), asrKeyterms };
  };

  const controller = createSpeakController({
    ptt,
    composer,
    queue: speakQueue,
    conversation: live.conversation,
    settings: () => ({ ...pair(), inputDevice: audioRouteStore.get().speakInputDevice }),
    restoreSettings: (s) => {
      audioRouteStore.setSpeakInputDevice(s.inputDevice);
      if (languages.get().speakSourceLang !== s.sourceLang) languages.setSpeakSourceLang(s.sourceLang);
      if (languages.get().speakTargetLang !== s.targetLang) languages.setSpeakTargetLang(s.targetLang);
    },
    context,
    prepareContext,
    voiceGender: () => ttsGender.read(),
    updateBlocks: () => updateBlocks(),
    signedIn: () => isSignedIn(),
    promptSignIn,
    warnCounterparty,
    texts: () => {
      const t = textsIn(SPEAK_TEXTS, currentUiLanguage());
      return {
        liveStopFailed: t.liveStopFailed,
        inputSwitchFailed: t.inputSwitchFailed,
        contextSwitchFailed: t.contextSwitchFailed,
        liveVoiceInterrupted: mainText("liveVoiceInterrupted"),
        selectedMicrophoneDisconnected: mainText("selectedMicrophoneDisconnected"),
      };
    },
    stopListening: async () => {
      await live.controller.stop("required_update");
      if (live.conversation.get().listenTransition === "stopFailed") throw new Error("UPDATE_LISTEN_STOP_FAILED");
    },
  });

  // The speak pair reaches the queue and the voice state; a pair or pack change
  // clears the composer's translation and may reconfigure live sending.
  const queueLanguages = () => {
    const p = pair();
    speakQueue().setSourceLang(p.sourceLang);
    if (!counterpartyKnown()) return;
    ptt.setLanguages(p.sourceLang, p.targetLang);
    speakQueue().setTargetLang(p.targetLang);
    speakQueue().setPresetLang(p.targetLang);
  };
  queueLanguages();
  let lastPair = pair();
  let lastPack = context().packKey;
  const follow = () => {
    const p = pair();
    const k = context().packKey;
    const pairChanged = p.sourceLang !== lastPair.sourceLang || p.targetLang !== lastPair.targetLang;
    if (pairChanged) queueLanguages();
    if (pairChanged || k !== lastPack) composer.speakContextChanged();
    if (pairChanged && (ptt.get().phase === "readyToSend" || ptt.get().phase === "error")) ptt.resetDraft();
    lastPair = p;
    lastPack = k;
    controller.settingsChanged();
  };
  languages.subscribe(follow);
  packs.subscribe(follow);
  audioRouteStore.subscribe(() => controller.settingsChanged());

  const safetyTerms = () => safetyTermsOf(activePack(), pair().sourceLang, pair().targetLang);
  session = { ptt, composer, controller, safetyTerms };
  return session;
}
