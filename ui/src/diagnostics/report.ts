// Diagnostics bundles: saved locally, or sent to technical support through
// the service (prepare, upload by the host, commit).
import { accountStore, type AccountState } from "../service/accountState";
import { invokeCommand } from "../shell/bridge";
import { saveFileDialog } from "../shell/dialogs";
import { getInstallationIdHash, serverConnection, serviceAuthHeaders, serviceFetch } from "../service/serverConnection";
import type { DiagnosticUploadBundle } from "../shell/wireRecords";
export type { DiagnosticUploadBundle };

export const PROBLEM_DESCRIPTION_LIMIT = 2000;
export type Reproducibility = "unknown" | "always" | "sometimes" | "once";
export const REPRODUCIBILITY_CHOICES: readonly Reproducibility[] = ["unknown", "always", "sometimes", "once"];

export class DiagnosticSendError extends Error {
  readonly code: string;
  readonly retryAfterSeconds: number | null;
  constructor(message: string, code = "DIAGNOSTIC_SEND_FAILED", retryAfterSeconds: number | null = null) {
    super(message);
    this.name = "DiagnosticSendError";
    this.code = code;
    this.retryAfterSeconds = retryAfterSeconds;
  }
}

/** Asks where to save the bundle; false when the user cancelled. */
export async function exportDiagnosticPackage(today: Date = new Date()): Promise<boolean> {
  const date = today.toISOString().slice(0, 10);
  const path = await saveFileDialog({
    defaultPath: `Parlanto-diagnostics-${date}.zip`,
    filters: [{ name: "ZIP", extensions: ["zip"] }],
  });
  if (!path) return false;
  await invokeCommand("export_diagnostic_bundle", { path });
  return true;
}

export interface DiagnosticReportInput {
  problemDescription?: string;
  reproducibility?: Reproducibility | null;
}

export interface DiagnosticCommitResult {
  reportId: string;
  supportRequestId?: string;
}

const accountOf = (a: AccountState) => JSON.stringify([a.userId, a.email, !!a.authToken]);

async function serviceCall(
  url: string,
  headers: Record<string, string>,
  body?: unknown,
): Promise<Record<string, unknown>> {
  const response = await serviceFetch(url, {
    method: "POST",
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let json: unknown = null;
  try {
    json = await response.json();
  } catch {
    json = null;
  }
  const j = (json && typeof json === "object" ? json : {}) as { error?: unknown; result?: unknown };
  const error =
    j.error && typeof j.error === "object"
      ? (j.error as { code?: unknown; message?: unknown; details?: unknown })
      : null;
  if (!response.ok || j.error || !j.result || typeof j.result !== "object") {
    const retryHeader = (response.headers.get("retry-after") ?? "").trim();
    const details = error?.details as { retryAfterSeconds?: unknown } | undefined;
    let retryAfterSeconds: number | null = null;
    if (/^\d+(\.\d+)?$/.test(retryHeader)) retryAfterSeconds = Number(retryHeader);
    else if (typeof details?.retryAfterSeconds === "number" && Number.isFinite(details.retryAfterSeconds))
      retryAfterSeconds = details.retryAfterSeconds;
    const message =
      typeof error?.message === "string" && error.message !== ""
        ? error.message
        : `Diagnostic report request failed with HTTP ${response.status}.`;
    const code = typeof error?.code === "string" && error.code !== "" ? error.code : "DIAGNOSTIC_SEND_FAILED";
    throw new DiagnosticSendError(message, code, retryAfterSeconds);
  }
  return j.result as Record<string, unknown>;
}

/** Prepares a bundle, has the host upload it, and commits the report. */
export async function sendDiagnosticReport(input: DiagnosticReportInput = {}): Promise<DiagnosticCommitResult> {
  const base = serverConnection.get().serverBaseUrl;
  if (!base) throw new DiagnosticSendError("The Parlanto server is not configured.", "SERVER_NOT_CONFIGURED");
  const account = accountStore.get();
  const accountId = accountOf(account);
  const ensureSame = () => {
    if (serverConnection.get().serverBaseUrl !== base || accountOf(accountStore.get()) !== accountId)
      throw new DiagnosticSendError("Diagnostic account or service changed.", "AUTH_REQUIRED");
  };
  const hash = await getInstallationIdHash();
  ensureSame();
  if (!hash) throw new DiagnosticSendError("The installation identity is unavailable.", "INSTALLATION_ID_UNAVAILABLE");
  const bundle = await invokeCommand("prepare_diagnostic_upload_bundle");
  ensureSame();
  const headers = {
    "content-type": "application/json",
    "x-device-id": hash,
    ...serviceAuthHeaders(account.authToken, account.userId ?? account.email),
  };
  const description = (input.problemDescription ?? "").trim().slice(0, PROBLEM_DESCRIPTION_LIMIT);
  const prepared = await serviceCall(`${base}/v1/diagnostics/reports/prepare`, headers, {
    occurrenceId: bundle.occurrenceId,
    bundleSha256: bundle.bundleSha256,
    bundleSizeBytes: bundle.bundleSizeBytes,
    appVersion: bundle.appVersion,
    os: bundle.os,
    architecture: bundle.architecture,
    problemDescription: description === "" ? null : description,
    reproducibility: input.reproducibility || "unknown",
  });
  ensureSame();
  const reportId = typeof prepared.reportId === "string" ? prepared.reportId : "";
  const upload = (prepared.upload ?? {}) as { url?: unknown; method?: unknown; headers?: unknown };
  const uploadUrl = new URL(String(upload.url ?? ""), `${base}/`).toString();
  await invokeCommand("upload_diagnostic_bundle", {
    bundleId: bundle.bundleId,
    url: uploadUrl,
    // As the service gave them: the shell checks both and answers its argument error.
    method: upload.method as string,
    headers: (upload.headers ?? {}) as Record<string, string>,
  });
  ensureSame();
  const committed = await serviceCall(`${base}/v1/diagnostics/reports/${encodeURIComponent(reportId)}/commit`, headers);
  ensureSame();
  if (
    committed.submitted !== true ||
    typeof committed.reportId !== "string" ||
    committed.reportId === "" ||
    committed.reportId !== reportId
  )
    throw new DiagnosticSendError("Diagnostic report confirmation is invalid.", "DIAGNOSTIC_CONFIRMATION_INVALID");
  try {
    await invokeCommand("delete_diagnostic_upload_bundle", { bundleId: bundle.bundleId });
  } catch {
    console.warn("[diagnostics] submitted report retained locally because cleanup failed");
  }
  const result: DiagnosticCommitResult = { reportId };
  if (typeof committed.supportRequestId === "string" && committed.supportRequestId !== "")
    result.supportRequestId = committed.supportRequestId;
  return result;
}

/** Whether the previous run ended without a clean exit; a failure counts as false. */
export async function didPreviousSessionExitAbnormally(): Promise<boolean> {
  try {
    return (await invokeCommand("did_previous_session_exit_abnormally")) === true;
  } catch (error) {
    console.warn("[client-diagnostics] previous session check failed:", error);
    return false;
  }
}

/** Whether a write of the diagnostic record failed for want of space in this run; a failure counts as false. */
export async function isDiskFull(): Promise<boolean> {
  try {
    return (await invokeCommand("is_disk_full")) === true;
  } catch (error) {
    console.warn("[client-diagnostics] disk space check failed:", error);
    return false;
  }
}
