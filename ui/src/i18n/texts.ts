// The main texts of the UI: one typed dictionary over every UI language, read
// with `lang.text(key)` in the view tree or `buildUiTexts(language)` outside it.
import type { FeatureTexts } from "./featureDictionary";
import { textsIn } from "./featureDictionary";
import type { UiLanguage } from "../languages/languages";
import en, { type MainTexts } from "./dict/en";
import zhHans from "./dict/zh-Hans";
import ja from "./dict/ja";
import ko from "./dict/ko";
import es from "./dict/es";
import de from "./dict/de";
import fr from "./dict/fr";
import pt from "./dict/pt";

export type { MainTexts };

/** A key of the main texts whose value is one text (not a group of texts). */
export type TextKey = { [K in keyof MainTexts]: MainTexts[K] extends string ? K : never }[keyof MainTexts];

export type DictValue = string | { [key: string]: DictValue };

export const MAIN_TEXTS: FeatureTexts<MainTexts> = {
  en,
  "zh-Hans": zhHans,
  ja,
  ko,
  es,
  de,
  fr,
  pt,
};

export const DEFAULT_MEETING_MIC_NAME = "Parlanto Microphone";

function replaceInValue(value: DictValue, name: string): DictValue {
  if (typeof value === "string") return value.split("{meetingMicDeviceName}").join(name);
  const out: Record<string, DictValue> = {};
  for (const [k, v] of Object.entries(value)) out[k] = replaceInValue(v, name);
  return out;
}

export interface MeetingMicCapabilities {
  meetingMicDeviceName?: string | null;
}

/**
 * The main texts of a language (English for a language the UI does not have),
 * with every "{meetingMicDeviceName}" replaced by the meeting microphone's name.
 */
export function buildUiTexts(language: UiLanguage | string, capabilities?: MeetingMicCapabilities | null): MainTexts {
  const name = capabilities?.meetingMicDeviceName?.trim() || DEFAULT_MEETING_MIC_NAME;
  return replaceInValue(textsIn(MAIN_TEXTS, language), name) as MainTexts;
}

/** Fills "{name}" placeholders; every occurrence is replaced. */
export function fillText(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, key: string) =>
    Object.prototype.hasOwnProperty.call(values, key) ? String(values[key]) : whole,
  );
}
