import { beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { LanguageState } from "../../../../../src/i18n/languageState.svelte";
import {
  chooseMyLanguage,
  initialLanguages,
  languagesFromLocale,
  placeTourCard,
} from "../../../../../src/views/main/onboarding/onboarding";
import DisclaimerHost from "../../../support/fixtures/DisclaimerHost.svelte";
import OnboardingHost from "../../../support/fixtures/OnboardingHost.svelte";
import { workspaceStore } from "../../../../../src/stores/workspace";
import { languageSettingsStore } from "../../../../../src/conversation/languageSettings";
import { speakSession } from "../../../../../src/speak/speakSession";
import { installFakeShell, type FakeShellControl } from "../../../support/fakeShell";

describe("first-launch languages", () => {
  it.each([
    ["en-US", "en", "zh"],
    ["zh_CN.UTF-8", "zh", "en"],
    ["zh-Hant-TW", "zh", "en"],
    ["ja_JP", "ja", "en"],
    ["pt-BR", "pt", "en"],
    ["C", "en", "zh"],
    ["", "en", "zh"],
  ])("locale %s gives own %s, other party %s", (locale, my, other) => {
    expect(languagesFromLocale(locale, null, null)).toEqual({ myLanguage: my, counterpartyLanguage: other });
  });

  it("drafts win over the locale, each validated on its own", () => {
    expect(languagesFromLocale("de-DE", null, "ja")).toBeNull();
    expect(initialLanguages(null, "ja")).toEqual({ myLanguage: "en", counterpartyLanguage: "ja" });
    // The own language may be any of the 32; the other party only a recognised one.
    expect(initialLanguages("sv", "sv")).toEqual({ myLanguage: "sv", counterpartyLanguage: "zh" });
    expect(initialLanguages("xx", "ko")).toEqual({ myLanguage: "en", counterpartyLanguage: "ko" });
  });

  it("choosing the other party's language as one's own moves the other party", () => {
    expect(chooseMyLanguage({ myLanguage: "en", counterpartyLanguage: "zh" }, "zh")).toEqual({
      myLanguage: "zh",
      counterpartyLanguage: "en",
      counterpartyChanged: true,
    });
    expect(chooseMyLanguage({ myLanguage: "de", counterpartyLanguage: "en" }, "en")).toMatchObject({
      counterpartyLanguage: "zh",
    });
    expect(chooseMyLanguage({ myLanguage: "en", counterpartyLanguage: "zh" }, "fr")).toEqual({
      myLanguage: "fr",
      counterpartyLanguage: "zh",
      counterpartyChanged: false,
    });
  });
});

describe("tour card placement", () => {
  const viewport = { width: 800, height: 600 };
  it.each([
    ["below the anchor", { top: 100, left: 200, width: 120, height: 40 }, 150, { top: 152, left: 200 }],
    ["above when below leaves under 16", { top: 450, left: 200, width: 120, height: 40 }, 150, { top: 288, left: 200 }],
    ["unmeasured card counts 210", { top: 380, left: 40, width: 100, height: 20 }, null, { top: 158, left: 40 }],
    ["top clamped to 16", { top: 20, left: 200, width: 100, height: 560 }, 150, { top: 16, left: 200 }],
    ["left clamped to width - 336", { top: 100, left: 700, width: 80, height: 20 }, 150, { top: 132, left: 464 }],
    ["left at least 16", { top: 100, left: -30, width: 80, height: 20 }, 150, { top: 132, left: 16 }],
  ])("%s", (_what, anchor, cardHeight, expected) => {
    const p = placeTourCard(anchor, cardHeight, viewport);
    expect({ top: p.top, left: p.left }).toEqual(expected);
    expect(p.highlight).toEqual({
      top: anchor.top - 6,
      left: anchor.left - 6,
      width: anchor.width + 12,
      height: anchor.height + 12,
    });
  });

  it("a card taller than the window stays at 16; no anchor goes to the corner without a highlight", () => {
    expect(placeTourCard({ top: 100, left: 100, width: 10, height: 10 }, 900, viewport).top).toBe(16);
    expect(placeTourCard(null, 150, viewport)).toEqual({ top: 16, left: 16, highlight: null });
  });
});

describe("DisclaimerDialog", () => {
  let shell: FakeShellControl;
  beforeEach(() => {
    document.body.innerHTML = "";
    shell = installFakeShell({ label: "main" });
  });

  function open() {
    const onAgreed = vi.fn();
    const target = document.createElement("div");
    document.body.appendChild(target);
    const app = mount(DisclaimerHost, { target, props: { state: new LanguageState(), onAgreed } });
    flushSync();
    const q = (id: string) => target.querySelector(`[data-testid="${id}"]`) as HTMLInputElement;
    return { app, onAgreed, target, q };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("shows the five numbered items; Agree needs the box and records consent", async () => {
    const { app, onAgreed, target, q } = open();
    expect(target.querySelector("h3")?.textContent?.trim()).toBe("Disclaimer");
    expect(target.querySelector("h3 svg")).not.toBeNull();
    const items = [...target.querySelectorAll(".disclaimer-items p")].map((p) => p.textContent ?? "");
    expect(items).toHaveLength(5);
    expect(items[0]).toMatch(/^1\. Audio Capture: /);
    expect(items[4]).toMatch(/^5\. Data Rights: /);
    expect(q("disclaimer-agree").disabled).toBe(true);
    q("disclaimer-checkbox").click();
    flushSync();
    expect(q("disclaimer-agree").disabled).toBe(false);
    q("disclaimer-agree").click();
    flushSync();
    expect(q("disclaimer-agree").textContent).toBe("...");
    await settle();
    expect(shell.calls.filter((c) => c.cmd === "give_consent")).toHaveLength(1);
    expect(onAgreed).toHaveBeenCalledTimes(1);
    unmount(app);
  });

  it("a failed give_consent keeps it open and usable; Escape does not close it; Exit closes main", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.script("give_consent", { error: "disk full" });
    const { app, onAgreed, q } = open();
    q("disclaimer-checkbox").click();
    flushSync();
    q("disclaimer-agree").click();
    await settle();
    flushSync();
    expect(onAgreed).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith("[consent] give_consent failed:", "disk full");
    expect(q("disclaimer-agree").disabled).toBe(false);
    expect(q("disclaimer-agree").textContent).toBe("Agree & Continue");

    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    flushSync();
    expect(document.querySelector('[data-testid="disclaimer-dialog"]')).not.toBeNull();

    q("disclaimer-exit").click();
    await settle();
    await settle();
    expect(shell.calls.some((c) => c.cmd === "plugin:window|close" && c.args.label === "main")).toBe(true);
    error.mockRestore();
    unmount(app);
  });
});

describe("onboarding gates", () => {
  let shell: FakeShellControl;
  beforeEach(() => {
    document.body.innerHTML = "";
    localStorage.clear();
    workspaceStore.navigateWorkspace("session");
    shell = installFakeShell({ label: "main" });
  });
  const settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
  };
  const q = <T extends HTMLElement = HTMLElement>(id: string) =>
    document.querySelector(`[data-testid="${id}"]`) as T | null;

  function mountGates() {
    const onTourDone = vi.fn();
    const target = document.createElement("div");
    document.body.appendChild(target);
    const app = mount(OnboardingHost, { target, props: { state: new LanguageState(), onTourDone } });
    flushSync();
    return { app, onTourDone };
  }

  it(
    "disclaimer, then first launch from the system locale, then eight tour steps over their pages",
    { timeout: 30_000 },
    async () => {
      shell.script("check_consent", { value: false });
      shell.script("get_system_locale", { value: "ja_JP.UTF-8" });
      localStorage.setItem("parlanto:first-launch-done", "1"); // agreeing shows the dialog again anyway
      const { app, onTourDone } = mountGates();
      expect(q("consent-loading")?.textContent).toBe("Loading...");
      await settle();
      q<HTMLInputElement>("disclaimer-checkbox")!.click();
      flushSync();
      q("disclaimer-agree")!.click();
      await settle();
      expect(q("disclaimer-dialog")).toBeNull();
      expect(q<HTMLSelectElement>("first-launch-my-language")!.value).toBe("ja");
      expect(q<HTMLSelectElement>("first-launch-counterparty-language")!.value).toBe("en");
      const log = shell.calls.find((c) => c.cmd === "plugin:log|log");
      expect(log?.args.message).toBe(
        "[first-launch] app_language=en, my_language=en, counterparty_language=zh, os_language=ja_JP.UTF-8",
      );

      // Own = other switches the other party and stores both drafts.
      const my = q<HTMLSelectElement>("first-launch-my-language")!;
      my.value = "en";
      my.dispatchEvent(new Event("change", { bubbles: true }));
      flushSync();
      expect(q<HTMLSelectElement>("first-launch-counterparty-language")!.value).toBe("zh");
      expect(localStorage.getItem("parlanto:first-launch-draft-my-language")).toBe("en");
      // The voice picker lists the other party's preset voices; a pick is kept for that language.
      const voiceBox = q("first-launch-voice")!;
      const ids = [...voiceBox.querySelectorAll<HTMLElement>('[data-testid="voice-row"]')].map(
        (r) => r.dataset.voiceId ?? "",
      );
      expect(ids.length).toBeGreaterThan(0);
      expect(ids.every((id) => id.startsWith("preset.zh."))).toBe(true);
      voiceBox.querySelector<HTMLInputElement>('[data-voice-id="preset.zh.male"] input')!.click();
      flushSync();
      q("first-launch-start")!.click();
      await settle();
      expect(localStorage.getItem("parlanto:first-launch-done")).toBe("1");
      expect(localStorage.getItem("parlanto:native-lang")).toBe("en");
      expect(localStorage.getItem("parlanto:first-launch-draft-my-language")).toBeNull();
      // English was the other party while the dialog opened from the locale: its shown default counts too.
      expect(JSON.parse(localStorage.getItem("parlanto:voice:initial-presets") ?? "{}")).toEqual({
        en: { id: "preset.en.female", version: 1 },
        zh: { id: "preset.zh.male", version: 1 },
      });
      const pair = languageSettingsStore().get();
      expect([pair.listenSourceLang, pair.listenTargetLang, pair.speakSourceLang, pair.speakTargetLang]).toEqual([
        "zh",
        "en",
        "en",
        "zh",
      ]);
      expect(speakSession().ptt.get()).toMatchObject({ sourceLang: "en", targetLang: "zh" });

      // The tour: step 1 on the session page, a hidden anchor points at the placeholder.
      const pages: string[] = [];
      for (let i = 1; i <= 8; i++) {
        await settle();
        const card = q("tour-card")!;
        expect(card.dataset.step).toBe(String(i));
        pages.push(workspaceStore.get().workspacePage);
        expect(document.activeElement).toBe(q("tour-next"));
        // Escape does nothing in a first run; Tab stays on the card (Next, and Back from step 2).
        document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
        document.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
        flushSync();
        expect(document.activeElement).toBe(i === 1 ? q("tour-next") : q("tour-back"));
        expect(q("tour-close")).toBeNull();
        q("tour-next")!.click();
      }
      await settle();
      expect(pages).toEqual([
        "session",
        "session",
        "session",
        "session",
        "session",
        "resources",
        "records",
        "settings",
      ]);
      expect(q("tour-card")).toBeNull();
      expect(localStorage.getItem("parlanto:main-tour-done")).toBe("1");
      expect(workspaceStore.get().workspacePage).toBe("session");
      expect(onTourDone).toHaveBeenCalledTimes(1);
      unmount(app);
    },
  );

  it("a replay from the settings page closes with Escape, returns there and focuses View guide again", async () => {
    shell.script("check_consent", { value: true });
    localStorage.setItem("parlanto:first-launch-done", "1");
    localStorage.setItem("parlanto:main-tour-done", "1");
    const { app } = mountGates();
    await settle();
    expect(q("tour-card")).toBeNull();
    workspaceStore.navigateWorkspace("settings");
    workspaceStore.requestMainTour();
    await settle();
    expect(q("tour-card")!.dataset.step).toBe("1");
    expect(workspaceStore.get().workspacePage).toBe("session");
    expect(q("tour-close")).not.toBeNull();
    // Clicks outside the card are stopped.
    const outside = vi.fn();
    document.getElementById("page-button")!.addEventListener("click", outside);
    document.getElementById("page-button")!.click();
    expect(outside).not.toHaveBeenCalled();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    await settle();
    expect(q("tour-card")).toBeNull();
    expect(workspaceStore.get().workspacePage).toBe("settings");
    expect(document.activeElement?.id).toBe("view-guide-again");
    unmount(app);
  });

  it(
    "an other party without preset voices confirms with no initial voice for that language",
    { timeout: 30_000 },
    async () => {
      shell.script("check_consent", { value: true });
      const { app } = mountGates();
      await settle();
      const other = q<HTMLSelectElement>("first-launch-counterparty-language")!;
      other.value = "sv";
      other.dispatchEvent(new Event("change", { bubbles: true }));
      flushSync();
      await settle();
      q("first-launch-start")!.click();
      await settle();
      expect(q("first-launch-dialog")).toBeNull();
      const initial = JSON.parse(localStorage.getItem("parlanto:voice:initial-presets") ?? "{}");
      expect(initial.sv).toBeUndefined();
      expect(Object.keys(initial).every((l) => l !== "sv")).toBe(true);
      unmount(app);
    },
  );

  it("a failed consent check shows the disclaimer; a failed locale read uses the browser language", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.script("check_consent", { error: "no store" });
    shell.script("get_system_locale", { error: "no locale" });
    localStorage.setItem("parlanto:first-launch-draft-counterparty-language", "ko");
    const { app } = mountGates();
    await settle();
    expect(error).toHaveBeenCalledWith("[app] consent check failed:", "no store");
    q<HTMLInputElement>("disclaimer-checkbox")!.click();
    flushSync();
    q("disclaimer-agree")!.click();
    await settle();
    // A draft exists: the locale does not override it.
    expect(q<HTMLSelectElement>("first-launch-my-language")!.value).toBe("en");
    expect(q<HTMLSelectElement>("first-launch-counterparty-language")!.value).toBe("ko");
    const log = shell.calls.find((c) => c.cmd === "plugin:log|log");
    expect(String(log?.args.message)).toMatch(/os_language=navigator: /);
    error.mockRestore();
    unmount(app);
  });
});
