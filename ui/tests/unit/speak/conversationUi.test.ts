import { beforeEach, describe, expect, it } from "vitest";
import {
  createConversationUiStore,
  type ComposerDeps,
  type ComposerQueue,
  type TranscriptMode,
} from "../../../src/speak/conversationUi";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function fakeQueue() {
  const state = { confirmMode: true, speakMode: "type" as "type" | "voice", ttsSpeed: "normal" as const };
  const calls: Array<[string, ...unknown[]]> = [];
  let nextAnswer: Promise<{ queueId: string } | null> | null = null;
  const queue: ComposerQueue & {
    state: typeof state;
    calls: typeof calls;
    answerNext: (p: Promise<{ queueId: string } | null>) => void;
  } = {
    state,
    calls,
    answerNext: (p) => (nextAnswer = p),
    get: () => state,
    submitAndGenerate: (text, context, mode) => {
      calls.push(["submit", text, context, mode]);
      const p = nextAnswer ?? Promise.resolve({ queueId: `q-${calls.length}` });
      nextAnswer = null;
      return p;
    },
    enqueueTranslated: (original, translated, mode) => {
      calls.push(["enqueue", original, translated, mode]);
      return Promise.resolve({ queueId: `c-${calls.length}` });
    },
    cancelTypeGeneration: () => calls.push(["cancelGeneration"]),
    setConfirmMode: (on) => (state.confirmMode = on),
    setTtsSpeed: () => undefined,
  };
  return queue;
}

describe("reply composer", () => {
  let shell: FakeShellControl;
  let queue: ReturnType<typeof fakeQueue>;
  let events: string[];
  let signedIn: boolean;
  let counterparty: boolean;
  const make = (extra: Partial<ComposerDeps> = {}) =>
    createConversationUiStore({
      queue: () => queue,
      speakPair: () => ({ sourceLang: "zh", targetLang: "en" }),
      counterpartyKnown: () => counterparty,
      requireSignedIn: () => (signedIn ? true : (events.push("signIn"), false)),
      handleAuthRequired: (e) => (/AUTH_REQUIRED/.test(String(e)) ? (events.push("signIn"), true) : false),
      prepareContext: async () => "CTX",
      warnCounterparty: () => events.push("warn"),
      showTranslateFailed: () => events.push("failed"),
      ...extra,
    });

  beforeEach(() => {
    localStorage.clear();
    shell = installFakeShell({ label: "main" });
    queue = fakeQueue();
    events = [];
    signedIn = true;
    counterparty = true;
  });

  it("direct sends with the reply's mode, remembers it per queue id and empties the composer", async () => {
    const ui = make();
    ui.setSource("  hello 2  ");
    await ui.direct();
    expect(queue.calls).toEqual([["submit", "hello 2", "CTX", "type"]]);
    expect(ui.transcriptModeFor("q-1")).toBe("type");
    expect(ui.get()).toMatchObject({
      inputText: "",
      translatedText: "",
      previewOpen: false,
      submitting: false,
      speechInputSource: "type",
    });
  });

  it.each([
    ["voice with review", "voice", true, "safe"],
    ["voice without review", "voice", false, "confirm"],
  ] as const)("transcript mode: %s", async (_n, speakMode, safety, mode: TranscriptMode) => {
    queue.state.speakMode = speakMode;
    const ui = make();
    ui.setSafety(safety);
    ui.setSource("hallo");
    await ui.direct();
    expect(queue.calls[0][3]).toBe(mode);
    expect(localStorage.getItem("parlanto:safety-review-enabled")).toBe(String(safety));
  });

  it("refuses blank or punctuation-only text, a missing counterparty language and signed-out users", async () => {
    const ui = make();
    ui.setSource(" ?!… ");
    await ui.direct();
    counterparty = false;
    ui.setSource("hi");
    await ui.direct();
    counterparty = true;
    signedIn = false;
    await ui.preview();
    expect(queue.calls).toEqual([]);
    expect(shell.calls.filter((c) => c.cmd === "preview_speak_voice_translation")).toEqual([]);
    expect(events).toEqual(["warn", "signIn"]);
  });

  it("preview opens the translation with the host's items; editing the translation clears them", async () => {
    shell.script("preview_speak_voice_translation", {
      value: {
        original_text: "x",
        translated_text: "We meet at 10",
        safety_items: [{ kind: "name", source: ["张三"], translated: [] }],
      },
    });
    const ui = make();
    ui.setSource("我们十一点见，张三");
    await ui.preview();
    const call = shell.calls.find((c) => c.cmd === "preview_speak_voice_translation")!;
    expect(call.args).toEqual({
      config: {
        original_text: "我们十一点见，张三",
        source_lang: "zh",
        target_lang: "en",
        safety_review: true,
        context_pack_prompt: "CTX",
      },
    });
    expect(ui.get()).toMatchObject({ translatedText: "We meet at 10", previewOpen: true, translating: false });
    expect(ui.get().previewSafetyItems).toEqual([{ kind: "name", source: ["张三"], translated: [] }]);
    ui.setTranslation("We meet at 11");
    expect(ui.get().previewSafetyItems).toEqual([]);
    await ui.confirmed();
    expect(queue.calls).toEqual([["enqueue", "我们十一点见，张三", "We meet at 11", "type"]]);
    expect(ui.get().inputText).toBe("");
  });

  it("a failure keeps the source; AUTH_REQUIRED asks for sign-in instead of the toast", async () => {
    shell.script("preview_speak_voice_translation", [{ error: "翻译结果为空，请重试" }, { error: "AUTH_REQUIRED" }]);
    const ui = make();
    ui.setSource("hello");
    await ui.preview();
    await ui.preview();
    expect(events).toEqual(["failed", "signIn"]);
    expect(ui.get()).toMatchObject({ inputText: "hello", previewOpen: false, translating: false });
  });

  it("an answer after cancel is dropped and the composer stays as it was", async () => {
    const pending = deferred<{ queueId: string } | null>();
    queue.answerNext(pending.promise);
    const ui = make();
    ui.setSource("hello");
    const running = ui.direct();
    await Promise.resolve();
    await Promise.resolve();
    expect(ui.get().submitting).toBe(true);
    ui.cancel();
    expect(queue.calls.at(-1)).toEqual(["cancelGeneration"]);
    pending.reject(new Error("late failure"));
    await running;
    expect(events).toEqual([]);
    expect(ui.get()).toMatchObject({ inputText: "hello", submitting: false });
  });

  it("set and append source, speak context change, owner epoch", () => {
    const ui = make();
    ui.setSource("first");
    ui.appendSource("second");
    ui.appendSource("");
    expect(ui.get().inputText).toBe("first\nsecond");
    ui.setSource("ends with space ");
    ui.appendSource("x");
    expect(ui.get().inputText).toBe("ends with space x");
    ui.takeVoiceDraft("again", "");
    expect(ui.get()).toMatchObject({
      inputText: "ends with space x\nagain",
      speechInputSource: "voice",
      previewOpen: false,
    });
    ui.setTranslation("t");
    ui.setPreviewOpen(true);
    ui.speakContextChanged();
    expect(ui.get()).toMatchObject({ inputText: "ends with space x\nagain", translatedText: "", previewOpen: false });
    ui.setOwner("main");
    ui.setOwner("subtitle");
    ui.setOwner("subtitle");
    expect(ui.get()).toMatchObject({ owner: "subtitle", ownerEpoch: 1 });
    ui.applyDraft({
      inputText: "from the floating window",
      translatedText: 5,
      speechInputSource: "telepathy",
      safetyReviewEnabled: false,
    });
    expect(ui.get()).toMatchObject({
      inputText: "from the floating window",
      translatedText: "",
      speechInputSource: "voice",
      safetyReviewEnabled: false,
    });
    expect(localStorage.getItem("parlanto:safety-review-enabled")).toBe("false");
  });
});
