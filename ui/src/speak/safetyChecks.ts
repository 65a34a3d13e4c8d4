// Checks a reply's translation against its source before it is spoken into the
// meeting: numbers, dates, amounts, negations and the active pack's wordings.
// Pure functions; the composer decides when to run them.

export type SafetyKind =
  "number" | "date" | "amount" | "name" | "negation" | "specified_writing" | "forbidden_translation";

export interface SafetyItem {
  kind: string;
  source: string[];
  translated: string[];
}

/** One source form of a pack term with its wording for the speak target. */
export interface SafetyTerm {
  source: string;
  /** The required writing in the target language; blank when the term sets none. */
  target: string;
  /** Avoided translations, as stored (separators are split here). */
  avoid: string[];
}

// "As a word": no letter or digit on either side, in any script.
const NOT_WORD_BEFORE = "(?<![\\p{L}\\p{N}])";
const NOT_WORD_AFTER = "(?![\\p{L}\\p{N}])";

const NUMBER_WORD_VALUES: Record<string, number> = {
  zero: 0,
  one: 1,
  two: 2,
  three: 3,
  four: 4,
  five: 5,
  six: 6,
  seven: 7,
  eight: 8,
  nine: 9,
  ten: 10,
  eleven: 11,
  twelve: 12,
  thirteen: 13,
  fourteen: 14,
  fifteen: 15,
  sixteen: 16,
  seventeen: 17,
  eighteen: 18,
  nineteen: 19,
  twenty: 20,
  thirty: 30,
  forty: 40,
  fifty: 50,
  sixty: 60,
  seventy: 70,
  eighty: 80,
  ninety: 90,
};
const LEADING_WORDS = Object.keys(NUMBER_WORD_VALUES)
  .sort((a, b) => b.length - a.length)
  .join("|");
const FOLLOWING_WORDS = "one|two|three|four|five|six|seven|eight|nine|hundred";
const DIGITS = "[-+]?\\d+(?:[.,]\\d+)?";

const NUMBER_PATTERN = new RegExp(
  `${DIGITS}%?|${NOT_WORD_BEFORE}(?:${LEADING_WORDS})(?:[\\s-]+(?:${FOLLOWING_WORDS}))*${NOT_WORD_AFTER}`,
  "giu",
);
const DATE_PATTERN = /\b(?:\d{1,4}[/-]\d{1,2}(?:[/-]\d{1,4})?|\d{1,2}:\d{2}(?:\s?[ap]m)?)\b/giu;

const LATIN_CURRENCY_WORDS = "usd|eur|gbp|jpy|cny|rmb|dollars?|euros?|pounds?|yen|yuan";
const CJK_CURRENCY_WORDS = "美元|美金|欧元|英镑|日元|人民币|元|円";
const AMOUNT_PATTERN = new RegExp(
  `[$€£¥￥]\\s?${DIGITS}|${DIGITS}\\s?(?:(?:${LATIN_CURRENCY_WORDS})${NOT_WORD_AFTER}|${CJK_CURRENCY_WORDS})`,
  "giu",
);

// Currency words count when they start the text or follow a digit or a blank.
const wordAfterDigitOrBlank = (words: string) => new RegExp(`(?:^|(?<=[\\d\\s]))(?:${words})${NOT_WORD_AFTER}`, "iu");
const CURRENCY_TABLE: Array<[RegExp, string[]]> = [
  [/\$/u, ["usd"]],
  [wordAfterDigitOrBlank("usd|dollars?"), ["usd"]],
  [/美元|美金/u, ["usd"]],
  [/€/u, ["eur"]],
  [wordAfterDigitOrBlank("eur|euros?"), ["eur"]],
  [/欧元/u, ["eur"]],
  [/£/u, ["gbp"]],
  [wordAfterDigitOrBlank("gbp|pounds?"), ["gbp"]],
  [/英镑/u, ["gbp"]],
  [/[¥￥]/u, ["cny", "jpy"]],
  [wordAfterDigitOrBlank("cny|rmb|yuan"), ["cny"]],
  [/人民币|元/u, ["cny"]],
  [wordAfterDigitOrBlank("jpy|yen"), ["jpy"]],
  [/日元|円/u, ["jpy"]],
];

const NEGATION_WORDS = [
  "no",
  "not",
  "never",
  "without",
  "cannot",
  "can't",
  "won't",
  "don't",
  "isn't",
  "aren't",
  "nicht",
  "kein",
  "keine",
  "nunca",
  "sin",
  "não",
  "jamais",
  "ne",
  "pas",
];
const NEGATION_PATTERN = new RegExp(
  `${NOT_WORD_BEFORE}(?:${NEGATION_WORDS.map((w) => w.replace(/'/g, "['’]")).join("|")})${NOT_WORD_AFTER}|不|没|无|未|勿|ない|ません|아니|않`,
  "giu",
);

function matches(text: string, pattern: RegExp): string[] {
  return Array.from(text.matchAll(pattern), (m) => m[0].trim()).filter((m) => m !== "");
}

const WORD_ONLY = new RegExp(
  `^(?:${LEADING_WORDS}|${FOLLOWING_WORDS})(?:[\\s-]+(?:${LEADING_WORDS}|${FOLLOWING_WORDS}))*$`,
  "iu",
);

/** The comparable form of a number match: digits read as a number, words summed. */
export function normalizeNumber(match: string): string {
  const text = match.trim();
  if (WORD_ONLY.test(text)) {
    let value = 0;
    for (const word of text.toLowerCase().split(/[\s-]+/)) {
      if (word === "hundred") value = (value === 0 ? 1 : value) * 100;
      else value += NUMBER_WORD_VALUES[word] ?? 0;
    }
    return String(value);
  }
  const percent = text.endsWith("%");
  const plain = text.replace(/[,%]/g, "");
  const n = Number(plain);
  if (plain === "" || !Number.isFinite(n)) return text;
  return String(n) + (percent ? "%" : "");
}

const sortedEqual = (a: string[], b: string[]) => {
  if (a.length !== b.length) return false;
  const x = [...a].sort();
  const y = [...b].sort();
  return x.every((v, i) => v === y[i]);
};

export function checkNumbers(source: string, translated: string): SafetyItem | null {
  const s = matches(source, NUMBER_PATTERN);
  const t = matches(translated, NUMBER_PATTERN);
  return sortedEqual(s.map(normalizeNumber), t.map(normalizeNumber))
    ? null
    : { kind: "number", source: s, translated: t };
}

export function checkDates(source: string, translated: string): SafetyItem | null {
  const s = matches(source, DATE_PATTERN);
  const t = matches(translated, DATE_PATTERN);
  const lower = (l: string[]) => l.map((v) => v.toLowerCase());
  return sortedEqual(lower(s), lower(t)) ? null : { kind: "date", source: s, translated: t };
}

interface Amount {
  amount: string;
  currencies: string[];
}

function readAmount(match: string): Amount {
  const first = match.match(new RegExp(DIGITS, "u"));
  const amount = first ? normalizeNumber(first[0]) : match.toLowerCase();
  const found = new Set<string>();
  for (const [pattern, currencies] of CURRENCY_TABLE) if (pattern.test(match)) currencies.forEach((c) => found.add(c));
  const currencies = found.size === 0 ? ["unknown"] : [...found].sort();
  return { amount, currencies };
}

const amountKey = (a: Amount) => `${a.amount}:${a.currencies.join("/")}`;

export function checkAmounts(source: string, translated: string): SafetyItem | null {
  const s = matches(source, AMOUNT_PATTERN);
  const t = matches(translated, AMOUNT_PATTERN);
  const read = (l: string[]) =>
    l.map(readAmount).sort((a, b) => (amountKey(a) < amountKey(b) ? -1 : amountKey(a) > amountKey(b) ? 1 : 0));
  const x = read(s);
  const y = read(t);
  const agree =
    x.length === y.length &&
    x.every((a, i) => a.amount === y[i].amount && a.currencies.some((c) => y[i].currencies.includes(c)));
  return agree ? null : { kind: "amount", source: s, translated: t };
}

export function checkNegations(source: string, translated: string): SafetyItem | null {
  const s = matches(source, NEGATION_PATTERN);
  const t = matches(translated, NEGATION_PATTERN);
  return s.length === t.length ? null : { kind: "negation", source: s, translated: t };
}

const AVOID_SEPARATORS = /[,，;；\r\n]+/u;
const contains = (text: string, part: string) => text.toLowerCase().includes(part.toLowerCase());

export function checkTerms(source: string, translated: string, terms: readonly SafetyTerm[]): SafetyItem[] {
  const out: SafetyItem[] = [];
  for (const term of terms) {
    const form = term.source.trim();
    if (form === "" || !contains(source, form)) continue;
    const target = term.target.trim();
    if (target !== "" && !contains(translated, target))
      out.push({ kind: "specified_writing", source: [form], translated: [target] });
    const avoided = term.avoid
      .flatMap((a) => a.split(AVOID_SEPARATORS))
      .map((a) => a.trim())
      .filter((a) => a !== "");
    const found = [...new Set(avoided.filter((a) => contains(translated, a)))];
    if (found.length > 0) out.push({ kind: "forbidden_translation", source: [form], translated: found });
  }
  return out;
}

/** Every client check, in the order the review lists them. A blank source runs only the term checks. */
export function runSafetyChecks(source: string, translated: string, terms: readonly SafetyTerm[] = []): SafetyItem[] {
  const out: SafetyItem[] = [];
  if (source.trim() !== "") {
    for (const check of [checkNumbers, checkDates, checkAmounts, checkNegations]) {
      const item = check(source, translated);
      if (item) out.push(item);
    }
  }
  out.push(...checkTerms(source, translated, terms));
  return out;
}

interface TermRule {
  concept: { label: string; language: string };
  variants: Record<string, { text: string } | undefined>;
  avoid: Record<string, string[] | undefined>;
}

/**
 * The terms of a pack for the speak pair: every source form of every term
 * (its writing in the source language and, when the concept is in that
 * language, the concept label) with the target writing and avoided translations.
 * The caller passes a pack only when it applies to the pair.
 */
export function safetyTermsOf(
  pack: { terms: readonly TermRule[] } | null | undefined,
  sourceLang: string,
  targetLang: string,
): SafetyTerm[] {
  if (!pack) return [];
  const src = sourceLang.trim().toLowerCase().split(/[-_]/)[0];
  const tgt = targetLang.trim().toLowerCase().split(/[-_]/)[0];
  const out: SafetyTerm[] = [];
  for (const rule of pack.terms) {
    const forms = new Set<string>();
    const own = rule.variants[src]?.text?.trim();
    if (own) forms.add(own);
    if (rule.concept.language === src && rule.concept.label.trim()) forms.add(rule.concept.label.trim());
    const target = rule.variants[tgt]?.text?.trim() ?? "";
    const avoid = rule.avoid[tgt] ?? [];
    for (const source of forms) out.push({ source, target, avoid: [...avoid] });
  }
  return out;
}
