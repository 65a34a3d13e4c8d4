// Error texts from the native side as a person reads them. An error that
// carries the code of its catalogue row (a CodedError, shell/errorCodes.ts;
// the page's own texts shown the same way are made by pageError) is shown in
// the UI language from that code and its details
// (i18n/features/personTexts.ts), a detail that is a common system reason in
// the UI language's words for it. An error without a code is no person's
// text: where the caller knows the road it came from, it reads as that road's
// runtime problem with the native text behind "Details"; elsewhere it is
// shown as it came. Nothing here reads the words of a text.
import type { UiLanguage } from "../languages/languages";
import { PAGE_PERSON_TEXTS, type PageTextCode } from "../i18n/features/personTexts";
import { buildUiTexts } from "../i18n/texts";
import { CodedError, messageText, rejectionCode, type ErrorMessage, type ErrorRecord } from "../shell/errorCodes";
import { personText } from "./personText";
import { redactDiagnosticText } from "./redaction";
import { runtimeProblemCopies, type RuntimeProblemCopy } from "./runtimeErrorCopy";
import { normalizeRuntimeError, type RuntimeErrorCode, type RuntimeErrorService } from "./runtimeErrors";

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
export function catalogueText(message: ErrorMessage, language: UiLanguage, code?: ErrorRecord): string {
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
 * A native error as the person reads it, in the UI language: the text of the
 * catalogue code it carries (or `code`, the record the caller holds apart
 * from the text: a toast mirrored from another window); else, when `area`
 * says which road it came from, that road's runtime problem with the native
 * text behind "Details"; else the text as it came.
 */
export function humanError(
  message: ErrorMessage,
  language: UiLanguage,
  area?: ErrorArea,
  code?: ErrorRecord,
): HumanError {
  const raw = messageText(message).trim();
  const given = code ?? rejectionCode(message);
  const known = given ? personText(given, language) : null;
  if (known !== null) return { text: known };
  if (!area) return { text: raw };
  const entry = normalizeRuntimeError({ message: raw, service: area }, 0);
  return {
    text: runtimeProblemText(entry.code, language),
    details: redactDiagnosticText(raw),
    code: entry.code,
    title: runtimeProblemText(entry.code, language, "title"),
  };
}
