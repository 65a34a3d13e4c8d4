import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { startPage } from "../../../src/app/startPage";
import { serverConnection } from "../../../src/service/serverConnection";
import { LanguageState } from "../../../src/i18n/languageState.svelte";
import UsesLanguage from "../support/fixtures/UsesLanguage.svelte";
import { installFakeShell } from "../support/fakeShell";

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

// startPage mounts the whole App, whose timers (the update notice refreshes
// every 250 ms) would outlive the test file's document: each test unmounts
// what it mounted.
const mounted = vi.hoisted(() => [] as Record<string, unknown>[]);
vi.mock("svelte", async (importOriginal) => {
  const svelte = await importOriginal<typeof import("svelte")>();
  return {
    ...svelte,
    mount: ((...args: Parameters<typeof svelte.mount>) => {
      const component = svelte.mount(...args);
      mounted.push(component);
      return component;
    }) as typeof svelte.mount,
  };
});
afterEach(() => {
  for (const component of mounted.splice(0)) unmount(component);
});

function target(): HTMLElement {
  document.body.innerHTML = '<div id="root"></div>';
  return document.getElementById("root")!;
}

describe("startPage", () => {
  beforeEach(() => {
    localStorage.clear();
    // The main view checks the service at start; no service answers here.
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("Failed to fetch")));
  });

  it("runs the main window's services in order and renders without waiting for sign-in", async () => {
    installFakeShell({ label: "main", deploymentConfig: { apiBaseUrl: "https://api.example.test" } });
    const order: string[] = [];
    let finishAuth!: () => void;
    const ok = await startPage({
      target: target(),
      hooks: {
        installErrorReporter: () => order.push("errors"),
        startTelemetry: () => order.push("telemetry"),
        startTokenBridge: () => {
          order.push("token");
          throw new Error("bridge down");
        },
        initDesktopAuth: () => {
          order.push("auth");
          return new Promise<void>((r) => (finishAuth = r));
        },
        startUpdateRecovery: () => order.push("recovery"),
      },
    });
    expect(ok).toBe(true);
    expect(order).toEqual(["errors", "telemetry", "token", "auth"]);
    expect(serverConnection.get().serverBaseUrl).toBe("https://api.example.test");
    expect(document.querySelector('[data-testid="main-view"]')).not.toBeNull();
    finishAuth();
  });

  it("with an update-recovery snapshot, renders only after sign-in has settled, even when it fails", async () => {
    installFakeShell({ label: "main" });
    localStorage.setItem("parlanto:update-recovery-v1", JSON.stringify({ schema: 1, createdAt: Date.now() }));
    let rejectAuth!: (e: unknown) => void;
    const order: string[] = [];
    const root = target();
    const started = startPage({
      target: root,
      hooks: {
        initDesktopAuth: () => new Promise((_, reject) => (rejectAuth = reject)),
        startUpdateRecovery: () => order.push("recovery"),
      },
    });
    await tick(5);
    expect(root.innerHTML).toBe("");
    rejectAuth(new Error("offline"));
    expect(await started).toBe(true);
    expect(order).toEqual(["recovery"]);
    expect(root.querySelector('[data-testid="main-view"]')).not.toBeNull();
  });

  it("other windows skip the main-only services", async () => {
    installFakeShell({ label: "subtitle" });
    const hooks = {
      startTelemetry: vi.fn(),
      startTokenBridge: vi.fn(),
      initDesktopAuth: vi.fn(async () => undefined),
      installErrorReporter: vi.fn(),
    };
    expect(await startPage({ target: target(), hooks })).toBe(true);
    expect(hooks.installErrorReporter).toHaveBeenCalledOnce();
    expect(hooks.startTelemetry).not.toHaveBeenCalled();
    expect(hooks.initDesktopAuth).not.toHaveBeenCalled();
    expect(document.querySelector('[data-testid="subtitle-view"]')).not.toBeNull();
  });
});

describe("language state", () => {
  beforeEach(() => localStorage.clear());

  it("useLanguage outside a provider fails with its message", () => {
    expect(() => mount(UsesLanguage, { target: target() })).toThrow(
      "useLanguage must be used within a LanguageProvider",
    );
  });

  it("switching to system removes the stored choice and shows the system language", async () => {
    installFakeShell({ label: "main", systemLocale: "pt_BR.UTF-8" });
    const state = new LanguageState();
    expect(state.language).toBe("en");
    state.setLanguage("ja");
    expect(localStorage.getItem("parlanto:app-language")).toBe("ja");
    expect(state.text("settings")).toBe("設定");
    state.setLanguageMode("system");
    expect(localStorage.getItem("parlanto:app-language")).toBeNull();
    expect(state.languageMode).toBe("system");
    await tick(5);
    expect(state.language).toBe("pt");
    expect(state.text("useDetectedLanguage", { language: "Alemão" })).toBe("Usar Alemão");
  });

  it("a choice made while the first resolution runs wins", async () => {
    const shell = installFakeShell({ label: "main", systemLocale: "de_DE" });
    shell.script("get_system_locale", { value: "de_DE", delayMs: 20 });
    const state = new LanguageState();
    const resolving = state.resolve();
    state.setLanguage("ko");
    await resolving;
    expect(state.language).toBe("ko");
  });

  it("the main view follows the language state", async () => {
    installFakeShell({ label: "main", systemLocale: "fr_FR" });
    const ok = await startPage({ target: target(), hooks: {} });
    expect(ok).toBe(true);
    await tick(10);
    flushSync();
    expect(document.documentElement.lang).toBe("fr");
    expect(document.body.textContent).toContain("Réglages");
  });
});
