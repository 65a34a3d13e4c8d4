import { describe, expect, it } from "vitest";
import {
  looksLikeHeader,
  parseBatchRules,
  previewBatch,
  scopeFromCell,
  splitTableRows,
} from "../../../../src/contextPacks/editor/batchTable";
import {
  findModuleTerms,
  sampleTrialSentence,
  trialFailureDetail,
  writingFitsLanguage,
} from "../../../../src/contextPacks/editor/trialText";
import { normalizePack, normalizeRule } from "../../../../src/contextPacks/packs";
import type { TemplateTerm } from "../../../../src/glossary/catalog";
import {
  appliedRuleLines,
  exampleTable,
  hasUnsavedChanges,
  rebaseDrafts,
} from "../../../../src/contextPacks/editor/editorModel";

const LABELS = { both: "Both directions", speak: "My speech", listen: "Understand others" };
const PAIR = { a: "zh", b: "en" };

describe("batch tables", () => {
  it("splits tab lines at tabs keeping quotes, and reads other lines as CSV", () => {
    expect(splitTableRows('both\t"产品"\tProduct\n\n  speak,"Name, Inc.","say ""hi"""  \r\n')).toEqual([
      ["both", '"产品"', "Product"],
      ["speak", "Name, Inc.", 'say "hi"'],
    ]);
  });

  it.each([
    ["", "both"],
    ["ALL", "both"],
    ["my speech", "speak"],
    ["My Speech", "speak"],
    ["understand others", "listen"],
    ["listen", "listen"],
    ["everyone", "both"],
  ])("scope cell %j -> %s", (cell, scope) => {
    expect(scopeFromCell(cell, LABELS)).toBe(scope);
  });

  it("detects the header by the column-1 title", () => {
    expect(looksLikeHeader("\n Applies  to\tChinese wording\n", "Applies to")).toBe(true);
    expect(looksLikeHeader("both\t产品\tProduct", "Applies to")).toBe(false);
  });

  it("turns rows into rules and drops rows without writings", () => {
    const rules = parseBatchRules(
      "Applies to\tA\tB\nmy speech\t产品名称\tProduct Name\t旧产品名；旧名\tOld Product Name\neveryone\t\t\n\t\tCustomer",
      {
        hasHeader: true,
        pair: PAIR,
        labels: LABELS,
        now: 5,
      },
    );
    expect(rules).toEqual([
      {
        id: "batch-5-0",
        concept: { label: "产品名称", language: "zh" },
        scope: "speak",
        variants: { zh: { text: "产品名称" }, en: { text: "Product Name" } },
        avoid: { zh: ["旧产品名", "旧名"], en: ["Old Product Name"] },
      },
      {
        id: "batch-5-2",
        concept: { label: "Customer", language: "en" },
        scope: "both",
        variants: { zh: { text: "" }, en: { text: "Customer" } },
        avoid: { zh: [], en: [] },
      },
    ]);
  });

  it("a possible conflict blocks the import; a one-sided match is a duplicate", () => {
    const existing = [normalizeRule({ id: "r1", variants: { zh: "产品名称", en: "Product Name" } })];
    const rows = parseBatchRules(
      "both\t产品名称\tProduct Title\nboth\t产品名称\t\nboth\t客户\tCustomer\nboth\t客户\tCustomer",
      { hasHeader: false, pair: PAIR, labels: LABELS },
    );
    const merge = previewBatch(rows, existing, PAIR, "merge");
    expect(merge).toEqual({
      results: ["conflict", "duplicate", "none", "duplicate"],
      importable: 3,
      hasConflict: true,
    });
    expect(previewBatch(rows.slice(1), existing, PAIR, "skip").importable).toBe(1);
  });
});

describe("trial texts", () => {
  it.each([
    ["产品", "zh", true],
    ["Product", "zh", false],
    ["プロダクト", "ja", true],
    ["제품", "ko", true],
    ["製品", "ko", false],
    ["Produkt", "de", true],
    ["产品 Name", "en", false],
    ["anything", "ru", true],
    ["  ", "zh", true],
  ])("%j fits %s: %s", (writing, lang, ok) => {
    expect(writingFitsLanguage(writing, lang)).toBe(ok);
  });

  const pack = (extra: Record<string, unknown> = {}) =>
    normalizePack({
      id: "p",
      name: "Launch",
      version: 1,
      topic: "",
      languagePair: PAIR,
      terms: [],
      selectedTemplateModuleIds: [],
      ...extra,
    });
  const r = (zh: string, en: string) => ({ variants: { zh, en } });

  it.each([
    [null, "zh", "请确认本次会议中的关键术语和发布计划。"],
    [
      pack({ terms: [r("张总", "Mr Zhang"), r("产品", "Product"), r("发布", "Launch"), r("客户", "Customer")] }),
      "zh",
      "请张总确认产品和发布的发布计划。",
    ],
    [
      pack({ terms: [r("张总", "Mr Zhang"), r("产品", "Product"), r("发布", "Launch"), r("客户", "Customer")] }),
      "en",
      "Please ask Mr Zhang to confirm the launch plan for Product and Launch.",
    ],
    [
      pack({ terms: [r("", "Alpha"), r("", "Beta"), r("", "Gamma")] }),
      "zh",
      "请确认Alpha、Beta和Gamma在本次会议中的关键条款。",
    ],
    [
      pack({ terms: [r("甲", ""), r("乙", ""), r("丙", ""), r("丁", "")] }),
      "en",
      "Please confirm the key terms for 甲, 乙, and 丙 in this meeting.",
    ],
    [pack({ topic: "季度发布，预算" }), "zh", "请确认季度发布的会议安排。"],
    [pack({}), "zh", "请确认Launch中的关键术语。"],
    [pack({ name: "未命名资料包" }), "zh", "请确认本次会议中的关键术语和发布计划。"],
    [pack({}), "en", "Please confirm the key terms and launch plan for this meeting."],
  ])("sample sentence %#", (p, lang, sentence) => {
    expect(sampleTrialSentence(p, lang)).toBe(sentence);
  });

  it("failure details: keys redacted, empty forms dropped, long text cut", () => {
    expect(trialFailureDetail(new Error("bad key sk-abcdefghijkl1234 and gsk_ABCDEFGHIJKLMNOP"))).toBe(
      "bad key [redacted-key] and [redacted-key]",
    );
    expect(trialFailureDetail({})).toBe("");
    expect(trialFailureDetail("{}")).toBe("");
    expect(trialFailureDetail("x".repeat(700))).toBe(`${"x".repeat(600)}...`);
  });

  const term = (
    id: string,
    source: string,
    target: string,
    extra: Partial<TemplateTerm> = {},
    sourceLang = "en",
    targetLang = "zh",
  ): TemplateTerm => ({
    id,
    concept: { label: source, language: sourceLang },
    source,
    fixedTranslation: target,
    variants: { [sourceLang]: { text: source }, [targetLang]: { text: target } },
    avoid: {},
    aliases: [],
    forbiddenTranslations: [],
    preserveSource: false,
    asrHintEligible: false,
    priority: 0,
    ...extra,
  });

  it("finds module terms on word boundaries, case rules and the longest match", () => {
    const terms = [
      term("t1", "API", "接口"),
      term("t2", "API gateway", "API 网关"),
      term("t3", "Go", "Go 语言", { preserveSource: true }),
      term("t4", "cache", "缓存", { variants: { en: { text: "cache", aliases: ["CDN"] }, zh: { text: "缓存" } } }),
    ];
    const hits = (s: string) => findModuleTerms(s, terms, "en", "zh").map((m) => `${m.term.id}:${m.writing}`);
    expect(hits("The api gateway and the APIs")).toEqual(["t2:API gateway"]);
    expect(hits("we use go and Go")).toEqual(["t3:Go"]);
    expect(hits("the cdn and the CDN")).toEqual(["t4:CDN"]);
    expect(hits("caches")).toEqual([]);
    expect(findModuleTerms("the API here", terms, "en", "zh", [[4, 7]])).toEqual([]);
  });

  it("Korean writings followed by a syllable count only before a particle", () => {
    const terms = [term("k1", "서버", "server", {}, "ko", "en")];
    const hits = (s: string) => findModuleTerms(s, terms, "ko", "en").length;
    expect([
      hits("서버를 재시작"),
      hits("서버에서, 확인"),
      hits("서버 확인"),
      hits("서버리스 구조"),
      hits("서버가"),
    ]).toEqual([1, 1, 1, 0, 1]);
  });
});

describe("editor drafts", () => {
  const pack = (over: Record<string, unknown> = {}) =>
    normalizePack({
      id: "p1",
      name: "Launch",
      version: 3,
      topic: "Plan",
      scope: "both",
      languagePair: PAIR,
      terms: [
        {
          id: "r1",
          concept: { label: "产品", language: "zh" },
          variants: { zh: { text: "产品" }, en: { text: "Product" } },
          avoid: { en: ["Item", ""] },
        },
      ],
      selectedTemplateModuleIds: ["it-cloud/b", "it-cloud/a"],
      updatedAt: "2026-01-01T00:00:00Z",
      ...over,
    });

  it.each([
    ["identical content", pack(), false],
    [
      "only version, time and white space around texts differ",
      pack({ version: 9, updatedAt: "x", name: " Launch ", topic: "Plan\n" }),
      false,
    ],
    ["module order differs", pack({ selectedTemplateModuleIds: ["it-cloud/a", "it-cloud/b"] }), false],
    ["name changed", pack({ name: "Launch 2" }), true],
    [
      "rule scope changed",
      pack({
        terms: [
          {
            id: "r1",
            scope: "speak",
            concept: { label: "产品", language: "zh" },
            variants: { zh: { text: "产品" }, en: { text: "Product" } },
            avoid: { en: ["Item"] },
          },
        ],
      }),
      true,
    ],
    ["trial text added", pack({ trialText: "请确认产品。" }), true],
  ])("%s", (_name, draft, differs) => {
    expect(hasUnsavedChanges([draft], [pack()])).toBe(differs);
  });

  it("a different number of packs is a change; rebasing keeps drafts in store order", () => {
    const other = pack({ id: "p2", name: "Other" });
    expect(hasUnsavedChanges([pack()], [pack(), other])).toBe(true);
    const edited = pack({ name: "Edited" });
    const rebased = rebaseDrafts([edited], [other, pack()]);
    expect(rebased.map((p) => [p.id, p.name])).toEqual([
      ["p2", "Other"],
      ["p1", "Edited"],
    ]);
  });

  it("the example table cuts parenthesised title tails and is tab-separated", () => {
    const table = exampleTable(
      ["Applies to", "Chinese wording", "English wording (B)", "Avoid in Chinese", "Avoid in English（B）"],
      "Both directions",
    );
    const rows = table.split("\n").map((r) => r.split("\t"));
    expect(rows[0]).toEqual([
      "Applies to",
      "Chinese wording",
      "English wording",
      "Avoid in Chinese",
      "Avoid in English",
    ]);
    expect(rows[1]).toEqual(["Both directions", "产品名称", "Product Name", "旧产品名", "Old Product Name"]);
    expect(rows).toHaveLength(4);
    expect(looksLikeHeader(table, "Applies to")).toBe(true);
  });

  it("lists the rules and module terms that took effect, once each, by the trial's role", () => {
    const p = pack({
      terms: [
        {
          id: "r1",
          concept: { label: "产品", language: "zh" },
          scope: "both",
          variants: { zh: { text: "产品" }, en: { text: "Product" } },
          avoid: {},
        },
        {
          id: "r2",
          concept: { label: "会议", language: "zh" },
          scope: "listen",
          variants: { zh: { text: "会议" }, en: { text: "Meeting" } },
          avoid: {},
        },
      ],
    });
    const term: TemplateTerm = {
      id: "t1",
      concept: { label: "云原生", language: "zh" },
      source: "云原生",
      fixedTranslation: "cloud native",
      variants: { zh: { text: "云原生" }, en: { text: "cloud native" } },
      avoid: {},
      aliases: [],
      forbiddenTranslations: [],
      preserveSource: false,
      asrHintEligible: false,
      priority: 0,
    };
    const lines = appliedRuleLines(p, "ab", "产品会议讨论云原生，产品", "The PRODUCT meeting discussed cloud native", [
      { moduleName: "Cloud", terms: [term] },
    ]);
    expect(lines).toEqual(["产品 -> Product", "Cloud · 云原生 -> cloud native"]);
    expect(appliedRuleLines(p, "ab", "产品", "", [])).toEqual([]);
  });
});
