// Error texts from the native side as a person reads them. An error that
// carries the code of its catalogue row (a CodedError, shell/errorCodes.ts;
// the page's own texts shown the same way are made by pageError) is shown in
// the UI language from that code and its details
// (i18n/features/personTexts.ts), a detail that is a common system reason in
// the UI language's words for it; a code ("AUDIO_ROUTE_UNAVAILABLE: …",
// "AUDIO_DEVICE_ENUM_TIMEOUT") or a developer's text ("process tap unavailable")
// reads as the person's text of the runtime problem it stands for, with the
// native text itself behind "Details". Other texts pass through unchanged.
import type { UiLanguage } from "../languages/languages";
import { textsIn } from "../i18n/featureDictionary";
import {
  PAGE_PERSON_TEXTS,
  PERSON_TEXTS,
  SYSTEM_REASONS,
  type PageTextCode,
  type PersonTextCode,
} from "../i18n/features/personTexts";
import { buildUiTexts } from "../i18n/texts";
import { CodedError, messageText, rejectionCode, type ErrorCode, type ErrorMessage } from "../shell/errorCodes";
import { redactDiagnosticText } from "./redaction";
import { runtimeProblemCopies, type RuntimeProblemCopy } from "./runtimeErrorCopy";
import { normalizeRuntimeError, type RuntimeErrorCode, type RuntimeErrorService } from "./runtimeErrors";

/** Texts meant for developers, not people. */
const DEVELOPER_TEXT = /\b(lock error|poisoned|panicked|unwrap|null pointer|stack trace|OSStatus)\b/i;

/** Words that mark a sentence as English (none is a word of the other UI languages written in Latin letters). */
const ENGLISH_WORDS = /\b(the|is|are|not|failed|cannot|could|unavailable|running|did|does)\b/i;

/**
 * A developer's text: English that starts in lower case ("process tap
 * unavailable", "failed to create …"), a technical term, or, in a UI of
 * another language, an English sentence (the native side writes the texts
 * meant for people in its own language).
 */
function isDeveloperText(text: string, language: UiLanguage): boolean {
  if (DEVELOPER_TEXT.test(text) || /^[a-z][\x20-\x7e]*$/.test(text)) return true;
  return language !== "en" && /^[\x20-\x7e]+$/.test(text) && ENGLISH_WORDS.test(text);
}

/**
 * The text of a catalogue code in the UI language, filled with its details in
 * the order the text has them; a detail that is a system reason with a text
 * of its own reads in the UI language, any other as it came.
 */
export function personText(known: ErrorCode, language: UiLanguage): string | null {
  if (!(known.code in PERSON_TEXTS.en)) return null;
  const reasons: Readonly<Record<string, string>> = textsIn(SYSTEM_REASONS, language);
  let i = 0;
  return textsIn(PERSON_TEXTS, language)[known.code as PersonTextCode].replace(/\{\}/g, () => {
    const at = i++;
    const reason = known.reasons?.[at];
    return (
      (reason && Object.prototype.hasOwnProperty.call(reasons, reason) ? reasons[reason] : known.details[at]) ?? ""
    );
  });
}

/**
 * One of the page's own texts that travels as an error's message (or a
 * status detail shown the same way), as an error that carries its code and
 * details, so that it is shown in the UI language.
 */
export function pageError(code: PageTextCode, ...details: string[]): CodedError {
  let i = 0;
  const text = PAGE_PERSON_TEXTS[code].replace(/\{\}/g, () => details[i++] ?? "");
  return new CodedError(text, { code, details });
}

/**
 * An error that carries a catalogue code, in the UI language; any other text
 * as it stands (for places that show an error's detail as it is). `code` is
 * the code the text came with when the caller keeps it apart from the text
 * (a queue item, which every window receives as plain data).
 */
export function catalogueText(message: ErrorMessage, language: UiLanguage, code?: ErrorCode): string {
  const known = code ?? rejectionCode(message);
  return (known && personText(known, language)) ?? messageText(message);
}

/** Where the text came from, as far as the caller knows: it decides what a bare code stands for. */
export type ErrorArea = RuntimeErrorService;

export interface HumanError {
  /** What the person reads first. */
  text: string;
  /** The code or developer text, for "Details"; absent when there is none. */
  details?: string;
  /** The runtime problem the text was read as, when it was not a person's text. */
  code?: RuntimeErrorCode;
  /** That problem's title, for a line that stands alone. */
  title?: string;
}

const copies = new Map<UiLanguage, Readonly<Record<string, RuntimeProblemCopy | undefined>>>();
/** The runtime problem's title or message in the UI language. */
export function runtimeProblemText(
  code: RuntimeErrorCode,
  language: UiLanguage,
  part: "title" | "message" = "message",
): string {
  let copy = copies.get(language);
  if (!copy) {
    copy = runtimeProblemCopies(buildUiTexts(language));
    copies.set(language, copy);
  }
  return copy[code]?.[part] ?? copy.UNKNOWN_REMOTE_ERROR?.[part] ?? "";
}

/**
 * Splits a native error into the person's text and details, in the UI
 * language. `code` is the catalogue code the text came with when the caller
 * holds it apart from the text (a toast mirrored from another window); else
 * the code the error carries, if any.
 */
export function humanError(
  message: ErrorMessage,
  language: UiLanguage,
  area?: ErrorArea,
  code?: ErrorCode,
): HumanError {
  const raw = messageText(message).trim();
  const coded = raw.match(/^([A-Z][A-Z0-9_]{2,})(?::\s*([a-z][a-z_]*)(?=:))?(?::\s*(.*))?$/s);
  const given = code ?? rejectionCode(message);
  const known = given ? personText(given, language) : null;
  if (known !== null) {
    if (!coded) return { text: known };
    return { text: known, details: coded[2] ? `${coded[1]}: ${coded[2]}` : coded[1] };
  }
  if (!coded && !isDeveloperText(raw, language)) return { text: raw };
  const entry = normalizeRuntimeError(
    { message: raw, code: coded?.[1], stage: coded ? coded[1] : raw, service: area },
    0,
  );
  return {
    text: runtimeProblemText(entry.code, language),
    details: redactDiagnosticText(raw),
    code: entry.code,
    title: runtimeProblemText(entry.code, language, "title"),
  };
}
