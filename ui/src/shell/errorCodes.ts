// Errors that carry the code they were made from. The desktop answers an
// error made from its catalogue of texts that reach a person with the row's
// code and details beside the text; the page keeps them with the text as one
// value (a CodedError) from the rejection to the place that shows it, so the
// text is shown in the person's language from its code. Nothing here reads
// the words of a text.
import { ERROR_KINDS, type ErrorKind } from "./errorKinds.generated";
import type { ErrorRecord } from "./wireRecords";

/**
 * What an error carries beside its text, as the desktop writes it for an
 * answer and an event alike: the catalogue row's code and the details filled
 * into it, in order; for each detail that is a system reason its errno's name
 * ("ENOSPC", "" for the others; absent when none is); the kind of a failure
 * the page handles apart (an ErrorKind, generated from the desktop's table of
 * kinds; absent for others, and for a kind the table does not hold); and, for
 * an error that reports a service's reply, its HTTP status and the service's
 * own code (with or without a catalogue code).
 */
export type { ErrorRecord };

/** An error text with the catalogue code and details it was made from. */
export class CodedError extends Error {
  readonly coded: ErrorRecord;
  constructor(text: string, coded: ErrorRecord) {
    super(text);
    this.name = "CodedError";
    this.coded = coded;
  }
  /** The text alone, as a plain error text reads wherever it is written out. */
  override toString(): string {
    return this.message;
  }
}

/** An error as a view keeps it to show: a plain text, or a text with its code. */
export type ErrorMessage = string | CodedError;

const isErrorKind = (kind: unknown): kind is ErrorKind =>
  typeof kind === "string" && (ERROR_KINDS as readonly string[]).includes(kind);

function recordOfObject(error: object): ErrorRecord | undefined {
  const { code, details, reasons, kind, httpStatus, serverCode } = error as Record<string, unknown>;
  const out: ErrorRecord = {};
  if (typeof code === "string" && code) {
    out.code = code;
    out.details = Array.isArray(details) ? details.map((d) => String(d)) : [];
    if (Array.isArray(reasons) && reasons.some((r) => typeof r === "string" && r)) {
      out.reasons = reasons.map((r) => (typeof r === "string" ? r : ""));
    }
  }
  if (isErrorKind(kind)) out.kind = kind;
  if (typeof httpStatus === "number" && Number.isFinite(httpStatus) && httpStatus > 0) out.httpStatus = httpStatus;
  if (typeof serverCode === "string" && serverCode) out.serverCode = serverCode;
  return Object.keys(out).length > 0 ? out : undefined;
}

/**
 * The record an error carries: a CodedError's, or the one a rejection of
 * the shell or an event carries beside its text (an object with `code`,
 * `details` and perhaps `reasons` and `kind`, and a service reply's
 * `httpStatus` and `serverCode`), if any.
 */
export function rejectionCode(error: unknown): ErrorRecord | undefined {
  if (error instanceof CodedError) return error.coded;
  if (!error || typeof error !== "object") return undefined;
  return recordOfObject(error);
}

/** The text of an error message. */
export function messageText(message: ErrorMessage): string {
  return typeof message === "string" ? message : message.message;
}
