// Type-check fixture for the main texts: each marked line must fail the type
// check, so a language cannot leave a text out or add one English lacks, and a
// view cannot ask for a text that does not exist.
import en, { type MainTexts } from "../../src/i18n/dict/en";
import type { LanguageState } from "../../src/i18n/languageState.svelte";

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
