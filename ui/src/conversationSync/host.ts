// The main window's end of the conversation sync: publishes snapshots of the
// live conversation to the subtitle window and runs the commands it sends.
import { errorText, type UnlistenFn } from "../shell/bridge";
import {
  DRAFT_EDIT_TYPES,
  HOST_EVENT,
  SECTION_NAMES,
  SYNC_ERRORS,
  SyncError,
  VIEW_EVENT,
  VIEW_WINDOW,
  isRecord,
  listenFrom,
  stopListening,
  randomId,
  type Draft,
  type Message,
  type Owner,
  type Sections,
  type WireCommand,
  type SyncTransport,
} from "./protocol";

export const REQUEST_CACHE_LIMIT = 256;

const isWireCommand = (v: unknown): v is WireCommand => isRecord(v) && typeof v.type === "string";

export interface ConversationHostOptions {
  transport: SyncTransport;
  /** The current sections; unchanged sections must keep their object identity. */
  read: () => Sections;
  /** Owner and epoch of the conversation right now. */
  ownership: () => { owner: Owner; ownerEpoch: number };
  /** Runs a received command; its fields are still to be read. */
  execute: (command: WireCommand) => unknown;
  applyDraft: (draft: Draft) => void;
  onError: (error: unknown) => void;
  newId?: () => string;
}

type ResultMessage = Extract<Message, { kind: "result" }>;

interface PendingFlush {
  id: string;
  epoch: number;
  timer: ReturnType<typeof setTimeout>;
  resolve: () => void;
  reject: (error: Error) => void;
}

export class ConversationHost {
  readonly id: string;
  clientId: string | null = null;
  revision = 0;
  ackSeq = 0;
  lastEditSeq = 0;
  private previous: Sections | null = null;
  private sent: Promise<unknown> = Promise.resolve();
  private requests = new Map<string, Promise<ResultMessage>>();
  private ready: Array<() => void> = [];
  private flush: PendingFlush | null = null;
  private unlisten: UnlistenFn | null = null;
  private disposed = false;

  constructor(private readonly options: ConversationHostOptions) {
    this.id = (options.newId ?? randomId)();
  }

  async start(): Promise<void> {
    // Only the subtitle window speaks to the host.
    this.unlisten = await listenFrom(
      this.options.transport,
      HOST_EVENT,
      VIEW_WINDOW,
      (payload) => this.receive(payload),
      () => this.disposed,
    );
    if (!this.unlisten) return;
    await this.send({ kind: "available", clientId: "*", hostId: this.id }).catch(() => undefined);
  }

  /** Sends in order; each message starts after the previous one settled. */
  send(message: Message): Promise<void> {
    const run = this.sent.then(() => this.options.transport.emitTo(VIEW_WINDOW, VIEW_EVENT, message));
    this.sent = run.catch((error) => this.options.onError(error));
    return run;
  }

  publish(full = false): void {
    if (this.disposed || this.clientId === null) return;
    const sections = this.options.read();
    const whole = full || this.previous === null;
    const data: Partial<Record<keyof Sections, unknown>> = {};
    for (const name of SECTION_NAMES) {
      if (whole || sections[name] !== this.previous![name]) data[name] = sections[name];
    }
    this.previous = sections;
    this.revision += 1;
    void this.send({
      kind: "snapshot",
      clientId: this.clientId,
      revision: this.revision,
      ackSeq: this.ackSeq,
      full: whole,
      data: data as Partial<Sections>,
    }).catch(() => undefined);
  }

  receive(message: unknown): void {
    if (this.disposed || !isRecord(message)) return;
    const clientId = message.clientId;
    if (message.kind === "hello") {
      if (typeof clientId !== "string" || clientId === "*") return;
      if (clientId !== this.clientId) {
        if (this.flush) this.failFlush(SYNC_ERRORS.viewReloaded);
        this.clientId = clientId;
        this.ackSeq = 0;
        this.lastEditSeq = 0;
        this.requests.clear();
      }
      this.publish(true);
      const waiters = this.ready;
      this.ready = [];
      for (const release of waiters) release();
      return;
    }
    if (clientId !== this.clientId || this.clientId === null) return;
    if (message.kind === "flushed") {
      this.receiveFlushed(message);
      return;
    }
    if (message.kind === "request") this.receiveRequest(message);
  }

  private receiveFlushed(message: Record<string, unknown>): void {
    const flush = this.flush;
    if (!flush || message.id !== flush.id || message.epoch !== flush.epoch) return;
    if (this.options.ownership().ownerEpoch !== flush.epoch) return;
    const editSeq = typeof message.editSeq === "number" && Number.isFinite(message.editSeq) ? message.editSeq : 0;
    if (editSeq > this.lastEditSeq && isRecord(message.draft))
      this.options.applyDraft(message.draft as unknown as Draft);
    this.lastEditSeq = Math.max(this.lastEditSeq, editSeq);
    clearTimeout(flush.timer);
    this.flush = null;
    flush.resolve();
  }

  private receiveRequest(message: Record<string, unknown>): void {
    const id = message.id;
    if (typeof id !== "string") return;
    const known = this.requests.get(id);
    if (known) {
      // A retransmission: answer again, never run twice.
      void known.then((result) => this.send(result)).catch(() => undefined);
      return;
    }
    const clientId = this.clientId!;
    const seq = message.seq;
    const { owner, ownerEpoch } = this.options.ownership();
    if (
      owner !== "subtitle" ||
      message.epoch !== ownerEpoch ||
      typeof seq !== "number" ||
      !(seq > this.ackSeq) ||
      this.flush
    ) {
      void this.send({ kind: "result", clientId, id, error: SYNC_ERRORS.ownerChanged }).catch(() => undefined);
      return;
    }
    const command = message.command;
    this.ackSeq = seq;
    if (isWireCommand(command) && DRAFT_EDIT_TYPES.has(command.type)) this.lastEditSeq = seq;

    let outcome: Promise<unknown>;
    try {
      if (!isWireCommand(command)) throw new SyncError("invalid command");
      outcome = Promise.resolve(this.options.execute(command));
    } catch (error) {
      outcome = Promise.reject(error);
    }
    this.publish();
    const result = outcome.then(
      (value): ResultMessage => ({ kind: "result", clientId, id, result: value === undefined ? null : value }),
      (error): ResultMessage => ({ kind: "result", clientId, id, error: errorText(error) }),
    );
    this.requests.set(id, result);
    while (this.requests.size > REQUEST_CACHE_LIMIT) this.requests.delete(this.requests.keys().next().value!);
    void result
      .then((answer) => {
        if (this.disposed || this.clientId !== clientId) return;
        this.publish();
        return this.send(answer);
      })
      .catch(() => undefined);
  }

  waitForView(timeout = 8000): Promise<void> {
    if (this.clientId !== null) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      const release = () => {
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        this.ready = this.ready.filter((r) => r !== release);
        reject(new SyncError(SYNC_ERRORS.viewNotReady));
      }, timeout);
      this.ready.push(release);
      void this.send({ kind: "available", clientId: "*", hostId: this.id }).catch(() => undefined);
    });
  }

  /** True while a flush waits for the view's answer. */
  flushPending(): boolean {
    return this.flush !== null;
  }

  /** Brings the view's unsent draft back before the conversation moves. */
  async flushDraft(timeout = 4000): Promise<void> {
    const { owner, ownerEpoch } = this.options.ownership();
    if (owner === "main") return;
    if (this.clientId === null) throw new SyncError(SYNC_ERRORS.viewNotReady);
    if (this.flush) throw new SyncError(SYNC_ERRORS.handoffPending);
    const id = (this.options.newId ?? randomId)();
    const clientId = this.clientId;
    await new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => this.failFlush(SYNC_ERRORS.timeout), timeout);
      this.flush = { id, epoch: ownerEpoch, timer, resolve, reject };
      this.send({ kind: "flush", clientId, id, epoch: ownerEpoch }).catch((error) => {
        if (this.flush?.id === id) this.failFlush(errorText(error));
      });
    });
  }

  failFlush(error: string): void {
    const flush = this.flush;
    if (!flush) return;
    clearTimeout(flush.timer);
    this.flush = null;
    flush.reject(new SyncError(error));
    if (!this.disposed) this.publish(true);
  }

  forgetView(): void {
    this.failFlush(SYNC_ERRORS.viewReloaded);
    this.clientId = null;
    this.previous = null;
    this.ackSeq = 0;
    this.lastEditSeq = 0;
    this.requests.clear();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    stopListening(this.unlisten);
    this.unlisten = null;
    this.failFlush(SYNC_ERRORS.hostClosed);
  }
}
