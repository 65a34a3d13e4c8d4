import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ClientBootstrap } from "../../../src/service/serverConnection";
import { updateRecoveryStorage } from "../../../src/storage/keys";
import { noticeModel } from "../../../src/update/notice";
import {
  createUpdateRecovery,
  isValidSnapshot,
  type RecoveryQueueItem,
  type RecoveryStores,
} from "../../../src/update/recovery";
import { startUpdateScheduler } from "../../../src/update/scheduler";
import {
  createUpdateController,
  type DownloadReport,
  type FoundUpdate,
  type SessionActivity,
  type UpdaterShell,
} from "../../../src/update/updateStore";
import { UPDATE_NOTICE_TEXTS } from "../../../src/i18n/features/update";

const T = UPDATE_NOTICE_TEXTS.en;

function bootstrap(policy: Partial<ClientBootstrap> = {}): ClientBootstrap {
  return {
    baseUrl: "https://api.test",
    protocolVersion: "p",
    serverTime: null,
    supportedProtocolVersions: [],
    minimumClientVersion: null,
    clientAccessMode: "normal",
    clientAccessAllowed: true,
    clientUpdateRequired: false,
    clientVersionBlocked: false,
    clientAccessMessage: null,
    updateHelpUrl: null,
    providerMode: "",
    serverRegion: "",
    remoteLlmEnabled: true,
    remoteTtsEnabled: true,
    remoteAsrEnabled: true,
    deviceId: null,
    authenticated: false,
    ...policy,
  };
}

/** A scripted updater: what the channel offers and how the download reports. */
function scriptedShell(offer: (Partial<FoundUpdate> & { urgency?: unknown }) | null) {
  const calls: string[] = [];
  const shell: UpdaterShell & { calls: string[]; reports: DownloadReport[]; failInstall?: string } = {
    calls,
    reports: [
      { event: "Started", data: { contentLength: 1000 } },
      { event: "Progress", data: { chunkLength: 400 } },
      { event: "Progress", data: { chunkLength: 600 } },
      { event: "Finished", data: {} },
    ],
    async check() {
      calls.push("check");
      if (!offer) return null;
      const { urgency, ...rest } = offer;
      return {
        rid: 7,
        version: "1.0.2",
        body: "Fixes.",
        rawJson: urgency === undefined ? { version: "1.0.2" } : { version: "1.0.2", urgency },
        ...rest,
      };
    },
    async download(rid, onReport) {
      calls.push(`download:${rid}`);
      for (const r of shell.reports) {
        await Promise.resolve();
        onReport(r);
      }
    },
    async install(rid) {
      calls.push(`install:${rid}`);
      if (shell.failInstall) throw shell.failInstall;
    },
    async restart() {
      calls.push("restart");
    },
  };
  return shell;
}

function idleSession(): SessionActivity {
  return {
    queue: { status: "idle", queue: [] },
    voice: { phase: "idle", reconfiguring: false },
    conversation: { listenActive: false, speakActive: false, listenTransition: "idle", autoSavePending: false },
    composer: { translating: false, submitting: false, phraseBusy: null },
  };
}

function setup(offer: Parameters<typeof scriptedShell>[0]) {
  const shell = scriptedShell(offer);
  const session = idleSession();
  const saves: Array<{ keepStored: boolean; version: string }> = [];
  const removed: number[] = [];
  const exits: Array<string | null> = [];
  const controller = createUpdateController({
    shell,
    session: () => session,
    recovery: {
      save: async (o) => (saves.push(o), true),
      remove: () => void removed.push(1),
    },
    setPendingUpdateExit: async (v) => void exits.push(v),
    defaultHelpUrl: () => "https://parlanto.test/download",
  });
  const detail = () =>
    noticeModel(
      controller.get(),
      { blocking: controller.isUpdateBlocking(), busy: controller.isSessionBusy(), now: Date.now() },
      T,
    ).detail;
  return { shell, session, controller, saves, removed, exits, detail };
}

describe("update controller", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-12-17T10:00:00Z"));
  });
  afterEach(() => vi.useRealTimers());

  it('a release document with urgency "soon" fails the check and keeps no handle', async () => {
    const { controller, shell } = setup({ urgency: "soon" });
    await controller.checkForUpdate();
    expect(controller.get()).toMatchObject({
      status: "error",
      errorStage: "check",
      errorMessage: "UPDATE_POLICY_INVALID",
      version: null,
    });
    await controller.upgrade();
    expect(shell.calls).toEqual(["check"]);
  });

  it("a normal update under a server requirement becomes urgent, downloads, counts down from 5 and installs", async () => {
    const { controller, shell, saves, exits, detail } = setup({});
    controller.noteUserInput(); // the user is at work: not a start-up update
    controller.applyReleasePolicy(bootstrap({ clientUpdateRequired: true, clientAccessAllowed: false }));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls.slice(0, 2)).toEqual(["check", "download:7"]);
    expect(controller.get()).toMatchObject({
      status: "ready",
      urgency: "urgent",
      automaticInstall: true,
      requiredByServer: true,
      progress: 100,
      startup: false,
    });

    // The tick right after the download set the restart time; the second-ticks
    // fall half-way between, the notice refreshes every 250 ms.
    expect(controller.get().restartAt).toBe(Date.now() + 5000);
    const seen: string[] = [];
    for (let ms = 0; ms <= 6000; ms += 250) {
      if (ms % 1000 === 500) controller.updateTick();
      await vi.advanceTimersByTimeAsync(0);
      const d = detail()!;
      if (seen[seen.length - 1] !== d) seen.push(d);
      await vi.advanceTimersByTimeAsync(250);
    }
    expect(seen).toEqual([
      ...[5, 4, 3, 2, 1, 0].map((n) => `Restarting in ${n} seconds. Your work will be saved.`),
      T.installing,
    ]);
    expect(shell.calls.slice(2)).toEqual(["install:7", "restart"]);
    expect(saves).toEqual([{ keepStored: false, version: "1.0.2" }]);
    expect(exits).toEqual(["1.0.2"]);
  });

  it('a start-up update of urgency "urgent" installs at once and blocks meanwhile', async () => {
    const { controller, shell } = setup({ urgency: "urgent" });
    await controller.checkForUpdate({ background: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls).toEqual(["check", "download:7", "install:7", "restart"]);
    expect(controller.get().startup).toBe(true);
    expect(controller.get().status).toBe("installing");
    expect(controller.isUpdateBlocking()).toBe(true);
  });

  it("starting to listen during the countdown shows `waiting` and cancels the restart time", async () => {
    const { controller, session, shell, detail } = setup({});
    controller.noteUserInput();
    await controller.checkForUpdate();
    await controller.upgrade();
    expect(controller.get().restartAt).toBe(Date.now() + 5000);
    await vi.advanceTimersByTimeAsync(2000);
    session.conversation.listenActive = true;
    controller.updateTick();
    expect(controller.get()).toMatchObject({ restartAt: null, waitingForIdle: true });
    expect(detail()).toBe(T.waiting);
    await vi.advanceTimersByTimeAsync(10_000);
    controller.updateTick();
    expect(shell.calls).not.toContain("install:7");
    await expect(controller.installAndRelaunch()).rejects.toThrow("UPDATE_BLOCKED_BY_ACTIVE_SESSION");

    session.conversation.listenActive = false;
    controller.updateTick();
    expect(detail()).toBe("Restarting in 5 seconds. Your work will be saved.");
  });

  it('"Later" hides a normal update until another version is found', async () => {
    const { controller } = setup({});
    await controller.checkForUpdate();
    controller.dismiss();
    const visible = () => noticeModel(controller.get(), { blocking: false, busy: false, now: 0 }, T).visible;
    expect(visible()).toBe(false);
    controller.store.set({ status: "current" }); // as after a later round that found nothing new
    controller.store.set({ status: "available" });
    await controller.checkForUpdate({ background: true }); // skipped: still available
    expect(visible()).toBe(false);
  });

  it("a failed install clears the pending exit, drops the snapshot and shows the install error", async () => {
    const { controller, shell, removed, exits } = setup({});
    controller.noteUserInput();
    shell.failInstall = "install refused";
    await controller.checkForUpdate();
    await controller.upgrade();
    await vi.advanceTimersByTimeAsync(5000);
    controller.updateTick();
    await vi.advanceTimersByTimeAsync(0);
    expect(controller.get()).toMatchObject({ status: "error", errorStage: "install", errorMessage: "install refused" });
    expect(exits).toEqual(["1.0.2", null]);
    expect(removed).toHaveLength(1);
    expect(noticeModel(controller.get(), { blocking: false, busy: false, now: 0 }, T).detail).toBe(T.failed);
  });

  it("a blocked client version makes the update critical: the session stops before the download", async () => {
    const { controller, shell, saves } = setup({});
    const order: string[] = [];
    controller.registerController({
      flushDraft: async () => void order.push("flush"),
      stop: async () => void order.push("stop"),
    });
    controller.applyReleasePolicy(bootstrap({ clientVersionBlocked: true }));
    await controller.checkForUpdate();
    expect(order).toEqual(["flush", "stop", "flush"]); // the install flushes once more
    expect(saves).toEqual([{ keepStored: true, version: "1.0.2" }]);
    expect(controller.get()).toMatchObject({ urgency: "critical", criticalStopped: true, status: "installing" });
    expect(shell.calls).toEqual(["check", "download:7", "install:7", "restart"]);
  });

  it("the scheduler checks at start, ticks every second and removes its timers", async () => {
    const { controller, shell } = setup(null);
    const target = new EventTarget() as unknown as Window;
    const stop = startUpdateScheduler({
      controller,
      bootstrap: () => null,
      onBootstrap: () => () => undefined,
      probe: () => undefined,
      sessionStores: [],
      target,
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls).toEqual(["check"]);
    expect(controller.get().status).toBe("current");
    target.dispatchEvent(new Event("focus")); // too soon for another round
    target.dispatchEvent(new Event("online")); // online checks whatever the age
    await vi.advanceTimersByTimeAsync(30 * 60 * 1000);
    expect(shell.calls).toEqual(["check", "check", "check"]);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });
});

// ---- recovery ------------------------------------------------------------------

const NOW = Date.parse("2026-12-17T10:00:00Z");

function validSnapshot(): Record<string, unknown> {
  return {
    schema: 1,
    createdAt: NOW - 1000,
    account: "user-1",
    version: "1.0.2",
    ui: {
      inputText: "Hello",
      translatedText: "",
      speechInputSource: "type",
      previewOpen: false,
      previewSafetyItems: [],
      phraseEditor: null,
      safetyReviewEnabled: true,
      presetsCollapsed: false,
    },
    voice: {
      originalText: "",
      translatedText: "",
      editableTranslatedText: "",
      sourceLang: "en",
      targetLang: "de",
      safetyItems: [],
      safetyAcknowledged: false,
    },
    captions: {
      segments: [{ id: "s1", original: "Hi", translated: "Hallo", direction: "listen" }],
      listenCaptionDrafts: [],
      speakDraftText: "",
      speakDraftTranslation: "",
      speakDraftLanguages: null,
    },
    queue: [
      {
        id: "q1",
        sourceText: "a",
        translatedText: "b",
        submitOrder: 1,
        durationSec: 1.5,
        status: "queued",
        audioPath: "/cache/update-q1.wav",
      },
    ],
  };
}

describe("recovery snapshot validity", () => {
  const cases: Array<[string, (s: Record<string, any>) => void, boolean]> = [
    ["as saved", () => undefined, true],
    ["schema 2", (s) => (s.schema = 2), false],
    ["created in the future", (s) => (s.createdAt = NOW + 1), false],
    ["exactly 24 hours old", (s) => (s.createdAt = NOW - 86_400_000), true],
    ["older than 24 hours", (s) => (s.createdAt = NOW - 86_400_001), false],
    ["createdAt not a number", (s) => (s.createdAt = String(NOW)), false],
    ["no version", (s) => delete s.version, false],
    ["input text missing", (s) => delete s.ui.inputText, false],
    ["speech input source other", (s) => (s.ui.speechInputSource = "paste"), false],
    ["preview safety items not a list", (s) => (s.ui.previewSafetyItems = {}), false],
    ["voice original not text", (s) => (s.voice.originalText = null), false],
    ["voice safety items missing", (s) => delete s.voice.safetyItems, false],
    ["caption drafts not a list", (s) => (s.captions.listenCaptionDrafts = null), false],
    ["segment without translation", (s) => delete s.captions.segments[0].translated, false],
    ["queue item played", (s) => (s.queue[0].status = "played"), false],
    ["queue item generating", (s) => (s.queue[0].status = "generating"), true],
    ["queue item duration infinite", (s) => (s.queue[0].durationSec = Infinity), false],
    ["queue item without audio", (s) => (s.queue[0].audioPath = null), true],
    ["queue item audio path a number", (s) => (s.queue[0].audioPath = 3), false],
    ["queue not a list", (s) => (s.queue = {}), false],
  ];
  it.each(cases)("%s", (_name, change, valid) => {
    const s = validSnapshot();
    change(s);
    expect(isValidSnapshot(s, NOW)).toBe(valid);
  });
});

describe("recovery save and restore", () => {
  function stores(account: { id: string | null }) {
    const state = {
      composer: {
        inputText: "",
        translatedText: "",
        speechInputSource: "type" as const,
        previewOpen: false,
        previewSafetyItems: [],
        phraseEditor: null,
        safetyReviewEnabled: true,
        presetsCollapsed: false,
        translating: false,
        submitting: false,
        phraseBusy: null,
      },
      voice: {
        phase: "idle",
        reconfiguring: false,
        originalText: "",
        translatedText: "",
        editableTranslatedText: "",
        sourceLang: "en",
        targetLang: "de",
        safetyItems: [],
        safetyAcknowledged: false,
      },
      conversation: { listenActive: false, speakActive: false, listenTransition: "idle" },
      captions: {
        segments: [] as Array<{ id: string; original: string; translated: string }>,
        listenCaptionDrafts: [],
        speakDraftText: "",
        speakDraftTranslation: "",
        speakDraftLanguages: null,
      },
      queue: [] as RecoveryQueueItem[],
    };
    const restored: Record<string, unknown> = {};
    const s: RecoveryStores = {
      account: () => account.id,
      composer: () => state.composer,
      voice: () => state.voice,
      conversation: () => state.conversation,
      captions: () => state.captions,
      queue: () => state.queue,
      restoreComposer: (ui) => (restored.ui = ui),
      restoreVoice: (v) => (restored.voice = v),
      restoreCaptions: (c) => (restored.captions = c),
      restoreQueue: (q) => (restored.queue = q),
    };
    return { state, restored, stores: s };
  }
  const item = (id: string, status: string, wav: string | null): RecoveryQueueItem => ({
    id,
    status,
    sourceText: `src ${id}`,
    translatedText: `tr ${id}`,
    wavBase64: wav,
    audioPath: null,
    durationSec: 1,
    submitOrder: 1,
    playbackId: status === "playing" ? 4 : null,
  });

  beforeEach(() => localStorage.clear());

  it('saves the composer and the unplayed queue with its audio as "update-{id}"; the same account gets it back', async () => {
    const account = { id: "user-1" as string | null };
    const { state, restored, stores: s } = stores(account);
    const calls: Array<[string, unknown]> = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return cmd === "save_audio_file" ? `/cache/${args!.key}.wav` : null;
    };
    const recovery = createUpdateRecovery({ stores: s, invoke: invoke as never, now: () => NOW });
    state.composer.inputText = "Typed before the update";
    state.queue = [item("a", "played", "UklG"), item("b", "playing", "UklG"), item("c", "failed", null)];
    expect(await recovery.save({ keepStored: false, version: "1.0.2" })).toBe(true);
    expect(calls).toEqual([["save_audio_file", { wavBase64: "UklG", key: "update-b" }]]);
    const stored = updateRecoveryStorage.readRaw() as Record<string, any>;
    expect(stored.account).toBe("user-1");
    expect(stored.queue.map((i: RecoveryQueueItem) => [i.id, i.audioPath, i.wavBase64, i.playbackId])).toEqual([
      ["b", "/cache/update-b.wav", null, null],
      ["c", null, null, null],
    ]);

    // The next run: another account leaves it stored; the same account gets it.
    state.composer.inputText = "";
    state.queue = [];
    account.id = "user-2";
    recovery.restore();
    expect(restored).toEqual({});
    expect(updateRecoveryStorage.exists()).toBe(true);
    account.id = "user-1";
    recovery.restore();
    expect((restored.ui as Record<string, unknown>).inputText).toBe("Typed before the update");
    expect((restored.queue as unknown[]).length).toBe(2);
    expect(updateRecoveryStorage.exists()).toBe(false);
  });

  it("an older valid snapshot: UPDATE_RECOVERY_PENDING with work in the UI, kept untouched without", async () => {
    const { state, stores: s } = stores({ id: "user-1" });
    const recovery = createUpdateRecovery({ stores: s, invoke: async () => null, now: () => NOW });
    updateRecoveryStorage.write(validSnapshot() as never);
    const before = localStorage.getItem("parlanto:update-recovery-v1");
    expect(await recovery.save({ keepStored: false, version: "1.0.3" })).toBe(false);
    expect(await recovery.save({ keepStored: true, version: "1.0.3" })).toBe(false);
    state.composer.inputText = "new work";
    await expect(recovery.save({ keepStored: false, version: "1.0.3" })).rejects.toThrow("UPDATE_RECOVERY_PENDING");
    expect(localStorage.getItem("parlanto:update-recovery-v1")).toBe(before);
  });

  it("an account change while saving fails and deletes the audio files it wrote", async () => {
    const account = { id: "user-1" as string | null };
    const { state, stores: s } = stores(account);
    const deleted: unknown[] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "delete_audio_file") deleted.push(args!.path);
      if (cmd !== "save_audio_file") return null;
      account.id = "user-2";
      return `/cache/${args!.key}.wav`;
    };
    state.queue = [item("b", "queued", "UklG")];
    const recovery = createUpdateRecovery({ stores: s, invoke: invoke as never, now: () => NOW });
    await expect(recovery.save({ keepStored: false, version: "1.0.2" })).rejects.toThrow(
      "UPDATE_RECOVERY_ACCOUNT_CHANGED",
    );
    expect(deleted).toEqual(["/cache/update-b.wav"]);
    expect(updateRecoveryStorage.exists()).toBe(false);
  });

  it("a snapshot with a played item, or too old, is discarded at the next start", () => {
    const { stores: s, restored } = stores({ id: "user-1" });
    const recovery = createUpdateRecovery({ stores: s, invoke: async () => null, now: () => NOW });
    for (const change of [
      (x: Record<string, any>) => (x.queue[0].status = "played"),
      (x: Record<string, any>) => (x.createdAt = NOW - 86_400_001),
    ]) {
      const snap = validSnapshot();
      change(snap);
      updateRecoveryStorage.write(snap as never);
      recovery.restore();
      expect(updateRecoveryStorage.exists()).toBe(false);
    }
    expect(restored).toEqual({});
  });
});

describe("update notice", () => {
  it("shows the release notes only while available, as given", () => {
    const { controller } = setup({});
    controller.store.set({ status: "available", version: "1.0.2", notes: "<b>bold</b>" });
    const m = noticeModel(controller.get(), { blocking: false, busy: false, now: 0 }, T);
    expect(m).toMatchObject({
      visible: true,
      heading: `${T.available} · 1.0.2`,
      notes: "<b>bold</b>",
      detail: T.restartHint,
    });
    expect(m.buttons.map((b) => b.action)).toEqual(["upgrade", "later"]);
  });

  it("maintenance blocks with the service message and a check button", () => {
    const { controller } = setup(null);
    controller.applyReleasePolicy(
      bootstrap({
        clientAccessMode: "maintenance",
        clientAccessMessage: "Back at noon.",
        updateHelpUrl: "https://help.test/x",
      }),
    );
    const m = noticeModel(controller.get(), { blocking: controller.isUpdateBlocking(), busy: false, now: 0 }, T);
    expect(m).toMatchObject({ visible: true, blocking: true, heading: T.maintenance, detail: "Back at noon." });
    expect(m.buttons.map((b) => b.action)).toEqual(["check", "help"]);
    expect(controller.get().helpUrl).toBe("https://help.test/x");
  });
});

describe("update stop of the live session", () => {
  it("stops listening for the reason required_update", async () => {
    const { installFakeShell } = await import("../support/fakeShell");
    const { speakSession } = await import("../../../src/speak/speakSession");
    const shell = installFakeShell({ label: "main" });
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    try {
      await speakSession().controller.stopEverythingForUpdate();
      expect(info).toHaveBeenCalledWith("[listen] stop reason=required_update");
      expect(shell.calls.map((c) => c.cmd)).toContain("pause_listen_processing");
    } finally {
      info.mockRestore();
    }
  });
});
