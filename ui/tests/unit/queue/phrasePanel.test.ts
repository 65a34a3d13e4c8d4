import { flushSync, mount, unmount } from "svelte";
import { describe, expect, it, vi } from "vitest";
import { SignInRequiredError } from "../../../src/account/signInGate";
import { LanguageState } from "../../../src/i18n/languageState.svelte";
import type { PlaybackQueueStore } from "../../../src/queue/playbackQueue";
import type { PhrasePreset } from "../../../src/queue/presets";
import { toastStore } from "../../../src/stores/toast";
import { installFakeShell } from "../support/fakeShell";
import PhrasePanelHost from "../support/fixtures/PhrasePanelHost.svelte";

describe("the phrase panel", () => {
  // A preview that fails for want of a sign-in has asked for it already; any
  // other failure is told. The code the error carries decides, not its words.
  it("tells a failed preview unless the error carries AUTH_REQUIRED", async () => {
    installFakeShell({ label: "main" });
    const preset: PhrasePreset = {
      id: 1,
      sourceText: "Thank you",
      custom: false,
      translations: {},
      builtinKey: "Thank you",
    };
    const state = {
      sourceLang: "en",
      targetLang: "de",
      ttsSpeed: "normal",
      ttsGender: "female",
      customPresets: [],
      builtinPresets: [preset],
    };
    let fail: (error: unknown) => void = () => {};
    const queue = {
      get: () => state,
      subscribe: (run: (s: typeof state) => void) => {
        run(state);
        return () => {};
      },
      preparePresetPreview: () => new Promise<string>((_, reject) => (fail = reject)),
    } as unknown as PlaybackQueueStore;
    const target = document.createElement("div");
    document.body.appendChild(target);
    const app = mount(PhrasePanelHost, { target, props: { state: new LanguageState(), queue } });
    flushSync();
    const shown = vi.spyOn(toastStore, "showToast");
    const cases: Array<[string, unknown, boolean]> = [
      ["the page's own", new SignInRequiredError(), false],
      [
        "a service's reply",
        Object.assign(new Error("AUTH_REQUIRED: Sign in."), { serverCode: "AUTH_REQUIRED" }),
        false,
      ],
      ["the words alone", new Error("AUTH_REQUIRED: Sign in."), true],
      ["another failure", new Error("synthesis failed"), true],
    ];
    const button = () => target.querySelector<HTMLButtonElement>('[data-testid="phrase-preview"]')!;
    const outcomes: Array<[string, boolean]> = [];
    for (const [name, error] of cases) {
      shown.mockClear();
      button().click();
      await vi.waitFor(() => expect(button().getAttribute("aria-pressed")).toBe("true"));
      fail(error);
      // The failure has been handled (told or not) once the card no longer plays.
      await vi.waitFor(() => expect(button().getAttribute("aria-pressed")).toBe("false"));
      outcomes.push([name, shown.mock.calls.length === 1]);
    }
    expect(outcomes).toEqual(cases.map(([name, , told]) => [name, told]));
    shown.mockRestore();
    unmount(app);
    target.remove();
  });
});
