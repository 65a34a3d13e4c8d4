// Assembly of the main dictionary of a UI language from its layers.
import type { Dictionary, DictValue, LanguageLayers } from "./dict/types";
import type { UiLanguage } from "./languages";
import en from "./dict/en";
import zhHans from "./dict/zh-Hans";
import ja from "./dict/ja";
import ko from "./dict/ko";
import es from "./dict/es";
import de from "./dict/de";
import fr from "./dict/fr";
import pt from "./dict/pt";

export type { Dictionary, DictValue, LanguageLayers };
export type { TextKey } from "./dict/en";

export const LANGUAGE_LAYERS: Record<UiLanguage, LanguageLayers> = {
  en,
  "zh-Hans": zhHans,
  ja,
  ko,
  es,
  de,
  fr,
  pt,
};

/** Languages whose account texts come from a separate supplement. */
const ACCOUNT_SUPPLEMENT: readonly UiLanguage[] = ["ja", "ko", "es", "de", "fr", "pt"];

export const DEFAULT_MEETING_MIC_NAME = "Parlanto Microphone";

/**
 * Layers in order, later ones replacing earlier ones key by key: English general,
 * the language's general, its account supplement, meeting preparation, subtitles,
 * runtime issues, legal and support, playback.
 */
export function layeredDictionary(
  language: UiLanguage,
  layers: Record<UiLanguage, LanguageLayers> = LANGUAGE_LAYERS,
): Dictionary {
  const own = layers[language] ?? layers.en;
  const stack: Array<Dictionary | undefined> = [
    layers.en.general,
    own.general,
    ACCOUNT_SUPPLEMENT.includes(language) ? own.account : undefined,
    own.meetingPrep,
    own.subtitles,
    own.runtime,
    own.legal,
    own.playback,
  ];
  const out: Dictionary = {};
  for (const layer of stack) if (layer) Object.assign(out, layer);
  return out;
}

function replaceInValue(value: DictValue, name: string): DictValue {
  if (typeof value === "string") return value.split("{meetingMicDeviceName}").join(name);
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const out: Record<string, DictValue> = {};
    for (const [k, v] of Object.entries(value)) out[k] = replaceInValue(v, name);
    return out;
  }
  return value;
}

export interface MeetingMicCapabilities {
  meetingMicDeviceName?: string | null;
}

/**
 * The main dictionary of a language plus its playback layer, with every
 * "{meetingMicDeviceName}" replaced by the meeting microphone's name.
 */
export function buildUiTexts(
  language: UiLanguage,
  capabilities?: MeetingMicCapabilities | null,
  layers: Record<UiLanguage, LanguageLayers> = LANGUAGE_LAYERS,
): Dictionary {
  const own = layers[language] ?? layers.en;
  const merged: Dictionary = { ...layeredDictionary(language, layers), ...own.playback };
  const name = capabilities?.meetingMicDeviceName?.trim() || DEFAULT_MEETING_MIC_NAME;
  const out: Dictionary = {};
  for (const [k, v] of Object.entries(merged)) out[k] = replaceInValue(v, name);
  return out;
}

/** Fills "{name}" placeholders; every occurrence is replaced. */
export function fillText(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, key: string) =>
    Object.prototype.hasOwnProperty.call(values, key) ? String(values[key]) : whole,
  );
}

/** A text value of the dictionary, or the key itself when it is missing. */
export function textOf(dict: Dictionary, key: string): string {
  const v = dict[key];
  return typeof v === "string" ? v : key;
}
