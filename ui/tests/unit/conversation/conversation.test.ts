import { beforeEach, describe, expect, it, vi } from "vitest";
import { createConversationStore } from "../../../src/conversation/conversationStore";
import { createLanguageSettingsStore } from "../../../src/conversation/languageSettings";
import { connectConversationEvents } from "../../../src/conversation/hostEvents";
import {
  createAutoSaveSwitch,
  createListenController,
  startFailureOf,
  type ListenControllerDeps,
} from "../../../src/conversation/listenController";
import { ServerConnectionError } from "../../../src/service/serverConnection";
import { CodedError, type ErrorRecord } from "../../../src/shell/errorCodes";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";

const until = async (check: () => boolean) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 1));
};

let shell: FakeShellControl;
beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell({ label: "main" });
});

type Step = [event: string, payload: unknown];
const view = (store: ReturnType<typeof createConversationStore>) => {
  const t = store.timeline();
  const pick = (s: object) =>
    Object.fromEntries(
      Object.entries(s).filter(([k, v]) => !["timestamp", "direction"].includes(k) && v !== undefined && v !== false),
    );
  return { segments: t.segments.map(pick), drafts: t.drafts.map(pick) };
};

describe("caption reducer, as the host's events drive it", () => {
  const cases: Array<[string, Step[], ReturnType<typeof view>]> = [
    [
      "drafts, provisional, pending, completed",
      [
        [
          "realtime-caption-drafts",
          { segments: [{ id: "c1", original: "Hallo", revision: 1 }], sourceLang: "de", targetLang: "en" },
        ],
        ["realtime-draft-translation", { id: "c1", original: "Hallo", translated: "Hello", revision: 1 }],
        [
          "realtime-caption-drafts",
          { segments: [{ id: "c1", original: "Hallo", revision: 1 }], sourceLang: "de", targetLang: "en" },
        ],
        ["realtime-segment-pending", { id: "c1", original: "Hallo", revision: 1 }],
        [
          "realtime-segment",
          { id: "c1", original: "Hallo", translated: "Hello!", revision: 1, sourceLang: "de", targetLang: "en" },
        ],
      ],
      {
        segments: [
          { id: "c1", original: "Hallo", translated: "Hello!", sourceRevision: 1, sourceLang: "de", targetLang: "en" },
        ],
        drafts: [],
      },
    ],
    [
      "a stale pending and a mismatched provisional are ignored; a higher revision replaces",
      [
        ["realtime-segment-pending", { id: "c2", original: "one two", revision: 3 }],
        ["realtime-segment-pending", { id: "c2", original: "one", revision: 2 }],
        ["realtime-draft-translation", { id: "c2", original: "one", translated: "eins", revision: 2 }],
        ["realtime-segment-pending", { id: "c2", original: "one two three", revision: 4 }],
      ],
      {
        segments: [{ id: "c2", original: "one two three", translated: "", sourceRevision: 4, pending: true }],
        drafts: [],
      },
    ],
    [
      "a settled entry never changes; a failed one keeps no translation",
      [
        ["realtime-segment-pending", { id: "c3", original: "a", revision: 1 }],
        ["realtime-segment-failed", { id: "c3", original: "a", revision: 1, stage: "translate", message: "x" }],
        ["realtime-segment", { id: "c3", original: "a", translated: "late", revision: 1 }],
        ["realtime-segment-pending", { id: "c3", original: "a b", revision: 2 }],
      ],
      { segments: [{ id: "c3", original: "a", translated: "", sourceRevision: 1, failed: true }], drafts: [] },
    ],
    [
      "stop with two drafts: two incomplete entries keeping matching translations",
      [
        [
          "realtime-caption-drafts",
          {
            segments: [
              { id: "d1", original: "x", revision: 1 },
              { id: "d2", original: "y", revision: 1 },
            ],
            sourceLang: "ja",
            targetLang: "en",
          },
        ],
        ["realtime-draft-translation", { id: "d1", original: "x", translated: "X", revision: 1 }],
        ["realtime-stopped", { direction: "listen", unfinished: [{ id: "d2", original: "y z", revision: 2 }] }],
      ],
      {
        segments: [
          {
            id: "d1",
            original: "x",
            translated: "X",
            sourceRevision: 1,
            sourceLang: "ja",
            targetLang: "en",
            incomplete: true,
          },
          {
            id: "d2",
            original: "y z",
            translated: "",
            sourceRevision: 2,
            sourceLang: "ja",
            targetLang: "en",
            incomplete: true,
          },
        ],
        drafts: [],
      },
    ],
    [
      "an id-less segment is appended; unknown ids and blank texts are dropped",
      [
        ["realtime-segment", { original: " typed ", translated: " getippt ", revision: 0 }],
        ["realtime-draft-translation", { id: "ghost", original: "boo", translated: "Buh", revision: 1 }],
        ["realtime-segment", { id: "c9", original: "  ", translated: "" }],
      ],
      {
        segments: [
          { id: expect.stringMatching(/^\d+-\d+$/) as unknown as string, original: "typed", translated: "getippt" },
        ],
        drafts: [],
      },
    ],
  ];

  it.each(cases)("%s", async (_name, steps, expected) => {
    const store = createConversationStore();
    const off = await connectConversationEvents(store);
    for (const [event, payload] of steps) {
      const before = store.get().version;
      shell.emit(event, payload);
      await until(() => store.get().version !== before);
      await new Promise((r) => setTimeout(r, 2));
    }
    expect(view(store)).toEqual(expected);
    off();
  });

  it("a caption event touches one entry: the segment list is not copied", () => {
    const store = createConversationStore();
    for (let i = 0; i < 50; i++)
      store.applyListenCaption({ id: `s${i}`, original: `o${i}`, translated: "", revision: 1 }, "pending");
    const list = store.timeline().segments;
    store.applyListenCaption({ id: "s7", original: "o7", translated: "t7", revision: 1 }, "completed");
    expect(store.timeline().segments).toBe(list);
    expect(list[7]).toMatchObject({ translated: "t7", pending: false });
  });
});

function controllerFixture(extra: Partial<ListenControllerDeps> = {}) {
  const conversation = createConversationStore();
  const languages = createLanguageSettingsStore({
    languageMode: "linked",
    listenSourceLang: "ja",
    listenTargetLang: "en",
    speakSourceLang: "en",
    speakTargetLang: "ja",
  });
  const toasts: Array<[string, string]> = [];
  let source: string | null = "bundle:us.zoom.xos";
  const controller = createListenController({
    conversation,
    languages,
    route: {
      listenProcessSource: () => source,
      listenBackend: () => "processTap",
      speakBackend: () => "processTapAggregate",
      storeSource: (id) => (source = id),
    },
    signedIn: () => true,
    promptSignIn: () => undefined,
    toast: (key, body) => toasts.push([key, String(body)]),
    headerLang: () => "zh",
    ...extra,
  });
  const commands = () => shell.calls.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => c.cmd);
  return { conversation, languages, controller, toasts, commands, source: () => source };
}

describe("listen controller", () => {
  it("sends the expected configuration", async () => {
    const f = controllerFixture();
    await f.controller.start();
    const call = shell.calls.find((c) => c.cmd === "start_listen_pipeline")!;
    expect(call.args).toEqual({
      config: {
        source_lang: "ja",
        target_lang: "en",
        capture_device: "bundle:us.zoom.xos",
        backend: "processTap",
        transcript_header_lang: "zh",
        start_processing: true,
        asr_keyterms: [],
      },
    });
    expect(f.conversation.get()).toMatchObject({ listenActive: true, listenTransition: "idle" });
  });

  it("a quick double click sends start then pause and ends idle and off", async () => {
    const f = controllerFixture();
    shell.script("start_listen_pipeline", { value: null, delayMs: 20 });
    const first = f.controller.toggle();
    await new Promise((r) => setTimeout(r, 5));
    expect(f.conversation.get().listenTransition).toBe("starting");
    const second = f.controller.toggle();
    await Promise.all([first, second]);
    // The cancelled start stops what it started, then the stop itself runs.
    expect(f.commands()).toEqual(["start_listen_pipeline", "pause_listen_processing", "pause_listen_processing"]);
    expect(f.conversation.get()).toMatchObject({ listenActive: false, listenTransition: "idle" });
  });

  it("a target-only change sends only update_listen_target_lang; a source change restarts and empties the timeline", async () => {
    const f = controllerFixture();
    await f.controller.start();
    f.conversation.appendSegment("listen", "a", "b");
    shell.calls.length = 0;
    f.languages.setConversationMyLanguage("de");
    await f.controller.reconfigure({});
    expect(f.commands()).toEqual(["update_listen_target_lang"]);
    expect(shell.calls[0].args).toEqual({ targetLang: "de" });
    expect(f.conversation.timeline().segments).toHaveLength(1);

    shell.calls.length = 0;
    f.languages.setConversationCounterpartyLanguage("fr");
    await f.controller.reconfigure({ sourceChanged: true });
    expect(f.commands()).toEqual(["start_listen_pipeline"]);
    expect(f.conversation.timeline().segments).toHaveLength(0);
  });

  it("a failing source switch rolls back and joins the messages with '; '", async () => {
    const f = controllerFixture();
    await f.controller.start();
    shell.script("start_listen_pipeline", [
      { error: "AUDIO_ROUTE_UNAVAILABLE: Teams is not running" },
      { error: "AUDIO_CAPTURE_ERROR: rollback failed" },
    ]);
    await expect(f.controller.switchListenSource("bundle:com.microsoft.teams2")).rejects.toThrow(
      "AUDIO_ROUTE_UNAVAILABLE: Teams is not running; AUDIO_CAPTURE_ERROR: rollback failed",
    );
    const starts = shell.calls
      .filter((c) => c.cmd === "start_listen_pipeline")
      .map((c) => (c.args.config as { capture_device: string }).capture_device);
    expect(starts.slice(-2)).toEqual(["bundle:com.microsoft.teams2", "bundle:us.zoom.xos"]);
    expect(f.source()).toBe("bundle:us.zoom.xos");
    expect(f.conversation.get().listenActive).toBe(false);
  });

  it("a failed start shows the start toast and the startFailed state", async () => {
    const f = controllerFixture();
    shell.script("start_listen_pipeline", { error: "AUDIO_CAPTURE_ERROR: cancelled: 捕获启动已取消" });
    await f.controller.start();
    expect(f.conversation.get()).toMatchObject({ listenActive: false, listenTransition: "startFailed" });
    expect(f.toasts).toEqual([["listenPipelineStartFailed", "AUDIO_CAPTURE_ERROR: cancelled: 捕获启动已取消"]]);
  });

  it("a failed start keeps what it failed on for the switch's hint until the next action", async () => {
    const f = controllerFixture();
    shell.script("start_listen_pipeline", {
      error: "未发现可捕获的 Zoom、Teams 或浏览器音频进程",
      code: "NO_MEETING_SOURCE",
      details: [],
    });
    await f.controller.start();
    expect(f.conversation.get()).toMatchObject({ listenTransition: "startFailed", listenStartFailure: "meetingAudio" });
    f.conversation.setListenActive(true);
    expect(f.conversation.get()).toMatchObject({ listenTransition: "idle", listenStartFailure: null });
  });

  // What a start failed on comes from the record its error carries; the words
  // decide nothing (the same texts with no record are "other").
  const coded = (text: string, record: ErrorRecord) => new CodedError(text, record);
  it.each([
    [
      "no meeting source",
      coded("未发现可捕获的 Zoom、Teams 或浏览器音频进程", { code: "NO_MEETING_SOURCE", details: [] }),
      "meetingAudio",
    ],
    [
      "source not playing",
      coded("x", { code: "MEETING_SOURCE_NOT_PLAYING", details: ["bundle:us.zoom.xos"] }),
      "meetingAudio",
    ],
    [
      "meeting app quit",
      coded("x", { code: "MEETING_APP_EXITED", details: [], kind: "target_exited" }),
      "meetingAudio",
    ],
    [
      "capture did not open",
      { message: "AUDIO_CAPTURE_ERROR: target_process: object=7 OSStatus=-1", kind: "capture_failed" },
      "meetingAudio",
    ],
    ["no tap object", coded("x", { code: "NO_TAP_OBJECT", details: [] }), "meetingAudio"],
    [
      "recognition connect",
      { message: "remote ASR connection failed: Connection refused", kind: "connect_failed" },
      "connection",
    ],
    ["server error", { message: "x", httpStatus: 503 }, "connection"],
    ["service unreachable", new ServerConnectionError("Load failed", "SERVER_CONNECTION_FAILED"), "connection"],
    ["service timeout", { message: "x", serverCode: "PROVIDER_TIMEOUT" }, "connection"],
    ["client error", { message: "x", httpStatus: 400, serverCode: "BAD_REQUEST" }, "other"],
    ["start replaced", coded("x", { code: "LISTEN_START_REPLACED", details: [], kind: "cancelled" }), "other"],
    ["key missing", coded("x", { code: "LISTEN_ASR_KEY_MISSING", details: [] }), "other"],
    ["meeting words alone", "AUDIO_CAPTURE_ERROR: target_exited: 所选软件已退出，请重新选择并启动听译", "other"],
    ["connection words alone", new Error("ASR websocket connect failed: network timeout HTTP 503"), "other"],
  ])("a start failing on %s: its hint by the record", (_name, error, cause) => {
    expect(startFailureOf(error)).toBe(cause);
  });

  it("signed out: the gate shows and nothing starts", async () => {
    const prompt = vi.fn();
    const f = controllerFixture({ signedIn: () => false, promptSignIn: prompt });
    await f.controller.start();
    expect(prompt).toHaveBeenCalledOnce();
    expect(f.commands()).toEqual([]);
  });
});

describe("auto-save switch", () => {
  it("a failure adopts the host's state and shows the failure", async () => {
    const conversation = createConversationStore();
    const failed = vi.fn();
    const setAutoSave = createAutoSaveSwitch(conversation, failed);
    shell.script("set_auto_save", { error: "consent required" });
    shell.script("get_auto_save_status", { value: { enabled: false } });
    conversation.setAutoSave(true);
    await setAutoSave(true);
    expect(conversation.get()).toMatchObject({ autoSave: false, autoSavePending: false });
    expect(failed).toHaveBeenCalledOnce();
  });
});
