// Diagnostic events of the page, recorded by the host's event log.
import { invokeCommand, type CommandArgs } from "../shell/bridge";
import { redactDiagnosticText } from "./redaction";

export type ClientDiagnosticEventType =
  | "webview_unhandled_error"
  | "runtime_error"
  | "audio_route_failure"
  | "virtual_mic_failure"
  | "remote_pipeline_failure";

export type DiagnosticSeverity = "warning" | "error" | "critical";

export interface PageDiagnosticEvent {
  eventType: ClientDiagnosticEventType;
  severity?: DiagnosticSeverity;
  feature?: string;
  code?: string;
  message?: string;
  fingerprint?: string;
  metadata?: Record<string, string | number | boolean | null | undefined>;
}

export const EVENT_MESSAGE_LIMIT = 500;
export const METADATA_TEXT_LIMIT = 300;

/** Records one event; never fails its caller. */
export async function recordClientDiagnostic(event: PageDiagnosticEvent): Promise<void> {
  try {
    const metadata: Record<string, string | number | boolean | null> = {};
    for (const [key, value] of Object.entries(event.metadata ?? {})) {
      if (value === undefined) continue;
      metadata[key] = typeof value === "string" ? redactDiagnosticText(value).slice(0, METADATA_TEXT_LIMIT) : value;
    }
    const out: CommandArgs<"record_client_diagnostic_event">["event"] = { ...event, metadata };
    if (event.message !== undefined) out.message = redactDiagnosticText(event.message).slice(0, EVENT_MESSAGE_LIMIT);
    await invokeCommand("record_client_diagnostic_event", { event: out });
  } catch (error) {
    console.warn("[client-diagnostics] event record failed:", error);
  }
}
