// Context packs: the pack and rule records, their normalisation, the
// duplicate and conflict test, merging rules into a pack, and the recognition
// hint terms a pack gives a direction.
import { normalizePackLanguage, packAppliesTo } from "../glossary/applicability";

export { normalizePackLanguage };

export type PackScope = "both" | "listen" | "speak";
export type DuplicatePolicy = "merge" | "replace" | "skip";

export interface LanguagePair {
  a: string;
  b: string;
}

export interface CustomRule {
  id: string;
  concept: { label: string; language: string };
  scope: PackScope;
  variants: Record<string, { text: string }>;
  avoid: Record<string, string[]>;
}

export interface PreparedLibrary {
  version: string;
  hash: string;
  expiresAt?: string | null;
}

export interface ContextPack {
  id: string;
  name: string;
  version: number;
  topic: string;
  scope: PackScope;
  languagePair: LanguagePair;
  languagePairLocked: boolean;
  terms: CustomRule[];
  selectedTemplateModuleIds: string[];
  updatedAt: string;
  trialText?: string;
  templateLibrary?: PreparedLibrary;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function normalizeScope(value: unknown): PackScope {
  return value === "listen" || value === "speak" ? value : "both";
}

export function normalizeLanguagePair(value: unknown): LanguagePair {
  const pair = isRecord(value) ? value : {};
  const a = normalizePackLanguage(pair.a) || "zh";
  let b = normalizePackLanguage(pair.b) || "en";
  if (a === b) b = a === "en" ? "zh" : "en";
  return { a, b };
}

const CJK = /[\u3400-\u9fff]/;

export function normalizeRule(value: unknown): CustomRule {
  const raw = isRecord(value) ? value : {};
  const variants: Record<string, { text: string }> = {};
  for (const [key, v] of Object.entries(isRecord(raw.variants) ? raw.variants : {})) {
    const lang = normalizePackLanguage(key);
    if (!lang) continue;
    const text = typeof v === "string" ? v : isRecord(v) ? str(v.text) : "";
    variants[lang] = { text: text.trim() };
  }
  const avoid: Record<string, string[]> = {};
  for (const [key, v] of Object.entries(isRecord(raw.avoid) ? raw.avoid : {})) {
    const lang = normalizePackLanguage(key);
    if (!lang) continue;
    const items = Array.isArray(v) ? v.map(str) : typeof v === "string" ? v.split(/[,，;；]/) : [];
    avoid[lang] = items.map((s) => s.trim()).filter((s) => s !== "");
  }
  const concept = isRecord(raw.concept) ? raw.concept : {};
  const conceptLanguage = normalizePackLanguage(concept.language);
  const firstFilled = Object.values(variants).find((v) => v.text !== "")?.text ?? "";
  const label =
    str(concept.label).trim() || (conceptLanguage ? (variants[conceptLanguage]?.text ?? "") : "") || firstFilled;
  const language = conceptLanguage || (label === "" ? "zh" : CJK.test(label) ? "zh" : "en");
  if (!variants[language]?.text) variants[language] = { text: label };
  return { id: str(raw.id), concept: { label, language }, scope: normalizeScope(raw.scope), variants, avoid };
}

/** The rule's writing in `language`, else the concept language's, else the first other filled one. */
export function ruleWriting(rule: CustomRule, language: string): string {
  const lang = normalizePackLanguage(language);
  const own = rule.variants[lang]?.text;
  if (own) return own;
  const concept = rule.variants[rule.concept.language]?.text;
  if (concept) return concept;
  return Object.values(rule.variants).find((v) => v.text !== "")?.text ?? "";
}

const MODULE_ID = /^[a-z0-9-]+\/[a-z0-9-]+$/;

export function normalizePack(value: unknown): ContextPack {
  const raw = isRecord(value) ? value : {};
  const moduleIds: string[] = [];
  for (const id of Array.isArray(raw.selectedTemplateModuleIds) ? raw.selectedTemplateModuleIds : []) {
    if (typeof id === "string" && MODULE_ID.test(id) && !id.startsWith("healthcare/") && !moduleIds.includes(id))
      moduleIds.push(id);
  }
  const pack: ContextPack = {
    id: str(raw.id),
    name: str(raw.name),
    version: typeof raw.version === "number" && Number.isFinite(raw.version) ? raw.version : 1,
    topic: str(raw.topic),
    scope: normalizeScope(raw.scope),
    languagePair: normalizeLanguagePair(raw.languagePair),
    languagePairLocked: typeof raw.languagePairLocked === "boolean" ? raw.languagePairLocked : true,
    terms: (Array.isArray(raw.terms) ? raw.terms : []).map(normalizeRule),
    selectedTemplateModuleIds: moduleIds,
    updatedAt: str(raw.updatedAt),
  };
  // The last trial sentence, kept trimmed; a blank one is no sentence at all.
  const trialText = str(raw.trialText).trim();
  if (trialText !== "") pack.trialText = trialText;
  if (
    isRecord(raw.templateLibrary) &&
    typeof raw.templateLibrary.version === "string" &&
    typeof raw.templateLibrary.hash === "string"
  ) {
    const lib: PreparedLibrary = { version: raw.templateLibrary.version, hash: raw.templateLibrary.hash };
    if (typeof raw.templateLibrary.expiresAt === "string" || raw.templateLibrary.expiresAt === null)
      lib.expiresAt = raw.templateLibrary.expiresAt;
    pack.templateLibrary = lib;
  }
  return pack;
}

const fold = (s: string) => s.trim().toLowerCase();

/** Whether one of the pack's rules writes, in some language, what it also avoids there. */
export function packHasConflict(pack: Pick<ContextPack, "terms">): boolean {
  return pack.terms.some((rule) =>
    Object.entries(rule.avoid).some(([lang, avoided]) => {
      const writing = fold(ruleWriting(rule, lang));
      return writing !== "" && avoided.some((a) => fold(a) === writing);
    }),
  );
}

const comparable = (s: string | undefined) => (s ?? "").normalize("NFKC").trim().replace(/\s+/g, " ").toLowerCase();

export type RuleMatch = { kind: "none" } | { kind: "duplicate"; index: number } | { kind: "conflict"; index: number };

/** Tests a candidate rule against a list of rules for a language pair. */
export function matchRule(candidate: CustomRule, rules: CustomRule[], pair: LanguagePair): RuleMatch {
  const ca = comparable(candidate.variants[pair.a]?.text);
  const cb = comparable(candidate.variants[pair.b]?.text);
  if (ca === "" && cb === "") return { kind: "none" };
  let conflict = -1;
  for (let i = 0; i < rules.length; i++) {
    const ra = comparable(rules[i].variants[pair.a]?.text);
    const rb = comparable(rules[i].variants[pair.b]?.text);
    const matchA = ca !== "" && ca === ra;
    const matchB = cb !== "" && cb === rb;
    if (!matchA && !matchB) continue;
    const differsA = ca !== "" && ra !== "" && ca !== ra;
    const differsB = cb !== "" && rb !== "" && cb !== rb;
    if ((matchA && differsB) || (matchB && differsA)) {
      if (conflict < 0) conflict = i;
      continue;
    }
    return { kind: "duplicate", index: i };
  }
  return conflict >= 0 ? { kind: "conflict", index: conflict } : { kind: "none" };
}

function mergeAvoid(existing: Record<string, string[]>, incoming: Record<string, string[]>): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const lang of new Set([...Object.keys(existing), ...Object.keys(incoming)])) {
    const seen = new Set<string>();
    const list: string[] = [];
    for (const item of [...(existing[lang] ?? []), ...(incoming[lang] ?? [])]) {
      const t = item.trim();
      if (t === "" || seen.has(t.toLowerCase())) continue;
      seen.add(t.toLowerCase());
      list.push(t);
    }
    out[lang] = list;
  }
  return out;
}

export interface AddRulesOutcome {
  terms: CustomRule[];
  added: number;
  merged: number;
  replaced: number;
  skipped: number;
  conflicts: number;
}

/** Adds rules in order under a duplicate policy; later rules are tested against earlier additions. */
export function addRulesToPack(
  terms: CustomRule[],
  incoming: CustomRule[],
  pair: LanguagePair,
  policy: DuplicatePolicy = "merge",
): AddRulesOutcome {
  const out: AddRulesOutcome = { terms: terms.slice(), added: 0, merged: 0, replaced: 0, skipped: 0, conflicts: 0 };
  for (const rule of incoming.map(normalizeRule)) {
    const match = matchRule(rule, out.terms, pair);
    if (match.kind === "conflict") {
      out.conflicts++;
    } else if (match.kind === "duplicate") {
      const existing = out.terms[match.index];
      if (policy === "skip") out.skipped++;
      else if (policy === "replace") {
        out.terms[match.index] = { ...rule, id: existing.id };
        out.replaced++;
      } else {
        out.terms[match.index] = { ...existing, avoid: mergeAvoid(existing.avoid, rule.avoid) };
        out.merged++;
      }
    } else {
      out.terms.push(rule);
      out.added++;
    }
  }
  return out;
}

const STOP_WORDS = new Set([
  "a",
  "an",
  "and",
  "are",
  "for",
  "in",
  "is",
  "of",
  "on",
  "or",
  "the",
  "to",
  "with",
  "一个",
  "这个",
  "那个",
  "我们",
  "你们",
  "他们",
  "的",
  "了",
  "是",
  "在",
]);
export const HINT_TERM_LIMIT = 20;
export const HINT_TERM_LENGTH = 80;

/** Up to 20 distinct writings of the pack's rules, the source language's first, sent as recognition hints. */
export function recognitionHintTerms(
  pack: ContextPack | null | undefined,
  direction: { sourceLang: string; targetLang: string; role?: "listen" | "speak" },
): string[] {
  if (!pack || !packAppliesTo(pack, direction)) return [];
  const source = normalizePackLanguage(direction.sourceLang);
  const out: string[] = [];
  const seen = new Set<string>();
  for (const rule of pack.terms) {
    const writings = [
      ruleWriting(rule, source),
      ...Object.values(rule.variants).map((v) => v.text),
      rule.concept.label,
    ];
    for (const writing of writings) {
      const t = writing.trim();
      if (t === "" || !/[\p{L}\p{N}]/u.test(t) || STOP_WORDS.has(t.toLowerCase())) continue;
      const cut = Array.from(t).slice(0, HINT_TERM_LENGTH).join("");
      const key = cut.toLowerCase();
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(cut);
      if (out.length >= HINT_TERM_LIMIT) return out;
    }
  }
  return out;
}

const randomBase36 = (n: number) =>
  Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join("");

export const newPackId = (now = Date.now()) => `pack-${now}-${randomBase36(4)}`;
export const newRuleId = (now = Date.now()) => `term-${now}-${randomBase36(4)}`;
export const batchRuleId = (index: number, now = Date.now()) => `batch-${now}-${index}`;
