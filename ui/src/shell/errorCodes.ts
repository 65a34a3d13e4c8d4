// The codes that came with error answers. The desktop answers an error made
// from its catalogue of texts that reach a person with the row's code and
// details beside the text; the page passes errors on as plain texts, so the
// code is kept here under the text it came with and looked up by that text
// when the error is shown. Nothing here reads the words of a text.

/** A catalogue row's code and the details filled into it, in order. */
export interface ErrorCode {
  code: string;
  details: string[];
}

/** How many answered codes are kept (the most recent). */
const KEPT = 200;
const byText = new Map<string, ErrorCode>();

/** Keeps the code an error text came with. */
export function rememberErrorCode(text: string, code: ErrorCode): void {
  byText.delete(text);
  byText.set(text, { code: code.code, details: [...code.details] });
  while (byText.size > KEPT) byText.delete(byText.keys().next().value as string);
}

/** The code this exact text came with, if it came with one. */
export function errorCodeOf(text: string): ErrorCode | undefined {
  return byText.get(text);
}

/** The code and details a rejection of the shell carries beside its text, if any. */
export function rejectionCode(error: unknown): ErrorCode | undefined {
  if (!error || typeof error !== "object") return undefined;
  const { code, details } = error as { code?: unknown; details?: unknown };
  if (typeof code !== "string" || !code) return undefined;
  return { code, details: Array.isArray(details) ? details.map((d) => String(d)) : [] };
}
