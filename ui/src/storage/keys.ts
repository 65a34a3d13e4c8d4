// Every local-storage key of the UI, with its validated reader and its writer.
// The owning feature decides when to read and write; this module keeps the stored
// forms and their defaults in one place.
import {
  AUTO_SOURCE,
  browserLanguage,
  coerceRecognisedLanguage,
  defaultCounterpartLanguage,
  isRecognisedLanguage,
  isTranslationLanguage,
  isUiLanguage,
  localeToTranslationLanguage,
  type UiLanguage,
} from "../languages/languages";
import {
  isBoolean,
  isFiniteNumber,
  isList,
  isRecord,
  isString,
  readJson,
  readJsonAs,
  readPlain,
  removeKey,
  writeJson,
  writeJsonStrict,
  writePlain,
  writePlainStrict,
} from "./storage";

export const KEYS = {
  appLanguage: "parlanto:app-language",
  serverConnection: "parlanto:server-connection-v1",
  oauthPending: "parlanto:desktop-oauth-pending-v1",
  telemetryConsent: "parlanto:client-telemetry-consent-v1",
  telemetryPrompted: "parlanto:client-telemetry-prompted-v1",
  firstLaunchDone: "parlanto:first-launch-done",
  firstLaunchDraftMyLanguage: "parlanto:first-launch-draft-my-language",
  firstLaunchDraftCounterpartyLanguage: "parlanto:first-launch-draft-counterparty-language",
  mainTourDone: "parlanto:main-tour-done",
  nativeLang: "parlanto:native-lang",
  languageMode: "parlanto:language:mode",
  listenSource: "parlanto:language:listen-source",
  listenTarget: "parlanto:language:listen-target",
  speakSource: "parlanto:language:speak-source",
  speakTarget: "parlanto:language:speak-target",
  speakSendMode: "parlanto:speak-send-mode",
  safetyReviewEnabled: "parlanto:safety-review-enabled",
  floatingTitlePinned: "parlanto:floating-title-pinned",
  customPresets: "parlanto:custom-presets",
  builtinPresets: "parlanto:builtin-presets",
  presetNextId: "parlanto:preset-next-id",
  confirmMode: "parlanto:confirm-mode",
  monitorSpeaker: "parlanto:monitor-speaker",
  ttsSpeed: "parlanto:tts-speed",
  ttsGender: "parlanto:voice:tts-gender",
  voiceInitialPresets: "parlanto:voice:initial-presets",
  routeListenBackend: "parlanto:route:listen-backend",
  routeSpeakBackend: "parlanto:route:speak-backend",
  routeSpeakInputDevice: "parlanto:route:speak-input-device",
  routeListenProcessSource: "parlanto:route:listen-process-source",
  routeLocalMonitorOutputDevice: "parlanto:route:local-monitor-output-device",
  meetingContextPacks: "parlanto:meeting-context-packs",
  glossaryCache: "parlanto:glossary-cache-v2",
  updateRecovery: "parlanto:update-recovery-v1",
  sidebarVisible: "parlanto:workspace:sidebar-visible",
  recapHideEmptySessions: "meeting-recap:hide-empty-sessions",
  recapSavedRecords: "meeting-recap:saved-records",
  subtitleCompact: "subtitle:compact",
  subtitleTranslucent: "subtitle:translucent",
  subtitleTextColorDefaultV2: "subtitle:text-color-default-v2",
  subtitleSourceLang: "subtitle:source-lang",
  subtitleTargetLang: "subtitle:target-lang",
  subtitlePosition: "subtitle:position",
  subtitlePhysicalPosition: "subtitle:physical-position",
  subtitleAlwaysOnTop: "subtitle:always-on-top",
  subtitleAutoSave: "subtitle:auto-save",
  subtitleTimelineFilter: "subtitle:timeline-filter",
} as const;

/** "parlanto:voices:v1:{userId}"; signed out is "anonymous". */
export function voicesKey(userId: string | null | undefined): string {
  return `parlanto:voices:v1:${userId || "anonymous"}`;
}

/** "parlanto:voice-model:v1:{scope}", scope being the JSON text of [userId, baseUrl]. */
export function voiceModelKey(userId: string | null, baseUrl: string): string {
  return `parlanto:voice-model:v1:${JSON.stringify([userId, baseUrl])}`;
}

/** Subtitle display keys: shared, compact-layout and full-layout variants. */
export type SubtitleLayout = "shared" | "compact" | "full";
export function subtitleKey(
  name: "background-opacity" | "show-original" | "font-size" | "text-color",
  layout: SubtitleLayout,
): string {
  return layout === "shared" ? `subtitle:${name}` : `subtitle:${layout}:${name}`;
}
export function subtitleDefaultTextColorKey(layout: "compact" | "full"): string {
  return `subtitle:${layout}:default-text-color`;
}
export function subtitleSizeKey(layout: SubtitleLayout): string {
  return layout === "shared" ? "subtitle:size" : `subtitle:${layout}-size`;
}

// ---- small shared forms -------------------------------------------------------

const flagOne = (key: string) => readPlain(key) === "1";
const notFalse = (key: string) => readPlain(key) !== "false";
const blankToNull = (v: string | null) => (v === null || v.trim() === "" ? null : v);

function oneOf<T extends string>(value: string | null, allowed: readonly T[], fallback: T): T {
  return value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

// ---- app and language ---------------------------------------------------------

export const appLanguageSetting = {
  /** The stored UI language, or null when following the system. */
  read(): UiLanguage | null {
    const v = readPlain(KEYS.appLanguage);
    return isUiLanguage(v) ? v : null;
  },
  write(code: UiLanguage): boolean {
    return writePlain(KEYS.appLanguage, code);
  },
  clear(): boolean {
    return removeKey(KEYS.appLanguage);
  },
};

/** Service address kept from an earlier run; null when absent or not a text. */
export function readStoredServerBaseUrl(): string | null {
  const v = readJson(KEYS.serverConnection, null);
  return isRecord(v) && isString(v.baseUrl) ? v.baseUrl : null;
}
export function writeStoredServerBaseUrl(baseUrl: string): boolean {
  return writeJson(KEYS.serverConnection, { baseUrl });
}

export interface OAuthPending {
  state: string;
  codeVerifier: string;
  createdAt: number;
}
export const oauthPendingSetting = {
  read(): OAuthPending | null {
    return readJsonAs<OAuthPending | null>(
      KEYS.oauthPending,
      null,
      (v): v is OAuthPending =>
        isRecord(v) && isString(v.state) && isString(v.codeVerifier) && isFiniteNumber(v.createdAt),
    );
  },
  /** Throws when the record cannot be stored: sign-in must not start without it. */
  write(record: OAuthPending): void {
    writeJsonStrict(KEYS.oauthPending, record);
  },
  clear(): boolean {
    return removeKey(KEYS.oauthPending);
  },
};

export const telemetryConsentCopy = {
  read: (): boolean => readPlain(KEYS.telemetryConsent) === "true",
  write: (on: boolean) => writePlain(KEYS.telemetryConsent, on ? "true" : "false"),
};
export const telemetryPrompted = {
  read: () => flagOne(KEYS.telemetryPrompted),
  write: () => writePlain(KEYS.telemetryPrompted, "1"),
};
export const firstLaunchDone = {
  read: () => flagOne(KEYS.firstLaunchDone),
  write: () => writePlain(KEYS.firstLaunchDone, "1"),
};
export const mainTourDone = {
  read: () => flagOne(KEYS.mainTourDone),
  write: () => writePlain(KEYS.mainTourDone, "1"),
};

export const firstLaunchDrafts = {
  readMyLanguage: (): string => coerceRecognisedLanguage(readPlain(KEYS.firstLaunchDraftMyLanguage), "en"),
  readCounterpartyLanguage: (): string => {
    const v = readPlain(KEYS.firstLaunchDraftCounterpartyLanguage);
    return isRecognisedLanguage(v) ? v : "zh";
  },
  writeMyLanguage: (code: string) => writePlain(KEYS.firstLaunchDraftMyLanguage, code),
  writeCounterpartyLanguage: (code: string) => writePlain(KEYS.firstLaunchDraftCounterpartyLanguage, code),
  clear: () => {
    removeKey(KEYS.firstLaunchDraftMyLanguage);
    removeKey(KEYS.firstLaunchDraftCounterpartyLanguage);
  },
};

/** The user's own language: one of the 32, else "en". */
export const nativeLanguage = {
  read: (): string => {
    const v = readPlain(KEYS.nativeLang);
    return isTranslationLanguage(v) ? v : "en";
  },
  write: (code: string) => writePlain(KEYS.nativeLang, code),
};

/** The own language coerced to one the conversation can use: the 12, else the browser's. */
export function ownConversationLanguage(): string {
  const stored = readPlain(KEYS.nativeLang);
  if (isRecognisedLanguage(stored)) return stored;
  return coerceRecognisedLanguage(localeToTranslationLanguage(browserLanguage()), "en");
}

export type LanguagePairMode = "linked" | "independent";
export interface StoredDirections {
  mode: LanguagePairMode | null;
  listenSource: string;
  listenTarget: string;
  speakSource: string;
  speakTarget: string;
  /** Which direction keys were present in storage. */
  present: { listenSource: boolean; listenTarget: boolean; speakSource: boolean; speakTarget: boolean };
}

/**
 * The stored conversation directions, each validated to its default. `mode` is
 * null when the stored mode is absent or unknown; the owner derives it.
 */
export function readStoredDirections(): StoredDirections {
  const own = ownConversationLanguage();
  const rawListenSource = readPlain(KEYS.listenSource);
  const rawListenTarget = readPlain(KEYS.listenTarget);
  const rawSpeakSource = readPlain(KEYS.speakSource);
  const rawSpeakTarget = readPlain(KEYS.speakTarget);

  let listenSource: string;
  if (rawListenSource === null) {
    const copy = readJson(KEYS.subtitleSourceLang, null);
    listenSource =
      copy === AUTO_SOURCE || isRecognisedLanguage(copy) ? (copy as string) : defaultCounterpartLanguage(own);
  } else {
    listenSource =
      rawListenSource === AUTO_SOURCE || isRecognisedLanguage(rawListenSource) ? rawListenSource : AUTO_SOURCE;
  }

  let listenTarget: string;
  if (isRecognisedLanguage(rawListenTarget)) listenTarget = rawListenTarget;
  else {
    const copy = readJson(KEYS.subtitleTargetLang, null);
    listenTarget = isRecognisedLanguage(copy) ? copy : own;
  }

  const speakSource = isRecognisedLanguage(rawSpeakSource) ? rawSpeakSource : own;
  const speakTarget =
    rawSpeakTarget === null
      ? defaultCounterpartLanguage(own)
      : isRecognisedLanguage(rawSpeakTarget) || rawSpeakTarget === "unknown"
        ? rawSpeakTarget
        : "unknown";

  const modeRaw = readPlain(KEYS.languageMode);
  return {
    mode: modeRaw === "linked" || modeRaw === "independent" ? modeRaw : null,
    listenSource,
    listenTarget,
    speakSource,
    speakTarget,
    present: {
      listenSource: rawListenSource !== null,
      listenTarget: rawListenTarget !== null,
      speakSource: rawSpeakSource !== null,
      speakTarget: rawSpeakTarget !== null,
    },
  };
}

export function writeStoredDirections(d: {
  mode: LanguagePairMode;
  listenSource: string;
  listenTarget: string;
  speakSource: string;
  speakTarget: string;
}): void {
  writePlain(KEYS.languageMode, d.mode);
  writePlain(KEYS.listenSource, d.listenSource);
  writePlain(KEYS.listenTarget, d.listenTarget);
  writePlain(KEYS.speakSource, d.speakSource);
  writePlain(KEYS.speakTarget, d.speakTarget);
  writeJson(KEYS.subtitleSourceLang, d.listenSource);
  writeJson(KEYS.subtitleTargetLang, d.listenTarget);
}

export const subtitleLanguageCopies = {
  readSource: (): string => {
    const v = readJson(KEYS.subtitleSourceLang, AUTO_SOURCE);
    return v === AUTO_SOURCE || isRecognisedLanguage(v) ? (v as string) : AUTO_SOURCE;
  },
  readTarget: (): string => {
    const v = readJson(KEYS.subtitleTargetLang, "en");
    return isTranslationLanguage(v) ? v : "en";
  },
};

// ---- speaking and playback ----------------------------------------------------

export type SpeakSendMode = "live" | "confirm" | "safe";
export const speakSendMode = {
  read: (): SpeakSendMode => oneOf(readPlain(KEYS.speakSendMode), ["live", "confirm", "safe"] as const, "confirm"),
  write: (mode: SpeakSendMode) => writePlain(KEYS.speakSendMode, mode),
};
export const safetyReviewEnabled = {
  read: () => notFalse(KEYS.safetyReviewEnabled),
  write: (on: boolean) => writePlain(KEYS.safetyReviewEnabled, on ? "true" : "false"),
};
export const floatingTitlePinned = {
  read: (): boolean => readJsonAs(KEYS.floatingTitlePinned, false, isBoolean),
  write: (on: boolean) => writeJson(KEYS.floatingTitlePinned, on),
};

export const presetsStorage = {
  /** The user's phrases as stored; the phrase queue normalises entries. */
  readCustom: (): unknown[] => readJsonAs<unknown[]>(KEYS.customPresets, [], isList),
  writeCustom: (list: unknown[]) => writeJson(KEYS.customPresets, list),
  /** State of the built-in phrases, or null when none is stored. */
  readBuiltin: (): unknown[] | null => readJsonAs<unknown[] | null>(KEYS.builtinPresets, null, isList),
  writeBuiltin: (list: unknown[]) => writeJson(KEYS.builtinPresets, list),
  readNextId: (): number => {
    const raw = readPlain(KEYS.presetNextId);
    if (raw === null || !/^\s*\d+\s*$/.test(raw)) return 9;
    const n = Number(raw);
    return Number.isSafeInteger(n) && n > 8 ? n : 9;
  },
  writeNextId: (n: number) => writePlain(KEYS.presetNextId, String(n)),
};

export const confirmMode = {
  /** Absent: on; present: on only for "1". */
  read: (): boolean => {
    const v = readPlain(KEYS.confirmMode);
    return v === null ? true : v === "1";
  },
  write: (on: boolean) => writePlain(KEYS.confirmMode, on ? "1" : "0"),
};
export const monitorSpeaker = {
  read: (): boolean => readPlain(KEYS.monitorSpeaker) !== "0",
  write: (on: boolean) => writePlain(KEYS.monitorSpeaker, on ? "1" : "0"),
};
export type TtsSpeed = "slow" | "normal" | "fast";
export const ttsSpeed = {
  read: (): TtsSpeed => oneOf(readPlain(KEYS.ttsSpeed), ["slow", "normal", "fast"] as const, "normal"),
  write: (speed: TtsSpeed) => writePlain(KEYS.ttsSpeed, speed),
};

// ---- voices --------------------------------------------------------------------

export type TtsGender = "male" | "female";
export const ttsGender = {
  read: (): TtsGender => (readPlain(KEYS.ttsGender) === "male" ? "male" : "female"),
  write: (g: TtsGender) => writePlain(KEYS.ttsGender, g),
};

export interface VoiceRef {
  id: string;
  version: number;
}
export type VoiceMap = Record<string, VoiceRef>;

function readVoiceMap(key: string, acceptId: (id: string) => boolean): VoiceMap {
  const v = readJson(key, null);
  const out: VoiceMap = {};
  if (!isRecord(v)) return out;
  for (const [lang, entry] of Object.entries(v)) {
    if (!/^[a-z]{2}$/.test(lang) || !isRecord(entry)) continue;
    const { id, version } = entry;
    if (isString(id) && acceptId(id) && Number.isInteger(version)) out[lang] = { id, version: version as number };
  }
  return out;
}

export const voiceInitialPresets = {
  read: (): VoiceMap => readVoiceMap(KEYS.voiceInitialPresets, (id) => id.startsWith("preset.")),
  write: (map: VoiceMap) => writeJson(KEYS.voiceInitialPresets, map),
};
export const userVoices = {
  read: (userId: string | null | undefined): VoiceMap => readVoiceMap(voicesKey(userId), (id) => id.length > 0),
  write: (userId: string | null | undefined, map: VoiceMap) => writeJson(voicesKey(userId), map),
};
export const voiceModel = {
  /** The stored catalogue model, or null when blank or a per-run placeholder. */
  read: (userId: string | null, baseUrl: string): string | null => {
    const v = readPlain(voiceModelKey(userId, baseUrl));
    if (v === null || v.trim() === "" || v.startsWith("session:")) return null;
    return v;
  },
  write: (userId: string | null, baseUrl: string, model: string) => writePlain(voiceModelKey(userId, baseUrl), model),
};

// ---- audio route ---------------------------------------------------------------

function blankRemovingText(key: string) {
  return {
    read: (): string | null => blankToNull(readPlain(key)),
    write: (value: string) => writePlain(key, value, { removeBlank: true }),
  };
}
export const routeSettings = {
  writeListenBackend: (method: string) => writePlain(KEYS.routeListenBackend, method),
  writeSpeakBackend: (method: string) => writePlain(KEYS.routeSpeakBackend, method),
  speakInputDevice: blankRemovingText(KEYS.routeSpeakInputDevice),
  listenProcessSource: blankRemovingText(KEYS.routeListenProcessSource),
  localMonitorOutputDevice: blankRemovingText(KEYS.routeLocalMonitorOutputDevice),
};

// ---- context packs and glossary cache ------------------------------------------

export interface StoredContextPacks {
  packs: unknown[];
  activePackId: string | null;
  activeListenPackId: string | null;
  activeSpeakPackId: string | null;
  editingPackId: string | null;
}
export function emptyContextPacks(): StoredContextPacks {
  return { packs: [], activePackId: null, activeListenPackId: null, activeSpeakPackId: null, editingPackId: null };
}
export const contextPacksStorage = {
  /** Shape-checked record; the context-pack owner normalises the packs. */
  read: (): StoredContextPacks => {
    const v = readJson(KEYS.meetingContextPacks, null);
    if (!isRecord(v)) return emptyContextPacks();
    const id = (x: unknown) => (isString(x) ? x : null);
    return {
      packs: isList(v.packs) ? v.packs : [],
      activePackId: id(v.activePackId),
      activeListenPackId: id(v.activeListenPackId),
      activeSpeakPackId: id(v.activeSpeakPackId),
      editingPackId: id(v.editingPackId),
    };
  },
  write: (record: StoredContextPacks) => writeJson(KEYS.meetingContextPacks, record),
};

export const GLOSSARY_CACHE_READ_LIMIT = 2_097_152;
export const GLOSSARY_CACHE_WRITE_LIMIT = 1_048_576;
export interface GlossaryCacheEntry {
  savedAt: number;
  value: unknown;
  etag?: string;
}
export type GlossaryCachePair = [string, GlossaryCacheEntry];

function mentionsHealthcare(value: unknown, depth = 0): boolean {
  if (depth > 6) return false;
  if (isString(value)) return value === "healthcare" || value.startsWith("healthcare/");
  if (isList(value)) return value.some((v) => mentionsHealthcare(v, depth + 1));
  if (isRecord(value)) {
    for (const k of ["id", "categoryId", "category", "categories", "modules", "moduleIds"]) {
      if (k in value && mentionsHealthcare(value[k], depth + 1)) return true;
    }
  }
  return false;
}

/** Whether a cache entry carries retired healthcare glossary content. */
export function isRetiredGlossaryEntry(key: string, entry: GlossaryCacheEntry): boolean {
  return key.includes("/healthcare/") || mentionsHealthcare(entry.value);
}

export const glossaryCacheStorage = {
  /**
   * Pairs oldest first. A value above the read limit is not read at all.
   * Retired entries are dropped and the list rewritten when any was.
   */
  read: (): GlossaryCachePair[] => {
    const raw = readPlain(KEYS.glossaryCache);
    if (raw === null || raw.length > GLOSSARY_CACHE_READ_LIMIT) return [];
    let parsed: unknown;
    try {
      parsed = JSON.parse(raw);
    } catch {
      return [];
    }
    if (!isList(parsed)) return [];
    const pairs: GlossaryCachePair[] = [];
    let dropped = false;
    for (const item of parsed) {
      if (
        !isList(item) ||
        item.length !== 2 ||
        !isString(item[0]) ||
        !isRecord(item[1]) ||
        !isFiniteNumber(item[1].savedAt)
      ) {
        dropped = true;
        continue;
      }
      const entry = item[1] as unknown as GlossaryCacheEntry;
      if (isRetiredGlossaryEntry(item[0], entry)) {
        dropped = true;
        continue;
      }
      pairs.push([item[0], entry]);
    }
    if (dropped) glossaryCacheStorage.write(pairs);
    return pairs;
  },
  /** Drops the oldest entries while the text is over the write limit; one always stays. */
  write: (pairs: GlossaryCachePair[]): boolean => {
    let kept = pairs.slice();
    let text = JSON.stringify(kept);
    while (text.length > GLOSSARY_CACHE_WRITE_LIMIT && kept.length > 1) {
      kept = kept.slice(1);
      text = JSON.stringify(kept);
    }
    return writePlain(KEYS.glossaryCache, text);
  },
};

// ---- update recovery -----------------------------------------------------------

export const UPDATE_RECOVERY_TTL_MS = 24 * 60 * 60 * 1000;
export interface UpdateRecoverySnapshot {
  schema: 1;
  createdAt: number;
  [field: string]: unknown;
}
export const updateRecoveryStorage = {
  /** A snapshot of schema 1 younger than 24 hours, else null. */
  read: (now = Date.now()): UpdateRecoverySnapshot | null => {
    const v = readJson(KEYS.updateRecovery, null);
    if (!isRecord(v) || v.schema !== 1 || !isFiniteNumber(v.createdAt)) return null;
    const age = now - v.createdAt;
    if (age < 0 || age > UPDATE_RECOVERY_TTL_MS) return null;
    return v as UpdateRecoverySnapshot;
  },
  /** The stored value as parsed, unchecked; null when none is stored or it does not parse. */
  readRaw: (): unknown => readJson(KEYS.updateRecovery, null),
  /** True when a snapshot is stored at all, valid or not yet checked. */
  exists: (): boolean => readPlain(KEYS.updateRecovery) !== null,
  /** Throws when the snapshot cannot be stored. */
  write: (snapshot: UpdateRecoverySnapshot) => writeJsonStrict(KEYS.updateRecovery, snapshot),
  clear: () => removeKey(KEYS.updateRecovery),
};

export const sidebarVisible = {
  read: () => notFalse(KEYS.sidebarVisible),
  write: (on: boolean) => writePlain(KEYS.sidebarVisible, on ? "true" : "false"),
};

// ---- meeting recap window ------------------------------------------------------

export const RECAP_SAVED_RECORDS_LIMIT = 20;
export const recapStorage = {
  readHideEmptySessions: () => notFalse(KEYS.recapHideEmptySessions),
  writeHideEmptySessions: (on: boolean) => writePlain(KEYS.recapHideEmptySessions, on ? "true" : "false"),
  /** Saved records that pass `accept`, at most 20. */
  readSavedRecords: <T>(accept: (v: unknown) => v is T): T[] => {
    const v = readJson(KEYS.recapSavedRecords, null);
    if (!isList(v)) return [];
    return v.filter(accept).slice(0, RECAP_SAVED_RECORDS_LIMIT);
  },
  /** Throws when the records cannot be stored. */
  writeSavedRecords: (records: unknown[]) =>
    writePlainStrict(KEYS.recapSavedRecords, JSON.stringify(records.slice(0, RECAP_SAVED_RECORDS_LIMIT))),
};

// ---- subtitle and caption display ----------------------------------------------

export const SUBTITLE_DEFAULT_TEXT_COLOR = "#ffffff";
const LEGACY_DEFAULT_TEXT_COLOR = "#1a1a1a";
const FONT_SIZE_WORDS: Record<string, number> = { sm: 14, md: 18, lg: 24 };

/** A number, or text that reads as one; null otherwise. */
function numberOf(v: unknown): number | null {
  if (isFiniteNumber(v)) return v;
  if (isString(v) && v.trim() !== "") {
    const n = Number(v);
    if (Number.isFinite(n)) return n;
  }
  return null;
}
export function parseOpacity(v: unknown): number {
  const n = numberOf(v);
  return n === null ? 100 : Math.min(100, Math.max(0, Math.round(n)));
}
export function parseFontSize(v: unknown): number {
  if (isString(v) && Object.hasOwn(FONT_SIZE_WORDS, v)) return FONT_SIZE_WORDS[v];
  const n = numberOf(v);
  return n === null ? 18 : Math.min(26, Math.max(14, Math.round(n)));
}
export function parseTextColor(v: unknown): string {
  return isString(v) && /^#[0-9a-fA-F]{6}$/.test(v) ? v.toLowerCase() : SUBTITLE_DEFAULT_TEXT_COLOR;
}
function parsePosition(v: unknown): { x: number; y: number } | null {
  return isRecord(v) && isFiniteNumber(v.x) && isFiniteNumber(v.y) ? { x: v.x, y: v.y } : null;
}
function parseSize(v: unknown): { width: number; height: number } | null {
  return isRecord(v) && isFiniteNumber(v.width) && isFiniteNumber(v.height) && v.width > 0 && v.height > 0
    ? { width: v.width, height: v.height }
    : null;
}

export const subtitleSettings = {
  readCompact: (): boolean => readJsonAs(KEYS.subtitleCompact, false, isBoolean),
  writeCompact: (on: boolean) => writeJson(KEYS.subtitleCompact, on),
  /** First background opacity derived from the old translucent switch. */
  readInitialOpacityFromTranslucent: (): number => {
    const v = readJson(KEYS.subtitleTranslucent, null);
    return v === true ? 80 : v === false ? 100 : 94;
  },
  readOpacity: (layout: SubtitleLayout): number =>
    parseOpacity(readJson(subtitleKey("background-opacity", layout), null)),
  writeOpacity: (layout: SubtitleLayout, value: number) =>
    writeJson(subtitleKey("background-opacity", layout), parseOpacity(value)),
  hasOpacity: (layout: SubtitleLayout): boolean => readPlain(subtitleKey("background-opacity", layout)) !== null,
  readShowOriginal: (layout: SubtitleLayout): boolean =>
    readJsonAs(subtitleKey("show-original", layout), true, isBoolean),
  writeShowOriginal: (layout: SubtitleLayout, on: boolean) => writeJson(subtitleKey("show-original", layout), on),
  readFontSize: (layout: SubtitleLayout): number => parseFontSize(readJson(subtitleKey("font-size", layout), null)),
  writeFontSize: (layout: SubtitleLayout, size: number) =>
    writeJson(subtitleKey("font-size", layout), parseFontSize(size)),
  readTextColor: (layout: SubtitleLayout): string => parseTextColor(readJson(subtitleKey("text-color", layout), null)),
  writeTextColor: (layout: SubtitleLayout, color: string) =>
    writeJson(subtitleKey("text-color", layout), parseTextColor(color)),
  readUsesDefaultTextColor: (layout: "compact" | "full"): boolean => {
    const v = readJson(subtitleDefaultTextColorKey(layout), null);
    if (isBoolean(v)) return v;
    return subtitleSettings.readTextColor(layout) === SUBTITLE_DEFAULT_TEXT_COLOR;
  },
  writeUsesDefaultTextColor: (layout: "compact" | "full", on: boolean) =>
    writeJson(subtitleDefaultTextColorKey(layout), on),
  /**
   * One-time change of the default text colour: when the marker is absent, set
   * it and replace a stored old default colour by the new one.
   */
  migrateDefaultTextColor: (): void => {
    if (readPlain(KEYS.subtitleTextColorDefaultV2) !== null) return;
    for (const layout of ["shared", "compact", "full"] as const) {
      const key = subtitleKey("text-color", layout);
      const v = readJson(key, null);
      if (isString(v) && v.toLowerCase() === LEGACY_DEFAULT_TEXT_COLOR) writeJson(key, SUBTITLE_DEFAULT_TEXT_COLOR);
    }
    writeJson(KEYS.subtitleTextColorDefaultV2, true);
  },
  readPosition: () => parsePosition(readJson(KEYS.subtitlePosition, null)),
  writePosition: (p: { x: number; y: number } | null) => writeJson(KEYS.subtitlePosition, p),
  readPhysicalPosition: () => parsePosition(readJson(KEYS.subtitlePhysicalPosition, null)),
  writePhysicalPosition: (p: { x: number; y: number }) => writeJson(KEYS.subtitlePhysicalPosition, { x: p.x, y: p.y }),
  readSize: (layout: SubtitleLayout) => parseSize(readJson(subtitleSizeKey(layout), null)),
  writeSize: (layout: SubtitleLayout, s: { width: number; height: number } | null) =>
    writeJson(subtitleSizeKey(layout), s),
  readAlwaysOnTop: (): boolean => readJsonAs(KEYS.subtitleAlwaysOnTop, true, isBoolean),
  writeAlwaysOnTop: (on: boolean) => writeJson(KEYS.subtitleAlwaysOnTop, on),
  readAutoSave: (): boolean => readJsonAs(KEYS.subtitleAutoSave, false, isBoolean),
  writeAutoSave: (on: boolean) => writeJson(KEYS.subtitleAutoSave, on),
  readTimelineFilter: (): "all" | "listen" | "speak" => {
    const v = readJson(KEYS.subtitleTimelineFilter, "all");
    return v === "listen" || v === "speak" ? v : "all";
  },
  writeTimelineFilter: (f: "all" | "listen" | "speak") => writeJson(KEYS.subtitleTimelineFilter, f),
};
