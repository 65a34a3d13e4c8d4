// Page-wide error reporter: uncaught errors, unhandled rejections and each new
// runtime problem of this window become diagnostic events of the host.
import { LogLevel, writeLog } from "../shell/app";
import { windowLabel } from "../shell/host";
import { recordClientDiagnostic, type ClientDiagnosticEventType } from "./clientDiagnostics";
import { diagnosticFingerprint, redactDiagnosticText } from "./redaction";
import { runtimeErrorStore, type RuntimeErrorEntry, type RuntimeErrorStore } from "./runtimeErrors";

/** Writes one line to the application log; a failing log never matters to the caller. */
export function logDiagnosticLine(level: LogLevel, message: string): void {
  try {
    writeLog(level, message).catch(() => undefined);
  } catch {
    // no shell: nothing to log to
  }
}

function currentLabel(): string {
  try {
    return windowLabel() || "unknown";
  } catch {
    return "unknown";
  }
}

const nonEmpty = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

function lastPathSegment(address: string | undefined): string | undefined {
  if (!address) return undefined;
  const path = address.split(/[?#]/)[0];
  const segment = path.split("/").pop();
  return segment || undefined;
}

function handlePageError(event: ErrorEvent): void {
  const error = event.error as { name?: unknown; message?: unknown; stack?: unknown } | null | undefined;
  const message = nonEmpty(error?.message) ?? nonEmpty(event.message) ?? "Unhandled WebView error";
  const name = nonEmpty(error?.name);
  logDiagnosticLine(LogLevel.Error, `[client-diagnostics] webview error: ${redactDiagnosticText(message)}`);
  void recordClientDiagnostic({
    eventType: "webview_unhandled_error",
    severity: "error",
    feature: "webview",
    code: name ?? "WINDOW_ERROR",
    message,
    fingerprint: diagnosticFingerprint(`${name ?? "Error"}:${nonEmpty(error?.stack) ?? message}`),
    metadata: {
      source: "window.error",
      windowLabel: currentLabel(),
      file: lastPathSegment(event.filename),
      line: event.lineno,
      column: event.colno,
    },
  });
}

function handleRejection(event: PromiseRejectionEvent): void {
  const reason = event.reason as { name?: unknown; message?: unknown; stack?: unknown } | null | undefined;
  let reasonText: string | undefined;
  if (reason !== undefined && reason !== null) {
    try {
      reasonText = nonEmpty(typeof reason === "string" ? reason : String(reason));
    } catch {
      reasonText = undefined;
    }
  }
  const isObject = typeof reason === "object" && reason !== null;
  const message = (isObject ? nonEmpty(reason.message) : undefined) ?? reasonText ?? "Unhandled promise rejection";
  const name = isObject ? nonEmpty(reason.name) : undefined;
  logDiagnosticLine(LogLevel.Error, `[client-diagnostics] unhandled rejection: ${redactDiagnosticText(message)}`);
  void recordClientDiagnostic({
    eventType: "webview_unhandled_error",
    severity: "error",
    feature: "webview",
    code: name ?? "UNHANDLED_REJECTION",
    message,
    fingerprint: diagnosticFingerprint(
      `${name ?? "PromiseRejection"}:${(isObject ? nonEmpty(reason.stack) : undefined) ?? message}`,
    ),
    metadata: { source: "unhandledrejection", windowLabel: currentLabel() },
  });
}

function eventTypeOf(entry: RuntimeErrorEntry): ClientDiagnosticEventType {
  const service = entry.diagnostic.service;
  if (service === "audio")
    return entry.code === "VIRTUAL_MIC_UNAVAILABLE" ? "virtual_mic_failure" : "audio_route_failure";
  if (service === "server") return "remote_pipeline_failure";
  return "runtime_error";
}

function recordRuntimeEntry(entry: RuntimeErrorEntry): void {
  const d = entry.diagnostic;
  void recordClientDiagnostic({
    eventType: eventTypeOf(entry),
    severity: entry.severity,
    code: entry.code,
    feature: entry.affectedFeature,
    message: d.summary,
    metadata: {
      service: d.service,
      stage: d.stage,
      direction: d.direction,
      provider: d.provider,
      requestId: d.requestId,
      providerRequestId: d.providerRequestId,
      httpStatus: d.httpStatus,
      windowLabel: currentLabel(),
    },
  });
}

let installed = false;

/** Installs the reporter once per page; later calls do nothing. */
export function installErrorReporter(store: RuntimeErrorStore = runtimeErrorStore): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  window.addEventListener("error", handlePageError);
  window.addEventListener("unhandledrejection", handleRejection);
  const keyOf = (e: RuntimeErrorEntry | undefined) => (e ? JSON.stringify([e.id, e.count, e.lastSeenAt]) : "");
  let last = keyOf(store.get().recentErrors[0]);
  store.subscribe((s) => {
    const newest = s.recentErrors[0];
    const key = keyOf(newest);
    if (key === last) return;
    last = key;
    if (newest) recordRuntimeEntry(newest);
  });
}
