// Which UI language a window uses.
import { invokeCommand } from "../shell/bridge";
import { appLanguageSetting } from "../storage/keys";
import {
  browserLanguage,
  isUiLanguage,
  localeToUiLanguage,
  UI_LANGUAGES,
  type UiLanguage,
} from "../languages/languages";

/** The UI language for code outside the view tree: stored choice, else the browser's. */
export function currentUiLanguage(): UiLanguage {
  try {
    const stored = appLanguageSetting.read();
    if (stored) return stored;
    const lower = browserLanguage().toLowerCase();
    if (lower.startsWith("zh")) return "zh-Hans";
    const match = UI_LANGUAGES.find((code) => lower.startsWith(code.toLowerCase()));
    return match ?? "en";
  } catch {
    return "en";
  }
}

/** The system's UI language: the host's locale, else the browser's, else "en". */
export async function systemUiLanguage(): Promise<UiLanguage> {
  try {
    const locale = await invokeCommand("get_system_locale");
    if (typeof locale === "string") return localeToUiLanguage(locale);
  } catch {
    // fall back to the browser language
  }
  try {
    const lang = browserLanguage();
    return lang ? localeToUiLanguage(lang) : "en";
  } catch {
    return "en";
  }
}

export type LanguageMode = "system" | UiLanguage;

/** The first values, before the asynchronous resolution. */
export function initialLanguageState(): { language: UiLanguage; languageMode: LanguageMode } {
  const stored = appLanguageSetting.read();
  return stored ? { language: stored, languageMode: stored } : { language: "en", languageMode: "system" };
}

/** Stored choice when valid, else the system language with mode "system". */
export async function resolveLanguageState(): Promise<{ language: UiLanguage; languageMode: LanguageMode }> {
  const stored = appLanguageSetting.read();
  if (stored) return { language: stored, languageMode: stored };
  return { language: await systemUiLanguage(), languageMode: "system" };
}

export { isUiLanguage };
