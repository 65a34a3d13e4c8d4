// Local storage accessors. Reads never fail: a missing key, a storage error or an
// unparsable value gives the default. Writes are best-effort unless a strict
// writer is used, whose failure reaches the caller.

function store(): Storage | null {
  try {
    return typeof window !== "undefined" && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

/** The stored text, or null when absent or unreadable. */
export function readPlain(key: string): string | null {
  try {
    const s = store();
    return s ? s.getItem(key) : null;
  } catch {
    return null;
  }
}

export interface PlainWriteOptions {
  /** Remove the key instead of storing a blank value. */
  removeBlank?: boolean;
}

/** Stores a text; failures are ignored. Returns whether the write went through. */
export function writePlain(key: string, value: string, options: PlainWriteOptions = {}): boolean {
  if (options.removeBlank && value.trim() === "") return removeKey(key);
  try {
    const s = store();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** Stores a text; a storage failure is thrown to the caller. */
export function writePlainStrict(key: string, value: string): void {
  const s = store();
  if (!s) throw new Error("local storage is unavailable");
  s.setItem(key, value);
}

export function removeKey(key: string): boolean {
  try {
    const s = store();
    if (!s) return false;
    s.removeItem(key);
    return true;
  } catch {
    return false;
  }
}

const ABSENT = Symbol("absent");

/** Parsed JSON of a key; `ABSENT` when missing, unreadable or unparsable. */
function parseStored(key: string): unknown | typeof ABSENT {
  const raw = readPlain(key);
  if (raw === null) return ABSENT;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return ABSENT;
  }
}

/** JSON value of a key, or `fallback` when missing or unparsable. */
export function readJson<T>(key: string, fallback: T): unknown | T {
  const value = parseStored(key);
  return value === ABSENT ? fallback : value;
}

/** JSON value validated by `accept`; `fallback` when it is missing, unparsable or refused. */
export function readJsonAs<T>(key: string, fallback: T, accept: (value: unknown) => value is T): T {
  const value = parseStored(key);
  return value !== ABSENT && accept(value) ? value : fallback;
}

export function writeJson(key: string, value: unknown): boolean {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return false;
  }
  return writePlain(key, text);
}

export function writeJsonStrict(key: string, value: unknown): void {
  writePlainStrict(key, JSON.stringify(value));
}

export const isBoolean = (v: unknown): v is boolean => typeof v === "boolean";
export const isString = (v: unknown): v is string => typeof v === "string";
export const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
export const isList = (v: unknown): v is unknown[] => Array.isArray(v);
