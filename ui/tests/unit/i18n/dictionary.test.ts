import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { UI_LANGUAGES, type UiLanguage } from "../../../src/languages/languages";
import { SIGN_IN_GATE_TEXTS } from "../../../src/i18n/features/account";
import { LANGUAGE_DIALOG_TEXTS } from "../../../src/i18n/features/languageDialog";
import { LISTEN_TEXTS } from "../../../src/i18n/features/listen";
import { MEETING_SETTINGS_TEXTS } from "../../../src/i18n/features/meetingSettings";
import { TRANSCRIPT_TEXTS } from "../../../src/i18n/features/transcripts";
import { RECAP_TEXTS } from "../../../src/i18n/features/recap";
import { RISK_NOTICE_TEXTS } from "../../../src/i18n/features/industryNotice";
import { COPY_FAILED_TEXTS } from "../../../src/i18n/features/diagnostics";
import { ORIGIN_LANGUAGE_TEXTS, PLAYBACK_MESSAGES } from "../../../src/i18n/features/phraseQueue";
import { PHRASE_PANEL_TEXTS } from "../../../src/i18n/features/phrasePanel";
import { VOICE_LIBRARY_TEXTS } from "../../../src/i18n/features/voiceLibrary";
import { EDITOR_TEXTS } from "../../../src/i18n/features/contextPackEditor";
import { MODULE_SELECTOR_TEXTS } from "../../../src/i18n/features/moduleSelector";
import { METER_TEXTS, PACK_SAFETY_LABELS, SPEAK_TEXTS } from "../../../src/i18n/features/speak";
import { SPEAK_PANE_TEXTS } from "../../../src/i18n/features/speakPane";
import { DISCLAIMER_TEXTS } from "../../../src/i18n/features/disclaimer";
import { TOUR_TEXTS } from "../../../src/i18n/features/tour";
import { WORKSPACE_TEXTS } from "../../../src/i18n/features/workspace";
import { DOWNLOAD_TEXTS, SETTINGS_TEXTS } from "../../../src/i18n/features/settings";
import { APPEARANCE_TEXTS, SYNC_TEXTS } from "../../../src/i18n/features/floatingWindow";
import { UPDATE_NOTICE_TEXTS, UPDATE_SETTINGS_TEXTS } from "../../../src/i18n/features/update";
import { buildUiTexts, fillText, MAIN_TEXTS, type DictValue } from "../../../src/i18n/texts";

const KEYS = readFileSync(join(__dirname, "../support/fixtures/main-dictionary-keys.txt"), "utf8")
  .split("\n")
  .map((k) => k.trim())
  .filter(Boolean);

function ownEntries(lang: UiLanguage): Record<string, DictValue> {
  return MAIN_TEXTS[lang];
}

function placeholders(value: DictValue): string[] {
  if (typeof value === "string") return [...new Set(value.match(/\{[A-Za-z0-9_]+\}/g) ?? [])].sort();
  return Object.keys(value)
    .sort()
    .flatMap((k) => placeholders(value[k]).map((p) => `${k}:${p}`));
}

function shape(value: DictValue): unknown {
  if (typeof value === "string") return "text";
  return Object.fromEntries(
    Object.keys(value)
      .sort()
      .map((k) => [k, shape(value[k])]),
  );
}

describe("main dictionary", () => {
  it("lists 371 distinct keys", () => {
    expect(KEYS).toHaveLength(371);
    expect(new Set(KEYS).size).toBe(371);
  });

  it.each(UI_LANGUAGES)("every key is written in %s itself, with the English placeholders", (lang) => {
    const own = ownEntries(lang);
    const english = ownEntries("en");
    const missing = KEYS.filter((k) => !(k in own));
    expect(missing).toEqual([]);
    for (const key of Object.keys(english)) {
      expect(own[key], `${lang} ${key}`).toBeDefined();
      expect(shape(own[key]), `${lang} ${key}`).toEqual(shape(english[key]));
      expect(placeholders(own[key]), `${lang} ${key}`).toEqual(placeholders(english[key]));
      const empty = typeof own[key] === "string" && (own[key] as string).trim() === "";
      expect(empty, `${lang} ${key} is blank`).toBe(false);
    }
    const assembled = buildUiTexts(lang);
    expect(KEYS.filter((k) => !(k in assembled))).toEqual([]);
  });
});

describe("buildUiTexts", () => {
  it("replaces the meeting microphone name everywhere, nested texts included", () => {
    const t = buildUiTexts("en", { meetingMicDeviceName: "Studio Mic" });
    expect(t.meetingVirtualMicReadyHint).toBe("Studio Mic is ready. Select it as the microphone in the target app.");
    expect(t.runtimeErrorCopy.VIRTUAL_MIC_UNAVAILABLE.title).toBe("Studio Mic is unavailable");
    expect(JSON.stringify(t)).not.toContain("{meetingMicDeviceName}");
    const d = buildUiTexts("de");
    expect(JSON.stringify(d)).toContain("Parlanto Microphone");
  });

  it("a language the UI does not have reads English", () => {
    expect(buildUiTexts("xx")).toEqual(buildUiTexts("en"));
    expect(buildUiTexts("ja").appLanguage).not.toBe(buildUiTexts("en").appLanguage);
  });

  it("fills every occurrence of a placeholder", () => {
    expect(fillText(buildUiTexts("en").preflightSelectedAppUnavailable as string, { app: "Zoom" })).toBe(
      "Current selection: Zoom. Start Zoom and play audio.",
    );
    expect(fillText("{count} of {missing}", { count: 3 })).toBe("3 of {missing}");
  });
});

const FEATURE_DICTS = [
  ["sign-in gate", SIGN_IN_GATE_TEXTS],
  ["language dialog", LANGUAGE_DIALOG_TEXTS],
  ["listen transitions", LISTEN_TEXTS],
  ["meeting settings", MEETING_SETTINGS_TEXTS],
  ["transcripts", TRANSCRIPT_TEXTS],
  ["update notice", UPDATE_NOTICE_TEXTS],
  ["update settings row", UPDATE_SETTINGS_TEXTS],
  ["meeting recap", RECAP_TEXTS],
  ["industry module risk notice", RISK_NOTICE_TEXTS],
  ["diagnostic details copy failure", COPY_FAILED_TEXTS],
  ["phrase origin language", ORIGIN_LANGUAGE_TEXTS],
  ["phrase panel", PHRASE_PANEL_TEXTS],
  ["voice library", VOICE_LIBRARY_TEXTS],
  [
    "playback messages",
    Object.fromEntries(
      UI_LANGUAGES.map((l) => [
        l,
        Object.fromEntries(
          Object.entries(PLAYBACK_MESSAGES[l]).flatMap(([k, m]) => [
            [`${k}.title`, m.title],
            [`${k}.description`, m.description],
          ]),
        ),
      ]),
    ),
  ],
  ["context pack editor", EDITOR_TEXTS],
  ["industry module selector", MODULE_SELECTOR_TEXTS],
  ["speak", SPEAK_TEXTS],
  ["microphone meter", METER_TEXTS],
  ["context pack safety labels", PACK_SAFETY_LABELS],
  ["speak pane", SPEAK_PANE_TEXTS],
  ["disclaimer", DISCLAIMER_TEXTS],
  ["tour", TOUR_TEXTS],
  ["workspace", WORKSPACE_TEXTS],
  ["settings", SETTINGS_TEXTS],
  ["download", DOWNLOAD_TEXTS],
  ["conversation sync", SYNC_TEXTS],
  ["appearance", APPEARANCE_TEXTS],
] as unknown as Array<[string, Record<UiLanguage, Record<string, string>>]>;

describe("feature dictionaries", () => {
  it("the meeting-settings dictionary has its 31 keys", () => {
    expect(Object.keys(MEETING_SETTINGS_TEXTS.en)).toHaveLength(31);
    expect(MEETING_SETTINGS_TEXTS.en.appliesTo).toBe("Applies to: {pair}");
  });

  it("the speak dictionary has its 17 keys and the meter its 7", () => {
    expect(Object.keys(SPEAK_TEXTS.en)).toHaveLength(17);
    expect(Object.keys(METER_TEXTS.en).sort()).toEqual([
      "idle",
      "idleHint",
      "noInput",
      "preparing",
      "processing",
      "recording",
      "recordingHint",
    ]);
  });

  const placeholdersOf = (text: string) => [...new Set(text.match(/\{[A-Za-z0-9_]+\}/g) ?? [])].sort();
  it.each(FEATURE_DICTS)("%s: every language has the English keys, non-blank, same placeholders", (_name, dict) => {
    const keys = Object.keys(dict.en).sort();
    for (const lang of UI_LANGUAGES) {
      expect(Object.keys(dict[lang]).sort(), lang).toEqual(keys);
      for (const key of keys) {
        const own = dict[lang][key] as string | Record<string, string>;
        const english = dict.en[key] as string | Record<string, string>;
        if (typeof english === "object") {
          // Groups of texts: the same members, each written out.
          expect(Object.keys(own).sort(), `${lang} ${key}`).toEqual(Object.keys(english).sort());
          for (const member of Object.keys(english)) {
            const text = (own as Record<string, string>)[member];
            expect(text.trim(), `${lang} ${key}.${member}`).not.toBe("");
            expect(placeholdersOf(text), `${lang} ${key}.${member}`).toEqual(placeholdersOf(english[member]));
          }
          continue;
        }
        expect((own as string).trim(), `${lang} ${key}`).not.toBe("");
        expect(placeholdersOf(own as string), `${lang} ${key}`).toEqual(placeholdersOf(english));
      }
    }
  });
});

describe("translated catalog tables", () => {
  it("every other UI language names the 4 categories, 8 groups and 14 modules of the built-in catalog", async () => {
    const { CATALOG_TABLES, CATALOG_CATEGORY_IDS, CATALOG_GROUP_NAMES, CATALOG_MODULE_IDS, catalogDisplay } =
      await import("../../../src/i18n/features/industryCatalog");
    const builtIn = (await import("../../../src/glossary/builtinCatalog.json")).default as {
      categories: Array<{ id: string }>;
      modules: Array<{ id: string; groupName: string; name: string; description: string }>;
    };
    expect([CATALOG_CATEGORY_IDS.length, CATALOG_GROUP_NAMES.length, CATALOG_MODULE_IDS.length]).toEqual([4, 8, 14]);
    for (const id of CATALOG_CATEGORY_IDS)
      expect(
        builtIn.categories.some((c) => c.id === id),
        id,
      ).toBe(true);
    for (const name of CATALOG_GROUP_NAMES)
      expect(
        builtIn.modules.some((m) => m.groupName === name),
        name,
      ).toBe(true);
    for (const id of CATALOG_MODULE_IDS)
      expect(
        builtIn.modules.some((m) => m.id === id),
        id,
      ).toBe(true);
    for (const lang of UI_LANGUAGES.filter((l) => l !== "zh-Hans") as Array<keyof typeof CATALOG_TABLES>) {
      const t = CATALOG_TABLES[lang];
      expect(Object.keys(t.categories).sort(), lang).toEqual([...CATALOG_CATEGORY_IDS].sort());
      expect(Object.keys(t.groups).sort(), lang).toEqual([...CATALOG_GROUP_NAMES].sort());
      expect(Object.keys(t.modules).sort(), lang).toEqual([...CATALOG_MODULE_IDS].sort());
      for (const [name, description] of Object.values(t.modules))
        expect(name.trim() && description.trim(), lang).toBeTruthy();
      for (const v of [...Object.values(t.categories), ...Object.values(t.groups)]) expect(v.trim(), lang).not.toBe("");
    }
    // Every other UI language has its own name for every category, group and
    // module of the built-in catalog, so none shows in the catalog's Chinese.
    const { MORE_CATALOG_NAMES } = await import("../../../src/i18n/features/catalogNames");
    const categories = builtIn.categories as Array<{ id: string; name: string }>;
    for (const lang of UI_LANGUAGES.filter((l) => l !== "zh-Hans") as Array<keyof typeof CATALOG_TABLES>) {
      const [t, more] = [CATALOG_TABLES[lang], MORE_CATALOG_NAMES[lang]];
      const unnamed = [
        ...categories.filter((c) => !(t.categories[c.id] ?? more.categories[c.id])).map((c) => c.name),
        ...builtIn.modules.filter((m) => !(t.groups[m.groupName] ?? more.groups[m.groupName])).map((m) => m.groupName),
        ...builtIn.modules.filter((m) => !(t.modules[m.id]?.[0] ?? more.modules[m.id])).map((m) => m.name),
      ];
      expect([...new Set(unnamed)], lang).toEqual([]);
    }
    expect(
      builtIn.modules.map((m) => catalogDisplay("en").moduleName(m as never)).filter((n) => /[\u3400-\u9fff]/.test(n)),
    ).toEqual([]);
    const cloud = builtIn.modules.find((m) => m.id === "it-cloud/cloud-computing")!;
    expect(catalogDisplay("zh-Hans").moduleName(cloud as never)).toBe(cloud.name);
    expect(catalogDisplay("de").moduleName(cloud as never)).toBe("Cloud Computing");
  });

  it("every module of the built-in catalog has its own description in every UI language", async () => {
    const { CATALOG_TABLES, catalogDisplay } = await import("../../../src/i18n/features/industryCatalog");
    const { MODULE_DESCRIPTIONS } = await import("../../../src/i18n/features/moduleDescriptions");
    const builtIn = (await import("../../../src/glossary/builtinCatalog.json")).default as {
      modules: Array<{ id: string; name: string; description: string }>;
    };
    const undescribed = builtIn.modules.filter((m) => m.description === "").map((m) => m.id);
    expect(undescribed).toHaveLength(94);
    for (const lang of UI_LANGUAGES) {
      // The table covers exactly the modules the catalog leaves undescribed.
      expect(Object.keys(MODULE_DESCRIPTIONS[lang]), lang).toEqual(undescribed);
      const shown = catalogDisplay(lang);
      const texts = builtIn.modules.map((m) => shown.moduleDescription(m as never));
      for (const [i, text] of texts.entries()) expect(text.trim(), `${lang} ${builtIn.modules[i].id}`).not.toBe("");
      // Each module reads differently from the others, and none repeats its own name.
      expect(new Set(texts).size, lang).toBe(texts.length);
      for (const [i, m] of builtIn.modules.entries())
        expect(texts[i], `${lang} ${m.id}`).not.toBe(shown.moduleName(m as never));
      if (lang === "zh-Hans") continue;
      // Where the translated catalog table also describes a module, both say the same.
      for (const [id, [, description]] of Object.entries(CATALOG_TABLES[lang].modules)) {
        if (id in MODULE_DESCRIPTIONS[lang]) expect(MODULE_DESCRIPTIONS[lang][id], `${lang} ${id}`).toBe(description);
      }
    }
    const cloud = builtIn.modules.find((m) => m.id === "it-cloud/cloud-computing")!;
    expect(catalogDisplay("zh-Hans").moduleDescription(cloud as never)).toBe(cloud.description);
    const java = builtIn.modules.find((m) => m.id === "it-cloud/java-development")!;
    expect(catalogDisplay("zh-Hans").moduleDescription(java as never)).toBe(MODULE_DESCRIPTIONS["zh-Hans"][java.id]);
    expect(catalogDisplay("ja").moduleDescription(java as never)).toBe(MODULE_DESCRIPTIONS.ja[java.id]);
    // A module the tables do not know keeps the catalog's own text.
    expect(
      catalogDisplay("fr").moduleDescription({ ...java, id: "it-cloud/unknown", description: "自带说明" } as never),
    ).toBe("自带说明");
  });
});

describe("how the texts read", () => {
  /** Every text of one language, main and feature dictionaries, with where it is. */
  function textsOf(lang: UiLanguage): Array<[string, string]> {
    const out: Array<[string, string]> = [];
    const walk = (where: string, v: unknown) => {
      if (typeof v === "string") out.push([where, v]);
      else if (v && typeof v === "object") for (const [k, x] of Object.entries(v)) walk(`${where}.${k}`, x);
    };
    walk("main", MAIN_TEXTS[lang]);
    for (const [name, dict] of FEATURE_DICTS) walk(name, dict[lang]);
    return out;
  }

  it.each([
    // A particle written both ways ("을(를)") reads as a form, not a sentence: the text is worded so one form fits.
    ["ko", /을\(를\)|를\(을\)|이\(가\)|가\(이\)|은\(는\)|는\(은\)|와\(과\)|과\(와\)|\(으\)로/],
    // German addresses the person as "Sie" throughout.
    ["de", /\b(du|dich|dir|dein|deine|deinen|deinem|deiner|deines)\b/i],
  ] as Array<[UiLanguage, RegExp]>)("%s: no text reads %s", (lang, wrong) => {
    const found = textsOf(lang)
      .filter(([, t]) => wrong.test(t))
      .map(([w, t]) => `${w}: ${t}`);
    expect(found).toEqual([]);
  });
});
