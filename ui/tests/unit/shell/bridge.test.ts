import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  emitEventTo,
  errorText,
  invokeCommand,
  listenEvent,
  listenEventOnce,
  unlistenWithRetry,
  UNLISTEN_RETRY_DELAYS_MS,
  type CommandName,
} from "../../../src/shell/bridge";
import { createWindow, currentWindow, getWindowByLabel } from "../../../src/shell/window";
import { confirmDialog } from "../../../src/shell/dialogs";
import { openMeetingRecapWindow } from "../../../src/shell/recapWindow";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

describe("invokeCommand", () => {
  it("rejects with the shell's refusal texts as plain strings", async () => {
    installFakeShell({ label: "subtitle" });
    await expect(invokeCommand("get_system_locale")).resolves.toBe("en-US");
    const cases: Array<[string, string]> = [
      ["check_consent", "Command check_consent not allowed by ACL"],
      ["stop_listen_pipeline", "Command stop_listen_pipeline not allowed by ACL"],
      ["plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"],
      ["nope", "Command nope not found"],
    ];
    for (const [cmd, text] of cases) {
      // Names the typed wire lets through, and one it would not.
      const error = await invokeCommand(cmd as CommandName).catch((e: unknown) => e);
      expect(error).toBe(text);
    }
  });

  it("turns structured rejections into text", async () => {
    const shell = installFakeShell({ label: "main" });
    shell.script("translate", { error: "LLM_BAD_RESPONSE" });
    expect(await invokeCommand("translate", { text: "x", targetLang: "en", sourceLang: "zh" }).catch((e) => e)).toBe(
      "LLM_BAD_RESPONSE",
    );
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText({ message: "m" })).toBe("m");
    expect(errorText({ code: 1 })).toBe('{"code":1}');
    expect(shell.calls.at(-1)).toMatchObject({ cmd: "translate", args: { text: "x" }, window: "main" });
  });

  it("fails with a text when no shell is present", async () => {
    delete (window as unknown as Record<string, unknown>).__PARLANTO__;
    expect(await invokeCommand("get_system_locale").catch((e) => e)).toBe("desktop shell is not available");
  });
});

describe("events", () => {
  let shell: FakeShellControl;
  beforeEach(() => {
    shell = installFakeShell({ label: "main" });
  });

  it("delivers events to the listener and stops after unlisten", async () => {
    const got: unknown[] = [];
    const off = await listenEvent("realtime-segment", (e) => got.push(e.payload));
    shell.emit("realtime-segment", { n: 1 });
    await tick(5);
    await off();
    shell.emit("realtime-segment", { n: 2 });
    await tick(5);
    expect(got).toEqual([{ n: 1 }]);
    expect(shell.listenerCount("realtime-segment")).toBe(0);
    expect(shell.calls.find((c) => c.cmd === "plugin:event|unlisten")?.args).toMatchObject({
      event: "realtime-segment",
    });
  });

  it("a window-targeted listener hears only its own window's events", async () => {
    const got: string[] = [];
    await listenEvent("ping", (e) => got.push(`own:${e.payload}`), { target: "main" });
    await listenEvent("ping", (e) => got.push(`other:${e.payload}`), { target: "meeting-recap" });
    await listenEvent("ping", (e) => got.push(`any:${e.payload}`));
    shell.emit("ping", "to-subtitle", "subtitle");
    shell.emit("ping", "to-main", "main");
    shell.emit("ping", "to-all");
    await tick(5);
    expect(got.sort()).toEqual(["any:to-all", "any:to-main", "own:to-all", "own:to-main"]);
  });

  it("listenEventOnce runs its handler once and removes itself first", async () => {
    const seen: number[] = [];
    await listenEventOnce("once", (e) => {
      seen.push(shell.listenerCount("once"));
      seen.push(e.payload as number);
    });
    shell.emit("once", 7);
    shell.emit("once", 8);
    await tick(10);
    expect(seen).toEqual([0, 7]);
  });

  it("emitEventTo addresses one window and fails for a missing one", async () => {
    await emitEventTo("subtitle", "parlanto-conversation-view", { a: 1 });
    expect(shell.calls.at(-1)?.args).toEqual({
      target: { kind: "AnyLabel", label: "subtitle" },
      event: "parlanto-conversation-view",
      payload: { a: 1 },
    });
    installFakeShell({ label: "main", windows: { main: { visible: true } } });
    expect(await emitEventTo("subtitle", "x").catch((e) => e)).toBe("window `subtitle` not found");
  });
});

describe("unlistenWithRetry", () => {
  afterEach(() => vi.useRealTimers());

  it("retries six times over about 5.3 s and then warns", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const attempts: number[] = [];
    const start = Date.now();
    const done = unlistenWithRetry(() => {
      attempts.push(Date.now() - start);
      throw "still busy";
    });
    await vi.runAllTimersAsync();
    expect(await done).toBe(false);
    expect(attempts).toHaveLength(7);
    let at = 0;
    expect(attempts).toEqual([0, ...UNLISTEN_RETRY_DELAYS_MS.map((d) => (at += d))]);
    expect(attempts.at(-1)).toBe(5330);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });

  it("stops at the first success and skips an undefined function", async () => {
    let n = 0;
    expect(
      await unlistenWithRetry(async () => {
        if (++n < 3) throw new Error("not yet");
      }),
    ).toBe(true);
    expect(n).toBe(3);
    expect(await unlistenWithRetry(undefined)).toBe(true);
  });
});

describe("windows", () => {
  it("looks windows up by label and reports missing ones as null", async () => {
    installFakeShell({ label: "main" });
    expect((await getWindowByLabel("subtitle"))?.label).toBe("subtitle");
    expect(await getWindowByLabel("elsewhere")).toBeNull();
  });

  it("createWindow rejects with the shell's failure text or the fallback text", async () => {
    installFakeShell({ label: "main", windows: { main: { visible: true } }, createWindowFails: "no display" });
    expect(await createWindow("x", {}, "fallback").catch((e) => e)).toBe("no display");
    installFakeShell({ label: "main", windows: { main: { visible: true } }, createWindowFails: true });
    expect(await createWindow("x", {}, "fallback").catch((e) => e)).toBe("fallback");
    installFakeShell({ label: "main" });
    expect(await createWindow("subtitle", {}, "fallback").catch((e) => e)).toBe(
      "a window with label `subtitle` already exists",
    );
  });

  it("a close request destroys the window unless the handler prevents it", async () => {
    const shell = installFakeShell({ label: "subtitle" });
    let prevent = true;
    await currentWindow().onCloseRequested((e) => {
      if (prevent) e.preventDefault();
    });
    shell.requestClose();
    await tick(10);
    expect(shell.windows().subtitle).toBeDefined();
    prevent = false;
    shell.requestClose();
    await tick(10);
    expect(shell.windows().subtitle).toBeUndefined();
  });

  it("openMeetingRecapWindow is single-flight and creates the window once", async () => {
    const shell = installFakeShell({ label: "main", windows: { main: { visible: true } }, createDelayMs: 20 });
    const a = openMeetingRecapWindow();
    const b = openMeetingRecapWindow();
    expect(a).toBe(b);
    await Promise.all([a, b]);
    expect(shell.calls.filter((c) => c.cmd === "plugin:webview|create_webview_window")).toHaveLength(1);
    expect(shell.windows()["meeting-recap"]).toMatchObject({ visible: true, focused: true });
    // The guard clears when it settles.
    await openMeetingRecapWindow();
    expect(shell.calls.filter((c) => c.cmd === "plugin:window|set_focus")).toHaveLength(2);
  });
});

describe("dialogs", () => {
  it("confirmDialog is true only for the OK button", async () => {
    const shell = installFakeShell({ label: "main" });
    shell.script("plugin:dialog|message", { value: "Yes" });
    expect(await confirmDialog("Delete?", "Title")).toBe(true);
    expect(shell.calls.at(-1)?.args).toMatchObject({ message: "Delete?", title: "Title", buttons: "YesNo" });
    shell.script("plugin:dialog|message", { value: "Keep" });
    expect(await confirmDialog("Delete?", { okLabel: "Delete", cancelLabel: "Keep", kind: "warning" })).toBe(false);
    expect(shell.calls.at(-1)?.args).toMatchObject({ buttons: { ok: "Delete", cancel: "Keep" }, kind: "warning" });
    shell.script("plugin:dialog|message", { value: "Delete" });
    expect(await confirmDialog("Delete?", { okLabel: "Delete" })).toBe(true);
  });
});
