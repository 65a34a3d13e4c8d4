import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { packAppliesTo } from "../../../src/glossary/applicability";
import {
  addRulesToPack,
  matchRule,
  normalizeLanguagePair,
  normalizePack,
  normalizeRule,
  packHasConflict,
  recognitionHintTerms,
  ruleWriting,
  type ContextPack,
} from "../../../src/contextPacks/packs";

const KEY = "parlanto:meeting-context-packs";

const rule = (zh: string, en: string, extra: Record<string, unknown> = {}) =>
  normalizeRule({
    id: `r-${zh}-${en}`,
    concept: { label: zh || en, language: zh ? "zh" : "en" },
    variants: { zh, en },
    ...extra,
  });

function pack(extra: Partial<ContextPack> & Record<string, unknown> = {}): ContextPack {
  return normalizePack({
    id: "pack-1",
    name: "Launch",
    version: 1,
    topic: "",
    scope: "both",
    languagePair: { a: "zh", b: "en" },
    terms: [],
    selectedTemplateModuleIds: [],
    updatedAt: "2026-12-01T00:00:00.000Z",
    ...extra,
  });
}

describe("normalisation", () => {
  it.each([
    [
      { a: "en", b: "en" },
      { a: "en", b: "zh" },
    ],
    [
      { a: "", b: "" },
      { a: "zh", b: "en" },
    ],
    [
      { a: "zh-Hans", b: "ja-JP" },
      { a: "zh", b: "ja" },
    ],
    [
      { a: "zh-CN", b: "zh-TW" },
      { a: "zh", b: "en" },
    ],
    [undefined, { a: "zh", b: "en" }],
  ])("pair %j -> %j", (input, out) => {
    expect(normalizeLanguagePair(input)).toEqual(out);
  });

  it("rules: variants, avoid lists, label and language", () => {
    const r = normalizeRule({
      variants: { "zh-Hans": { text: " 云原生 ", aliases: ["x"] }, en: "cloud native " },
      avoid: { en: "cloud-native，Cloud Native; ;", zh: ["  ", "云端原生"] },
      scope: "sideways",
    });
    expect(r).toEqual({
      id: "",
      concept: { label: "云原生", language: "zh" },
      scope: "both",
      variants: { zh: { text: "云原生" }, en: { text: "cloud native" } },
      avoid: { en: ["cloud-native", "Cloud Native"], zh: ["云端原生"] },
    });
    expect(normalizeRule({ concept: { label: "Kubernetes" } })).toMatchObject({
      concept: { label: "Kubernetes", language: "en" },
      variants: { en: { text: "Kubernetes" } },
    });
    expect(normalizeRule({}).concept).toEqual({ label: "", language: "zh" });
    expect(
      ruleWriting(normalizeRule({ concept: { label: "K8s", language: "en" }, variants: { ja: "クバネティス" } }), "ko"),
    ).toBe("K8s");
  });

  it("packs: module ids, lock default and scope", () => {
    const p = pack({
      selectedTemplateModuleIds: [
        "cloud/kubernetes",
        "healthcare/cardiology",
        "Cloud/Upper",
        "cloud/kubernetes",
        "retail",
        7,
      ] as unknown as string[],
      scope: "nope" as never,
    });
    expect(p.selectedTemplateModuleIds).toEqual(["cloud/kubernetes"]);
    expect(p.languagePairLocked).toBe(true);
    expect(p.scope).toBe("both");
  });

  it("a rule avoiding its own writing is a conflict", () => {
    expect(
      packHasConflict(pack({ terms: [rule("云原生", "cloud native", { avoid: { en: ["Cloud Native "] } })] })),
    ).toBe(true);
    expect(
      packHasConflict(pack({ terms: [rule("云原生", "cloud native", { avoid: { en: ["cloud-native"] } })] })),
    ).toBe(false);
  });
});

describe("duplicates, conflicts and merging", () => {
  const pair = { a: "zh", b: "en" };
  const list = [rule("云原生", "cloud native"), rule("集群", "cluster")];

  it.each([
    [rule("云原生", "Cloud　Native"), { kind: "duplicate", index: 0 }],
    [rule("云原生", ""), { kind: "duplicate", index: 0 }],
    [rule("云原生", "cloud-first"), { kind: "conflict", index: 0 }],
    [rule("", "cluster"), { kind: "duplicate", index: 1 }],
    [rule("节点", "node"), { kind: "none" }],
    [normalizeRule({ concept: { label: "x", language: "ja" }, variants: { ja: "x" } }), { kind: "none" }],
  ])("%#", (candidate, out) => {
    expect(matchRule(candidate, list, pair)).toEqual(out);
  });

  it("merge keeps the existing writings and gains only new avoided ones; replace keeps the id; skip drops", () => {
    const existing = [rule("云原生", "cloud native", { avoid: { en: ["cloud-native"] } })];
    const incoming = [
      rule("云原生", "CLOUD NATIVE", { avoid: { en: ["Cloud-Native", "cloudnative"] } }),
      rule("云原生", "cloud first"),
      rule("节点", "node"),
    ];
    const merged = addRulesToPack(existing, incoming, pair, "merge");
    expect([merged.merged, merged.conflicts, merged.added]).toEqual([1, 1, 1]);
    expect(merged.terms[0].variants.en.text).toBe("cloud native");
    expect(merged.terms[0].avoid.en).toEqual(["cloud-native", "cloudnative"]);
    const replaced = addRulesToPack(existing, incoming, pair, "replace");
    expect(replaced.terms[0].id).toBe(existing[0].id);
    expect(replaced.terms[0].variants.en.text).toBe("CLOUD NATIVE");
    const skipped = addRulesToPack(existing, incoming, pair, "skip");
    expect([skipped.skipped, skipped.terms.length]).toEqual([1, 2]);
  });

  it("later incoming rules are tested against earlier additions", () => {
    const out = addRulesToPack([], [rule("节点", "node"), rule("节点", "node", { avoid: { en: ["nodes"] } })], pair);
    expect(out.terms).toHaveLength(1);
    expect(out.terms[0].avoid.en).toEqual(["nodes"]);
  });
});

describe("applicability and recognition hints", () => {
  it.each([
    [{ sourceLang: "en", targetLang: "zh-Hans", role: "listen" as const }, "both", true],
    [{ sourceLang: "zh", targetLang: "en", role: "speak" as const }, "listen", false],
    [{ sourceLang: "auto", targetLang: "en" }, "both", false],
    [{ sourceLang: "ja", targetLang: "en" }, "both", false],
    [{ sourceLang: "en", targetLang: "en" }, "both", false],
  ])("%j with scope %s -> %s", (direction, scope, out) => {
    expect(packAppliesTo(pack({ scope: scope as never }), direction)).toBe(out);
  });

  it("sends at most 20 distinct terms, source language first, cut to 80 characters", () => {
    const terms = [
      rule("的", "the"),
      rule("云原生", "cloud native"),
      rule("云原生", "Cloud Native"),
      rule("—", "x".repeat(100)),
      ...Array.from({ length: 12 }, (_, i) => rule(`术语${i}`, `term ${i}`)),
    ];
    const hints = recognitionHintTerms(pack({ terms }), { sourceLang: "en", targetLang: "zh", role: "listen" });
    expect(hints).toHaveLength(20);
    expect(hints.slice(0, 3)).toEqual(["cloud native", "云原生", "x".repeat(80)]);
    expect(hints).not.toContain("the");
    expect(hints).not.toContain("的");
    expect(hints.slice(-2)).toEqual(["术语7", "term 8"]);
    expect(
      recognitionHintTerms(pack({ scope: "speak", terms }), { sourceLang: "en", targetLang: "zh", role: "listen" }),
    ).toEqual([]);
  });
});

describe("pack store", () => {
  type StoreModule = typeof import("../../../src/contextPacks/contextPackStore");
  async function load(stored: unknown): Promise<StoreModule> {
    vi.resetModules();
    localStorage.clear();
    if (stored !== undefined) localStorage.setItem(KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    return import("../../../src/contextPacks/contextPackStore");
  }
  const storedPack = (id: string, extra: Record<string, unknown> = {}) => ({
    id,
    name: id,
    version: 3,
    topic: "t",
    scope: "both",
    languagePair: { a: "zh", b: "en" },
    languagePairLocked: true,
    terms: [],
    selectedTemplateModuleIds: [],
    updatedAt: "2026-12-01T00:00:00.000Z",
    ...extra,
  });

  // The store's first import compiles the glossary modules; do it once, outside the tests' own time limit.
  beforeAll(() => import("../../../src/contextPacks/contextPackStore"), 60_000);
  beforeEach(() => localStorage.clear());

  it("clears the legacy sample's current ids but keeps the pack", async () => {
    const m = await load({
      activePackId: "apac-launch",
      editingPackId: "apac-launch",
      packs: [storedPack("apac-launch")],
    });
    const s = m.createContextPackStore().get();
    expect([s.activePackId, s.activeListenPackId, s.activeSpeakPackId]).toEqual([null, null, null]);
    expect(s.packs.map((p) => p.id)).toEqual(["apac-launch"]);
    expect(JSON.parse(localStorage.getItem(KEY)!).activePackId).toBeNull();
  });

  it("drops malformed packs and dangling ids; falls back to the linked id", async () => {
    const m = await load({
      activePackId: "p1",
      activeListenPackId: "gone",
      editingPackId: "gone",
      packs: [storedPack("p1", { languagePair: { a: "en", b: "en" } }), { id: "p2", name: "no terms" }],
    });
    const s = m.createContextPackStore().get();
    expect(s.packs.map((p) => [p.id, p.languagePair])).toEqual([["p1", { a: "en", b: "zh" }]]);
    expect([s.activeListenPackId, s.activeSpeakPackId, s.editingPackId]).toEqual(["p1", "p1", "p1"]);
  });

  it("an unreadable record starts empty and is not overwritten", async () => {
    const m = await load("{not json");
    expect(m.createContextPackStore().get().packs).toEqual([]);
    expect(localStorage.getItem(KEY)).toBe("{not json");
  });

  it("saves drafts: versions, deletion, conflicts, current packs per mode", async () => {
    const m = await load({
      activePackId: "p1",
      activeListenPackId: "p2",
      activeSpeakPackId: "p1",
      editingPackId: "p1",
      packs: [storedPack("p1"), storedPack("p2")],
    });
    let t = Date.UTC(2026, 11, 17);
    const store = m.createContextPackStore(() => t);
    const [p1, p2] = store.get().packs;
    expect(store.savePackDrafts([p1, p2], "p2")).toBe(true);
    expect(store.get().packs.map((p) => [p.version, p.updatedAt])).toEqual([
      [3, "2026-12-01T00:00:00.000Z"],
      [3, "2026-12-01T00:00:00.000Z"],
    ]);
    const conflicted = { ...p1, terms: [rule("云原生", "cloud native", { avoid: { en: ["cloud native"] } })] };
    expect(store.savePackDrafts([conflicted], "p1")).toBe(false);
    expect(store.get().packs).toHaveLength(2);
    t += 1000;
    const fresh = normalizePack({ ...storedPack("p3"), version: 0 });
    expect(store.savePackDrafts([{ ...p1, topic: "changed" }, fresh], "missing")).toBe(true);
    const s = store.get();
    expect(s.packs.map((p) => [p.id, p.version, p.updatedAt])).toEqual([
      ["p1", 4, new Date(t).toISOString()],
      ["p3", 1, new Date(t).toISOString()],
    ]);
    expect([s.activePackId, s.activeListenPackId, s.activeSpeakPackId, s.editingPackId]).toEqual([
      "p1",
      null,
      "p1",
      "p1",
    ]);
    expect(store.currentPack("listen", "independent")).toBeNull();
    expect(store.currentPack("listen", "linked")?.id).toBe("p1");
    store.setEditingPack("p3");
    store.activateEditingPackForSlot("listen");
    expect(store.currentPack("listen", "independent")?.id).toBe("p3");
    store.disableActivePack();
    expect(store.currentPack("speak", "linked")).toBeNull();
    const saved = JSON.parse(localStorage.getItem(KEY)!);
    expect(Object.keys(saved)).toEqual([
      "activePackId",
      "activeListenPackId",
      "activeSpeakPackId",
      "editingPackId",
      "packs",
    ]);
    expect(saved.activeListenPackId).toBe("p3");
  });

  it("keeps the trial sentence: through loading and the legacy migration, and a new sentence raises the version", async () => {
    const m = await load({
      activePackId: "apac-launch",
      packs: [
        storedPack("apac-launch", { trialText: " 请确认产品名称。\n" }),
        storedPack("p2", { trialText: "   " }),
        storedPack("p3", { trialText: 42 }),
      ],
    });
    let t = Date.UTC(2026, 11, 17);
    const store = m.createContextPackStore(() => t);
    const [legacy, blank, wrong] = store.get().packs;
    expect(store.get().activePackId).toBeNull();
    expect(legacy.trialText).toBe("请确认产品名称。");
    expect("trialText" in blank || "trialText" in wrong).toBe(false);
    expect(JSON.parse(localStorage.getItem(KEY)!).packs.map((p: ContextPack) => p.trialText ?? null)).toEqual([
      "请确认产品名称。",
      null,
      null,
    ]);

    // Only a different sentence is a change: spaces around it, or a blank one where there was none, keep the version.
    t += 1000;
    expect(
      store.savePackDrafts([{ ...legacy, trialText: "请确认产品名称。  " }, { ...blank, trialText: "" }, wrong], "p2"),
    ).toBe(true);
    expect(store.get().packs.map((p) => p.version)).toEqual([3, 3, 3]);
    expect(
      store.savePackDrafts(
        [
          { ...legacy, trialText: "Please confirm the product name." },
          { ...blank, trialText: " 请确认客户名称。" },
          wrong,
        ],
        "p2",
      ),
    ).toBe(true);
    expect(store.get().packs.map((p) => [p.version, p.updatedAt, p.trialText ?? null])).toEqual([
      [4, new Date(t).toISOString(), "Please confirm the product name."],
      [4, new Date(t).toISOString(), "请确认客户名称。"],
      [3, "2026-12-01T00:00:00.000Z", null],
    ]);
    // Clearing the sentence is a change too, and the pack goes back to the generated sample.
    t += 1000;
    const cleared = { ...store.get().packs[0], trialText: " " };
    expect(store.savePackDrafts([cleared, ...store.get().packs.slice(1)], "p2")).toBe(true);
    expect(store.get().packs[0]).toMatchObject({ version: 5, updatedAt: new Date(t).toISOString() });
    expect("trialText" in store.get().packs[0]).toBe(false);
    // A reload reads back what was saved.
    const again = (await load(localStorage.getItem(KEY)!)).createContextPackStore().get();
    expect(again.packs.map((p) => p.trialText ?? null)).toEqual([null, "请确认客户名称。", null]);
  });
});
