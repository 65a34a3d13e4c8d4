import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationHost } from "../../../src/conversationSync/host";
import { ConversationView } from "../../../src/conversationSync/view";
import {
  HOST_EVENT,
  VIEW_EVENT,
  type ControlSection,
  type Draft,
  type Sections,
  type SyncCommand,
  type SyncCommandType,
  type SyncTransport,
  type UiSection,
  type WireCommand,
} from "../../../src/conversationSync/protocol";
import type { HostEvent } from "../../../src/shell/bridge";
import { createMainSync } from "../../../src/conversationSync/mainSync";
import { createConversationUiStore, initialConversationUi } from "../../../src/speak/conversationUi";
import { createConversationStore } from "../../../src/conversation/conversationStore";
import { createDisplaySettingsStore } from "../../../src/conversation/displaySettings";
import { createLanguageSettingsStore } from "../../../src/conversation/languageSettings";
import { createToastStore } from "../../../src/stores/toast";
import { createWorkspaceStore } from "../../../src/stores/workspace";
import { createPlaybackQueueStore, type QueueItem } from "../../../src/queue/playbackQueue";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";
import { toneWav } from "../support/wavFixture";
import { setServerAuth } from "../../../src/service/accountState";
import { createRuntimeErrorStore } from "../../../src/diagnostics/runtimeErrors";
import type { UpdateSectionSource } from "../../../src/conversationSync/updateSection";
import { IDLE_UPDATE } from "../../../src/conversationSync/sections";
import { dropTargetAt, isValidMove, keyTarget, lockedCurrentId } from "../../../src/queue/queueOrder";
import { createPushToTalkStore } from "../../../src/speak/pushToTalk";
import { createSpeakController } from "../../../src/speak/speakController";
import type { ConversationUiStore } from "../../../src/speak/conversationUi";
import type { PlaybackQueueStore } from "../../../src/queue/playbackQueue";

/** A command the typed table does not hold (made up for the protocol, malformed, from another version), sent as the wire carries it. */
const untyped = (command: WireCommand) => command as unknown as SyncCommand;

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
    for (const h of this.listeners.get(e.to)?.get(e.event) ?? [])
      h({ event: e.event, id: 0, payload: e.payload, source: e.from });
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
  const constant = {
    issues: [],
    queue: { items: [] },
    phrases: {},
    safety: null,
    toasts: [],
    update: { blocking: false },
    control: { language: "en" },
  };
  const display = {
    compact: {
      backgroundOpacity: 94,
      showOriginal: true,
      fontSize: 18,
      subtitleTextColor: "#ffffff",
      useDefaultTextColor: true,
    },
    full: {
      backgroundOpacity: 94,
      showOriginal: true,
      fontSize: 18,
      subtitleTextColor: "#ffffff",
      useDefaultTextColor: true,
    },
    floatingTitlePinned: false,
    floatingAlwaysOnTop: true,
    alwaysOnTopPending: false,
  };
  const captions = { segments: [] };
  const executed: WireCommand[] = [];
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

/** The main window's voice side on a composer and a queue, talking to the fake shell. */
function speakSide(composer: ConversationUiStore, queue: PlaybackQueueStore, target = () => "de") {
  const ptt = createPushToTalkStore();
  const settings = () => ({ sourceLang: "en", targetLang: target(), inputDevice: null });
  const controller = createSpeakController({
    ptt,
    composer,
    queue: () => queue,
    conversation: { setSpeakActive: () => undefined, clearDirectionDraft: () => undefined },
    settings,
    restoreSettings: () => undefined,
    context: () => ({ packKey: null, contextKey: "[]", asrKeyterms: [] }),
    prepareContext: async () => undefined,
    voiceGender: () => "female",
    updateBlocks: () => false,
    signedIn: () => true,
    promptSignIn: () => undefined,
    warnCounterparty: () => undefined,
    texts: () => ({
      liveStopFailed: "Live stop failed.",
      inputSwitchFailed: "",
      contextSwitchFailed: "",
      liveVoiceInterrupted: "",
      selectedMicrophoneDisconnected: "",
    }),
    stopListening: async () => undefined,
  });
  return { ptt, controller };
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
    const result = view.command(untyped({ type: "echo", value: 42 }));
    await wire.run();
    await expect(result).resolves.toBe(42);
    expect(main.executed.map((c) => c.type)).toEqual(["echo"]);
  });

  it("answers a retransmitted request from its cache without running it again", async () => {
    const { wire, main, view } = await connected();
    const result = view.command(untyped({ type: "echo", value: "x" }));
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
    const first = view.command(untyped({ type: "echo", value: 1 }));
    const second = view.command(untyped({ type: "echo", value: 2 }));
    await flushMicrotasks();
    // Reordered: seq 2 arrives before seq 1, so 1 is an old seq.
    const [r1, r2] = wire.take(kind("request"));
    wire.deliverOne(r2);
    wire.deliverOne(r1);
    await wire.run();
    await expect(second).resolves.toBe(2);
    await expect(first).rejects.toThrow("CONVERSATION_OWNER_CHANGED");

    // A request made before a move back and forth carries a stale epoch.
    const stale = view.command(untyped({ type: "echo", value: 3 }));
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
    await expect(view.command(untyped({ type: "echo" }))).rejects.toThrow("CONVERSATION_OWNER_CHANGED");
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
    await expect(view.command(untyped({ type: "echo" }))).rejects.toThrow("CONVERSATION_OWNER_CHANGED");
    await expect(main.host.flushDraft()).rejects.toThrow("CONVERSATION_HANDOFF_PENDING");
    vi.advanceTimersByTime(4000);
    await failed;
    await wire.run();
    expect(view.getState().frozen).toBe(false);
  });

  it("a restarted host gets the draft edits again and the other pending requests fail", async () => {
    const { wire, main, view } = await connected();
    const typed = view.command({ type: "source", value: "draft text" });
    const other = view.command(untyped({ type: "echo", value: 1 }));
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
    expect(view.getState().data?.display?.compact.fontSize).toBe(24);
    expect(view.getState().data?.display?.full.showOriginal).toBe(false);
    expect(view.getState().data?.captions?.fontSize).toBe(24);
    await flushMicrotasks();
    wire.take(kind("request"));
    vi.advanceTimersByTime(120000);
    await expect(display).rejects.toThrow("CONVERSATION_SYNC_TIMEOUT");
    expect(view.getState().data?.display?.compact.fontSize).toBe(18);
    expect(view.getState().error).toBe("CONVERSATION_SYNC_TIMEOUT");

    wire.failNextSendFrom.add("subtitle");
    await expect(view.command({ type: "source", value: "kept" })).rejects.toThrow("not found");
    expect(view.getState().data?.ui.inputText).toBe("kept");
  });

  it("drops messages from any other sender, including the host's own events", async () => {
    const { wire, main, view } = await connected();
    const forged = (from: string, to: string, event: string, payload: unknown) =>
      wire.deliverOne({ from, to, event, payload });
    forged("meeting-recap", "main", HOST_EVENT, { kind: "hello", clientId: "intruder" });
    forged("main", "main", HOST_EVENT, { kind: "hello", clientId: "intruder" });
    expect(main.host.clientId).toBe(view.id);
    const state = view.getState();
    forged("meeting-recap", "subtitle", VIEW_EVENT, {
      kind: "snapshot",
      clientId: view.id,
      revision: 999,
      full: true,
      ackSeq: 0,
      data: {},
    });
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
  async function mainWithComposer(
    queue = createPlaybackQueueStore(),
    extra: Partial<Parameters<typeof createMainSync>[0]> = {},
  ) {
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
      speak: speakSide(composer, queue),
      uiLanguage: () => "en",
      setAutoSave: async () => undefined,
      text: (key) => key,
      transport: wire.transport("main"),
      ...extra,
    });
    await sync.start();
    const view = makeView(wire);
    await view.start();
    await wire.run();
    composer.setOwner("subtitle");
    await wire.run();
    const run = async (command: SyncCommand) => (await Promise.all([view.command(command), wire.run()]))[0];
    return { wire, composer, sync, view, translation, queue, run };
  }

  let shell: FakeShellControl;
  beforeEach(() => {
    localStorage.clear();
    shell = installFakeShell({ label: "main" });
    shell.script("stop_playback", { value: true });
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
    expect(composer.get()).toMatchObject({
      inputText: "a\nb",
      translatedText: "",
      previewOpen: false,
      owner: "subtitle",
    });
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
    expect(await run(untyped({ type: "queueMove", id: "c", targetId: "b", position: "sideways" }))).toBe(false);
    await run({ type: "pauseAfter", id: "a" });
    expect(shown().pauseAfterCurrentId).toBe("a");
    await run({ type: "queueRemove", id: "b" });
    expect(ids()).toEqual(["c", "a", "x"]);

    await run({ type: "review", value: false });
    await run({ type: "speed", value: "fast" });
    await run(untyped({ type: "speed", value: "warp" }));
    expect(queue.get()).toMatchObject({ confirmMode: false, ttsSpeed: "fast" });
    expect(view.getState().data?.control).toMatchObject({ review: false, speed: "fast" });

    await run({ type: "clearQueue" });
    expect(ids()).toEqual([]);
  });
});

describe("the floating window's phrases, issues, safety review and update block", () => {
  let shell: FakeShellControl;
  beforeEach(() => {
    localStorage.clear();
    shell = installFakeShell({ label: "main" });
    shell.script("stop_playback", { value: true });
    setServerAuth("token-1", "u1");
  });

  async function owned(extra: Partial<Parameters<typeof createMainSync>[0]> = {}) {
    const wire = new FakeWire();
    const composer = createConversationUiStore({
      queue: () => null,
      speakPair: () => ({ sourceLang: "en", targetLang: "de" }),
      counterpartyKnown: () => true,
      requireSignedIn: () => true,
      handleAuthRequired: () => false,
      prepareContext: async () => undefined,
      warnCounterparty: () => undefined,
      showTranslateFailed: () => undefined,
    });
    const languages = createLanguageSettingsStore();
    languages.setSpeakSourceLang("en");
    languages.setSpeakTargetLang("de");
    const queue = createPlaybackQueueStore();
    queue.initializeBuiltinPresets("en");
    const failures: string[] = [];
    const contexts: Array<[string, string]> = [];
    const sync = createMainSync({
      ui: composer,
      conversation: createConversationStore(),
      controller: { toggle: async () => undefined },
      display: createDisplaySettingsStore(),
      languages,
      toasts: createToastStore(),
      workspace: createWorkspaceStore(),
      queue,
      speak: speakSide(composer, queue),
      uiLanguage: () => "en",
      setAutoSave: async () => undefined,
      text: (key) => key,
      transport: wire.transport("main"),
      phrases: {
        requireSignedIn: () => true,
        handleAuthRequired: () => false,
        prepareContext: async (a, b) => (contexts.push([a, b]), "CTX"),
        translateFailed: () => failures.push("translate"),
        versionFailed: () => failures.push("version"),
      },
      ...extra,
    });
    await sync.start();
    const view = makeView(wire);
    await view.start();
    await wire.run();
    composer.setOwner("subtitle");
    await wire.run();
    // Keeps delivering until the command settles: the main side may wait on timers (hashing, the shell).
    const run = async (command: SyncCommand) => {
      let settled = false;
      const p = view.command(command).finally(() => (settled = true));
      for (let i = 0; i < 500 && !settled; i++) {
        await wire.run();
        if (!settled) await new Promise((r) => setTimeout(r, 2));
      }
      return p;
    };
    return { wire, composer, sync, view, queue, run, failures, contexts };
  }
  const editor = (over: Record<string, unknown> = {}) => ({
    id: null,
    source: "Bitte warten",
    language: "de",
    languagePicked: true,
    translation: "",
    sourceLang: "en",
    targetLang: "de",
    ...over,
  });

  it("translates into the open editor, saves a new phrase with its audio, and makes versions only in the speak pair", async () => {
    const { composer, view, queue, run, failures, contexts, sync } = await owned();
    await run({ type: "phraseEditor", value: editor({ source: "One moment please", language: "en" }) });
    shell.script("translate", { value: "Einen Moment bitte" });
    expect(await run({ type: "phraseTranslate", source: " One moment please ", target: "de" })).toBe(
      "Einen Moment bitte",
    );
    expect(contexts).toEqual([["en", "de"]]);
    expect(shell.calls.find((c) => c.cmd === "translate")?.args).toMatchObject({
      text: "One moment please",
      targetLang: "de",
      sourceLang: "en",
      contextPackPrompt: "CTX",
    });
    expect(view.getState().data?.ui.phraseEditor).toMatchObject({ translation: "Einen Moment bitte" });

    // Refused: a source that is not the editor's, a target that is not the speak target.
    expect(await run({ type: "phraseTranslate", source: "other", target: "de" })).toBe(null);
    expect(await run({ type: "phraseTranslate", source: "One moment please", target: "fr" })).toBe(null);
    expect(shell.calls.filter((c) => c.cmd === "translate")).toHaveLength(1);

    // Save: the new phrase has audio in the target language, so the editor closes.
    shell.script("text_to_speech", { value: toneWav(0.5) });
    shell.script("save_audio_file", { value: "/cache/audio/moment.wav" });
    const shown = view.getState().data!.ui.phraseEditor;
    expect(await run(untyped({ type: "phraseSave", editor: shown, target: "de", speed: "slow" }))).toBe(true);
    const saved = queue.get().customPresets.at(-1)!;
    expect(saved).toMatchObject({ sourceText: "One moment please", sourceLanguage: "en", custom: true });
    expect(saved.translations.de).toMatchObject({ text: "Einen Moment bitte", audioPath: "/cache/audio/moment.wav" });
    expect(composer.get().phraseEditor).toBe(null);
    expect((view.getState().data?.phrases as { custom: Array<{ id: number }> }).custom.map((p) => p.id)).toContain(
      saved.id,
    );

    // A failed synthesis saves nothing and keeps the editor.
    await run({ type: "phraseEditor", value: editor({ translation: "Bitte warten" }) });
    shell.script("text_to_speech", { error: "TTS_UPSTREAM: 503" });
    expect(
      await run({ type: "phraseSave", editor: editor({ translation: "Bitte warten" }), target: "de", speed: "normal" }),
    ).toBe(false);
    expect(composer.get().phraseEditor).not.toBe(null);
    expect(composer.get().phraseBusy).toBe(null);

    // Versions: only for the speak source or target; a failed one toasts.
    shell.script("translate", [{ value: "One moment please" }, { error: "LLM_UPSTREAM: 503" }]);
    const builtin = queue.get().builtinPresets[0];
    expect(await run({ type: "phraseVersion", id: builtin.id, language: "fr" })).toBe(null);
    expect(shell.calls.filter((c) => c.cmd === "translate")).toHaveLength(1);
    const custom = queue.get().customPresets.at(-1)!;
    expect(await run({ type: "phraseVersion", id: custom.id, language: "en" })).toBe("One moment please");
    expect(failures).toEqual([]);
    sync.dispose();
  });

  it("runs one phrase command at a time and writes a translation only into an unchanged editor", async () => {
    const { composer, view, run, wire, sync } = await owned();
    await run({ type: "phraseEditor", value: editor({ source: "Hallo", language: "de" }) });
    shell.script("translate", { value: "Hallo Welt", delayMs: 30 });
    // Same language as the target: the source itself, no service call.
    expect(await run({ type: "phraseTranslate", source: "Hallo", target: "de" })).toBe("Hallo");
    expect(shell.calls.some((c) => c.cmd === "translate")).toBe(false);

    await run({ type: "phraseEditor", value: editor({ source: "Hello", language: "en" }) });
    const first = view.command({ type: "phraseTranslate", source: "Hello", target: "de" });
    await wire.run();
    expect(composer.get().phraseBusy).toBe("translate");
    expect(view.getState().data?.ui.phraseBusy).toBe("translate");
    // A second one meanwhile does nothing; the user edits the editor meanwhile.
    expect(await run({ type: "phraseTranslate", source: "Hello", target: "de" })).toBe(null);
    await run({ type: "phraseEditor", value: editor({ source: "Hello!", language: "en" }) });
    await new Promise((r) => setTimeout(r, 40));
    await wire.run();
    expect(await first).toBe("Hallo Welt");
    expect(composer.get()).toMatchObject({ phraseBusy: null, phraseEditor: { source: "Hello!", translation: "" } });
    sync.dispose();
  });

  it("publishes the active runtime errors and the composer's safety review; an update block refuses all but returning", async () => {
    const errors = createRuntimeErrorStore();
    let blocking = false;
    const listeners = new Set<() => void>();
    const update: UpdateSectionSource = {
      read: () => ({ ...IDLE_UPDATE, blocking }),
      subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
      act: (action) => `ran ${action}`,
    };
    const { composer, view, run, wire, sync } = await owned({ runtimeErrors: errors, update, safetyTerms: () => [] });
    expect(view.getState().data?.issues).toEqual([]);
    errors.reportRuntimeError({ code: "TTS_UPSTREAM", direction: "speak", stage: "tts", message: "503" });
    errors.reportRuntimeError({ code: "TTS_UPSTREAM", direction: "speak", stage: "tts", message: "503" });
    await wire.run();
    const issues = view.getState().data?.issues as Array<Record<string, unknown>>;
    expect(issues).toHaveLength(1);
    expect(Object.keys(issues[0]).sort()).toEqual(["affectedFeature", "code", "count", "id", "severity"]);
    expect(issues[0]).toMatchObject({ code: errors.get().activeErrors[0].code, count: 2 });

    composer.setSafety(true);
    composer.setSource("We pay 300 dollars on May 5");
    composer.setTranslation("Wir zahlen 200 Dollar am 5. Mai");
    await wire.run();
    const safety = view.getState().data?.safety as {
      summary: string;
      differences: Array<{ kind: string }>;
      labels: string[];
    };
    expect(safety.differences.map((d) => d.kind)).toContain("number");
    expect(safety.labels.every((l) => typeof l === "string" && l.length > 0)).toBe(true);
    expect(safety.summary.length).toBeGreaterThan(0);

    blocking = true;
    for (const l of listeners) l();
    await wire.run();
    expect(view.getState().data?.update).toMatchObject({ blocking: true });
    await expect(Promise.all([view.command({ type: "layout", value: "reply" }), wire.run()])).rejects.toThrow(
      "UPDATE_IN_PROGRESS",
    );
    expect(await run({ type: "update", action: "later" })).toBe("ran later");
    sync.dispose();
  });

  it("hides the main window on a close request only while the floating window owns the conversation", async () => {
    const { composer, sync } = await owned();
    const settle = () => new Promise((r) => setTimeout(r, 10));
    await settle();
    expect(shell.listenerCount("window://close-requested")).toBe(1);
    shell.requestClose();
    await settle();
    expect(shell.windows().main.visible).toBe(false);
    expect(shell.calls.some((c) => c.cmd === "plugin:window|destroy")).toBe(false);

    composer.setOwner("main");
    await settle();
    expect(shell.listenerCount("window://close-requested")).toBe(0);
    sync.dispose();
  });
});

describe("reordering the pending list", () => {
  const items = (statuses: string[]) => statuses.map((status, i) => ({ id: "abcde"[i], status }));

  it.each([
    // [statuses, currentId, queue status, locked]
    [["queued", "queued"], "a", "idle", null],
    [["queued", "queued"], "a", "playing", "a"],
    [["paused", "queued"], "a", "idle", "a"],
    [["queued", "queued"], null, "playing", null],
  ] as const)("locks the current item: %j current %s while %s → %s", (statuses, current, status, locked) => {
    expect(lockedCurrentId(items([...statuses]), current, status)).toBe(locked);
  });

  it.each([
    // [move, target, side, locked, valid]
    ["c", "a", "before", null, true],
    ["c", "b", "after", null, false], // no change
    ["c", "a", "before", "a", false], // would move the playing item down
    ["c", "b", "before", "a", true],
    ["a", "c", "after", "a", false], // the locked item itself
    ["b", "x", "before", null, false],
  ] as const)("%s %s %s (locked %s) valid: %s", (id, target, side, locked, valid) => {
    expect(isValidMove(items(["playing", "queued", "queued"]), locked, id, { id: target, side })).toBe(valid);
  });

  it("finds the drop target by row midpoints and the key targets by neighbours", () => {
    const rows = [
      { id: "a", top: 0, height: 20 },
      { id: "b", top: 20, height: 20 },
      { id: "c", top: 40, height: 20 },
    ];
    expect(dropTargetAt(rows, "c", 5)).toEqual({ id: "a", side: "before" });
    expect(dropTargetAt(rows, "a", 35)).toEqual({ id: "c", side: "before" });
    expect(dropTargetAt(rows, "a", 55)).toEqual({ id: "c", side: "after" });
    expect(dropTargetAt([rows[0]], "a", 5)).toBe(null);
    const list = items(["queued", "queued", "queued"]);
    expect(keyTarget(list, "b", "ArrowUp")).toEqual({ id: "a", side: "before" });
    expect(keyTarget(list, "b", "ArrowDown")).toEqual({ id: "c", side: "after" });
    expect(keyTarget(list, "a", "ArrowUp")).toBe(null);
  });
});

describe("the main window's whole command table", () => {
  let shell: FakeShellControl;
  beforeEach(() => {
    localStorage.clear();
    shell = installFakeShell({ label: "main" });
    setServerAuth("token-1", "u1");
    shell.script("translate", { value: "Hallo" });
    shell.script("text_to_speech", { value: toneWav(0.2) });
    shell.script("preview_speak_voice_translation", { value: { translated_text: "Wir zahlen 200", safety_items: [] } });
    shell.script("finish_speak_voice_capture", { value: { original_text: "recorded words" } });
    shell.script("play_wav_dual", { value: 7 });
    shell.script("stop_playback", { value: true });
    shell.script("save_audio_file", { value: "/cache/audio/phrase.wav" });
  });

  /** The main window with its real composer, queue, voice side and stores; the floating view owns the conversation. */
  async function host() {
    const wire = new FakeWire();
    const queue = createPlaybackQueueStore();
    queue.initializeBuiltinPresets("en");
    queue.setSourceLang("en");
    queue.setTargetLang("de");
    queue.setPresetLang("de");
    const composer = createConversationUiStore({
      queue: () => queue,
      speakPair: () => ({ sourceLang: "en", targetLang: "de" }),
      counterpartyKnown: () => true,
      requireSignedIn: () => true,
      handleAuthRequired: () => false,
      prepareContext: async () => undefined,
      warnCounterparty: () => undefined,
      showTranslateFailed: () => undefined,
    });
    const speak = speakSide(composer, queue);
    const languages = createLanguageSettingsStore();
    languages.setSpeakSourceLang("en");
    languages.setSpeakTargetLang("de");
    const conversation = createConversationStore();
    const display = createDisplaySettingsStore();
    const toasts = createToastStore();
    const workspace = createWorkspaceStore();
    const listenToggles: number[] = [];
    const autoSaves: boolean[] = [];
    const dialogs: string[] = [];
    let blocking = false;
    const updateListeners = new Set<() => void>();
    const updateActions: string[] = [];
    const sync = createMainSync({
      ui: composer,
      conversation,
      controller: { toggle: async () => void listenToggles.push(1) },
      display,
      languages,
      toasts,
      workspace,
      queue,
      speak,
      uiLanguage: () => "en",
      setAutoSave: async (on) => void autoSaves.push(on),
      text: (key) => key,
      openDialog: (name) => dialogs.push(name),
      update: {
        read: () => ({ ...IDLE_UPDATE, blocking }),
        subscribe: (l) => (updateListeners.add(l), () => updateListeners.delete(l)),
        act: (action) => (updateActions.push(action), true),
      },
      transport: wire.transport("main"),
    });
    await sync.start();
    const view = makeView(wire);
    await view.start();
    await wire.run();
    composer.setOwner("subtitle");
    await wire.run();
    const run = async (command: WireCommand) => {
      let settled = false;
      const p = view.command(untyped(command)).finally(() => (settled = true));
      for (let i = 0; i < 500 && !settled; i++) {
        await wire.run();
        if (!settled) await new Promise((r) => setTimeout(r, 2));
      }
      return p;
    };
    const block = (on: boolean) => {
      blocking = on;
      for (const l of updateListeners) l();
    };
    const mainRaised = () =>
      shell.calls.filter((c) => c.cmd === "plugin:window|set_focus" && c.args.label === "main").length;
    const control = () => view.getState().data?.control ?? ({} as Partial<ControlSection>);
    // An id a row's setup made (a phrase, a toast) for its command.
    const rows: { id?: unknown } = {};
    return {
      wire,
      queue,
      composer,
      speak,
      languages,
      conversation,
      display,
      toasts,
      workspace,
      sync,
      view,
      run,
      block,
      mainRaised,
      control,
      listenToggles,
      autoSaves,
      dialogs,
      updateActions,
      rows,
    };
  }
  type Env = Awaited<ReturnType<typeof host>>;
  const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);
  const item = (id: string, status: QueueItem["status"] = "queued"): QueueItem => ({
    id,
    status,
    sourceText: `source ${id}`,
    translatedText: `said ${id}`,
    wavBase64: toneWav(0.2),
    audioPath: null,
    durationSec: 1,
    submitOrder: id.charCodeAt(0),
    transcriptMode: "type",
    sourceLang: "en",
    targetLang: "de",
    retrySource: { kind: "confirmed", targetLang: "de" },
    playbackId: null,
  });
  const until = async (env: Env, seen: () => boolean) => {
    for (let i = 0; i < 500 && !seen(); i++) {
      await env.wire.run();
      await new Promise((r) => setTimeout(r, 2));
    }
    expect(seen()).toBe(true);
  };

  interface Row {
    /** Without the id a row's setup makes. */
    command: WireCommand;
    before?: (env: Env) => void | Promise<void>;
    effect: (env: Env, result: unknown) => void | Promise<void>;
  }
  // Every command type of the table with the effect its row names in the main window.
  const rows: Record<SyncCommandType, Row> = {
    update: { command: { type: "update", action: "later" }, effect: (e) => expect(e.updateActions).toEqual(["later"]) },
    detectedLanguage: {
      command: { type: "detectedLanguage", value: "fr", accept: true },
      before: (e) => {
        e.languages.setLanguageMode("independent");
        e.languages.setListenSourceLang("auto");
        e.languages.setDetectedLanguageCandidate("fr");
      },
      effect: (e, r) => {
        expect(r).toBe(true);
        expect(e.languages.get().suggestedCounterpartyLanguage).toBe(null);
        expect(e.languages.get().listenSourceLang).toBe("fr");
      },
    },
    source: {
      command: { type: "source", value: "We pay 300" },
      effect: (e) => expect(e.composer.get().inputText).toBe("We pay 300"),
    },
    appendSource: {
      command: { type: "appendSource", value: "today" },
      before: (e) => e.composer.setSource("Hello"),
      effect: (e) => expect(e.composer.get().inputText).toBe("Hello\ntoday"),
    },
    translation: {
      command: { type: "translation", value: "Hallo" },
      before: (e) =>
        e.composer.applyDraft({ previewSafetyItems: [{ kind: "number", source: ["1"], translated: ["2"] }] }),
      effect: (e) => expect(e.composer.get()).toMatchObject({ translatedText: "Hallo", previewSafetyItems: [] }),
    },
    review: { command: { type: "review", value: false }, effect: (e) => expect(e.queue.get().confirmMode).toBe(false) },
    safety: {
      command: { type: "safety", value: false },
      effect: (e) => {
        expect(e.composer.get().safetyReviewEnabled).toBe(false);
        expect(e.speak.ptt.get().sendMode).toBe("confirm");
      },
    },
    speed: { command: { type: "speed", value: "slow" }, effect: (e) => expect(e.queue.get().ttsSpeed).toBe("slow") },
    input: {
      command: { type: "input", value: "voice" },
      effect: (e, r) => {
        expect(r).toBe(true);
        expect(e.queue.get().speakMode).toBe("voice");
        expect(e.control().inputMode).toBe("voice");
      },
    },
    voiceMode: {
      command: { type: "voiceMode", value: "live" },
      effect: (e) => {
        expect(e.speak.ptt.get().sendMode).toBe("live");
        expect(e.control().voiceMode).toBe("live");
      },
    },
    preview: {
      command: { type: "preview" },
      before: (e) => e.composer.setSource("We pay 300"),
      effect: (e) => {
        expect(calls("preview_speak_voice_translation")[0].args).toMatchObject({
          config: { original_text: "We pay 300", target_lang: "de" },
        });
        expect(e.composer.get()).toMatchObject({ previewOpen: true, translatedText: "Wir zahlen 200" });
        expect((e.view.getState().data?.ui as UiSection).translatedText).toBe("Wir zahlen 200");
        // The safety review of the preview reaches the floating window with its labels.
        const safety = e.view.getState().data?.safety as { differences: Array<{ kind: string }>; labels: string[] };
        expect(safety.differences.map((d) => d.kind)).toContain("number");
        expect(safety.labels[0]).toBeTruthy();
      },
    },
    direct: {
      command: { type: "direct" },
      before: (e) => e.composer.setSource("Good morning"),
      effect: async (e) => {
        expect(calls("translate")[0].args).toMatchObject({ text: "Good morning", targetLang: "de" });
        expect(e.queue.get().queue.map((i) => i.sourceText)).toContain("Good morning");
        expect(e.composer.get().inputText).toBe("");
      },
    },
    confirmed: {
      command: { type: "confirmed" },
      before: (e) => {
        e.composer.setSource("Good morning");
        e.composer.setTranslation("Guten Morgen");
      },
      effect: (e) => {
        expect(calls("text_to_speech")[0].args).toMatchObject({ text: "Guten Morgen" });
        expect(e.queue.get().queue.map((i) => i.translatedText)).toContain("Guten Morgen");
        expect(e.composer.get()).toMatchObject({ inputText: "", translatedText: "" });
      },
    },
    cancel: {
      command: { type: "cancel" },
      before: (e) => {
        shell.script("translate", { delayMs: 60_000, value: "late" });
        e.composer.setSource("Good morning");
        void e.composer.direct();
      },
      effect: (e) => {
        expect(e.composer.get()).toMatchObject({ submitting: false, inputText: "Good morning" });
        expect(e.queue.get().queue.filter((i) => i.status === "generating")).toEqual([]);
      },
    },
    recordStart: {
      command: { type: "recordStart" },
      effect: (e) => {
        expect(calls("start_speak_voice_capture")[0].args).toMatchObject({
          config: { source_lang: "en", target_lang: "de" },
        });
        expect(e.control().voicePhase).toBe("recording");
      },
    },
    recordFinish: {
      command: { type: "recordFinish" },
      before: (e) => e.speak.controller.startRecording(),
      effect: (e) => {
        expect(calls("finish_speak_voice_capture")).toHaveLength(1);
        expect(e.composer.get().inputText).toBe("recorded words");
        expect(e.control().voicePhase).toBe("readyToSend");
      },
    },
    recordCancel: {
      command: { type: "recordCancel" },
      before: (e) => e.speak.controller.startRecording(),
      effect: async (e) => {
        expect(e.speak.ptt.get().phase).toBe("idle");
        await until(e, () => calls("cancel_speak_voice_capture").length === 1);
      },
    },
    toggleLive: {
      command: { type: "toggleLive" },
      before: (e) => e.speak.controller.setSendMode("live"),
      effect: (e) => {
        expect(calls("start_speak_pipeline")[0].args).toMatchObject({
          config: { source_lang: "en", target_lang: "de" },
        });
        expect(e.control().voicePhase).toBe("live");
      },
    },
    monitor: {
      command: { type: "monitor", value: true },
      effect: (e) => expect(e.queue.get().monitorSpeaker).toBe(true),
    },
    autoSave: { command: { type: "autoSave", value: true }, effect: (e) => expect(e.autoSaves).toEqual([true]) },
    display: {
      command: { type: "display", mode: "full", settings: { fontSize: 24 } },
      effect: (e) => expect(e.display.get().full.fontSize).toBe(24),
    },
    titlePinned: {
      command: { type: "titlePinned", value: true },
      effect: (e) => expect(e.display.get().floatingTitlePinned).toBe(true),
    },
    alwaysOnTop: {
      command: { type: "alwaysOnTop", value: false },
      effect: (e) => expect(e.display.get().floatingAlwaysOnTop).toBe(false),
    },
    toggleQueue: {
      command: { type: "toggleQueue" },
      before: (e) => e.queue.restore([item("a")]),
      effect: (e) => expect(e.queue.get().status).toBe("playing"),
    },
    clearQueue: {
      command: { type: "clearQueue" },
      before: (e) => e.queue.restore([item("a"), item("b")]),
      effect: (e) => expect(e.queue.get().queue).toEqual([]),
    },
    queueRemove: {
      command: { type: "queueRemove", id: "b" },
      before: (e) => e.queue.restore([item("a"), item("b")]),
      effect: (e) => expect(e.queue.get().queue.map((i) => i.id)).toEqual(["a"]),
    },
    queueRetry: {
      command: { type: "queueRetry", id: "x" },
      before: (e) => e.queue.restore([{ ...item("x", "failed"), wavBase64: null }]),
      effect: (e) => expect(calls("text_to_speech")[0]?.args).toMatchObject({ text: "said x" }),
    },
    pauseAfter: {
      command: { type: "pauseAfter", id: "a" },
      before: (e) => e.queue.restore([item("a"), item("b")]),
      effect: (e) => expect(e.queue.get().pauseAfterCurrentId).toBe("a"),
    },
    queueMove: {
      command: { type: "queueMove", id: "c", targetId: "a", position: "before" },
      before: (e) => e.queue.restore([item("a"), item("b"), item("c")]),
      effect: (e) => expect(e.queue.get().queue.map((i) => i.id)).toEqual(["c", "a", "b"]),
    },
    stop: {
      command: { type: "stop" },
      before: async (e) => {
        await e.speak.controller.setSendMode("live");
        await e.speak.controller.toggleLive();
        expect(e.speak.ptt.get().phase).toBe("live");
      },
      effect: (e, r) => {
        expect(r).toBe(true);
        expect(calls("stop_speak_pipeline")).toHaveLength(1);
        expect(e.control().voicePhase).toBe("idle");
      },
    },
    toggleListen: { command: { type: "toggleListen" }, effect: (e) => expect(e.listenToggles).toEqual([1]) },
    filter: {
      command: { type: "filter", value: "speak" },
      effect: (e) => expect(e.conversation.get().timelineFilter).toBe("speak"),
    },
    layout: {
      command: { type: "layout", value: "reply" },
      effect: (e) => expect(e.composer.get().floatingLayout).toBe("reply"),
    },
    phrasesCollapsed: {
      command: { type: "phrasesCollapsed", value: true },
      effect: (e) => expect(e.composer.get().presetsCollapsed).toBe(true),
    },
    phraseEditor: {
      command: {
        type: "phraseEditor",
        value: {
          id: null,
          source: "Hi",
          language: "en",
          languagePicked: true,
          translation: "",
          sourceLang: "en",
          targetLang: "de",
        },
      },
      effect: (e) => expect(e.composer.get().phraseEditor).toMatchObject({ source: "Hi" }),
    },
    phraseTranslate: {
      command: { type: "phraseTranslate", source: "Hi", target: "de" },
      before: (e) =>
        e.composer.setPhraseEditor({
          id: null,
          source: "Hi",
          language: "en",
          languagePicked: true,
          translation: "",
          sourceLang: "en",
          targetLang: "de",
        }),
      effect: (e, r) => {
        expect(r).toBe("Hallo");
        expect(e.composer.get().phraseEditor).toMatchObject({ translation: "Hallo" });
      },
    },
    phraseSave: {
      command: {
        type: "phraseSave",
        editor: {
          id: null,
          source: "Hi",
          language: "en",
          languagePicked: true,
          translation: "Hallo",
          sourceLang: "en",
          targetLang: "de",
        },
        target: "de",
        speed: "normal",
      },
      effect: (e, r) => {
        expect(r).toBe(true);
        expect(e.queue.get().customPresets.map((p) => p.sourceText)).toContain("Hi");
      },
    },
    phraseVersion: {
      command: { type: "phraseVersion", language: "de" },
      before: (e) => void (e.rows.id = e.queue.get().builtinPresets[0].id),
      effect: (e, r) => expect(typeof r).toBe("string"),
    },
    phraseDelete: {
      command: { type: "phraseDelete" },
      before: async (e) => {
        const made = await e.queue.addCustomPresetConfirmed("Bye", "Tschüss", "normal", "en");
        e.rows.id = made!.id;
      },
      effect: (e) => expect(e.queue.get().customPresets).toEqual([]),
    },
    phraseUrgent: {
      command: { type: "phraseUrgent" },
      before: (e) => void (e.rows.id = e.queue.get().builtinPresets[0].id),
      effect: (e, r) => {
        expect(r).toBeTruthy();
        expect(calls("text_to_speech").length + calls("play_wav_dual").length).toBeGreaterThan(0);
      },
    },
    phraseAppend: {
      command: { type: "phraseAppend" },
      before: (e) => void (e.rows.id = e.queue.get().builtinPresets[0].id),
      effect: (e, r) => expect(r).toBeTruthy(),
    },
    dismissToast: {
      command: { type: "dismissToast" },
      before: (e) => void (e.rows.id = e.toasts.showToast("Saved")),
      effect: (e) => expect(e.toasts.get().exitingIds).toEqual([e.rows.id]),
    },
    holdToast: {
      command: { type: "holdToast", by: "focus", held: true },
      before: (e) => void (e.rows.id = e.toasts.showToast("Held")),
      effect: (e) => {
        // Held from the floating window, it is not the one newer toasts send away.
        e.toasts.showToast("Second");
        e.toasts.showToast("Third");
        expect(e.toasts.get().exitingIds).not.toContain(e.rows.id);
        expect(e.toasts.get().exitingIds).toHaveLength(1);
      },
    },
    toastAction: {
      command: { type: "toastAction" },
      before: (e) => void (e.rows.id = e.toasts.showToast("Mic", undefined, "warning", "audio")),
      effect: (e) => {
        expect(e.workspace.get().audioRouteOpen).toBe(true);
        expect(e.toasts.get().exitingIds).toEqual([e.rows.id]);
      },
    },
    returnMain: {
      command: { type: "returnMain" },
      effect: (e) => {
        expect(e.composer.get().owner).toBe("main");
        expect(e.workspace.get().workspacePage).toBe("session");
      },
    },
    managePhrases: {
      command: { type: "managePhrases" },
      effect: (e) => expect(e.workspace.get().workspacePage).toBe("resources"),
    },
    issueDetails: {
      command: { type: "issueDetails", id: "err-1" },
      effect: (e) => expect(e.workspace.get().runtimeErrorDetailsId).toBe("err-1"),
    },
    preflight: { command: { type: "preflight" }, effect: (e) => expect(e.workspace.get().audioRouteOpen).toBe(true) },
    languages: { command: { type: "languages" }, effect: (e) => expect(e.dialogs).toEqual(["languages"]) },
    context: { command: { type: "context" }, effect: (e) => expect(e.dialogs).toEqual(["context"]) },
    account: {
      command: { type: "account" },
      effect: (e) => expect(e.workspace.get()).toMatchObject({ settingsOpen: true, settingsTab: "account" }),
    },
    help: {
      command: { type: "help" },
      effect: (e) => expect(e.workspace.get()).toMatchObject({ settingsOpen: true, settingsTab: "help" }),
    },
  };
  // The types after which the main window comes forward (with "returnMain", which shows it as its own step).
  const BRINGS_MAIN = new Set([
    "managePhrases",
    "issueDetails",
    "preflight",
    "languages",
    "context",
    "account",
    "help",
    "toastAction",
    "returnMain",
  ]);

  it.each(Object.entries(rows))("%s has its effect in the main window", async (type, row) => {
    const env = await host();
    await row.before?.(env);
    await env.wire.run();
    const command = { ...row.command, ...("id" in env.rows && !("id" in row.command) ? { id: env.rows.id } : {}) };
    const raisedBefore = env.mainRaised();
    const result = await env.run(command);
    await env.wire.run();
    await row.effect(env, result);
    expect(env.mainRaised() > raisedBefore, `${type} brings main forward`).toBe(BRINGS_MAIN.has(type));
    env.sync.dispose();
  });

  it("an unknown type brings main forward; a toast action that is gone does not", async () => {
    const env = await host();
    expect(await env.run({ type: "somethingNewer" })).toBe(true);
    expect(env.mainRaised()).toBe(1);
    expect(await env.run({ type: "toastAction", id: 999 })).toBe(false);
    expect(env.mainRaised()).toBe(1);
    env.sync.dispose();
  });

  it("while an update blocks the UI every type but returning and the update's own fails, and nothing runs", async () => {
    const env = await host();
    env.composer.setSource("kept");
    env.block(true);
    await env.wire.run();
    const refused: string[] = [];
    for (const row of Object.values(rows)) {
      if (row.command.type === "returnMain" || row.command.type === "holdToast") continue;
      const outcome = await env.run(row.command).then(
        () => "ran",
        (error: Error) => error.message,
      );
      if (outcome === "UPDATE_IN_PROGRESS") refused.push(row.command.type);
    }
    expect(refused.sort()).toEqual(
      Object.keys(rows)
        .filter((t) => t !== "update" && t !== "returnMain" && t !== "holdToast")
        .sort(),
    );
    expect(env.updateActions).toEqual(["later"]);
    expect(env.composer.get().inputText).toBe("kept");
    // Letting go of a toast goes through: a refused release would hold it for good.
    expect(await env.run({ type: "holdToast", id: 1, by: "focus", held: false })).toBe(true);
    expect(shell.calls.filter((c) => !c.cmd.startsWith("plugin:"))).toEqual([]);
    expect(await env.run({ type: "returnMain" })).toBe(true);
    expect(env.composer.get().owner).toBe("main");
    env.sync.dispose();
  });

  it("toasts the floating window held are let go once the conversation is back in main", async () => {
    const env = await host();
    env.composer.setOwner("subtitle");
    const id = env.toasts.showToast("Held");
    expect(await env.run({ type: "holdToast", id, by: "pointer", held: true })).toBe(true);
    expect(await env.run({ type: "returnMain" })).toBe(true);
    env.toasts.showToast("Second");
    env.toasts.showToast("Third");
    expect(env.toasts.get().exitingIds).toEqual([id]);
    env.sync.dispose();
  });

  it("the control section follows the voice state and keeps its object while only a sub-percent level moves", async () => {
    const env = await host();
    env.speak.ptt.setLevel(0.42);
    await env.wire.run();
    expect(env.control()).toMatchObject({
      voiceLevel: 0.42,
      voicePhase: "idle",
      voiceError: null,
      voicePreparing: false,
    });
    const before = env.wire.log.length;
    env.speak.ptt.setLevel(0.421);
    await env.wire.run();
    const sent = env.wire.log.slice(before).map((e) => e.payload as { kind: string; data?: Record<string, unknown> });
    expect(sent.filter((m) => m.kind === "snapshot").every((m) => !("control" in (m.data ?? {})))).toBe(true);
    env.speak.ptt.setError("Microphone gone");
    await env.wire.run();
    expect(env.control()).toMatchObject({ voicePhase: "error", voiceError: "Microphone gone", voiceLevel: 0 });
    env.sync.dispose();
  });
});
