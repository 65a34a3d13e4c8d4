// The subtitle window's end of the conversation sync: applies the main window's
// snapshots and sends the user's actions back as commands.
import { errorText, type UnlistenFn } from "../shell/bridge";
import { appendLine } from "../speak/conversationUi";
import {
  DRAFT_FIELDS,
  HOST_EVENT,
  HOST_WINDOW,
  SYNC_ERRORS,
  SyncError,
  VIEW_EVENT,
  isDraftEdit,
  isRecord,
  isSectionData,
  listenFrom,
  stopListening,
  randomId,
  type DisplayMode,
  type DisplaySection,
  type Draft,
  type DraftEdit,
  type Message,
  type Sections,
  type SyncCommand,
  type SyncCommandOf,
  type SyncTransport,
  type UiSection,
} from "./protocol";

/** The sections the view knows; `ui` is there whenever anything is shown. */
export type ViewSections = Partial<Sections> & Pick<Sections, "ui">;

export interface ViewState {
  data: ViewSections | null;
  error: string | null;
  frozen: boolean;
}

interface Edit {
  seq: number;
  command: SyncCommand;
}

interface PendingRequest {
  seq: number;
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

export interface ConversationViewOptions {
  transport: SyncTransport;
  newId?: () => string;
}

const isOptimistic = (c: SyncCommand) => isDraftEdit(c) || c.type === "display";

export function displayModeFor(layout: unknown): DisplayMode {
  return layout === "reply" ? "full" : "compact";
}

function applyDraftEdit(ui: UiSection, command: DraftEdit): UiSection {
  switch (command.type) {
    case "source":
      return { ...ui, inputText: command.value, translatedText: "", previewOpen: false, previewSafetyItems: [] };
    case "appendSource":
      return {
        ...ui,
        inputText: appendLine(ui.inputText ?? "", command.value),
        translatedText: "",
        previewOpen: false,
        previewSafetyItems: [],
      };
    case "translation":
      return { ...ui, translatedText: command.value, previewSafetyItems: [] };
    case "safety":
      return { ...ui, safetyReviewEnabled: command.value };
    case "phrasesCollapsed":
      return { ...ui, presetsCollapsed: command.value };
    case "phraseEditor":
      return { ...ui, phraseEditor: command.value ?? null };
  }
}

function applyDisplayEdit(display: DisplaySection, command: SyncCommandOf<"display">): DisplaySection {
  const mode: DisplayMode = command.mode === "full" ? "full" : "compact";
  const settings = isRecord(command.settings) ? command.settings : {};
  const next: DisplaySection = { ...display, [mode]: { ...display[mode], ...settings } };
  if (typeof settings.showOriginal === "boolean") {
    next.compact = { ...next.compact, showOriginal: settings.showOriginal };
    next.full = { ...next.full, showOriginal: settings.showOriginal };
  }
  return next;
}

/** The draft fields of the rendered `ui`, in the order of `DRAFT_FIELDS`. */
function draftOf(ui: UiSection): Draft {
  return Object.fromEntries(DRAFT_FIELDS.map((field) => [field, ui[field]])) as Draft;
}

export class ConversationView {
  id: string;
  hostId: string | null = null;
  seq = 0;
  revision = 0;
  base: Partial<Sections> | null = null;
  edits: Edit[] = [];
  recoverDraft = false;
  private pending = new Map<string, PendingRequest>();
  private state: ViewState = { data: null, error: null, frozen: false };
  private listeners = new Set<(state: ViewState) => void>();
  private sent: Promise<unknown> = Promise.resolve();
  private unlisten: UnlistenFn | null = null;
  private disposed = false;
  private readonly newId: () => string;

  constructor(private readonly options: ConversationViewOptions) {
    this.newId = options.newId ?? randomId;
    this.id = this.newId();
  }

  subscribe(listener: (state: ViewState) => void): () => void {
    this.listeners.add(listener);
    listener(this.state);
    return () => this.listeners.delete(listener);
  }

  getState(): ViewState {
    return this.state;
  }

  update(patch: Partial<ViewState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }

  /** The received sections with the not yet acknowledged edits laid over them. */
  render(): void {
    const base = this.base;
    if (!base || !base.ui) {
      this.update({ data: null });
      return;
    }
    let ui = base.ui;
    let display = base.display;
    let displayEdited = false;
    for (const edit of [...this.edits].sort((a, b) => a.seq - b.seq)) {
      if (isDraftEdit(edit.command)) ui = applyDraftEdit(ui, edit.command);
      else if (edit.command.type === "display" && display) {
        display = applyDisplayEdit(display, edit.command);
        displayEdited = true;
      }
    }
    let captions = base.captions;
    if (displayEdited && display && captions) captions = { ...captions, ...display[displayModeFor(ui.floatingLayout)] };
    this.update({ data: { ...base, ui, display, captions } });
  }

  rollbackDisplay(seq: number): void {
    const before = this.edits.length;
    this.edits = this.edits.filter((e) => !(e.seq === seq && e.command.type === "display"));
    if (this.edits.length !== before) this.render();
  }

  send(message: Message): Promise<void> {
    const run = this.sent.then(() => this.options.transport.emitTo(HOST_WINDOW, HOST_EVENT, message));
    this.sent = run.catch(() => undefined);
    return run;
  }

  async start(): Promise<void> {
    // Only the main window speaks to the view.
    this.unlisten = await listenFrom(
      this.options.transport,
      VIEW_EVENT,
      HOST_WINDOW,
      (payload) => this.receive(payload),
      () => this.disposed,
    );
    if (!this.unlisten) return;
    await this.refresh();
  }

  /** Asks the host for a full snapshot. */
  async refresh(): Promise<void> {
    try {
      await this.send({ kind: "hello", clientId: this.id });
    } catch (error) {
      this.update({ error: errorText(error) });
      throw error;
    }
  }

  receive(message: unknown): void {
    if (this.disposed || !isRecord(message)) return;
    if (message.kind === "available") {
      this.receiveAvailable(message);
      return;
    }
    if (message.clientId !== this.id) return;
    switch (message.kind) {
      case "snapshot":
        this.receiveSnapshot(message);
        return;
      case "result":
        this.receiveResult(message);
        return;
      case "flush":
        this.receiveFlush(message);
        return;
    }
  }

  private receiveAvailable(message: Record<string, unknown>): void {
    const hostId = typeof message.hostId === "string" ? message.hostId : null;
    if (hostId !== null && hostId !== this.hostId) {
      this.hostId = hostId;
      this.id = this.newId();
      this.revision = 0;
      this.failPending(SYNC_ERRORS.hostRestarted);
      this.edits = this.edits.filter((e) => isDraftEdit(e.command));
      this.recoverDraft = this.edits.length > 0;
      this.update({ frozen: false });
      this.render();
    }
    void this.refresh().catch(() => undefined);
  }

  private receiveSnapshot(message: Record<string, unknown>): void {
    const revision = message.revision;
    if (typeof revision !== "number" || revision <= this.revision) return;
    const full = message.full === true;
    if (!full && (!this.base || revision !== this.revision + 1)) {
      // A gap: patch nothing, ask for everything again.
      void this.refresh().catch(() => undefined);
      return;
    }
    if (!isSectionData(message.data)) return;
    this.revision = revision;
    this.base = { ...(full ? {} : this.base), ...message.data };
    const ackSeq = typeof message.ackSeq === "number" ? message.ackSeq : 0;
    this.edits = this.edits.filter((e) => e.seq > ackSeq);
    const owner = this.base.ui?.owner;
    this.update({ error: null, frozen: full || owner === "main" ? false : this.state.frozen });
    this.render();
    if (this.recoverDraft && owner === "subtitle") {
      this.recoverDraft = false;
      const kept = this.edits.filter((e) => isDraftEdit(e.command));
      this.edits = this.edits.filter((e) => !isDraftEdit(e.command));
      for (const edit of kept) void this.command(edit.command).catch(() => undefined);
    }
  }

  private receiveResult(message: Record<string, unknown>): void {
    const id = message.id;
    if (typeof id !== "string") return;
    const request = this.pending.get(id);
    if (!request) return;
    this.pending.delete(id);
    clearTimeout(request.timer);
    if (typeof message.error === "string") {
      this.rollbackDisplay(request.seq);
      this.update({ error: message.error, frozen: false });
      request.reject(new SyncError(message.error));
    } else {
      request.resolve(message.result);
    }
  }

  private receiveFlush(message: Record<string, unknown>): void {
    const ui = this.state.data?.ui;
    if (!ui || message.epoch !== ui.ownerEpoch || typeof message.id !== "string") return;
    this.update({ frozen: true });
    const drafts = this.edits.filter((e) => isDraftEdit(e.command));
    const editSeq = drafts.length ? drafts[drafts.length - 1].seq : 0;
    const draft = draftOf(ui);
    this.send({ kind: "flushed", clientId: this.id, id: message.id, epoch: ui.ownerEpoch, editSeq, draft }).catch(
      (error) => this.update({ error: errorText(error), frozen: false }),
    );
  }

  /** Sends a command to the main window; resolves with its result. */
  command(command: SyncCommand, timeout = 120000): Promise<unknown> {
    const data = this.state.data;
    if (this.disposed || !data || data.ui?.owner !== "subtitle" || this.state.frozen) {
      return Promise.reject(new SyncError(SYNC_ERRORS.ownerChanged));
    }
    this.seq += 1;
    const seq = this.seq;
    const id = `${this.id}:${seq}`;
    if (isOptimistic(command)) {
      this.edits.push({ seq, command });
      this.render();
    }
    const epoch = data.ui.ownerEpoch;
    return new Promise((resolve, reject) => {
      const fail = (text: string) => {
        if (!this.pending.has(id)) return;
        const request = this.pending.get(id)!;
        this.pending.delete(id);
        clearTimeout(request.timer);
        this.rollbackDisplay(seq);
        this.update({ error: text, frozen: false });
        reject(new SyncError(text));
      };
      const timer = setTimeout(() => fail(SYNC_ERRORS.timeout), timeout);
      this.pending.set(id, { seq, resolve, reject, timer });
      this.send({ kind: "request", clientId: this.id, id, seq, epoch, command }).catch((error) =>
        fail(errorText(error)),
      );
    });
  }

  private failPending(code: string): void {
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const request of all) {
      clearTimeout(request.timer);
      request.reject(new SyncError(code));
    }
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    stopListening(this.unlisten);
    this.unlisten = null;
    this.failPending(SYNC_ERRORS.viewClosed);
  }
}
