// Messages and shared types of the conversation sync between the main window
// (the host) and the floating subtitle window (the view).
import { emitEventTo, listenEvent, type HostEvent, type UnlistenFn } from "../shell/bridge";
import type { DisplayMode, DisplaySettings } from "../conversation/displaySettings";
import { COMPOSER_FIELDS, type ConversationUiState, type FloatingLayout, type Owner } from "../speak/conversationUi";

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

/** Commands whose effect is the draft the view keeps until the host accepts it. */
export const DRAFT_EDIT_TYPES: ReadonlySet<string> = new Set(["source", "appendSource", "translation", "safety", "phrasesCollapsed", "phraseEditor"]);

export interface SyncCommand {
  type: string;
  [field: string]: unknown;
}

/** The composer fields the floating window hands back on a flush; `phraseBusy` stays with main. */
export const DRAFT_FIELDS = COMPOSER_FIELDS.filter((f): f is DraftField => f !== "phraseBusy");
type DraftField = Exclude<(typeof COMPOSER_FIELDS)[number], "phraseBusy">;
export type Draft = Pick<ConversationUiState, DraftField>;

export interface UiSection extends Draft {
  owner: Owner;
  ownerEpoch: number;
  floatingLayout: FloatingLayout;
  [field: string]: unknown;
}

export interface DisplaySection {
  compact: DisplaySettings;
  full: DisplaySettings;
  floatingTitlePinned: boolean;
  floatingAlwaysOnTop: boolean;
  alwaysOnTopPending: boolean;
}

export interface Sections {
  issues: unknown;
  ui: UiSection;
  queue: unknown;
  phrases: unknown;
  captions: Record<string, unknown>;
  display: DisplaySection;
  safety: unknown;
  toasts: unknown;
  update: Record<string, unknown>;
  control: Record<string, unknown>;
}
export type SectionName = keyof Sections;
export const SECTION_NAMES: readonly SectionName[] = ["issues", "ui", "queue", "phrases", "captions", "display", "safety", "toasts", "update", "control"];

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
