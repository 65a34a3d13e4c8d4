// The texts of one feature in every UI language. Each feature declares its
// dictionary under `features/` with this shape, and reads it through
// `LanguageState.of` (inside the view tree) or `textsIn` (outside it).
import type { UiLanguage } from "../languages/languages";

export type FeatureTexts<T> = Readonly<Record<UiLanguage, T>>;

/** The texts of `language`, English when the language has none. */
export function textsIn<T>(dictionary: FeatureTexts<T>, language: string): T {
  return dictionary[language as UiLanguage] ?? dictionary.en;
}
