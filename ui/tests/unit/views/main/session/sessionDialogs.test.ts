import { flushSync, mount, unmount } from "svelte";
import { describe, expect, it, vi } from "vitest";
import { LanguageState } from "../../../../../src/i18n/languageState.svelte";
import { floatingConversation } from "../../../../../src/views/main/session/floating";
import { installSessionTools } from "../../../../../src/views/main/session/sessionTools";
import { workspaceStore } from "../../../../../src/stores/workspace";
import FloatingActionsHost from "../../../support/fixtures/FloatingActionsHost.svelte";
import { installFakeShell } from "../../../support/fakeShell";

describe("the subtitle window's dialog requests", () => {
  it("open the session panel's language or context dialog on the session page", async () => {
    installFakeShell({ label: "main" });
    const opened: string[] = [];
    installSessionTools({ openDialog: (name) => opened.push(name) });
    const target = document.createElement("div");
    document.body.appendChild(target);
    const app = mount(FloatingActionsHost, { target, props: { state: new LanguageState() } });
    flushSync();
    await vi.waitFor(() => expect(floatingConversation().host()).toBeTruthy());
    const execute = (
      floatingConversation().host() as unknown as { options: { execute: (c: { type: string }) => unknown } }
    ).options.execute;
    workspaceStore.navigateWorkspace("resources");
    await execute({ type: "context" });
    expect(opened).toEqual(["context"]);
    expect(workspaceStore.get().workspacePage).toBe("session");
    await execute({ type: "languages" });
    expect(opened).toEqual(["context", "languages"]);
    unmount(app);
    installSessionTools({ openDialog: null });
  }, 20_000);
});
