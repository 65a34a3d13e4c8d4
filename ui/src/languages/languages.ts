// UI languages, translation languages and the helpers that label and sort them.

export const UI_LANGUAGES = ["en", "zh-Hans", "ja", "ko", "es", "de", "fr", "pt"] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];

export const UI_LANGUAGE_LABELS: Record<UiLanguage, string> = {
  en: "English",
  "zh-Hans": "简体中文",
  ja: "日本語",
  ko: "한국어",
  es: "Español",
  de: "Deutsch",
  fr: "Français",
  pt: "Português",
};

export function isUiLanguage(code: unknown): code is UiLanguage {
  return typeof code === "string" && (UI_LANGUAGES as readonly string[]).includes(code);
}

/** Translation-language code of a UI language ("zh-Hans" → "zh"). */
export function uiToTranslationLanguage(ui: UiLanguage): string {
  return ui === "zh-Hans" ? "zh" : ui;
}

/** Collation locale used to sort labels for a UI language. */
export function uiCollationLocale(ui: UiLanguage): string {
  return ui;
}

/** Language of transcript headers written for a UI language. */
export function uiTranscriptHeaderLanguage(ui: UiLanguage): string {
  return ui === "zh-Hans" ? "zh" : ui;
}

interface TranslationLanguage {
  code: string;
  ownName: string;
  labels: Record<UiLanguage, string>;
}

// code, own name, en, zh-Hans, ja, ko, es, de, fr, pt
const TABLE: Array<[string, string, string, string, string, string, string, string, string, string]> = [
  ["en", "English", "English", "英语", "英語", "영어", "Inglés", "Englisch", "Anglais", "Inglês"],
  ["zh", "中文", "Chinese", "中文", "中国語", "중국어", "Chino", "Chinesisch", "Chinois", "Chinês"],
  ["ja", "日本語", "Japanese", "日语", "日本語", "일본어", "Japonés", "Japanisch", "Japonais", "Japonês"],
  ["ko", "한국어", "Korean", "韩语", "韓国語", "한국어", "Coreano", "Koreanisch", "Coréen", "Coreano"],
  ["es", "Español", "Spanish", "西班牙语", "スペイン語", "스페인어", "Español", "Spanisch", "Espagnol", "Espanhol"],
  ["fr", "Français", "French", "法语", "フランス語", "프랑스어", "Francés", "Französisch", "Français", "Francês"],
  ["de", "Deutsch", "German", "德语", "ドイツ語", "독일어", "Alemán", "Deutsch", "Allemand", "Alemão"],
  [
    "pt",
    "Português",
    "Portuguese",
    "葡萄牙语",
    "ポルトガル語",
    "포르투갈어",
    "Portugués",
    "Portugiesisch",
    "Portugais",
    "Português",
  ],
  [
    "it",
    "Italiano",
    "Italian",
    "意大利语",
    "イタリア語",
    "이탈리아어",
    "Italiano",
    "Italienisch",
    "Italien",
    "Italiano",
  ],
  [
    "nl",
    "Nederlands",
    "Dutch",
    "荷兰语",
    "オランダ語",
    "네덜란드어",
    "Neerlandés",
    "Niederländisch",
    "Néerlandais",
    "Holandês",
  ],
  ["ru", "Русский", "Russian", "俄语", "ロシア語", "러시아어", "Ruso", "Russisch", "Russe", "Russo"],
  ["hi", "हिन्दी", "Hindi", "印地语", "ヒンディー語", "힌디어", "Hindi", "Hindi", "Hindi", "Hindi"],
  ["ar", "العربية", "Arabic", "阿拉伯语", "アラビア語", "아랍어", "Árabe", "Arabisch", "Arabe", "Árabe"],
  ["tr", "Türkçe", "Turkish", "土耳其语", "トルコ語", "튀르키예어", "Turco", "Türkisch", "Turc", "Turco"],
  ["pl", "Polski", "Polish", "波兰语", "ポーランド語", "폴란드어", "Polaco", "Polnisch", "Polonais", "Polonês"],
  ["sv", "Svenska", "Swedish", "瑞典语", "スウェーデン語", "스웨덴어", "Sueco", "Schwedisch", "Suédois", "Sueco"],
  [
    "no",
    "Norsk",
    "Norwegian",
    "挪威语",
    "ノルウェー語",
    "노르웨이어",
    "Noruego",
    "Norwegisch",
    "Norvégien",
    "Norueguês",
  ],
  ["da", "Dansk", "Danish", "丹麦语", "デンマーク語", "덴마크어", "Danés", "Dänisch", "Danois", "Dinamarquês"],
  ["fi", "Suomi", "Finnish", "芬兰语", "フィンランド語", "핀란드어", "Finés", "Finnisch", "Finnois", "Finlandês"],
  ["el", "Ελληνικά", "Greek", "希腊语", "ギリシャ語", "그리스어", "Griego", "Griechisch", "Grec", "Grego"],
  [
    "id",
    "Bahasa Indonesia",
    "Indonesian",
    "印尼语",
    "インドネシア語",
    "인도네시아어",
    "Indonesio",
    "Indonesisch",
    "Indonésien",
    "Indonésio",
  ],
  [
    "vi",
    "Tiếng Việt",
    "Vietnamese",
    "越南语",
    "ベトナム語",
    "베트남어",
    "Vietnamita",
    "Vietnamesisch",
    "Vietnamien",
    "Vietnamita",
  ],
  ["th", "ไทย", "Thai", "泰语", "タイ語", "태국어", "Tailandés", "Thai", "Thaï", "Tailandês"],
  ["ms", "Bahasa Melayu", "Malay", "马来语", "マレー語", "말레이어", "Malayo", "Malaiisch", "Malais", "Malaio"],
  [
    "fil",
    "Filipino",
    "Filipino",
    "菲律宾语",
    "フィリピン語",
    "필리핀어",
    "Filipino",
    "Filipino",
    "Philippin",
    "Filipino",
  ],
  [
    "uk",
    "Українська",
    "Ukrainian",
    "乌克兰语",
    "ウクライナ語",
    "우크라이나어",
    "Ucraniano",
    "Ukrainisch",
    "Ukrainien",
    "Ucraniano",
  ],
  ["cs", "Čeština", "Czech", "捷克语", "チェコ語", "체코어", "Checo", "Tschechisch", "Tchèque", "Tcheco"],
  ["ro", "Română", "Romanian", "罗马尼亚语", "ルーマニア語", "루마니아어", "Rumano", "Rumänisch", "Roumain", "Romeno"],
  ["hu", "Magyar", "Hungarian", "匈牙利语", "ハンガリー語", "헝가리어", "Húngaro", "Ungarisch", "Hongrois", "Húngaro"],
  ["he", "עברית", "Hebrew", "希伯来语", "ヘブライ語", "히브리어", "Hebreo", "Hebräisch", "Hébreu", "Hebraico"],
  ["bn", "বাংলা", "Bengali", "孟加拉语", "ベンガル語", "벵골어", "Bengalí", "Bengalisch", "Bengali", "Bengali"],
  ["ta", "தமிழ்", "Tamil", "泰米尔语", "タミル語", "타밀어", "Tamil", "Tamil", "Tamoul", "Tâmil"],
];

export const TRANSLATION_LANGUAGES: readonly TranslationLanguage[] = TABLE.map(
  ([code, ownName, en, zhHans, ja, ko, es, de, fr, pt]) => ({
    code,
    ownName,
    labels: { en, "zh-Hans": zhHans, ja, ko, es, de, fr, pt },
  }),
);

const BY_CODE = new Map(TRANSLATION_LANGUAGES.map((l) => [l.code, l]));

/** The languages that can be recognised, spoken and sent as voice. */
export const RECOGNISED_LANGUAGES = ["en", "zh", "ja", "de", "es", "fr", "pt", "ko", "it", "nl", "ru", "hi"] as const;
export type RecognisedLanguage = (typeof RECOGNISED_LANGUAGES)[number];

export const AUTO_SOURCE = "auto";

const AUTO_LABELS: Record<UiLanguage, string> = {
  en: "Auto-detect",
  "zh-Hans": "自动检测",
  ja: "自動検出",
  ko: "자동 감지",
  es: "Detectar automáticamente",
  de: "Automatisch erkennen",
  fr: "Détection automatique",
  pt: "Detectar automaticamente",
};

export function isTranslationLanguage(code: unknown): code is string {
  return typeof code === "string" && BY_CODE.has(code);
}

export function isRecognisedLanguage(code: unknown): code is RecognisedLanguage {
  return typeof code === "string" && (RECOGNISED_LANGUAGES as readonly string[]).includes(code);
}

export function coerceRecognisedLanguage(code: unknown, fallback: string = "en"): RecognisedLanguage {
  if (isRecognisedLanguage(code)) return code;
  if (isRecognisedLanguage(fallback)) return fallback;
  return "en";
}

export function coerceSourceLanguage(code: unknown, fallback: string = AUTO_SOURCE): string {
  if (code === AUTO_SOURCE || isRecognisedLanguage(code)) return code as string;
  if (fallback === AUTO_SOURCE || isRecognisedLanguage(fallback)) return fallback;
  return AUTO_SOURCE;
}

/** The code when it can be sent as voice, else the fallback. */
export function voiceLanguageOr<T>(code: unknown, fallback: T): string | T {
  return isRecognisedLanguage(code) ? code : fallback;
}

// Prefix → translation code; the first match wins ("fil" before "fi").
const LOCALE_PREFIXES: Array<[string, string]> = [
  ["zh", "zh"],
  ["ja", "ja"],
  ["ko", "ko"],
  ["es", "es"],
  ["de", "de"],
  ["fr", "fr"],
  ["pt", "pt"],
  ["it", "it"],
  ["nl", "nl"],
  ["ru", "ru"],
  ["hi", "hi"],
  ["ar", "ar"],
  ["tr", "tr"],
  ["pl", "pl"],
  ["sv", "sv"],
  ["no", "no"],
  ["nb", "no"],
  ["nn", "no"],
  ["da", "da"],
  ["fil", "fil"],
  ["tl", "fil"],
  ["fi", "fi"],
  ["el", "el"],
  ["gr", "el"],
  ["id", "id"],
  ["vi", "vi"],
  ["th", "th"],
  ["ms", "ms"],
  ["uk", "uk"],
  ["cs", "cs"],
  ["ro", "ro"],
  ["hu", "hu"],
  ["he", "he"],
  ["iw", "he"],
  ["bn", "bn"],
  ["ta", "ta"],
];

/** Translation-language code for a system or browser locale text. */
export function localeToTranslationLanguage(locale: unknown): string {
  if (typeof locale !== "string") return "en";
  const lower = locale.toLowerCase();
  for (const [prefix, code] of LOCALE_PREFIXES) {
    if (lower.startsWith(prefix)) return code;
  }
  return "en";
}

/** UI language for a system locale text. */
export function localeToUiLanguage(locale: unknown): UiLanguage {
  if (typeof locale !== "string") return "en";
  const lower = locale.toLowerCase();
  if (lower.startsWith("zh")) return "zh-Hans";
  for (const code of ["ja", "ko", "es", "de", "fr", "pt"] as const) {
    if (lower.startsWith(code)) return code;
  }
  return "en";
}

export function defaultCounterpartLanguage(code: string): string {
  return code === "en" ? "zh" : "en";
}

/**
 * The `lang` attribute of a text in language `code`: the code when it is one,
 * nothing for "auto", "unknown" or no code (the text then takes the page's).
 */
export function textLang(code: string | undefined): string | undefined {
  if (!code || code === "auto" || code === "unknown") return undefined;
  return /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(code) ? code : undefined;
}

/** Label of a code in a UI language; its own name when missing; unknown codes as they stand. */
export function languageLabel(code: string, ui: UiLanguage = "en"): string {
  const entry = BY_CODE.get(code);
  if (!entry) return code;
  return entry.labels[ui] || entry.ownName;
}

/** "A ↔ B", with "zh" first, otherwise ordered by code. */
export function languagePairLabel(pair: readonly [string, string], ui: UiLanguage = "en"): string {
  const [a, b] = pair;
  const ordered = a === "zh" ? [a, b] : b === "zh" ? [b, a] : a <= b ? [a, b] : [b, a];
  return `${languageLabel(ordered[0], ui)} ↔ ${languageLabel(ordered[1], ui)}`;
}

export function autoDetectLabel(ui: UiLanguage = "en"): string {
  return AUTO_LABELS[ui] ?? AUTO_LABELS.en;
}

export interface LanguageOption {
  code: string;
  label: string;
}

function collatorFor(ui: UiLanguage): Intl.Collator {
  try {
    return new Intl.Collator(uiCollationLocale(ui), { sensitivity: "base" });
  } catch {
    return new Intl.Collator("en", { sensitivity: "base" });
  }
}

/** The 32 languages: the UI's own language first, then English, then by label. */
export function sortedTranslationLanguages(ui: UiLanguage = "en"): LanguageOption[] {
  const own = uiToTranslationLanguage(ui);
  const rank = (code: string) => (code === own ? 0 : code === "en" ? 1 : 2);
  const collator = collatorFor(ui);
  return TRANSLATION_LANGUAGES.map((l) => ({ code: l.code, label: languageLabel(l.code, ui) })).sort((x, y) => {
    const r = rank(x.code) - rank(y.code);
    if (r !== 0) return r;
    const c = collator.compare(x.label, y.label);
    if (c !== 0) return c;
    return x.code < y.code ? -1 : x.code > y.code ? 1 : 0;
  });
}

export function recognisedLanguageOptions(ui: UiLanguage = "en"): LanguageOption[] {
  return sortedTranslationLanguages(ui).filter((o) => isRecognisedLanguage(o.code));
}

export function sourceLanguageOptions(ui: UiLanguage = "en"): LanguageOption[] {
  return [{ code: AUTO_SOURCE, label: autoDetectLabel(ui) }, ...recognisedLanguageOptions(ui)];
}

/** The browser's language, or "" when unreadable. */
export function browserLanguage(): string {
  try {
    return typeof navigator !== "undefined" && typeof navigator.language === "string" ? navigator.language : "";
  } catch {
    return "";
  }
}
