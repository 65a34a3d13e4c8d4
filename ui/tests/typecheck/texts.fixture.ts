// Type-check fixture for the main texts: each marked line must fail the type
// check, so a language cannot leave a text out or add one English lacks, and a
// view cannot ask for a text that does not exist.
import en, { type MainTexts } from "../../src/i18n/dict/en";
import type { LanguageState } from "../../src/i18n/languageState.svelte";
import type { FeatureTexts } from "../../src/i18n/featureDictionary";
import { PERSON_TEXTS } from "../../src/i18n/features/personTexts";

declare const lang: LanguageState;

// A complete language and a known text pass.
export const complete: MainTexts = { ...en, appTitle: "Parlanto" };
export const title: string = lang.text("appTitle");

const { appTitle: _left, ...withoutTitle } = en;
// @ts-expect-error a language that leaves a text out
export const missing: MainTexts = withoutTitle;
// @ts-expect-error a language with a text English does not have
export const extra: MainTexts = { ...en, appTitel: "Parlanto" };
// @ts-expect-error a text that is not a string
export const wrongType: MainTexts = { ...en, appTitle: 3 };
// @ts-expect-error a group of texts written as one text
export const flatGroup: MainTexts = { ...en, runtimeErrorCopy: "Error" };
// @ts-expect-error a misspelt text key
lang.text("appTitel");
// @ts-expect-error a group of texts asked for as one text
lang.text("runtimeErrorCopy");

// The texts that reach a person: every language has every code, no other.
type PersonTextsOf = (typeof PERSON_TEXTS)["en"];
const { NO_DEFAULT_INPUT: _input, ...withoutOneCode } = PERSON_TEXTS.pt;
// @ts-expect-error a language that leaves a person-facing text out
export const personMissing: PersonTextsOf = withoutOneCode;
// @ts-expect-error a code the catalogue does not have
export const personExtra: PersonTextsOf = { ...PERSON_TEXTS.pt, NO_DEFAULT_INPUTS: "x" };
const { pt: _pt, ...withoutPortuguese } = PERSON_TEXTS;
// @ts-expect-error the dictionary without one UI language
export const personLanguages: FeatureTexts<PersonTextsOf> = withoutPortuguese;
