// The composer's safety review: which differences between the source and its
// translation the user is shown, with their summary and labels. The main
// window's composer renders it, and the floating window receives it as is.
import { runSafetyChecks, type SafetyItem, type SafetyTerm } from "./safetyChecks";
import { PACK_SAFETY_LABELS } from "../i18n/features/speak";
import { buildUiTexts, type TextKey } from "../i18n/texts";
import { isUiLanguage } from "../languages/languages";
import type { ConversationUiState } from "./conversationUi";
import { textsIn } from "../i18n/featureDictionary";

export type SafetySummary = "description" | "none" | "differences";

export interface SafetyReview {
  summary: SafetySummary;
  differences: SafetyItem[];
}

type ReviewInput = Pick<
  ConversationUiState,
  "inputText" | "translatedText" | "safetyReviewEnabled" | "previewSafetyItems"
>;

/** The differences the review shows (none unless review and the safety switch are on) and its summary. */
export function safetyReview(ui: ReviewInput, review: boolean, terms: readonly SafetyTerm[] = []): SafetyReview {
  const source = ui.inputText.trim();
  const translated = ui.translatedText.trim();
  let differences: SafetyItem[] = [];
  if (review && ui.safetyReviewEnabled) {
    const client = source !== "" && translated !== "" ? runSafetyChecks(ui.inputText, ui.translatedText, terms) : [];
    differences = [...client, ...ui.previewSafetyItems];
  }
  const summary: SafetySummary =
    source === "" && translated === "" ? "description" : differences.length === 0 ? "none" : "differences";
  return { summary, differences };
}

export const SAFETY_SUMMARY_KEYS: Record<SafetySummary, TextKey> = {
  description: "safetyReviewDescription",
  none: "safetyReviewNoDifference",
  differences: "safetyReviewDifferenceHint",
};

const KIND_KEYS: Record<string, TextKey> = {
  number: "safetyDifferenceNumber",
  date: "safetyDifferenceDate",
  amount: "safetyDifferenceAmount",
  name: "safetyDifferenceName",
  negation: "safetyDifferenceNegation",
};

/** The label of a difference kind; null for a kind the review does not show. */
export function safetyLabel(kind: string, text: (key: TextKey) => string, language: string): string | null {
  if (KIND_KEYS[kind]) return text(KIND_KEYS[kind]);
  const pack = textsIn(PACK_SAFETY_LABELS, language);
  if (kind === "specified_writing" || kind === "forbidden_translation") return pack[kind];
  return null;
}

/** The review in the words of a UI language, as the floating window shows it. */
export function safetySection(review: SafetyReview, language: string) {
  const texts = buildUiTexts(isUiLanguage(language) ? language : "en");
  const text = (key: TextKey) => texts[key];
  return {
    summary: text(SAFETY_SUMMARY_KEYS[review.summary]),
    differences: review.differences,
    labels: review.differences.map((d) => safetyLabel(d.kind, text, language)),
  };
}
