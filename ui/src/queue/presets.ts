// Common phrases: the eight built-in ones, the user's own, their language
// versions and the keys under which their synthesised audio is cached.
import { isTranslationLanguage, RECOGNISED_LANGUAGES } from "../languages/languages";
import { presetsStorage } from "../storage/keys";

export interface PhraseVersion {
  text: string;
  audioPath: string | null;
  durationSec: number;
  voiceKey: string | null;
}

export interface PhrasePreset {
  id: number;
  sourceText: string;
  /** Language of the original, or "unknown". Built-in phrases have none. */
  sourceLanguage?: string;
  custom: boolean;
  translations: Record<string, PhraseVersion>;
  /** The English phrase a built-in one stands for. */
  builtinKey?: string;
}

export const BUILTIN_KEYS = [
  "Yes",
  "No",
  "That's right",
  "Thank you",
  "Sorry, could you say that again?",
  "I agree",
  "Could you say that again?",
  "Goodbye",
] as const;

export type BuiltinKey = (typeof BUILTIN_KEYS)[number];

/** Fixed versions of the built-in phrases, in the order of `BUILTIN_KEYS`. */
const BUILTIN_TABLE: Record<string, readonly string[]> = {
  en: BUILTIN_KEYS,
  zh: ["是", "不是", "是这样的", "谢谢", "抱歉，你能再说一遍吗？", "我同意", "你能再说一遍吗？", "再见"],
  es: [
    "Sí",
    "No",
    "Así es",
    "Gracias",
    "Perdón, ¿podría repetirlo?",
    "Estoy de acuerdo",
    "¿Podría repetirlo?",
    "Adiós",
  ],
  fr: [
    "Oui",
    "Non",
    "C'est exact",
    "Merci",
    "Pardon, pourriez-vous répéter ?",
    "Je suis d'accord",
    "Pourriez-vous répéter ?",
    "Au revoir",
  ],
  de: [
    "Ja",
    "Nein",
    "Genau",
    "Danke",
    "Entschuldigung, könnten Sie das wiederholen?",
    "Ich stimme zu",
    "Könnten Sie das wiederholen?",
    "Auf Wiedersehen",
  ],
  ja: [
    "はい",
    "いいえ",
    "その通りです",
    "ありがとうございます",
    "すみません、もう一度言っていただけますか？",
    "賛成です",
    "もう一度言っていただけますか？",
    "さようなら",
  ],
  ru: [
    "Да",
    "Нет",
    "Совершенно верно",
    "Спасибо",
    "Извините, не могли бы вы повторить?",
    "Я согласен",
    "Не могли бы вы повторить?",
    "До свидания",
  ],
  pt: ["Sim", "Não", "Isso mesmo", "Obrigado", "Desculpe, pode repetir?", "Concordo", "Pode repetir?", "Tchau"],
  hi: [
    "हाँ",
    "नहीं",
    "यह सही है",
    "धन्यवाद",
    "माफ़ कीजिए, क्या आप फिर से कह सकते हैं?",
    "मैं सहमत हूँ",
    "क्या आप फिर से कह सकते हैं?",
    "अलविदा",
  ],
  ar: ["نعم", "لا", "هذا صحيح", "شكرًا", "عذرًا، هل يمكنك تكرار ذلك؟", "أوافق", "هل يمكنك تكرار ذلك؟", "مع السلامة"],
};

export function builtinTranslation(key: string, language: string): string | null {
  const index = (BUILTIN_KEYS as readonly string[]).indexOf(key);
  const row = BUILTIN_TABLE[language];
  return index >= 0 && row ? row[index] : null;
}

/** The eight built-in phrases for a language (English originals where it has no fixed versions). */
export function buildBuiltinPresets(language: string): PhrasePreset[] {
  return BUILTIN_KEYS.map((key, i) => {
    const fixed = builtinTranslation(key, language);
    const translations: Record<string, PhraseVersion> = {};
    if (fixed !== null) translations[language] = { text: fixed, audioPath: null, durationSec: 0, voiceKey: null };
    return { id: i + 1, sourceText: fixed ?? key, custom: false, translations, builtinKey: key };
  });
}

// ---- languages of a phrase ---------------------------------------------------------

const LATIN = /\p{Script=Latin}/u;
const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const KANA = /[\p{Script=Hiragana}\p{Script=Katakana}]/u;
const HANGUL = /\p{Script=Hangul}/u;
const HAN = /\p{Script=Han}/u;
const CHINESE_MARKERS = /[吗们这说请谢没为语个让听]/u;

function normalisePhrase(text: string): string {
  return text.toLowerCase().replace(/[\p{P}\p{S}\s]/gu, "");
}

/** The language a phrase's original is written in, or null when it cannot be told. */
export function detectOriginLanguage(text: string): string | null {
  if (LATIN.test(text) && CJK.test(text)) return null;
  const norm = normalisePhrase(text);
  if (!/\p{L}/u.test(norm)) return null;
  const matches = RECOGNISED_LANGUAGES.filter((lang) =>
    (BUILTIN_TABLE[lang] ?? []).some((p) => normalisePhrase(p) === norm),
  );
  if (matches.length === 1) return matches[0];
  if (matches.length > 1) return null;
  const hangul = HANGUL.test(text);
  if (KANA.test(text) && !hangul) return "ja";
  if (hangul && !HAN.test(text)) return "ko";
  if (CHINESE_MARKERS.test(text) && !hangul) return "zh";
  return null;
}

/** Origin language: none for "unknown", a valid code as is, else detected. */
export function originLanguage(preset: PhrasePreset): string | null {
  const lang = preset.sourceLanguage;
  if (lang === "unknown") return null;
  if (isTranslationLanguage(lang)) return lang;
  return detectOriginLanguage(preset.sourceText);
}

export function versionText(preset: PhrasePreset, language: string): string | null {
  if (!preset.custom && preset.builtinKey) {
    const fixed = builtinTranslation(preset.builtinKey, language);
    if (fixed !== null) return fixed;
  }
  const stored = preset.translations[language]?.text;
  if (stored) return stored;
  if (preset.custom && originLanguage(preset) === language) return preset.sourceText;
  return null;
}

export function displayText(preset: PhrasePreset, language: string): string {
  return versionText(preset, language) ?? preset.sourceText;
}

// ---- stored phrases ----------------------------------------------------------------

function readVersions(value: unknown): Record<string, PhraseVersion> {
  const out: Record<string, PhraseVersion> = {};
  if (typeof value !== "object" || value === null || Array.isArray(value)) return out;
  for (const [lang, raw] of Object.entries(value as Record<string, unknown>)) {
    if (typeof raw !== "object" || raw === null) continue;
    const v = raw as Record<string, unknown>;
    if (typeof v.text !== "string") continue;
    out[lang] = {
      text: v.text,
      audioPath: typeof v.audioPath === "string" ? v.audioPath : null,
      durationSec: typeof v.durationSec === "number" && Number.isFinite(v.durationSec) ? v.durationSec : 0,
      voiceKey: typeof v.voiceKey === "string" ? v.voiceKey : null,
    };
  }
  return out;
}

const validId = (id: unknown): id is number => typeof id === "number" && Number.isInteger(id) && id > 8;

/**
 * The user's phrases as stored, normalised: old entries renumbered above the
 * built-in ids, languages checked, the next id raised. A changed list is written back.
 */
export function loadCustomPresets(): PhrasePreset[] {
  let stored: unknown[];
  let storedText: string | null;
  try {
    stored = presetsStorage.readCustom();
    storedText = JSON.stringify(stored);
  } catch {
    return [];
  }
  const entries = stored.filter(
    (e): e is Record<string, unknown> => typeof e === "object" && e !== null && !Array.isArray(e),
  );
  const withText = entries
    .map((e) => ({
      e,
      text: typeof e.sourceText === "string" ? e.sourceText : typeof e.text === "string" ? e.text : "",
    }))
    .filter(({ text }) => text !== "");
  const largest = withText.reduce((max, { e }) => (validId(e.id) ? Math.max(max, e.id as number) : max), 8);
  let next = largest + 1;
  const list: PhrasePreset[] = withText.map(({ e, text }) => {
    const id = validId(e.id) ? e.id : next++;
    const lang = e.sourceLanguage;
    const sourceLanguage =
      lang === "unknown" || isTranslationLanguage(lang) ? (lang as string) : (detectOriginLanguage(text) ?? "unknown");
    return { id, sourceText: text, sourceLanguage, custom: true, translations: readVersions(e.translations) };
  });
  const maxId = list.reduce((max, p) => Math.max(max, p.id), 8);
  if (presetsStorage.readNextId() <= maxId) presetsStorage.writeNextId(maxId + 1);
  if (JSON.stringify(list) !== storedText) presetsStorage.writeCustom(list);
  return list;
}

/** Takes the next id for a new phrase of the user. */
export function takeNextPresetId(existing: readonly PhrasePreset[] = []): number {
  const stored = presetsStorage.readNextId();
  const n = Math.max(stored, ...existing.map((p) => p.id + 1));
  presetsStorage.writeNextId(Math.max(n + 1, stored + 1));
  return n;
}

// ---- voice key and audio cache key ---------------------------------------------------

export interface VoiceKeyInput {
  userId: string | null;
  language: string;
  voiceId: string | null;
  voiceVersion: number | null;
  gender: string;
  speed: string;
  model: string | null;
  baseUrl: string;
}

/** Identifies how phrase audio was made; cached audio is reused only under the same key. */
export function voiceKey(v: VoiceKeyInput): string {
  return JSON.stringify([
    v.userId,
    v.language,
    v.voiceId ?? v.gender,
    v.voiceId ? (v.voiceVersion ?? 0) : 0,
    v.speed,
    v.model,
    v.baseUrl,
  ]);
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** "{phrase id}-{language}-{sha256 of [voice key, text]}"; the host stores it as "{key}.wav". */
export async function audioCacheKey(presetId: number, language: string, key: string, text: string): Promise<string> {
  return `${presetId}-${language}-${await sha256Hex(JSON.stringify([key, text]))}`;
}
