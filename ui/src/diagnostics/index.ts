// Diagnostics of the page: redaction, runtime problems, telemetry and reports.

export { redactDiagnosticText, diagnosticFingerprint } from "./redaction";
export { recordClientDiagnostic } from "./clientDiagnostics";
export {
  runtimeErrorStore,
  reportRuntimeError,
  dismissRuntimeError,
  clearRuntimeErrors,
  type RuntimeErrorEntry,
  type RuntimeErrorInput,
  type RuntimeErrorFeature,
} from "./runtimeErrors";
export { installErrorReporter } from "./errorReporter";
export {
  startTelemetry,
  setTelemetryEnabled,
  isTelemetryEnabled,
  isTelemetryLoaded,
  subscribeTelemetry,
} from "./telemetry";
export { exportDiagnosticPackage, sendDiagnosticReport, DiagnosticSendError } from "./report";
