// The language state of one window, shared with its views through context.
import { getContext, setContext } from "svelte";
import { appLanguageSetting } from "../storage/keys";
import { isUiLanguage, type UiLanguage } from "../languages/languages";
import { textsIn, type FeatureTexts } from "./featureDictionary";
import { buildUiTexts, fillText, type MainTexts, type TextKey } from "./texts";

export type { TextKey };
import { initialLanguageState, resolveLanguageState, systemUiLanguage, type LanguageMode } from "./uiLanguage";

const CONTEXT_KEY = Symbol("parlanto-language");

export class LanguageState {
  language = $state<UiLanguage>("en");
  languageMode = $state<LanguageMode>("system");
  meetingMicDeviceName = $state<string | null>(null);
  t: MainTexts = $derived(buildUiTexts(this.language, { meetingMicDeviceName: this.meetingMicDeviceName }));

  private generation = 0;
  private disposed = false;

  constructor() {
    const first = initialLanguageState();
    this.language = first.language;
    this.languageMode = first.languageMode;
  }

  /** Resolves the stored or system language once, unless a choice was made meanwhile. */
  async resolve(): Promise<void> {
    const generation = this.generation;
    const next = await resolveLanguageState();
    if (this.disposed || generation !== this.generation) return;
    this.language = next.language;
    this.languageMode = next.languageMode;
  }

  setLanguage = (code: UiLanguage): void => {
    if (!isUiLanguage(code)) return;
    this.generation++;
    this.language = code;
    this.languageMode = code;
    appLanguageSetting.write(code);
  };

  setLanguageMode = (mode: LanguageMode): void => {
    if (mode !== "system") {
      this.setLanguage(mode);
      return;
    }
    const generation = ++this.generation;
    appLanguageSetting.clear();
    this.languageMode = "system";
    void systemUiLanguage().then((language) => {
      if (this.disposed || generation !== this.generation) return;
      this.language = language;
    });
  };

  /** Text of a key with its placeholders filled; the key itself when missing. */
  text = (key: TextKey, values?: Record<string, string | number>): string => {
    const s = this.t[key] ?? key;
    return values ? fillText(s, values) : s;
  };

  /** A feature's texts in the window's language. */
  of = <T>(dictionary: FeatureTexts<T>): T => textsIn(dictionary, this.language);

  dispose(): void {
    this.disposed = true;
  }
}

export function provideLanguage(state: LanguageState): void {
  setContext(CONTEXT_KEY, state);
}

/** The window's language state; only inside a LanguageProvider. */
export function useLanguage(): LanguageState {
  const state = getContext<LanguageState | undefined>(CONTEXT_KEY);
  if (!state) throw new Error("useLanguage must be used within a LanguageProvider");
  return state;
}
