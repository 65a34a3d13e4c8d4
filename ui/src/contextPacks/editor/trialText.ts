// The trial check's texts: the writing-script warning, the generated sample
// sentence, the failure detail, and finding module terms in a sentence.
import type { TemplateTerm } from "../../glossary/catalog";
import type { ContextPack } from "../packs";

const CJK = /[\u3400-\u9fff]/;
const KANA_OR_CJK = /[\u3040-\u30ff\u3400-\u9fff]/;
const HANGUL = /[\uac00-\ud7af]/;
const ANY_EAST_ASIAN = /[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]/;

/** False when a writing does not look like its language (speech may then be inaccurate). */
export function writingFitsLanguage(writing: string, language: string): boolean {
  const t = writing.trim();
  if (t === "") return true;
  switch (language) {
    case "zh":
      return CJK.test(t);
    case "ja":
      return KANA_OR_CJK.test(t);
    case "ko":
      return HANGUL.test(t);
    case "en":
    case "de":
    case "fr":
    case "es":
    case "pt":
      return !ANY_EAST_ASIAN.test(t);
    default:
      return true;
  }
}

export const DEFAULT_TRIAL_SENTENCE = "请确认本次会议中的关键术语和发布计划。";

function joinItems(items: string[], english: boolean): string {
  if (items.length <= 1) return items[0] ?? "";
  if (english)
    return items.length === 2 ? `${items[0]} and ${items[1]}` : `${items.slice(0, -1).join(", ")}, and ${items.at(-1)}`;
  return items.length === 2 ? `${items[0]}和${items[1]}` : `${items.slice(0, -1).join("、")}和${items.at(-1)}`;
}

/** The generated trial sentence for source language `lang`; module terms are the first loaded term of each selected module. */
export function sampleTrialSentence(pack: ContextPack | null, lang: string, moduleTerms: TemplateTerm[] = []): string {
  if (!pack) return DEFAULT_TRIAL_SENTENCE;
  const leadIndex = pack.terms.findIndex((r) => (r.variants[lang]?.text ?? "") !== "");
  const lead = leadIndex >= 0 ? pack.terms[leadIndex].variants[lang].text : "";
  const candidates: string[] = [];
  pack.terms.forEach((r, i) => {
    if (i !== leadIndex) candidates.push(r.variants[lang]?.text || r.concept.label);
  });
  for (const term of moduleTerms)
    candidates.push(term.variants[lang]?.text || (lang === "en" ? term.fixedTranslation : "") || term.source);
  const items: string[] = [];
  const seen = new Set<string>();
  for (const c of candidates) {
    const t = c.trim();
    if (t === "" || seen.has(t.toLowerCase())) continue;
    seen.add(t.toLowerCase());
    items.push(t);
    if (items.length === 3) break;
  }
  const english = lang === "en";
  if (english) {
    if (lead && items.length)
      return `Please ask ${lead} to confirm the launch plan for ${joinItems(items.slice(0, 2), true)}.`;
    if (items.length) return `Please confirm the key terms for ${joinItems(items, true)} in this meeting.`;
    return "Please confirm the key terms and launch plan for this meeting.";
  }
  if (lead && items.length) return `请${lead}确认${joinItems(items.slice(0, 2), false)}的发布计划。`;
  if (items.length) return `请确认${joinItems(items, false)}在本次会议中的关键条款。`;
  const topic = pack.topic.split(/[，。,.\n]/)[0].trim();
  if (topic) return `请确认${topic}的会议安排。`;
  if (pack.name.trim() && pack.name.trim() !== "未命名资料包") return `请确认${pack.name.trim()}中的关键术语。`;
  return DEFAULT_TRIAL_SENTENCE;
}

/** The error detail shown under a failed trial: keys redacted, empty forms dropped, 600 characters at most. */
export function trialFailureDetail(error: unknown): string {
  let text = error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
  text = text.replace(/(^|[^A-Za-z0-9_])(?:sk|gsk)-?[A-Za-z0-9_-]{12,}/g, "$1[redacted-key]");
  if (text === "" || text === "{}" || text === "[object Object]") return "";
  return text.length > 600 ? `${text.slice(0, 600)}...` : text;
}

const WORD = /[A-Za-z0-9_]/;
const KOREAN_PARTICLES = ["에서", "으로", "이", "가", "은", "는", "을", "를", "의", "에", "로", "와", "과"];

function boundaryOk(text: string, start: number, end: number, writing: string): boolean {
  if (WORD.test(writing[0]) && start > 0 && WORD.test(text[start - 1])) return false;
  if (WORD.test(writing[writing.length - 1]) && end < text.length && WORD.test(text[end])) return false;
  return true;
}

function koreanTailOk(text: string, end: number, writing: string): boolean {
  if (!HANGUL.test(writing) || end >= text.length || !HANGUL.test(text[end])) return true;
  const rest = text.slice(end);
  return KOREAN_PARTICLES.some(
    (p) => rest.startsWith(p) && (rest.length === p.length || /[\s\p{P}]/u.test(rest[p.length])),
  );
}

export interface ModuleTermMatch {
  term: TemplateTerm;
  writing: string;
  start: number;
  end: number;
}

/** Module terms in a sentence, outside the given custom-rule spans; the longest match wins and each term counts once. */
export function findModuleTerms(
  sentence: string,
  terms: TemplateTerm[],
  sourceLang: string,
  targetLang: string,
  excluded: Array<[number, number]> = [],
): ModuleTermMatch[] {
  const found: ModuleTermMatch[] = [];
  for (const term of terms) {
    const target = term.variants[targetLang]?.text || (targetLang === "en" ? term.fixedTranslation : "");
    if (!target) continue;
    const variants =
      !sourceLang || sourceLang === "auto" ? Object.values(term.variants) : [term.variants[sourceLang]].filter(Boolean);
    const writings: Array<{ text: string; exact: boolean }> = [];
    for (const v of variants) {
      if (v?.text) writings.push({ text: v.text, exact: term.preserveSource });
      for (const alias of v?.aliases ?? [])
        if (alias) writings.push({ text: alias, exact: term.preserveSource || /^[A-Z0-9 /-]+$/.test(alias) });
    }
    for (const w of writings) {
      const hay = w.exact ? sentence : sentence.toLowerCase();
      const needle = w.exact ? w.text : w.text.toLowerCase();
      for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + 1)) {
        const end = at + needle.length;
        if (!boundaryOk(sentence, at, end, w.text) || !koreanTailOk(sentence, end, w.text)) continue;
        if (excluded.some(([s, e]) => at >= s && end <= e)) continue;
        found.push({ term, writing: w.text, start: at, end });
      }
    }
  }
  found.sort((x, y) => y.end - y.start - (x.end - x.start) || x.start - y.start);
  const kept: ModuleTermMatch[] = [];
  const counted = new Set<string>();
  for (const m of found) {
    if (counted.has(m.term.id)) continue;
    if (kept.some((k) => m.start >= k.start && m.end <= k.end)) continue;
    kept.push(m);
    counted.add(m.term.id);
  }
  return kept.sort((x, y) => x.start - y.start);
}
