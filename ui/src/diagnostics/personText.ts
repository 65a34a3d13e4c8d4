// The text of a native error's catalogue code in the UI language.
import type { UiLanguage } from "../languages/languages";
import { textsIn } from "../i18n/featureDictionary";
import { PERSON_TEXTS, SYSTEM_REASONS, type PersonTextCode } from "../i18n/features/personTexts";
import type { ErrorRecord } from "../shell/errorCodes";

/**
 * The text of a catalogue code in the UI language, filled with its details in
 * the order the text has them; a detail that is a system reason with a text
 * of its own reads in the UI language, any other as it came.
 */
export function personText(known: ErrorRecord, language: UiLanguage): string | null {
  if (!known.code || !(known.code in PERSON_TEXTS.en)) return null;
  const reasons: Readonly<Record<string, string>> = textsIn(SYSTEM_REASONS, language);
  let i = 0;
  return textsIn(PERSON_TEXTS, language)[known.code as PersonTextCode].replace(/\{\}/g, () => {
    const at = i++;
    const reason = known.reasons?.[at];
    return (
      (reason && Object.prototype.hasOwnProperty.call(reasons, reason) ? reasons[reason] : known.details?.[at]) ?? ""
    );
  });
}
