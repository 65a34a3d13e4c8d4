// The running problems of this window: features report them, the main window's
// error centre shows them. Reports are classified into one of the runtime
// codes from what they carry (the service, stage, the service's own code, the
// HTTP status, the native error's record), never from the words of their
// message, and merged by feature and code.
import { listenNativeEvent, unlistenWithRetry } from "../shell/bridge";
import { rejectionCode, type ErrorRecord } from "../shell/errorCodes";
import { ERROR_KIND, type ErrorKind } from "../shell/errorKinds.generated";
import { createStore } from "../stores/store";
import { redactDiagnosticText } from "./redaction";

export const RUNTIME_ERROR_CODES = [
  "ASR_AUTH_FAILED",
  "ASR_PROVIDER_UNAVAILABLE",
  "ASR_NETWORK_TIMEOUT",
  "ASR_STREAM_INTERRUPTED",
  "ASR_RATE_LIMITED",
  "ASR_STREAM_BUSY",
  "LLM_AUTH_FAILED",
  "LLM_PROVIDER_UNAVAILABLE",
  "LLM_NETWORK_TIMEOUT",
  "LLM_RATE_LIMITED",
  "LLM_BAD_RESPONSE",
  "TTS_AUTH_FAILED",
  "TTS_PROVIDER_UNAVAILABLE",
  "TTS_NETWORK_TIMEOUT",
  "TTS_RATE_LIMITED",
  "TTS_BAD_AUDIO",
  "SERVER_UNREACHABLE",
  "SERVER_5XX",
  "CLIENT_NETWORK_OFFLINE",
  "AUDIO_ROUTE_UNAVAILABLE",
  "VIRTUAL_MIC_UNAVAILABLE",
  "AUDIO_PLATFORM_UNSUPPORTED",
  "UNKNOWN_REMOTE_ERROR",
] as const;

export type RuntimeErrorCode = (typeof RUNTIME_ERROR_CODES)[number];
export type RuntimeErrorSeverity = "warning" | "error" | "critical";
export type RuntimeErrorFeature =
  "listen_subtitles" | "speak_translation" | "voice_output" | "server_connection" | "audio_route";
export type RuntimeErrorDirection = "listen" | "speak" | "general";
export type RuntimeErrorService = "asr" | "llm" | "tts" | "audio" | "server" | "unknown";

export const RUNTIME_ERROR_FEATURES: readonly RuntimeErrorFeature[] = [
  "listen_subtitles",
  "speak_translation",
  "voice_output",
  "server_connection",
  "audio_route",
];

export interface RuntimeErrorDiagnostic {
  direction: RuntimeErrorDirection;
  stage: string;
  service: RuntimeErrorService;
  provider?: string;
  requestId?: string;
  providerRequestId?: string;
  httpStatus?: number;
  serverCode?: string;
  summary: string;
}

export interface RuntimeErrorEntry {
  id: string;
  code: RuntimeErrorCode;
  severity: RuntimeErrorSeverity;
  affectedFeature: RuntimeErrorFeature;
  retryable: boolean;
  firstSeenAt: number;
  lastSeenAt: number;
  count: number;
  diagnostic: RuntimeErrorDiagnostic;
  /** The native error's record, when the report carried one: its catalogue text is the one shown. */
  personText?: ErrorRecord;
}

export interface RuntimeErrorInput {
  direction?: string;
  stage?: string;
  service?: string;
  affectedFeature?: string;
  message?: unknown;
  details?: unknown;
  code?: string;
  serverCode?: string;
  provider?: string;
  retryable?: boolean;
  requestId?: string;
  providerRequestId?: string;
  httpStatus?: number;
  /**
   * The native error's record ("realtime-error", a failed command): the catalogue text to show, the
   * failure's kind, and a service reply's HTTP status and own code.
   */
  personText?: ErrorRecord;
}

export interface RuntimeErrorState {
  /** Newest first. */
  activeErrors: RuntimeErrorEntry[];
  /** Newest first, at most RECENT_ERROR_LIMIT. */
  recentErrors: RuntimeErrorEntry[];
}

export const RECENT_ERROR_LIMIT = 20;
export const SUMMARY_LIMIT = 300;

const text = (v: unknown): string => (typeof v === "string" ? v.trim() : "");
const optional = (v: unknown): string | undefined => {
  const t = redactDiagnosticText(typeof v === "string" ? v : "");
  return t === "" ? undefined : t;
};

function serviceOf(given: string, stage: string): RuntimeErrorService {
  const s = (given || stage).toLowerCase();
  if (s.includes("asr")) return "asr";
  if (s.includes("llm") || s.includes("translate")) return "llm";
  if (s.includes("tts")) return "tts";
  if (s.includes("capture") || s.includes("playback") || s.includes("audio")) return "audio";
  if (s.includes("server")) return "server";
  return "unknown";
}

const isRuntimeCode = (c: string | undefined): c is RuntimeErrorCode =>
  !!c && (RUNTIME_ERROR_CODES as readonly string[]).includes(c);

/** The service's own codes for a provider's failure, which sort a report into its runtime code. */
export type ProviderErrorCode =
  | "PROVIDER_AUTH_FAILED"
  | "PROVIDER_RATE_LIMIT"
  | "PROVIDER_TIMEOUT"
  | "PROVIDER_NETWORK_ERROR"
  | "PROVIDER_UNAVAILABLE"
  | "PROVIDER_PARSE_ERROR"
  | "PROVIDER_EMPTY_RESPONSE"
  | "PROVIDER_READ_ERROR"
  | "PROVIDER_HTTP_ERROR";

const BAD_RESPONSE: ReadonlySet<string> = new Set<ProviderErrorCode>([
  "PROVIDER_PARSE_ERROR",
  "PROVIDER_EMPTY_RESPONSE",
  "PROVIDER_READ_ERROR",
  "PROVIDER_HTTP_ERROR",
]);
const VIRTUAL_MIC_STAGES = ["virtual", "mic", "microphone", "renderer"];

function classify(
  service: RuntimeErrorService,
  stage: string,
  serverCode: string | undefined,
  status: number | undefined,
  kind: ErrorKind | undefined,
): RuntimeErrorCode {
  if (isRuntimeCode(serverCode)) return serverCode;
  if (service === "audio") {
    return VIRTUAL_MIC_STAGES.some((s) => stage.includes(s)) ? "VIRTUAL_MIC_UNAVAILABLE" : "AUDIO_ROUTE_UNAVAILABLE";
  }
  if (service === "server") return status !== undefined && status >= 500 ? "SERVER_5XX" : "SERVER_UNREACHABLE";
  if (service === "asr" || service === "llm" || service === "tts") {
    const p = service.toUpperCase() as "ASR" | "LLM" | "TTS";
    const said = (code: ProviderErrorCode) => serverCode === code;
    // An open recognition stream that broke off, as the desktop tells it.
    if (p === "ASR" && kind === ERROR_KIND.streamInterrupted) return "ASR_STREAM_INTERRUPTED";
    if (said("PROVIDER_AUTH_FAILED") || status === 401 || status === 403) return `${p}_AUTH_FAILED`;
    if (said("PROVIDER_RATE_LIMIT") || status === 429) return `${p}_RATE_LIMITED`;
    if (!serverCode && (status === 502 || status === 503 || status === 504)) return `${p}_PROVIDER_UNAVAILABLE`;
    if (said("PROVIDER_TIMEOUT") || said("PROVIDER_NETWORK_ERROR"))
      return p === "ASR" && stage.includes("stream") ? "ASR_STREAM_INTERRUPTED" : `${p}_NETWORK_TIMEOUT`;
    if (said("PROVIDER_UNAVAILABLE")) return `${p}_PROVIDER_UNAVAILABLE`;
    if (serverCode && BAD_RESPONSE.has(serverCode)) return p === "TTS" ? "TTS_BAD_AUDIO" : "LLM_BAD_RESPONSE";
    return "UNKNOWN_REMOTE_ERROR";
  }
  return "UNKNOWN_REMOTE_ERROR";
}

function featureOf(
  given: string,
  code: RuntimeErrorCode,
  service: RuntimeErrorService,
  direction: RuntimeErrorDirection,
): RuntimeErrorFeature {
  if ((RUNTIME_ERROR_FEATURES as readonly string[]).includes(given)) return given as RuntimeErrorFeature;
  if (code === "SERVER_UNREACHABLE" || code === "SERVER_5XX" || service === "server") return "server_connection";
  if (
    code === "AUDIO_ROUTE_UNAVAILABLE" ||
    code === "VIRTUAL_MIC_UNAVAILABLE" ||
    code === "AUDIO_PLATFORM_UNSUPPORTED" ||
    service === "audio"
  )
    return "audio_route";
  if (service === "tts" || code.startsWith("TTS_")) return "voice_output";
  if (direction === "speak") return "speak_translation";
  return "listen_subtitles";
}

const RETRYABLE = new Set<RuntimeErrorCode>([
  "ASR_STREAM_INTERRUPTED",
  "ASR_STREAM_BUSY",
  "SERVER_UNREACHABLE",
  "SERVER_5XX",
  "CLIENT_NETWORK_OFFLINE",
]);

/** The entry a report describes (count 1, both times `now`). */
export function normalizeRuntimeError(input: RuntimeErrorInput, now: number): RuntimeErrorEntry {
  const direction: RuntimeErrorDirection =
    input.direction === "listen" || input.direction === "speak" ? input.direction : "general";
  const stage = text(input.stage).toLowerCase() || "runtime";
  const service = serviceOf(text(input.service), stage);
  const fromMessage = redactDiagnosticText(input.message);
  const summary = (fromMessage || redactDiagnosticText(input.details) || "Unknown runtime error").slice(
    0,
    SUMMARY_LIMIT,
  );
  const details = input.details;
  const runtimeCode =
    details && typeof details === "object" && !Array.isArray(details)
      ? text((details as Record<string, unknown>).runtimeCode)
      : "";
  // The native error's record carries what the service answered, where it reports a reply.
  const record = input.personText ? rejectionCode(input.personText) : undefined;
  const serverCode =
    (runtimeCode || text(input.serverCode) || text(input.code) || text(record?.serverCode)).toUpperCase() || undefined;
  const given = typeof input.httpStatus === "number" ? input.httpStatus : record?.httpStatus;
  const httpStatus = typeof given === "number" && Number.isFinite(given) ? given : undefined;
  const code = classify(service, stage, serverCode, httpStatus, record?.kind);
  const affectedFeature = featureOf(text(input.affectedFeature), code, service, direction);
  const retryable =
    typeof input.retryable === "boolean"
      ? input.retryable
      : code.endsWith("_NETWORK_TIMEOUT") || code.endsWith("_RATE_LIMITED") || RETRYABLE.has(code);
  const severity: RuntimeErrorSeverity =
    code.endsWith("_AUTH_FAILED") || code.endsWith("_PROVIDER_UNAVAILABLE") || code === "VIRTUAL_MIC_UNAVAILABLE"
      ? "critical"
      : retryable
        ? "warning"
        : "error";
  const diagnostic: RuntimeErrorDiagnostic = { direction, stage, service, summary };
  const provider = optional(input.provider);
  const requestId = optional(input.requestId);
  const providerRequestId = optional(input.providerRequestId);
  if (provider) diagnostic.provider = provider;
  if (requestId) diagnostic.requestId = requestId;
  if (providerRequestId) diagnostic.providerRequestId = providerRequestId;
  if (httpStatus !== undefined) diagnostic.httpStatus = httpStatus;
  if (serverCode) diagnostic.serverCode = serverCode;
  const entry: RuntimeErrorEntry = {
    id: `${affectedFeature}:${code}`,
    code,
    severity,
    affectedFeature,
    retryable,
    firstSeenAt: now,
    lastSeenAt: now,
    count: 1,
    diagnostic,
  };
  if (record) entry.personText = record;
  return entry;
}

/** A meeting application that quit while it was being captured. */
export function isTargetExitEntry(entry: RuntimeErrorEntry): boolean {
  const d = entry.diagnostic;
  return (
    entry.code === "AUDIO_ROUTE_UNAVAILABLE" &&
    d.direction === "listen" &&
    d.stage === "capture" &&
    d.service === "audio" &&
    entry.personText?.kind === ERROR_KIND.targetExited
  );
}

export function createRuntimeErrorStore(now: () => number = Date.now) {
  const store = createStore<RuntimeErrorState>({ activeErrors: [], recentErrors: [] });

  function reportRuntimeError(input: RuntimeErrorInput): RuntimeErrorEntry {
    const fresh = normalizeRuntimeError(input ?? {}, now());
    const { activeErrors, recentErrors } = store.get();
    const index = activeErrors.findIndex((e) => e.id === fresh.id);
    let entry: RuntimeErrorEntry;
    let active: RuntimeErrorEntry[];
    if (index >= 0) {
      const old = activeErrors[index];
      entry = {
        ...old,
        retryable: fresh.retryable,
        severity: fresh.severity,
        lastSeenAt: fresh.lastSeenAt,
        diagnostic: fresh.diagnostic,
        personText: fresh.personText,
        count: old.count + 1,
      };
      if (!entry.personText) delete entry.personText;
      active = activeErrors.slice();
      active[index] = entry;
    } else {
      entry = fresh;
      active = [fresh, ...activeErrors];
    }
    const recent = [entry, ...recentErrors.filter((e) => e.id !== entry.id)].slice(0, RECENT_ERROR_LIMIT);
    store.set({ activeErrors: active, recentErrors: recent });
    return entry;
  }

  function dismissRuntimeError(id: string): void {
    store.set((s) => ({ activeErrors: s.activeErrors.filter((e) => e.id !== id) }));
  }

  /** Removes the active entries of one feature, or all of them. */
  function clearRuntimeErrors(feature?: RuntimeErrorFeature): void {
    store.set((s) => ({ activeErrors: feature ? s.activeErrors.filter((e) => e.affectedFeature !== feature) : [] }));
  }

  return { ...store, reportRuntimeError, dismissRuntimeError, clearRuntimeErrors };
}

export type RuntimeErrorStore = ReturnType<typeof createRuntimeErrorStore>;

/** This window's store; the main window's copy is the one the error centre shows. */
export const runtimeErrorStore: RuntimeErrorStore = createRuntimeErrorStore();
export const reportRuntimeError = (input: RuntimeErrorInput): RuntimeErrorEntry =>
  runtimeErrorStore.reportRuntimeError(input);
export const dismissRuntimeError = (id: string): void => runtimeErrorStore.dismissRuntimeError(id);
export const clearRuntimeErrors = (feature?: RuntimeErrorFeature): void =>
  runtimeErrorStore.clearRuntimeErrors(feature);

/**
 * Reports every "realtime-error" event of the host into `store`, all its
 * fields passed through. Main window only; resolves to the unlisten function.
 */
export async function listenRealtimeErrors(store: RuntimeErrorStore = runtimeErrorStore): Promise<() => void> {
  const off = await listenNativeEvent("realtime-error", (event) => {
    const payload = event.payload && typeof event.payload === "object" ? event.payload : {};
    store.reportRuntimeError(payload as RuntimeErrorInput);
  });
  return () => void unlistenWithRetry(off);
}
