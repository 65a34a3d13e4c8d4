// Errors that carry the code they were made from. The desktop answers an
// error made from its catalogue of texts that reach a person with the row's
// code and details beside the text; the page keeps them with the text as one
// value (a CodedError) from the rejection to the place that shows it, so the
// text is shown in the person's language from its code. Nothing here reads
// the words of a text.

/** A catalogue row's code and the details filled into it, in order. */
export interface ErrorCode {
  code: string;
  details: string[];
  /** For each detail that is a system reason, its errno's name ("ENOSPC"); "" for the others. Absent when none is. */
  reasons?: string[];
}

/** An error text with the catalogue code and details it was made from. */
export class CodedError extends Error {
  readonly coded: ErrorCode;
  constructor(text: string, coded: ErrorCode) {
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

function codeOfObject(error: object): ErrorCode | undefined {
  const { code, details, reasons } = error as { code?: unknown; details?: unknown; reasons?: unknown };
  if (typeof code !== "string" || !code) return undefined;
  const out: ErrorCode = { code, details: Array.isArray(details) ? details.map((d) => String(d)) : [] };
  if (Array.isArray(reasons) && reasons.some((r) => typeof r === "string" && r)) {
    out.reasons = reasons.map((r) => (typeof r === "string" ? r : ""));
  }
  return out;
}

/**
 * The code and details an error carries: a CodedError's, or those a
 * rejection of the shell carries beside its text (an object with `code`,
 * `details` and perhaps `reasons`), if any.
 */
export function rejectionCode(error: unknown): ErrorCode | undefined {
  if (error instanceof CodedError) return error.coded;
  if (!error || typeof error !== "object") return undefined;
  return codeOfObject(error);
}

/** The text of an error message. */
export function messageText(message: ErrorMessage): string {
  return typeof message === "string" ? message : message.message;
}
