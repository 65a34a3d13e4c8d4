import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  coerceRecognisedLanguage,
  coerceSourceLanguage,
  defaultCounterpartLanguage,
  languageLabel,
  languagePairLabel,
  localeToTranslationLanguage,
  localeToUiLanguage,
  recognisedLanguageOptions,
  sortedTranslationLanguages,
  sourceLanguageOptions,
  TRANSLATION_LANGUAGES,
  voiceLanguageOr,
} from "../../../src/languages/languages";
import { currentUiLanguage, resolveLanguageState, systemUiLanguage } from "../../../src/i18n/uiLanguage";
import { installFakeShell } from "../support/fakeShell";

describe("locale mapping", () => {
  it.each([
    ["zh_TW.UTF-8", "zh-Hans", "zh"],
    ["zh-Hant-HK", "zh-Hans", "zh"],
    ["pt_BR", "pt", "pt"],
    ["nb_NO.UTF-8", "en", "no"],
    ["nn", "en", "no"],
    ["fil_PH", "en", "fil"],
    ["fi_FI", "en", "fi"],
    ["tl", "en", "fil"],
    ["iw_IL", "en", "he"],
    ["gr", "en", "el"],
    ["DE-de", "de", "de"],
    ["C", "en", "en"],
    ["", "en", "en"],
  ])("%s → UI %s, translation %s", (locale, ui, translation) => {
    expect(localeToUiLanguage(locale)).toBe(ui);
    expect(localeToTranslationLanguage(locale)).toBe(translation);
  });
});

describe("choosing the UI language", () => {
  beforeEach(() => localStorage.clear());

  it("a stored 'zh' is not a UI language: the window follows the system", async () => {
    installFakeShell({ label: "main", systemLocale: "ko_KR.UTF-8" });
    localStorage.setItem("parlanto:app-language", "zh");
    expect(await resolveLanguageState()).toEqual({ language: "ko", languageMode: "system" });
    localStorage.setItem("parlanto:app-language", "fr");
    expect(await resolveLanguageState()).toEqual({ language: "fr", languageMode: "fr" });
  });

  it("falls back to the browser language when the host fails", async () => {
    const shell = installFakeShell({ label: "main" });
    shell.script("get_system_locale", { error: "no locale" });
    vi.spyOn(navigator, "language", "get").mockReturnValue("es-MX");
    expect(await systemUiLanguage()).toBe("es");
    expect(currentUiLanguage()).toBe("es");
    vi.spyOn(navigator, "language", "get").mockReturnValue("zh-TW");
    expect(currentUiLanguage()).toBe("zh-Hans");
    vi.spyOn(navigator, "language", "get").mockReturnValue("sv-SE");
    expect(currentUiLanguage()).toBe("en");
    vi.restoreAllMocks();
  });
});

describe("translation-language helpers", () => {
  it("has 32 languages with a label in every UI language", () => {
    expect(TRANSLATION_LANGUAGES).toHaveLength(32);
    expect(new Set(TRANSLATION_LANGUAGES.map((l) => l.code)).size).toBe(32);
    for (const l of TRANSLATION_LANGUAGES) expect(Object.values(l.labels).every((v) => v.length > 0)).toBe(true);
  });

  it("sorts with the UI's own language first, then English, then by collation", () => {
    const zh = sortedTranslationLanguages("zh-Hans").map((o) => o.code);
    expect(zh.slice(0, 2)).toEqual(["zh", "en"]);
    expect(zh).toHaveLength(32);
    const labels = sortedTranslationLanguages("zh-Hans")
      .slice(2)
      .map((o) => o.label);
    const collator = new Intl.Collator("zh-Hans", { sensitivity: "base" });
    expect([...labels].sort(collator.compare)).toEqual(labels);
    expect(
      sortedTranslationLanguages("en")
        .slice(0, 3)
        .map((o) => o.code),
    ).toEqual(["en", "ar", "bn"]);
    expect(sortedTranslationLanguages("de")[0].code).toBe("de");
    expect(recognisedLanguageOptions("en")).toHaveLength(12);
    expect(sourceLanguageOptions("ja")[0]).toEqual({ code: "auto", label: "自動検出" });
  });

  it("labels codes and pairs", () => {
    expect(languagePairLabel(["en", "zh"], "en")).toBe("Chinese ↔ English");
    expect(languagePairLabel(["ja", "de"], "en")).toBe("German ↔ Japanese");
    expect(languageLabel("xx", "fr")).toBe("xx");
    expect(languageLabel("th", "de")).toBe("Thai");
  });

  it("coerces to the recognised languages", () => {
    expect(coerceRecognisedLanguage("ar")).toBe("en");
    expect(coerceRecognisedLanguage("ar", "ja")).toBe("ja");
    expect(coerceRecognisedLanguage("ar", "tr")).toBe("en");
    expect(coerceSourceLanguage("auto")).toBe("auto");
    expect(coerceSourceLanguage("tr", "de")).toBe("de");
    expect(coerceSourceLanguage("tr", "tr")).toBe("auto");
    expect(voiceLanguageOr("hi", null)).toBe("hi");
    expect(voiceLanguageOr("bn", null)).toBeNull();
    expect(defaultCounterpartLanguage("en")).toBe("zh");
    expect(defaultCounterpartLanguage("ja")).toBe("en");
  });
});
