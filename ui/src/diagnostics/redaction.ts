// Redaction of diagnostic texts: everything that leaves the page as a
// diagnostic (events, runtime summaries, log lines) passes through here first.

/** Key prefixes of the providers whose keys may appear in error texts. */
export const PROVIDER_KEY_PREFIXES = ["sk", "pk", "rk", "gsk", "hf", "xai", "ghp", "gho", "ghu", "ghs"] as const;

// Basic credentials are caught with the bearer and token forms: after
// "Authorization:" the named-secret rule alone would keep the credential.
const BEARER = /\b(bearer|token|basic)\s+[A-Za-z0-9._~+/=-]{8,}/gi;
const CREDENTIAL_WORDS: Record<string, string> = { bearer: "Bearer", token: "Token", basic: "Basic" };
const PROVIDER_KEY = new RegExp(`\\b(?:${PROVIDER_KEY_PREFIXES.join("|")})_[A-Za-z0-9_-]{8,}`, "g");
const JWT = /[A-Za-z0-9_-]{24,}\.[A-Za-z0-9_-]{12,}\.[A-Za-z0-9_-]{12,}/g;
// Named secrets: the common key and cookie names, plus this product's own
// carriers (auth and upload token headers, OAuth tokens, signed-URL parameters).
const NAMED_SECRET = new RegExp(
  "(" +
    [
      "x-parlanto-auth-token",
      "x-diagnostic-upload-token",
      "x-amz-signature",
      "x-amz-credential",
      "x-amz-security-token",
      "refresh[_-]?token",
      "access[_-]?token",
      "id[_-]?token",
      "x-api-key",
      "api_key",
      "api-key",
      "apikey",
      "authorization",
      "set-cookie",
    ].join("|") +
    ")([\"'\\s:=]+)[^\"',\\s}]+",
  "gi",
);

function textOf(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (typeof value === "object") {
    try {
      const json = JSON.stringify(value);
      if (typeof json === "string") return json;
    } catch {
      // falls through to the string form
    }
  }
  try {
    return String(value);
  } catch {
    return "";
  }
}

/** The value's text with tokens, keys and named secrets replaced, white space collapsed. */
export function redactDiagnosticText(value: unknown): string {
  return textOf(value)
    .replace(BEARER, (_m, word: string) => `${CREDENTIAL_WORDS[word.toLowerCase()]} [REDACTED]`)
    .replace(PROVIDER_KEY, "[REDACTED_KEY]")
    .replace(JWT, "[REDACTED_TOKEN]")
    .replace(NAMED_SECRET, (_m, name: string, sep: string) => `${name}${sep}[REDACTED]`)
    .replace(/\s+/g, " ")
    .trim();
}

/** "fnv1a32:" and eight hex digits, FNV-1a over the text's UTF-16 code units. */
export function diagnosticFingerprint(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `fnv1a32:${hash.toString(16).padStart(8, "0")}`;
}
