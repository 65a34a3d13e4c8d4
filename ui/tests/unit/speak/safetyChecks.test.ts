import { describe, expect, it } from "vitest";
import { runSafetyChecks, safetyTermsOf, type SafetyTerm } from "../../../src/speak/safetyChecks";

const kinds = (s: string, t: string, terms: SafetyTerm[] = []) => runSafetyChecks(s, t, terms).map((i) => i.kind);

describe("safety checks", () => {
  it.each([
    ["1,000 vs 1000 are one number", "We need 1,000 units.", "Wir brauchen 1000 Einheiten.", []],
    ["50% vs 50 differ", "Raise it by 50%.", "Erhöhe es um 50.", ["number"]],
    ["number words equal digits", "two hundred five people", "205 Leute", []],
    ["twenty-one vs 21", "twenty-one days", "21 Tage", []],
    ["a changed count", "3 apples", "4 Äpfel", ["number"]],
    ["$20 and 20 dollars agree", "It costs $20.", "It costs 20 dollars.", []],
    ["¥500 and 500 yen agree", "¥500", "500 yen", []],
    ["€20 vs 20 dollars differ in currency", "€20", "20 dollars", ["amount"]],
    ["500元 vs 500 yuan agree", "500元", "500 yuan", []],
    ["a date moved", "Meet on 3/14 at 10:30", "Meet on 3/15 at 10:30", ["number", "date"]],
    ["time with pm, case-insensitive", "at 5:00 PM", "at 5:00 pm", []],
    ["not dropped", "I can not come", "Ich komme", ["negation"]],
    ["negations compare by count only", "I will never go", "Je ne vais pas", ["negation"]],
    ["não is a negation word", "Eu não vou", "I will go", ["negation"]],
    ["pas inside pasó is no negation", "Lo que pasó", "What happened", []],
    ["Chinese negation character", "我不去", "I am going", ["negation"]],
    ["no in 'nothing' is no negation", "nothing here", "nada aquí", []],
    ["blank source: only term checks", "   ", "100", []],
  ] as const)("%s", (_name, s, t, expected) => {
    expect(kinds(s, t)).toEqual(expected);
  });

  it("reports the matches of both sides", () => {
    expect(runSafetyChecks("Raise it by 50%", "Erhöhe um 50")).toEqual([
      { kind: "number", source: ["50%"], translated: ["50"] },
    ]);
  });

  it("term checks: specified writing, avoided translations, blank target writing", () => {
    const terms: SafetyTerm[] = [
      { source: "季度", target: "quarter", avoid: ["season, period；term"] },
      { source: "毛利", target: "", avoid: ["hair"] },
    ];
    expect(runSafetyChecks("本季度毛利", "This season's hair", terms)).toEqual([
      { kind: "specified_writing", source: ["季度"], translated: ["quarter"] },
      { kind: "forbidden_translation", source: ["季度"], translated: ["season"] },
      { kind: "forbidden_translation", source: ["毛利"], translated: ["hair"] },
    ]);
    expect(runSafetyChecks("本季度", "this Quarter", terms)).toEqual([]);
    expect(runSafetyChecks("毛利", "gross margin", terms)).toEqual([]);
  });

  it("takes a pack's source forms for the pair", () => {
    const pack = {
      terms: [
        {
          concept: { label: "季度", language: "zh" },
          variants: { zh: { text: "季度" }, en: { text: "quarter" } },
          avoid: { en: ["season"] },
        },
        {
          concept: { label: "margin", language: "en" },
          variants: { en: { text: "margin" }, zh: { text: "毛利" } },
          avoid: {},
        },
      ],
    };
    expect(safetyTermsOf(pack, "zh", "en")).toEqual([
      { source: "季度", target: "quarter", avoid: ["season"] },
      { source: "毛利", target: "margin", avoid: [] },
    ]);
    expect(safetyTermsOf(null, "zh", "en")).toEqual([]);
  });
});
