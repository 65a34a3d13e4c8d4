import { flushSync, mount, unmount } from "svelte";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { LanguageState } from "../../../../../src/i18n/languageState.svelte";
import { createLanguageSettingsStore, type LanguageSettings } from "../../../../../src/conversation/languageSettings";
import { createContextPackStore } from "../../../../../src/contextPacks/contextPackStore";
import { normalizePack, type ContextPack } from "../../../../../src/contextPacks/packs";
import { toastStore } from "../../../../../src/stores/toast";
import { contextDialogView, editorPairFor } from "../../../../../src/views/main/session/contextDialogModel";
import ContextDialogHost from "../../../support/fixtures/ContextDialogHost.svelte";
import { installFakeShell } from "../../../support/fakeShell";
import { setServerBaseUrl } from "../../../../../src/service/serverConnection";

const pack = (id: string, scope: string, a = "ja", b = "en", extra: Partial<ContextPack> = {}): ContextPack =>
  normalizePack({
    id,
    name: `Pack ${id}`,
    version: 2,
    topic: "",
    scope,
    languagePair: { a, b },
    terms: [],
    selectedTemplateModuleIds: [],
    updatedAt: "",
    ...extra,
  });

const settings = (
  mode: "linked" | "independent",
  ls: string,
  lt: string,
  ss: string,
  st: string,
): LanguageSettings => ({
  languageMode: mode,
  listenSourceLang: ls,
  listenTargetLang: lt,
  speakSourceLang: ss,
  speakTargetLang: st,
});

describe("context dialog slots", () => {
  const linked = settings("linked", "ja", "en", "en", "ja");

  it.each([
    // linked: the one pack against both directions -> inactive directions
    ["both directions", pack("p", "both"), 0],
    ["listen only", pack("p", "listen"), 1],
    ["another pair", pack("p", "both", "de", "en"), 2],
    ["no pack", null, 2],
  ] as const)("linked, %s", (_name, current, inactive) => {
    const view = contextDialogView(linked, () => current);
    expect(view.mode).toBe("linked");
    expect(view.inactiveCount).toBe(inactive);
    expect(view.slots).toHaveLength(1);
    expect(view.slots[0]).toMatchObject({
      slot: "linked",
      pack: current,
      warning: null,
      editorPair: { a: "en", b: "ja" },
    });
  });

  it("linked: the shared pack is the one both directions read; auto and unknown leave the editor's pair open", () => {
    const asked: string[] = [];
    const view = contextDialogView(
      settings("linked", "auto", "en", "en", "unknown"),
      (direction, mode) => (asked.push(`${direction}/${mode}`), null),
    );
    expect(asked).toEqual(["listen/linked"]);
    expect(view.slots[0].editorPair).toEqual({ a: "en", b: "" });
    expect(editorPairFor("auto", "de")).toEqual({ a: "de", b: "" });
  });

  it.each([
    // listen pack, speak pack -> [active, warning] of listen and speak, inactive slots
    ["both apply", pack("l", "both"), pack("s", "speak"), [true, null], [true, null], 0],
    ["scope leaves the direction out", pack("l", "speak"), pack("s", "listen"), [false, "scope"], [false, "scope"], 2],
    ["pair differs", pack("l", "both", "ja", "de"), pack("s", "both"), [false, "pair"], [true, null], 1],
    ["no packs: inactive, no warning", null, null, [false, null], [false, null], 2],
  ] as const)("independent, %s", (_name, listen, speak, l, s, inactive) => {
    const view = contextDialogView(settings("independent", "ja", "en", "en", "ja"), (direction, mode) => {
      expect(mode).toBe("independent");
      return direction === "listen" ? listen : speak;
    });
    expect(view.slots.map((x) => [x.slot, x.active, x.warning])).toEqual([
      ["listen", ...l],
      ["speak", ...s],
    ]);
    expect(view.inactiveCount).toBe(inactive);
    expect(view.slots.map((x) => x.editorPair)).toEqual([
      { a: "ja", b: "en" },
      { a: "en", b: "ja" },
    ]);
  });
});

describe("ContextDialog", () => {
  beforeEach(() => {
    localStorage.clear();
    document.body.innerHTML = "";
    installFakeShell({ label: "main" });
    // The editor's module selector asks the service for its catalog: nothing listens here.
    setServerBaseUrl("http://127.0.0.1:9");
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const m of toastStore.get().messages) toastStore.dismiss(m.id);
  });

  function open(mode: "linked" | "independent") {
    const packs = [
      pack("p-both", "both", "ja", "en", {
        terms: [
          {
            id: "t1",
            concept: { label: "予算", language: "ja" },
            scope: "both",
            variants: { ja: { text: "予算" }, en: { text: "budget" } },
            avoid: {},
          },
        ],
      }),
      pack("p-speak", "speak"),
    ];
    localStorage.setItem(
      "parlanto:meeting-context-packs",
      JSON.stringify({
        activePackId: "p-both",
        activeListenPackId: "p-speak",
        activeSpeakPackId: "p-both",
        editingPackId: "p-both",
        packs,
      }),
    );
    const packStore = createContextPackStore();
    const languages = createLanguageSettingsStore(settings(mode, "ja", "en", "en", "ja"));
    const onClose = vi.fn();
    const target = document.createElement("div");
    document.body.appendChild(target);
    const app = mount(ContextDialogHost, {
      target,
      props: { state: new LanguageState(), languages, packs: packStore, onClose },
    });
    flushSync();
    const q = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
    const text = (id: string) => q(id)?.textContent?.trim() ?? null;
    return { app, languages, packStore, onClose, q, text };
  }

  it("linked: the shared pack with its meta line; switching to separate directions shows both slots and says so", () => {
    const { app, languages, q, text } = open("linked");
    expect(q("context-dialog")?.dataset.mode).toBe("linked");
    expect(text("context-chip-linked")).toBe("Pack p-both");
    expect(text("context-slot-meta")).toBe("Applies to: English ↔ Japanese · v2 · 1 custom rules · 0 Industry modules");
    expect(text("context-slot-status")).toBe("Applied to listen/speak directions");

    q("context-mode-independent")!.click();
    flushSync();
    expect(languages.get().languageMode).toBe("independent");
    expect(q("context-dialog")?.dataset.mode).toBe("independent");
    const toasts = toastStore.get().messages;
    expect(toasts.at(-1)).toMatchObject({ title: "Separate directions are on", type: "info" });
    // The listen slot's pack speaks only: out of scope; the speak slot's pack applies.
    expect(text("context-chip-listen")).toBe("Pack p-speak");
    expect(text("context-warning-listen")).toBe(
      "This context pack is inactive for the current language combination or direction.",
    );
    expect(q("context-warning-speak")).toBeNull();
    expect(text("context-slot-count")).toBe("1 direction inactive");
    expect(document.querySelector('[data-slot="speak"] .context-slot-route')?.textContent).toBe(
      "Current: English → Japanese",
    );

    // The mode already chosen: nothing changes, no second toast.
    q("context-mode-independent")!.click();
    flushSync();
    expect(toastStore.get().messages).toHaveLength(toasts.length);

    q("context-mode-linked")!.click();
    flushSync();
    expect(languages.get()).toMatchObject({
      languageMode: "linked",
      listenSourceLang: "ja",
      listenTargetLang: "en",
      speakSourceLang: "en",
      speakTargetLang: "ja",
    });
    expect(toastStore.get().messages.at(-1)).toMatchObject({ title: "Linked languages are on" });
    expect(localStorage.getItem("parlanto:language:mode")).toBe("linked");
    unmount(app);
  });

  it("collapsing hides the detail lines; Edit opens the editor on the slot's pack; Escape closes the topmost layer", () => {
    const { app, packStore, onClose, q } = open("independent");
    q("context-collapse")!.click();
    flushSync();
    expect(document.querySelector(".context-slot-route")).toBeNull();
    expect(q("context-collapse")?.getAttribute("aria-expanded")).toBe("false");
    expect(q("context-collapse")?.textContent?.trim()).toBe("Expand meeting settings");

    q("context-edit-listen")!.click();
    flushSync();
    expect(packStore.get().editingPackId).toBe("p-speak");
    expect(q("context-pack-editor")).not.toBeNull();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    flushSync();
    expect(q("context-pack-editor")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    flushSync();
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount(app);
  }, 20_000); // mounting the whole editor is slow on a busy machine

  it("a pack made current in the editor shows in the dialog at once", () => {
    const { app, packStore, text } = open("independent");
    packStore.setEditingPack("p-both");
    packStore.activateEditingPackForSlot("listen");
    flushSync();
    expect(text("context-chip-listen")).toBe("Pack p-both");
    expect(text("context-slot-count")).toBe("Applied to listen/speak directions");
    packStore.disableActivePackForSlot("speak");
    flushSync();
    expect(text("context-chip-speak")).toBe("Do not use a context pack");
    expect(text("context-slot-count")).toBe("1 direction inactive");
    unmount(app);
  });
});
