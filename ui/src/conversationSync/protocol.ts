// Messages and shared types of the conversation sync between the main window
// (the host) and the floating subtitle window (the view).
import { emitEventTo, listenEvent, type HostEvent, type UnlistenFn } from "../shell/bridge";
import type { ConversationSegment, Timeline } from "../conversation/captions";
import type { ListenStartFailure, ListenTransition, TimelineFilter } from "../conversation/conversationStore";
import type { DisplayMode, DisplaySettings } from "../conversation/displaySettings";
import type { RuntimeErrorEntry } from "../diagnostics/runtimeErrors";
import type { PhrasePreset } from "../queue/presets";
import type { QueueItem, QueueStatus } from "../queue/queueModel";
import type { QuickPhraseEditor } from "../queue/quickPhraseEditor";
import { COMPOSER_FIELDS, type ConversationUiState, type FloatingLayout, type Owner } from "../speak/conversationUi";
import type { PushToTalkPhase } from "../speak/pushToTalk";
import type { SafetyView } from "../speak/speakControls";
import type { SpeakSendMode, TtsSpeed } from "../storage/keys";
import type { ErrorRecord } from "../shell/errorCodes";
import type { ToastMessage } from "../stores/toast";
import type { NoticeAction, UpdateSection } from "../update/notice";

export const HOST_EVENT = "parlanto-conversation-host";
export const VIEW_EVENT = "parlanto-conversation-view";
export const HOST_WINDOW = "main";
export const VIEW_WINDOW = "subtitle";

export const SYNC_ERRORS = {
  viewNotReady: "CONVERSATION_VIEW_NOT_READY",
  viewReloaded: "CONVERSATION_VIEW_RELOADED",
  ownerChanged: "CONVERSATION_OWNER_CHANGED",
  handoffPending: "CONVERSATION_HANDOFF_PENDING",
  timeout: "CONVERSATION_SYNC_TIMEOUT",
  hostClosed: "CONVERSATION_HOST_CLOSED",
  hostRestarted: "CONVERSATION_HOST_RESTARTED",
  viewClosed: "CONVERSATION_VIEW_CLOSED",
  hostNotReady: "CONVERSATION_HOST_NOT_READY",
  updateInProgress: "UPDATE_IN_PROGRESS",
} as const;

/** An error whose message is one of the sync codes (or a failure text passed through). */
export class SyncError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SyncError";
  }
}

export type { DisplayMode, DisplaySettings, FloatingLayout, Owner };

// ---- commands: the floating window's actions, run by the main window ----

/**
 * Every command the floating window sends, by its `type`, with its fields. A
 * command is added here, given a handler in the main window's command table
 * (the table must cover every type, so the check names a missing one) and sent
 * from the floating window.
 */
export interface SyncCommandFields {
  update: { action: NoticeAction };
  detectedLanguage: { value: string; accept: boolean };
  source: { value: string };
  appendSource: { value: string };
  translation: { value: string };
  review: { value: boolean };
  safety: { value: boolean };
  speed: { value: TtsSpeed };
  input: { value: "type" | "voice" };
  /** "live" selects live voice; anything else the segmented mode. */
  voiceMode: { value: string };
  preview: {};
  direct: {};
  confirmed: {};
  cancel: {};
  recordStart: {};
  recordFinish: {};
  recordCancel: {};
  toggleLive: {};
  monitor: { value: boolean };
  autoSave: { value: boolean };
  display: { mode: DisplayMode; settings: Partial<DisplaySettings> };
  titlePinned: { value: boolean };
  alwaysOnTop: { value: boolean };
  toggleQueue: {};
  clearQueue: {};
  queueRemove: { id: string };
  queueRetry: { id: string };
  pauseAfter: { id: string };
  queueMove: { id: string; targetId: string; position: "before" | "after" };
  stop: {};
  toggleListen: {};
  filter: { value: TimelineFilter };
  layout: { value: FloatingLayout };
  phrasesCollapsed: { value: boolean };
  phraseEditor: { value: QuickPhraseEditor | null };
  phraseTranslate: { source: string; target: string };
  phraseSave: { editor: QuickPhraseEditor; target: string; speed: TtsSpeed };
  phraseVersion: { id: number; language: string };
  phraseDelete: { id: number };
  phraseUrgent: { id: number };
  phraseAppend: { id: number };
  dismissToast: { id: number };
  /** The person's focus or pointer came onto a mirrored toast (`held`) or left it. */
  holdToast: { id: number; by: "focus" | "pointer"; held: boolean };
  toastAction: { id: number };
  returnMain: {};
  managePhrases: {};
  issueDetails: { id: string };
  preflight: {};
  languages: {};
  context: {};
  account: {};
  help: {};
}
export type SyncCommandType = keyof SyncCommandFields;
/** The command of that type (of each type, for several). */
export type SyncCommandOf<T extends SyncCommandType> = T extends SyncCommandType
  ? { type: T } & SyncCommandFields[T]
  : never;
/** One command, as the floating window sends it. */
export type SyncCommand = SyncCommandOf<SyncCommandType>;

/** A command as it travels between the pages: a `type` and its fields, not yet read. */
export interface WireCommand {
  type: string;
  [field: string]: unknown;
}

/**
 * A command as the main window receives it: its type known, its fields as they
 * arrived from the other page, each read (and checked) by the command's handler.
 */
export type ReceivedCommand<T extends SyncCommandType> = T extends SyncCommandType
  ? { type: T } & { readonly [K in keyof SyncCommandFields[T]]?: unknown }
  : never;

export type DraftEditType = "source" | "appendSource" | "translation" | "safety" | "phrasesCollapsed" | "phraseEditor";
export type DraftEdit = SyncCommandOf<DraftEditType>;

/** Commands whose effect is the draft the view keeps until the host accepts it. */
export const DRAFT_EDIT_TYPES: ReadonlySet<string> = new Set<DraftEditType>([
  "source",
  "appendSource",
  "translation",
  "safety",
  "phrasesCollapsed",
  "phraseEditor",
]);

export function isDraftEdit<C extends { type: string }>(command: C): command is Extract<C, { type: DraftEditType }> {
  return DRAFT_EDIT_TYPES.has(command.type);
}

// ---- sections: the main window's snapshot ----

/** The composer fields the floating window hands back on a flush; `phraseBusy` stays with main. */
export const DRAFT_FIELDS = COMPOSER_FIELDS.filter((f): f is DraftField => f !== "phraseBusy");
type DraftField = Exclude<(typeof COMPOSER_FIELDS)[number], "phraseBusy">;
export type Draft = Pick<ConversationUiState, DraftField>;

/** The whole conversation UI state of the main window. */
export type UiSection = ConversationUiState;

export interface DisplaySection {
  compact: DisplaySettings;
  full: DisplaySettings;
  floatingTitlePinned: boolean;
  floatingAlwaysOnTop: boolean;
  alwaysOnTopPending: boolean;
}

/** An active runtime error, as the floating window shows it. */
export type IssueView = Pick<
  RuntimeErrorEntry,
  "id" | "code" | "severity" | "affectedFeature" | "count" | "personText"
>;

/** A queue item as the floating window sees it: no audio, no file, no way to regenerate it. */
export type QueueItemView = Omit<QueueItem, "wavBase64" | "audioPath" | "retrySource">;

export interface QueueSection {
  /** The items not yet played. */
  items: QueueItemView[];
  currentId: string | null;
  status: QueueStatus;
  pauseAfterCurrentId: string | null;
}

export interface PhrasesSection {
  custom: PhrasePreset[];
  builtin: PhrasePreset[];
}

/** The timeline, with the display settings of the floating window's current layout. */
export interface CaptionsSection extends DisplaySettings {
  segments: ConversationSegment[];
  listenCaptionDrafts: ConversationSegment[];
  speakDraftText: string;
  speakDraftTranslation: string;
  speakDraftLanguages: Timeline["speakDraftLanguages"];
  timelineFilter: TimelineFilter;
}

/** The values the floating window's controls show. */
export interface ControlSection {
  /** The UI language. */
  language: string;
  inputMode: "type" | "voice";
  review: boolean;
  speed: TtsSpeed;
  monitorSpeaker: boolean;
  voiceMode: SpeakSendMode;
  voicePhase: PushToTalkPhase;
  voiceReconfiguring: boolean;
  voiceLevel: number;
  voiceError: string | null;
  /** The catalogue code and details the voice error carries, so this window words it in its own language. */
  voiceErrorCode?: ErrorRecord | null;
  voicePreparing: boolean;
  inputSwitching: boolean;
  /** The speak pair. */
  source: string;
  target: string;
  listenActive: boolean;
  listenTransition: ListenTransition;
  /** What a failed start failed on (with "startFailed"). */
  listenStartFailure?: ListenStartFailure | null;
  autoSave: boolean;
  autoSavePending: boolean;
  listenSource: string;
  listenTarget: string;
  /** The language the other person may be speaking, while main suggests it. */
  detectedLanguage: string | null;
}

export interface Sections {
  issues: IssueView[];
  ui: UiSection;
  queue: QueueSection;
  phrases: PhrasesSection;
  captions: CaptionsSection;
  display: DisplaySection;
  safety: SafetyView;
  /** The main window's toasts; an action shown elsewhere is taken off its toast. */
  toasts: ToastMessage[];
  update: UpdateSection;
  control: ControlSection;
}
export type SectionName = keyof Sections;
export const SECTION_NAMES: readonly SectionName[] = [
  "issues",
  "ui",
  "queue",
  "phrases",
  "captions",
  "display",
  "safety",
  "toasts",
  "update",
  "control",
];

/**
 * The sections of a snapshot as they arrived. Both windows run the same page,
 * so a section has the shape its type states; the envelope around it is what
 * the receiver checks.
 */
export function isSectionData(value: unknown): value is Partial<Sections> {
  return isRecord(value);
}

export type Message =
  | { kind: "available"; clientId: "*"; hostId: string }
  | { kind: "hello"; clientId: string }
  | { kind: "snapshot"; clientId: string; revision: number; ackSeq: number; full: boolean; data: Partial<Sections> }
  | { kind: "request"; clientId: string; id: string; seq: number; epoch: number; command: SyncCommand }
  | { kind: "result"; clientId: string; id: string; result?: unknown; error?: string }
  | { kind: "flush"; clientId: string; id: string; epoch: number }
  | { kind: "flushed"; clientId: string; id: string; epoch: number; editSeq: number; draft: Draft };

/** How the two ends reach each other; the shell bridge in the app, a fake in tests. */
export interface SyncTransport {
  listen(event: string, handler: (event: HostEvent<unknown>) => void): Promise<UnlistenFn>;
  emitTo(label: string, event: string, payload: unknown): Promise<void>;
}

/**
 * Listens to `event`, taking only what the window `from` sent (anything else is
 * dropped unread). A listener that arrives after `closed()` is removed at once and null answered.
 */
export async function listenFrom(
  transport: SyncTransport,
  event: string,
  from: string,
  receive: (payload: unknown) => void,
  closed: () => boolean,
): Promise<UnlistenFn | null> {
  const off = await transport.listen(event, (e) => {
    if (e.source === from) receive(e.payload);
  });
  if (!closed()) return off;
  stopListening(off);
  return null;
}

export function stopListening(off: UnlistenFn | null): void {
  if (off) void Promise.resolve(off()).catch(() => undefined);
}

export const shellTransport: SyncTransport = {
  listen: (event, handler) => listenEvent(event, handler),
  emitTo: (label, event, payload) => emitEventTo(label, event, payload),
};

export function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
