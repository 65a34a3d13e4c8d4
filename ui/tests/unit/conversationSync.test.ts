import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationHost } from "../../src/conversationSync/host";
import { ConversationView } from "../../src/conversationSync/view";
import { HOST_EVENT, VIEW_EVENT, type Draft, type Sections, type SyncCommand, type SyncTransport, type UiSection } from "../../src/conversationSync/protocol";
import type { HostEvent } from "../../src/shell/bridge";
import { createMainSync, type MainSyncDeps } from "../../src/conversationSync/mainSync";
import { createConversationUiStore, initialConversationUi } from "../../src/speak/conversationUi";
import { createConversationStore } from "../../src/conversation/conversationStore";
import { createDisplaySettingsStore } from "../../src/conversation/displaySettings";
import { createLanguageSettingsStore } from "../../src/conversation/languageSettings";
import { createToastStore } from "../../src/stores/toast";
import { createWorkspaceStore } from "../../src/stores/workspace";
import { createPlaybackQueueStore, type QueueItem } from "../../src/queue/playbackQueue";
import { installFakeShell } from "./fakeShell";

interface Envelope {
  from: string;
  to: string;
  event: string;
  payload: unknown;
}

/** Windows joined by a wire that can hold, drop, duplicate and reorder messages. */
class FakeWire {
  queue: Envelope[] = [];
  log: Envelope[] = [];
  listeners = new Map<string, Map<string, Set<(e: HostEvent<unknown>) => void>>>();
  failNextSendFrom = new Set<string>();
  transport(label: string): SyncTransport {
    return {
      listen: async (event, handler) => {
        const byEvent = this.listeners.get(label) ?? new Map();
        this.listeners.set(label, byEvent);
        const set = byEvent.get(event) ?? new Set();
        byEvent.set(event, set);
        set.add(handler);
        return () => void set.delete(handler);
      },
      emitTo: async (to, event, payload) => {
        if (this.failNextSendFrom.delete(label)) throw `window \`${to}\` not found`;
        const envelope = { from: label, to, event, payload: JSON.parse(JSON.stringify(payload)) };
        this.queue.push(envelope);
        this.log.push(envelope);
      },
    };
  }
  deliverOne(e: Envelope) {
    for (const h of this.listeners.get(e.to)?.get(e.event) ?? []) h({ event: e.event, id: 0, payload: e.payload, source: e.from });
  }
  /** Delivers everything, including what delivery causes. */
  async run(filter: (e: Envelope) => "deliver" | "drop" | "hold" = () => "deliver") {
    for (let round = 0; round < 50; round++) {
      await flushMicrotasks();
      if (!this.queue.length) return;
      const batch = this.queue;
      this.queue = [];
      const held: Envelope[] = [];
      for (const e of batch) {
        const what = filter(e);
        if (what === "deliver") this.deliverOne(e);
        else if (what === "hold") held.push(e);
      }
      this.queue.unshift(...held);
      if (held.length === this.queue.length && held.length) return;
    }
  }
  take(pred: (e: Envelope) => boolean): Envelope[] {
    const taken = this.queue.filter(pred);
    this.queue = this.queue.filter((e) => !pred(e));
    return taken;
  }
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((res) => (resolve = res));
  return { promise, resolve };
}

async function flushMicrotasks() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

const kind = (k: string) => (e: Envelope) => (e.payload as { kind?: string }).kind === k;

function makeMain(wire: FakeWire, id = "host-1") {
  let ui: UiSection = { ...initialConversationUi(), safetyReviewEnabled: true };
  const constant = { issues: [], queue: { items: [] }, phrases: {}, safety: null, toasts: [], update: { blocking: false }, control: { language: "en" } };
  const display = {
    compact: { backgroundOpacity: 94, showOriginal: true, fontSize: 18, subtitleTextColor: "#ffffff", useDefaultTextColor: true },
    full: { backgroundOpacity: 94, showOriginal: true, fontSize: 18, subtitleTextColor: "#ffffff", useDefaultTextColor: true },
    floatingTitlePinned: false,
    floatingAlwaysOnTop: true,
    alwaysOnTopPending: false,
  };
  const captions = { segments: [] };
  const executed: SyncCommand[] = [];
  const applied: Draft[] = [];
  let nextFlushId = 0;
  const host = new ConversationHost({
    transport: wire.transport("main"),
    read: () => ({ ...constant, ui, display, captions }) as unknown as Sections,
    ownership: () => ({ owner: ui.owner, ownerEpoch: ui.ownerEpoch }),
    execute: (command) => {
      executed.push(command);
      if (command.type === "source") ui = { ...ui, inputText: String(command.value) };
      if (command.type === "fail") throw new Error("boom");
      return command.type === "echo" ? command.value : true;
    },
    applyDraft: (draft) => {
      applied.push(draft);
      ui = { ...ui, ...draft };
    },
    onError: () => undefined,
    newId: () => (nextFlushId++ === 0 ? id : `flush-${nextFlushId}`),
  });
  return {
    host,
    executed,
    applied,
    ui: () => ui,
    setOwner(owner: "main" | "subtitle") {
      ui = { ...ui, owner, ownerEpoch: ui.ownerEpoch + 1 };
      host.publish();
    },
  };
}

let viewIds = 0;
function makeView(wire: FakeWire) {
  return new ConversationView({ transport: wire.transport("subtitle"), newId: () => `view-${++viewIds}` });
}

/** Host and view connected, conversation moved to the subtitle window. */
async function connected() {
  const wire = new FakeWire();
  const main = makeMain(wire);
  const view = makeView(wire);
  await main.host.start();
  await view.start();
  await wire.run();
  main.setOwner("subtitle");
  await wire.run();
  return { wire, main, view };
}

describe("conversation sync", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("connects, renders the owner and sends commands that run once in the main window", async () => {
    const { wire, main, view } = await connected();
    expect(view.getState().data?.ui.owner).toBe("subtitle");
    const result = view.command({ type: "echo", value: 42 });
    await wire.run();
    await expect(result).resolves.toBe(42);
    expect(main.executed.map((c) => c.type)).toEqual(["echo"]);
  });

  it("answers a retransmitted request from its cache without running it again", async () => {
    const { wire, main, view } = await connected();
    const result = view.command({ type: "echo", value: "x" });
    await flushMicrotasks();
    const request = wire.queue.find(kind("request"))!;
    // The first result is lost; the same request arrives again, twice.
    await wire.run((e) => (kind("result")(e) ? "drop" : "deliver"));
    wire.deliverOne(request);
    wire.deliverOne(request);
    await wire.run();
    await expect(result).resolves.toBe("x");
    expect(main.executed).toHaveLength(1);
  });

  it("refuses old seqs, stale epochs and requests while main owns the conversation", async () => {
    const { wire, main, view } = await connected();
    const first = view.command({ type: "echo", value: 1 });
    const second = view.command({ type: "echo", value: 2 });
    await flushMicrotasks();
    // Reordered: seq 2 arrives before seq 1, so 1 is an old seq.
    const [r1, r2] = wire.take(kind("request"));
    wire.deliverOne(r2);
    wire.deliverOne(r1);
    await wire.run();
    await expect(second).resolves.toBe(2);
    await expect(first).rejects.toThrow("CONVERSATION_OWNER_CHANGED");

    // A request made before a move back and forth carries a stale epoch.
    const stale = view.command({ type: "echo", value: 3 });
    await flushMicrotasks();
    const [old] = wire.take(kind("request"));
    main.setOwner("main");
    main.setOwner("subtitle");
    wire.deliverOne(old);
    await wire.run();
    await expect(stale).rejects.toThrow("CONVERSATION_OWNER_CHANGED");
    expect(main.executed.map((c) => c.value)).toEqual([2]);
    expect(view.getState().error).toBe("CONVERSATION_OWNER_CHANGED"); // the sync error line shows

    main.setOwner("main");
    await wire.run();
    await expect(view.command({ type: "echo" })).rejects.toThrow("CONVERSATION_OWNER_CHANGED");
  });

  it("asks for a full snapshot when a diff is missing and applies nothing from the gap", async () => {
    const { wire, main, view } = await connected();
    const before = view.revision;
    main.host.publish(); // revision +1, lost
    await wire.run((e) => (kind("snapshot")(e) ? "drop" : "deliver"));
    main.host.publish(); // revision +2 arrives after the gap
    const sent = wire.log.length;
    await wire.run((e) => "deliver");
    const after = wire.log.slice(sent);
    expect(after.some((e) => kind("hello")(e))).toBe(true);
    const fulls = after.filter((e) => kind("snapshot")(e) && (e.payload as { full: boolean }).full);
    expect(fulls).toHaveLength(1);
    expect(view.revision).toBe(before + 3);

    // A duplicated snapshot is ignored.
    const dup = wire.log.filter(kind("snapshot")).at(-1)!;
    const state = view.getState();
    wire.deliverOne(dup);
    expect(view.getState()).toBe(state);
  });

  it("a flush applies the typed draft only when its edit seq is newer than the last accepted", async () => {
    const { wire, main, view } = await connected();
    // "hello" is accepted by the host (lastEditSeq 1); then "hello there" is typed but not yet delivered.
    void view.command({ type: "source", value: "hello" });
    await wire.run();
    void view.command({ type: "source", value: "hello there" }).catch(() => undefined);
    await flushMicrotasks();
    wire.take(kind("request"));
    const flushed = main.host.flushDraft();
    await wire.run();
    await flushed;
    expect(main.ui().inputText).toBe("hello there");
    expect(main.applied).toHaveLength(1);

    // A flush answered with an edit seq the host already accepted leaves the draft alone.
    main.applied.length = 0;
    const again = main.host.flushDraft();
    await wire.run((e) => {
      if (kind("flushed")(e)) (e.payload as { editSeq: number; draft: Draft }).editSeq = 1;
      return "deliver";
    });
    await again;
    expect(main.applied).toHaveLength(0);
  });

  it("a flush without an answer times out, unfreezes the view and refuses a second flush meanwhile", async () => {
    const { wire, main, view } = await connected();
    const flushing = main.host.flushDraft();
    const failed = expect(flushing).rejects.toThrow("CONVERSATION_SYNC_TIMEOUT");
    await wire.run((e) => (kind("flushed")(e) ? "drop" : "deliver"));
    expect(view.getState().frozen).toBe(true);
    await expect(view.command({ type: "echo" })).rejects.toThrow("CONVERSATION_OWNER_CHANGED");
    await expect(main.host.flushDraft()).rejects.toThrow("CONVERSATION_HANDOFF_PENDING");
    vi.advanceTimersByTime(4000);
    await failed;
    await wire.run();
    expect(view.getState().frozen).toBe(false);
  });

  it("a restarted host gets the draft edits again and the other pending requests fail", async () => {
    const { wire, main, view } = await connected();
    const typed = view.command({ type: "source", value: "draft text" });
    const other = view.command({ type: "echo", value: 1 });
    await flushMicrotasks();
    wire.take(kind("request")); // the main page reloads before they arrive
    main.host.dispose();
    const typedFailed = expect(typed).rejects.toThrow("CONVERSATION_HOST_RESTARTED");
    const otherFailed = expect(other).rejects.toThrow("CONVERSATION_HOST_RESTARTED");

    const main2 = makeMain(wire, "host-2");
    await main2.host.start();
    await wire.run();
    await typedFailed;
    await otherFailed;
    expect(view.getState().data?.ui.inputText).toBe("draft text"); // still shown
    main2.setOwner("subtitle");
    await wire.run();
    expect(main2.executed).toEqual([{ type: "source", value: "draft text" }]);
    expect(main2.ui().inputText).toBe("draft text");
  });

  it("rolls a failed display change back and keeps a failed draft edit", async () => {
    const { wire, view } = await connected();
    const display = view.command({ type: "display", mode: "compact", settings: { fontSize: 24, showOriginal: false } });
    expect(view.getState().data?.display.compact.fontSize).toBe(24);
    expect(view.getState().data?.display.full.showOriginal).toBe(false);
    expect(view.getState().data?.captions.fontSize).toBe(24);
    await flushMicrotasks();
    wire.take(kind("request"));
    vi.advanceTimersByTime(120000);
    await expect(display).rejects.toThrow("CONVERSATION_SYNC_TIMEOUT");
    expect(view.getState().data?.display.compact.fontSize).toBe(18);
    expect(view.getState().error).toBe("CONVERSATION_SYNC_TIMEOUT");

    wire.failNextSendFrom.add("subtitle");
    await expect(view.command({ type: "source", value: "kept" })).rejects.toThrow("not found");
    expect(view.getState().data?.ui.inputText).toBe("kept");
  });

  it("drops messages from any other sender, including the host's own events", async () => {
    const { wire, main, view } = await connected();
    const forged = (from: string, to: string, event: string, payload: unknown) => wire.deliverOne({ from, to, event, payload });
    forged("meeting-recap", "main", HOST_EVENT, { kind: "hello", clientId: "intruder" });
    forged("main", "main", HOST_EVENT, { kind: "hello", clientId: "intruder" });
    expect(main.host.clientId).toBe(view.id);
    const state = view.getState();
    forged("meeting-recap", "subtitle", VIEW_EVENT, { kind: "snapshot", clientId: view.id, revision: 999, full: true, ackSeq: 0, data: {} });
    forged("subtitle", "subtitle", VIEW_EVENT, { kind: "available", clientId: "*", hostId: "evil" });
    expect(view.getState()).toBe(state);
    expect(view.hostId).toBe("host-1");
    await wire.run();
  });

  it("a reloaded view fails the pending flush and gets a fresh full snapshot", async () => {
    const { wire, main } = await connected();
    const flushing = main.host.flushDraft();
    const failed = expect(flushing).rejects.toThrow("CONVERSATION_VIEW_RELOADED");
    await flushMicrotasks();
    wire.take(() => true);
    const reloaded = makeView(wire);
    await reloaded.start();
    await wire.run();
    await failed;
    expect(main.host.clientId).toBe(reloaded.id);
    expect(reloaded.getState().data?.ui.owner).toBe("subtitle");
  });

  it("waitForView fails after the wait when no view answers", async () => {
    const wire = new FakeWire();
    const main = makeMain(wire);
    await main.host.start();
    const waiting = main.host.waitForView(8000);
    const failed = expect(waiting).rejects.toThrow("CONVERSATION_VIEW_NOT_READY");
    vi.advanceTimersByTime(8000);
    await failed;
    await expect(main.host.flushDraft()).resolves.toBeUndefined(); // owner main: nothing to do
  });
});

describe("the main window's command table on the reply composer", () => {
  /** The real main-window sync over the wire, its composer owned by the floating window. */
  async function mainWithComposer(queue = createPlaybackQueueStore(), update?: MainSyncDeps["update"]) {
    const wire = new FakeWire();
    const translation = deferred<unknown>();
    const composer = createConversationUiStore({
      queue: () => null,
      speakPair: () => ({ sourceLang: "en", targetLang: "zh" }),
      counterpartyKnown: () => true,
      requireSignedIn: () => true,
      handleAuthRequired: () => false,
      prepareContext: async () => undefined,
      warnCounterparty: () => undefined,
      showTranslateFailed: () => undefined,
      invoke: (() => translation.promise) as never,
    });
    const sync = createMainSync({
      ui: composer,
      conversation: createConversationStore(),
      controller: { toggle: async () => undefined },
      display: createDisplaySettingsStore(),
      languages: createLanguageSettingsStore(),
      toasts: createToastStore(),
      workspace: createWorkspaceStore(),
      queue,
      uiLanguage: () => "en",
      setAutoSave: async () => undefined,
      text: (key) => key,
      transport: wire.transport("main"),
      update,
    });
    await sync.start();
    const view = makeView(wire);
    await view.start();
    await wire.run();
    composer.setOwner("subtitle");
    await wire.run();
    return { wire, composer, sync, view, translation, queue };
  }

  beforeEach(() => {
    localStorage.clear();
    installFakeShell({ label: "main" }).script("stop_playback", { value: true });
  });

  it("edits reach the composer, wait while it translates, and a flush hands back the unsent draft", async () => {
    const { wire, composer, sync, view, translation } = await mainWithComposer();
    expect(view.getState().data?.ui.owner).toBe("subtitle");

    await Promise.all([view.command({ type: "source", value: "a" }), wire.run()]);
    // A blank line appended changes nothing, in the view's own rendering as in main.
    void view.command({ type: "appendSource", value: "  " });
    expect(view.getState().data?.ui.inputText).toBe("a");
    await wire.run();
    expect(composer.getSourceText()).toBe("a");

    // While the composer translates, a source edit from the floating window is ignored.
    const previewing = composer.preview();
    await flushMicrotasks();
    expect(composer.get().translating).toBe(true);
    await Promise.all([view.command({ type: "source", value: "lost" }), wire.run()]);
    expect(composer.getSourceText()).toBe("a");
    translation.resolve({ translated_text: "甲" });
    await previewing;
    expect(composer.get()).toMatchObject({ translatedText: "甲", previewOpen: true });

    // Typed in the floating window but never delivered: the flush brings it back.
    void view.command({ type: "appendSource", value: "b" }).catch(() => undefined);
    await flushMicrotasks();
    wire.take(kind("request"));
    const flushed = sync.host()!.flushDraft(1000);
    await wire.run();
    await flushed;
    expect(composer.get()).toMatchObject({ inputText: "a\nb", translatedText: "", previewOpen: false, owner: "subtitle" });
    sync.dispose();
  });

  it("while an update blocks, only the way back and the notice actions run; the rest fails with UPDATE_IN_PROGRESS", async () => {
    let blocking = false;
    const acts: string[] = [];
    const listeners = new Set<() => void>();
    const { wire, view, sync } = await mainWithComposer(undefined, {
      section: () => ({ status: "installing", blocking }),
      blocking: () => blocking,
      act: async (action) => void acts.push(action),
      subscribe: (run) => (listeners.add(run), () => void listeners.delete(run)),
    });
    blocking = true;
    for (const run of listeners) run();
    await wire.run();
    expect(view.getState().data?.update).toMatchObject({ status: "installing", blocking: true });
    const refused = view.command({ type: "toggleQueue" });
    await wire.run();
    await expect(refused).rejects.toThrow("UPDATE_IN_PROGRESS");
    const acted = view.command({ type: "update", action: "retry" });
    await wire.run();
    await expect(acted).resolves.toBe(true);
    expect(acts).toEqual(["retry"]);
    sync.dispose();
  });

  it("shows the phrase queue without its audio and runs the queue commands in main", async () => {
    const queue = createPlaybackQueueStore();
    const item = (id: string, order: number, status: QueueItem["status"] = "queued"): QueueItem => ({
      id,
      status,
      sourceText: `source ${id}`,
      translatedText: `said ${id}`,
      wavBase64: "UklGRg==",
      audioPath: `/tmp/${id}.wav`,
      durationSec: 1,
      submitOrder: order,
      transcriptMode: "type",
      sourceLang: "en",
      targetLang: "zh",
      retrySource: { kind: "confirmed", targetLang: "zh" },
      playbackId: null,
    });
    queue.restore([item("a", 1), item("b", 2), item("c", 3), item("x", 4, "failed")]);
    queue.initializeBuiltinPresets("en");
    const { wire, view } = await mainWithComposer(queue);
    type Shown = { items: Array<Record<string, unknown>>; status: string; pauseAfterCurrentId: string | null };
    const shown = () => view.getState().data?.queue as Shown;
    const ids = () => shown().items.map((i) => i.id);

    expect(ids()).toEqual(["a", "b", "c", "x"]);
    expect(shown().status).toBe("paused");
    for (const field of ["wavBase64", "audioPath", "retrySource"]) expect(shown().items[0]).not.toHaveProperty(field);
    expect(shown().items[0]).toMatchObject({ sourceText: "source a", translatedText: "said a" });
    expect((view.getState().data?.phrases as { builtin: unknown[] }).builtin.length).toBeGreaterThan(0);

    const run = async (command: SyncCommand) => (await Promise.all([view.command(command), wire.run()]))[0];
    expect(await run({ type: "queueMove", id: "c", targetId: "a", position: "before" })).toBe(true);
    expect(ids()).toEqual(["c", "a", "b", "x"]);
    expect(await run({ type: "queueMove", id: "c", targetId: "b", position: "sideways" })).toBe(false);
    await run({ type: "pauseAfter", id: "a" });
    expect(shown().pauseAfterCurrentId).toBe("a");
    await run({ type: "queueRemove", id: "b" });
    expect(ids()).toEqual(["c", "a", "x"]);

    await run({ type: "review", value: false });
    await run({ type: "speed", value: "fast" });
    await run({ type: "speed", value: "warp" });
    expect(queue.get()).toMatchObject({ confirmMode: false, ttsSpeed: "fast" });
    expect(view.getState().data?.control).toMatchObject({ review: false, speed: "fast" });

    await run({ type: "clearQueue" });
    expect(ids()).toEqual([]);
  });
});
