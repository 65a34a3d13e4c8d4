// The snapshot sections of the main window, each rebuilt only when one of its
// inputs changed (by identity), so the host's diff carries only what changed.
import type { ConversationState, ConversationStore } from "../conversation/conversationStore";
import type { DisplayState } from "../conversation/displaySettings";
import type { LanguageSettingsState } from "../conversation/languageSettings";
import type { PlaybackQueueState, QueueItem } from "../queue/playbackQueue";
import type { ToastState } from "../stores/toast";
import { displayModeFor } from "./view";
import type { ConversationUiState } from "../speak/conversationUi";
import type { Sections } from "./protocol";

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

// Sections whose stores live in other parts of the main window; until those
// parts exist here these are their idle states.
export const IDLE_ISSUES: readonly unknown[] = Object.freeze([]);
export const IDLE_SAFETY = Object.freeze({ summary: null, differences: [], labels: [] });
export const IDLE_UPDATE = Object.freeze({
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
  /** The updater section; the idle state until the update controller exists. */
  update?: () => Record<string, unknown>;
}

/** A queue item as the floating window sees it: no audio, no file, no way to regenerate it. */
function queueItemView({ wavBase64: _wav, audioPath: _path, retrySource: _retry, ...item }: QueueItem) {
  return item;
}

export function createSectionReader(inputs: SectionInputs): () => Sections {
  const captions = memo((conv: ConversationState, display: DisplayState, layout: ConversationUiState["floatingLayout"]) => {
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
  });
  const display = memo((d: DisplayState) => ({
    compact: d.compact,
    full: d.full,
    floatingTitlePinned: d.floatingTitlePinned,
    floatingAlwaysOnTop: d.floatingAlwaysOnTop,
    alwaysOnTopPending: d.alwaysOnTopPending,
  }));
  const toasts = memo((s: ToastState) =>
    s.messages.map((m) => (m.action && s.visibleActions.includes(m.action) ? { ...m, action: undefined } : m)),
  );
  const queue = memo((items: QueueItem[], currentId: string | null, status: string, pauseAfterCurrentId: string | null) => ({
    items: items.filter((i) => i.status !== "played").map(queueItemView),
    currentId,
    status,
    pauseAfterCurrentId,
  }));
  const phrases = memo((custom: PlaybackQueueState["customPresets"], builtin: PlaybackQueueState["builtinPresets"]) => ({ custom, builtin }));
  const control = memo((language: string, conv: ConversationState, langs: LanguageSettingsState, review: boolean, speed: string, monitorSpeaker: boolean) => ({
    language,
    inputMode: "type",
    review,
    speed,
    monitorSpeaker,
    voiceMode: "confirm",
    voicePhase: "idle",
    voiceReconfiguring: false,
    voiceLevel: 0,
    voiceError: null,
    source: langs.speakSourceLang,
    target: langs.speakTargetLang,
    listenActive: conv.listenActive,
    listenTransition: conv.listenTransition,
    autoSave: conv.autoSave,
    autoSavePending: conv.autoSavePending,
    listenSource: langs.listenSourceLang,
    listenTarget: langs.listenTargetLang,
    detectedLanguage: langs.suggestedCounterpartyLanguage,
  }));

  return () => {
    const ui = inputs.ui();
    const d = inputs.display();
    const conv = inputs.conversation.get();
    const q = inputs.queue();
    return {
      issues: IDLE_ISSUES,
      ui: ui as unknown as Sections["ui"],
      queue: queue(q.queue, q.currentId, q.status, q.pauseAfterCurrentId),
      phrases: phrases(q.customPresets, q.builtinPresets),
      captions: captions(conv, d, ui.floatingLayout),
      display: display(d),
      safety: IDLE_SAFETY,
      toasts: toasts(inputs.toasts()),
      update: inputs.update?.() ?? (IDLE_UPDATE as unknown as Record<string, unknown>),
      control: control(inputs.uiLanguage(), conv, inputs.languages(), q.confirmMode, q.ttsSpeed, q.monitorSpeaker),
    };
  };
}
