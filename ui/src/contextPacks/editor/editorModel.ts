// The editor's draft bookkeeping and the texts it derives: unsaved-change
// detection, the example table of the paste box, the rule list pages, the
// trial direction and the rules that took effect in a trial.
import type { TemplateTerm } from "../../glossary/catalog";
import { normalizePack, type ContextPack, type CustomRule, type DuplicatePolicy, type PackScope } from "../packs";
import type { BatchResult } from "./batchTable";
import type { EditorTexts } from "../../i18n/features/contextPackEditor";
import { findModuleTerms } from "./trialText";

const sortedEntries = <T>(record: Record<string, T>): Array<[string, T]> =>
  Object.entries(record).sort(([x], [y]) => (x < y ? -1 : x > y ? 1 : 0));

function comparableRule(rule: CustomRule) {
  return {
    id: rule.id,
    label: rule.concept.label.trim(),
    language: rule.concept.language,
    scope: rule.scope,
    variants: sortedEntries(rule.variants).map(([lang, v]) => [lang, v.text.trim()]),
    avoid: sortedEntries(rule.avoid).map(([lang, list]) => [lang, list.map((s) => s.trim()).filter((s) => s !== "")]),
  };
}

/** The content that decides whether a draft differs from its stored pack. */
export function comparablePack(value: ContextPack) {
  const pack = normalizePack(value);
  return JSON.stringify({
    id: pack.id,
    name: pack.name.trim(),
    topic: pack.topic.trim(),
    scope: pack.scope,
    pair: pack.languagePair,
    locked: pack.languagePairLocked,
    rules: pack.terms.map(comparableRule),
    modules: [...pack.selectedTemplateModuleIds].sort(),
    trial: (pack.trialText ?? "").trim(),
  });
}

export function hasUnsavedChanges(drafts: ContextPack[], stored: ContextPack[]): boolean {
  if (drafts.length !== stored.length) return true;
  const byId = new Map(stored.map((p) => [p.id, p]));
  return drafts.some((d) => {
    const s = byId.get(d.id);
    return !s || comparablePack(d) !== comparablePack(s);
  });
}

/** The drafts after the store's list changed: store order, existing drafts kept. */
export function rebaseDrafts(drafts: ContextPack[], stored: ContextPack[]): ContextPack[] {
  const byId = new Map(drafts.map((d) => [d.id, d]));
  return stored.map((p) => byId.get(p.id) ?? structuredClone(normalizePack(p)));
}

export const RULES_PER_PAGE = 10;

export type RuleFilter = "all" | PackScope;

export const filterRules = (rules: CustomRule[], filter: RuleFilter) =>
  filter === "all" ? rules : rules.filter((r) => r.scope === filter);

export const pageCount = (count: number) => Math.max(1, Math.ceil(count / RULES_PER_PAGE));

/** Cuts a parenthesised tail off a column title. */
const bareTitle = (title: string) => title.replace(/\s*[(（].*$/, "").trim();

/** The tab-separated example shown in the empty paste box. */
export function exampleTable(titles: string[], bothLabel: string): string {
  const rows = [
    titles.map(bareTitle),
    [bothLabel, "产品名称", "Product Name", "旧产品名", "Old Product Name"],
    [bothLabel, "项目代号", "Project Codename", "临时代号", "Temporary Codename"],
    [bothLabel, "客户名称", "Customer Name", "客户简称", "Customer Nickname"],
  ];
  return rows.map((r) => r.join("\t")).join("\n");
}

export type TrialDirection = "ab" | "ba";

export function trialLanguages(pack: ContextPack, direction: TrialDirection) {
  const { a, b } = pack.languagePair;
  return direction === "ab"
    ? { sourceLang: a, targetLang: b, role: "speak" as const }
    : { sourceLang: b, targetLang: a, role: "listen" as const };
}

const nfkc = (s: string) => s.normalize("NFKC").trim().toLowerCase();

/** The lines listing what took effect in a trial, each once (case-insensitive). */
export function appliedRuleLines(
  pack: ContextPack,
  direction: TrialDirection,
  sentence: string,
  result: string,
  moduleTerms: Array<{ moduleName: string; terms: TemplateTerm[] }>,
): string[] {
  if (result.trim() === "") return [];
  const { sourceLang, targetLang, role } = trialLanguages(pack, direction);
  const text = nfkc(sentence);
  const out = nfkc(result);
  const lines: string[] = [];
  const seen = new Set<string>();
  const push = (line: string) => {
    if (seen.has(line.toLowerCase())) return;
    seen.add(line.toLowerCase());
    lines.push(line);
  };
  const spans: Array<[number, number]> = [];
  const lowerSentence = sentence.toLowerCase();
  for (const rule of pack.terms) {
    if (rule.scope !== "both" && rule.scope !== role) continue;
    const target = rule.variants[targetLang]?.text ?? "";
    for (const writing of [rule.variants[sourceLang]?.text ?? "", ...Object.values(rule.variants).map((v) => v.text)]) {
      const w = writing.trim();
      if (w === "" || w === target) continue;
      const at = lowerSentence.indexOf(w.toLowerCase());
      if (at >= 0) spans.push([at, at + w.length]);
      if (text.includes(nfkc(w)) && target.trim() !== "" && out.includes(nfkc(target)))
        push(`${w} -> ${target.trim()}`);
    }
  }
  for (const { moduleName, terms } of moduleTerms) {
    for (const m of findModuleTerms(sentence, terms, sourceLang, targetLang, spans)) {
      const targetWriting = m.term.variants[targetLang]?.text || (targetLang === "en" ? m.term.fixedTranslation : "");
      if (!targetWriting || !out.includes(nfkc(targetWriting))) continue;
      push(
        m.writing === targetWriting
          ? `${moduleName} · ${m.writing}`
          : `${moduleName} · ${m.writing} -> ${targetWriting}`,
      );
    }
  }
  return lines;
}

/** Packs of the same language pair (either way round) whose rules can be copied into `draft`. */
export function copySourcesFor(drafts: readonly ContextPack[], draft: ContextPack): ContextPack[] {
  return drafts.filter(
    (p) =>
      p.id !== draft.id &&
      ((p.languagePair.a === draft.languagePair.a && p.languagePair.b === draft.languagePair.b) ||
        (p.languagePair.a === draft.languagePair.b && p.languagePair.b === draft.languagePair.a)),
  );
}

/** What importing or copying a rule will do under `policy`. */
export function duplicateResultText(t: EditorTexts, result: BatchResult, policy: DuplicatePolicy): string {
  if (result === "conflict") return t.possibleConflict;
  if (result === "duplicate")
    return policy === "replace" ? t.duplicateReplace : policy === "skip" ? t.duplicateSkip : t.duplicate;
  return t.importable;
}
