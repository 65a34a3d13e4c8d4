// The rules that keep the conversation's language pairs valid. Pure functions.
import { RECOGNISED_LANGUAGES, isRecognisedLanguage } from "../languages/languages";

export const AUTO = "auto";
export const UNKNOWN = "unknown";

export function normalise(x: unknown, fallback: unknown): string {
  if (isRecognisedLanguage(x)) return x;
  if (isRecognisedLanguage(fallback)) return fallback;
  return "en";
}

export function normaliseSource(x: unknown, fallback: unknown): string {
  if (x === AUTO || isRecognisedLanguage(x)) return x as string;
  if (fallback === AUTO || isRecognisedLanguage(fallback)) return fallback as string;
  return AUTO;
}

export function speakTarget(x: unknown): string {
  return x === UNKNOWN || isRecognisedLanguage(x) ? (x as string) : UNKNOWN;
}

export function defaultCounterpart(x: string): string {
  return x === "en" ? "zh" : "en";
}

export function alternative(x: string, candidates: ReadonlyArray<string | null | undefined>): string {
  for (const c of candidates) {
    if (c && c !== AUTO && c !== UNKNOWN && isRecognisedLanguage(c) && c !== x) return c;
  }
  const counterpart = defaultCounterpart(x);
  if (counterpart !== x) return counterpart;
  return RECOGNISED_LANGUAGES.find((l) => l !== x) ?? "en";
}

export interface ListenPair {
  source: string;
  target: string;
}

export interface PairOutcome<T> {
  pair: T;
  /** The rule changed one side so the two differ. */
  adjusted: boolean;
}

export function listenPair(
  source: unknown,
  target: unknown,
  current: { listenSource?: string | null; listenTarget?: string | null },
  which: "source" | "target" | "pair",
): PairOutcome<ListenPair> {
  const s = normaliseSource(source, current.listenSource ?? AUTO);
  const t = normalise(target, current.listenTarget ?? "en");
  if (s === AUTO || s !== t) return { pair: { source: s, target: t }, adjusted: false };
  if (which === "target")
    return { pair: { source: alternative(t, [current.listenTarget]), target: t }, adjusted: true };
  const candidate = which === "source" ? current.listenSource : current.listenTarget;
  return { pair: { source: s, target: alternative(s, [candidate]) }, adjusted: true };
}

export interface LinkedPair {
  my: string;
  other: string;
}

export function linkedPair(
  my: unknown,
  other: unknown,
  previousMy: string,
  previousOther: string,
  which: "my" | "counterparty" | "pair",
): PairOutcome<LinkedPair> {
  const m = normalise(my, previousMy);
  const o = speakTarget(other);
  if (o === UNKNOWN || o !== m) return { pair: { my: m, other: o }, adjusted: false };
  if (which === "counterparty") return { pair: { my: alternative(o, [previousOther]), other: o }, adjusted: true };
  return { pair: { my: m, other: alternative(m, [which === "my" ? previousMy : previousOther]) }, adjusted: true };
}

export interface ConversationLanguages {
  listenSourceLang: string;
  listenTargetLang: string;
  speakSourceLang: string;
  speakTargetLang: string;
}

/** A linked pair written out as the four direction values. */
export function linkedForm(pair: LinkedPair): ConversationLanguages {
  return {
    listenSourceLang: pair.other === UNKNOWN ? AUTO : pair.other,
    listenTargetLang: pair.my,
    speakSourceLang: pair.my,
    speakTargetLang: pair.other,
  };
}

/** Whether stored pairs mirror each other, as a linked conversation writes them. */
export function pairsMirror(l: ConversationLanguages): boolean {
  if (l.listenTargetLang !== l.speakSourceLang) return false;
  if (l.speakTargetLang === UNKNOWN) return l.listenSourceLang === AUTO;
  return l.listenSourceLang === l.speakTargetLang || l.listenSourceLang === AUTO;
}

/** The primary code of a detected language: lower case, "_" read as "-", the part before "-". */
export function primaryLanguageCode(code: string): string {
  return code.trim().toLowerCase().replace(/_/g, "-").split("-")[0];
}
