// The snapshot sections of the main window, each rebuilt only when one of its
// inputs changed (by identity), so the host's diff carries only what changed.
import type { ConversationState, ConversationStore } from "../conversation/conversationStore";
import type { DisplayState } from "../conversation/displaySettings";
import type { LanguageSettingsState } from "../conversation/languageSettings";
import type { PlaybackQueueState, QueueItem } from "../queue/playbackQueue";
import type { QueueStatus } from "../queue/queueModel";
import type { ToastMessage, ToastState } from "../stores/toast";
import { displayModeFor } from "./view";
import type { ConversationUiState } from "../speak/conversationUi";
import type {
  CaptionsSection,
  ControlSection,
  DisplaySection,
  IssueView,
  PhrasesSection,
  QueueItemView,
  QueueSection,
  Sections,
} from "./protocol";
import type { UpdateSection } from "../update/notice";
import type { RuntimeErrorState } from "../diagnostics/runtimeErrors";
import type { SafetyTerm } from "../speak/safetyChecks";
import { safetyReview, safetySection } from "../speak/safetyReview";
import type { PushToTalkState } from "../speak/pushToTalk";
import { messageText, rejectionCode, type ErrorMessage } from "../shell/errorCodes";

/** Remembers the last result and rebuilds it only when an input is a different object. */
export function memo<I extends readonly unknown[], R>(build: (...inputs: I) => R): (...inputs: I) => R {
  let last: I | null = null;
  let value: R;
  return (...inputs: I) => {
    if (!last || inputs.length !== last.length || inputs.some((v, i) => !Object.is(v, last![i]))) {
      value = build(...inputs);
      last = inputs;
    }
    return value;
  };
}

/** The updater's state while no update runs (and before the updater reports any). */
export const IDLE_UPDATE: Readonly<UpdateSection> = Object.freeze({
  status: "idle",
  backgroundCheck: false,
  checkErrorDismissed: false,
  version: null,
  notes: null,
  progress: null,
  urgency: null,
  dismissed: false,
  preparing: false,
  waitingForIdle: false,
  restartAt: null,
  errorStage: null,
  startup: false,
  requiredByServer: false,
  maintenance: false,
  message: null,
  helpUrl: null,
  busy: false,
  blocking: false,
});

export interface SectionInputs {
  ui: () => ConversationUiState;
  conversation: ConversationStore;
  display: () => DisplayState;
  languages: () => LanguageSettingsState;
  toasts: () => ToastState;
  queue: () => PlaybackQueueState;
  uiLanguage: () => string;
  /** The speak direction's voice state. */
  voice: () => PushToTalkState;
  /** The speak controller's own flags: the glossary being prepared, an input switch running. */
  voiceView: () => { preparing: boolean; switching: boolean };
  runtimeErrors: () => RuntimeErrorState;
  /** The pack terms the composer's safety review checks. */
  safetyTerms: () => readonly SafetyTerm[];
  /** The `update` section: the updater's state with `busy` and `blocking`. */
  update: () => UpdateSection;
}

/** A queue item as the floating window sees it: no audio, no file, no way to regenerate it. */
function queueItemView({ wavBase64: _wav, audioPath: _path, retrySource: _retry, ...item }: QueueItem): QueueItemView {
  return item;
}

export function createSectionReader(inputs: SectionInputs): () => Sections {
  const captions = memo(
    (
      conv: ConversationState,
      display: DisplayState,
      layout: ConversationUiState["floatingLayout"],
    ): CaptionsSection => {
      const t = inputs.conversation.timeline();
      return {
        segments: t.segments.slice(),
        listenCaptionDrafts: t.drafts.slice(),
        speakDraftText: t.speakDraftText,
        speakDraftTranslation: t.speakDraftTranslation,
        speakDraftLanguages: t.speakDraftLanguages,
        timelineFilter: conv.timelineFilter,
        ...display[displayModeFor(layout)],
      };
    },
  );
  const display = memo((d: DisplayState): DisplaySection => ({
    compact: d.compact,
    full: d.full,
    floatingTitlePinned: d.floatingTitlePinned,
    floatingAlwaysOnTop: d.floatingAlwaysOnTop,
    alwaysOnTopPending: d.alwaysOnTopPending,
  }));
  const toasts = memo((s: ToastState): ToastMessage[] =>
    s.messages.map((m) => (m.action && s.visibleActions.includes(m.action) ? { ...m, action: undefined } : m)),
  );
  const queue = memo(
    (
      items: QueueItem[],
      currentId: string | null,
      status: QueueStatus,
      pauseAfterCurrentId: string | null,
    ): QueueSection => ({
      items: items.filter((i) => i.status !== "played").map(queueItemView),
      currentId,
      status,
      pauseAfterCurrentId,
    }),
  );
  const issues = memo((active: RuntimeErrorState["activeErrors"]): IssueView[] =>
    active.map(({ id, code, severity, affectedFeature, count, personText }) =>
      personText
        ? { id, code, severity, affectedFeature, count, personText }
        : { id, code, severity, affectedFeature, count },
    ),
  );
  const safety = memo(
    (
      inputText: string,
      translatedText: string,
      enabled: boolean,
      items: ConversationUiState["previewSafetyItems"],
      review: boolean,
      termsKey: string,
      language: string,
    ) =>
      safetySection(
        safetyReview(
          { inputText, translatedText, safetyReviewEnabled: enabled, previewSafetyItems: items },
          review,
          JSON.parse(termsKey) as SafetyTerm[],
        ),
        language,
      ),
  );
  const phrases = memo(
    (custom: PlaybackQueueState["customPresets"], builtin: PlaybackQueueState["builtinPresets"]): PhrasesSection => ({
      custom,
      builtin,
    }),
  );
  const control = memo(
    (
      language: string,
      conv: ConversationState,
      langs: LanguageSettingsState,
      q: {
        inputMode: ControlSection["inputMode"];
        review: boolean;
        speed: ControlSection["speed"];
        monitorSpeaker: boolean;
      },
      voice: {
        mode: ControlSection["voiceMode"];
        phase: ControlSection["voicePhase"];
        reconfiguring: boolean;
        level: number;
        error: ErrorMessage | null;
        preparing: boolean;
        switching: boolean;
      },
    ): ControlSection => ({
      language,
      ...q,
      voiceMode: voice.mode,
      voicePhase: voice.phase,
      voiceReconfiguring: voice.reconfiguring,
      voiceLevel: voice.level,
      voiceError: voice.error === null ? null : messageText(voice.error),
      voiceErrorCode: voice.error === null ? null : (rejectionCode(voice.error) ?? null),
      voicePreparing: voice.preparing,
      inputSwitching: voice.switching,
      source: langs.speakSourceLang,
      target: langs.speakTargetLang,
      listenActive: conv.listenActive,
      listenTransition: conv.listenTransition,
      listenStartFailure: conv.listenStartFailure,
      autoSave: conv.autoSave,
      autoSavePending: conv.autoSavePending,
      listenSource: langs.listenSourceLang,
      listenTarget: langs.listenTargetLang,
      detectedLanguage: langs.suggestedCounterpartyLanguage,
    }),
  );
  // The groups the control section is built from, each kept while its values stay the same, so a
  // queue or voice change that the floating window does not show publishes no new control section.
  const queueControl = memo(
    (
      inputMode: ControlSection["inputMode"],
      review: boolean,
      speed: ControlSection["speed"],
      monitorSpeaker: boolean,
    ) => ({ inputMode, review, speed, monitorSpeaker }),
  );
  const voiceControl = memo(
    (
      mode: ControlSection["voiceMode"],
      phase: ControlSection["voicePhase"],
      reconfiguring: boolean,
      level: number,
      error: ErrorMessage | null,
      preparing: boolean,
      switching: boolean,
    ) => ({
      mode,
      phase,
      reconfiguring,
      level,
      error,
      preparing,
      switching,
    }),
  );

  return () => {
    const ui = inputs.ui();
    const d = inputs.display();
    const conv = inputs.conversation.get();
    const q = inputs.queue();
    const v = inputs.voice();
    const vv = inputs.voiceView();
    return {
      issues: issues(inputs.runtimeErrors().activeErrors),
      ui,
      queue: queue(q.queue, q.currentId, q.status, q.pauseAfterCurrentId),
      phrases: phrases(q.customPresets, q.builtinPresets),
      captions: captions(conv, d, ui.floatingLayout),
      display: display(d),
      safety: safety(
        ui.inputText,
        ui.translatedText,
        ui.safetyReviewEnabled,
        ui.previewSafetyItems,
        q.confirmMode,
        JSON.stringify(inputs.safetyTerms()),
        inputs.uiLanguage(),
      ),
      toasts: toasts(inputs.toasts()),
      update: inputs.update(),
      control: control(
        inputs.uiLanguage(),
        conv,
        inputs.languages(),
        queueControl(q.speakMode, q.confirmMode, q.ttsSpeed, q.monitorSpeaker),
        // The level in whole percent: a meter shows no finer step, and a steady microphone publishes nothing.
        voiceControl(
          v.sendMode,
          v.phase,
          v.reconfiguring,
          Math.round(v.level * 100) / 100,
          v.errorMessage,
          vv.preparing,
          vv.switching,
        ),
      ),
    };
  };
}
