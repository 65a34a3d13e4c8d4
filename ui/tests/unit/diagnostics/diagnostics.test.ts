import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { diagnosticFingerprint, redactDiagnosticText } from "../../../src/diagnostics/redaction";
import { runtimeErrorTexts } from "../../../src/diagnostics/runtimeErrorCopy";
import {
  createRuntimeErrorStore,
  isTargetExitEntry,
  normalizeRuntimeError,
  type RuntimeErrorInput,
} from "../../../src/diagnostics/runtimeErrors";
import { buildUiTexts } from "../../../src/i18n/texts";
import { backoffDelay, retryHintMs } from "../../../src/diagnostics/telemetry";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";
import { scriptService } from "../support/serviceFixture";

const JWT =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

describe("redactDiagnosticText", () => {
  it.each([
    ["failed: Bearer abcdefghijklmnopqrstuvwxyz0123 at x", "failed: Bearer [REDACTED] at x"],
    ["token   AbCdEfGh12345678", "Token [REDACTED]"],
    ["Bearer short", "Bearer short"],
    [`id ${JWT} end`, "id [REDACTED_TOKEN] end"],
    ["url?api_key=supersecret123&x=1", "url?api_key=[REDACTED]"],
    ['{"x-api-key":"k-123456789","ok":1}', '{"x-api-key":"[REDACTED]","ok":1}'],
    ["Authorization: Basic dXNlcjpwYXNz", "Authorization: [REDACTED] [REDACTED]"],
    ["key sk_live_abcdefgh1234 and ghp_0123456789abcdef", "key [REDACTED_KEY] and [REDACTED_KEY]"],
    ["x-parlanto-auth-token: abc.def", "x-parlanto-auth-token: [REDACTED]"],
    ["x-diagnostic-upload-token=up-123", "x-diagnostic-upload-token=[REDACTED]"],
    [
      '{"refresh_token":"r1","access_token":"a1","id_token":"i1"}',
      '{"refresh_token":"[REDACTED]","access_token":"[REDACTED]","id_token":"[REDACTED]"}',
    ],
    [
      "https://s3.test/b?X-Amz-Credential=AKIA%2F20261217 X-Amz-Signature=deadbeef",
      "https://s3.test/b?X-Amz-Credential=[REDACTED] X-Amz-Signature=[REDACTED]",
    ],
    ["  many \n\t  blanks  ", "many blanks"],
  ])("%j", (input, out) => {
    expect(redactDiagnosticText(input)).toBe(out);
  });

  it("takes an error's message, objects as JSON and null as empty", () => {
    expect(redactDiagnosticText(new Error("Bearer 0123456789abcdef"))).toBe("Bearer [REDACTED]");
    expect(redactDiagnosticText({ apikey: "abc" })).toBe('{"apikey":"[REDACTED]"}');
    expect(redactDiagnosticText(null)).toBe("");
    expect(redactDiagnosticText(undefined)).toBe("");
    expect(redactDiagnosticText(42)).toBe("42");
  });

  it("fingerprints with FNV-1a over UTF-16 code units", () => {
    expect(diagnosticFingerprint("")).toBe("fnv1a32:811c9dc5");
    expect(diagnosticFingerprint("a")).toBe("fnv1a32:e40c292c");
    expect(diagnosticFingerprint("foobar")).toBe("fnv1a32:bf9cf968");
  });
});

describe("runtime error classification", () => {
  const row = (input: RuntimeErrorInput) => {
    const e = normalizeRuntimeError(input, 1);
    return [e.code, e.affectedFeature, e.severity, e.retryable];
  };
  // Every case is decided by what the report carries; the words of its message decide nothing.
  it.each<[RuntimeErrorInput, unknown[]]>([
    [
      { service: "asr", httpStatus: 429, message: "upstream" },
      ["ASR_RATE_LIMITED", "listen_subtitles", "warning", true],
    ],
    [
      { service: "asr", message: "upstream said HTTP 429" },
      ["UNKNOWN_REMOTE_ERROR", "listen_subtitles", "error", false],
    ],
    [
      { service: "llm", httpStatus: 503, serverCode: "PROVIDER_HTTP_ERROR", message: "upstream failure" },
      ["LLM_BAD_RESPONSE", "listen_subtitles", "error", false],
    ],
    [
      { service: "llm", httpStatus: 503, message: "from provider" },
      ["LLM_PROVIDER_UNAVAILABLE", "listen_subtitles", "critical", false],
    ],
    [
      { service: "tts", direction: "speak", httpStatus: 401, message: "Unauthorized" },
      ["TTS_AUTH_FAILED", "voice_output", "critical", false],
    ],
    [
      { stage: "asr_stream", direction: "speak", serverCode: "PROVIDER_NETWORK_ERROR", message: "reset" },
      ["ASR_STREAM_INTERRUPTED", "speak_translation", "warning", true],
    ],
    [
      { service: "asr", serverCode: "PROVIDER_TIMEOUT", message: "x" },
      ["ASR_NETWORK_TIMEOUT", "listen_subtitles", "warning", true],
    ],
    [
      { service: "asr", code: "ASR_STREAM_BUSY", message: "too many active ASR streams" },
      ["ASR_STREAM_BUSY", "listen_subtitles", "warning", true],
    ],
    [
      { service: "server", httpStatus: 502, message: "bad gateway" },
      ["SERVER_5XX", "server_connection", "warning", true],
    ],
    [
      { service: "server", message: "connection refused" },
      ["SERVER_UNREACHABLE", "server_connection", "warning", true],
    ],
    [{ stage: "capture", message: "device gone" }, ["AUDIO_ROUTE_UNAVAILABLE", "audio_route", "error", false]],
    [
      { service: "audio", stage: "virtual_mic", message: "down" },
      ["VIRTUAL_MIC_UNAVAILABLE", "audio_route", "critical", false],
    ],
    [
      { service: "llm", code: "CLIENT_NETWORK_OFFLINE", message: "navigator.onLine=false" },
      ["CLIENT_NETWORK_OFFLINE", "listen_subtitles", "warning", true],
    ],
    [
      { code: "AUDIO_PLATFORM_UNSUPPORTED", message: "on this system" },
      ["AUDIO_PLATFORM_UNSUPPORTED", "audio_route", "error", false],
    ],
    [{ service: "llm", details: { runtimeCode: "tts_bad_audio" } }, ["TTS_BAD_AUDIO", "voice_output", "error", false]],
    // the native error's record: the service's reply it reports
    [
      { stage: "llm", message: "slow down", personText: { httpStatus: 429, serverCode: "PROVIDER_RATE_LIMIT" } },
      ["LLM_RATE_LIMITED", "listen_subtitles", "warning", true],
    ],
    [
      {
        direction: "listen",
        stage: "asr",
        message: "remote ASR socket closed",
        personText: { kind: "stream_interrupted" },
      },
      ["ASR_STREAM_INTERRUPTED", "listen_subtitles", "warning", true],
    ],
    [
      { stage: "tts", direction: "speak", message: "x", personText: { httpStatus: 503 } },
      ["TTS_PROVIDER_UNAVAILABLE", "voice_output", "critical", false],
    ],
    [{ message: "something odd" }, ["UNKNOWN_REMOTE_ERROR", "listen_subtitles", "error", false]],
    [
      { service: "asr", httpStatus: 429, retryable: false, affectedFeature: "speak_translation" },
      ["ASR_RATE_LIMITED", "speak_translation", "error", false],
    ],
  ])("%j", (input, expected) => {
    expect(row(input)).toEqual(expected);
  });

  it("shows a host problem by the catalogue text it carries; a meeting app that quit is known by its kind", () => {
    const quit: RuntimeErrorInput = {
      direction: "listen",
      stage: "capture",
      message: "AUDIO_CAPTURE_ERROR: target_exited: 所选软件已退出，请重新选择并启动听译",
      personText: { code: "MEETING_APP_EXITED", details: [], kind: "target_exited" },
    };
    const e = normalizeRuntimeError(quit, 1);
    expect([e.code, isTargetExitEntry(e)]).toEqual(["AUDIO_ROUTE_UNAVAILABLE", true]);
    const en = "The chosen app has quit. Choose it again and start listening.";
    expect(runtimeErrorTexts(e, buildUiTexts("en"), "en")).toMatchObject({ title: en, message: en });
    const zh = "所选软件已退出，请重新选择并启动听译";
    expect(runtimeErrorTexts(e, buildUiTexts("zh-Hans"), "zh-Hans")).toMatchObject({ title: zh, message: zh });
    // the same words without the kind are no target exit, and read as the problem's own copy
    const words = normalizeRuntimeError({ ...quit, personText: undefined }, 1);
    expect(isTargetExitEntry(words)).toBe(false);
    expect(runtimeErrorTexts(words, buildUiTexts("en"), "en").title).toBe(
      "Could not use the selected microphone or speaker",
    );
    // another catalogued problem keeps its title and reads the catalogue's text as its message
    const saved = normalizeRuntimeError(
      {
        direction: "listen",
        stage: "transcript",
        message: "创建字幕文件失败 /n/s.md: No space left on device",
        personText: {
          code: "TRANSCRIPT_CREATE_FAILED",
          details: ["/n/s.md", "No space left on device"],
          reasons: ["", "ENOSPC"],
        },
      },
      1,
    );
    expect(runtimeErrorTexts(saved, buildUiTexts("zh-Hans"), "zh-Hans").message).toBe(
      "创建字幕文件失败 /n/s.md: 磁盘空间不足",
    );
  });

  it("keeps redacted support fields and cuts the summary", () => {
    const e = normalizeRuntimeError(
      {
        service: "llm",
        message: "x".repeat(400),
        requestId: " req Bearer 0123456789abcdef ",
        provider: "  ",
        stage: " LLM_Translate ",
      },
      5,
    );
    expect(e.diagnostic.summary).toHaveLength(300);
    expect(e.diagnostic.requestId).toBe("req Bearer [REDACTED]");
    expect(e.diagnostic.provider).toBeUndefined();
    expect(e.diagnostic.stage).toBe("llm_translate");
    expect(normalizeRuntimeError({}, 1).diagnostic.summary).toBe("Unknown runtime error");
  });
});

describe("RuntimeErrorStore", () => {
  it("merges repeats, counts, dismisses and starts again at 1", () => {
    let t = 100;
    const store = createRuntimeErrorStore(() => t);
    const input = { service: "server", message: "connection refused" };
    store.reportRuntimeError(input);
    t = 200;
    store.reportRuntimeError({ service: "asr", httpStatus: 429 });
    t = 300;
    const third = store.reportRuntimeError(input);
    t = 400;
    store.reportRuntimeError(input);
    const s = store.get();
    expect(third.count).toBe(2);
    expect(s.activeErrors.map((e) => [e.id, e.count])).toEqual([
      ["listen_subtitles:ASR_RATE_LIMITED", 1],
      ["server_connection:SERVER_UNREACHABLE", 3],
    ]);
    expect(s.activeErrors[1].firstSeenAt).toBe(100);
    expect(s.activeErrors[1].lastSeenAt).toBe(400);
    expect(s.recentErrors.map((e) => e.id)).toEqual([
      "server_connection:SERVER_UNREACHABLE",
      "listen_subtitles:ASR_RATE_LIMITED",
    ]);
    store.dismissRuntimeError("server_connection:SERVER_UNREACHABLE");
    expect(store.get().activeErrors).toHaveLength(1);
    expect(store.reportRuntimeError(input).count).toBe(1);
    store.clearRuntimeErrors("server_connection");
    expect(store.get().activeErrors.map((e) => e.affectedFeature)).toEqual(["listen_subtitles"]);
  });

  it("keeps twenty recent entries", () => {
    const store = createRuntimeErrorStore(() => 1);
    const features = ["listen_subtitles", "speak_translation", "voice_output", "server_connection", "audio_route"];
    const codes = ["SERVER_5XX", "SERVER_UNREACHABLE", "TTS_BAD_AUDIO", "LLM_BAD_RESPONSE", "ASR_AUTH_FAILED"];
    for (const f of features) for (const c of codes) store.reportRuntimeError({ affectedFeature: f, code: c });
    expect(store.get().recentErrors).toHaveLength(20);
    expect(store.get().activeErrors).toHaveLength(25);
  });
});

describe("telemetry backoff", () => {
  it.each([
    [1, 0, 30_000],
    [2, 0, 60_000],
    [3, 0, 120_000],
    [10, 0, 900_000],
    [1, 3_600_000, 3_600_000],
  ])("failures %i, hint %i -> %i ms", (failures, hint, delay) => {
    expect(backoffDelay(failures, hint)).toBe(delay);
  });

  it("reads retry hints from the header or the error details", () => {
    const now = Date.UTC(2026, 11, 17, 12, 0, 0);
    expect(retryHintMs("3600", null, now)).toBe(3_600_000);
    expect(retryHintMs(new Date(now + 7_200_000).toUTCString(), null, now)).toBe(7_200_000);
    expect(retryHintMs(new Date(now - 5000).toUTCString(), null, now)).toBe(0);
    expect(retryHintMs(null, { error: { details: { retryAfterSeconds: 12 } } }, now)).toBe(12_000);
    expect(retryHintMs("999999", null, now)).toBe(86_400_000);
    expect(retryHintMs(null, { error: { details: { retryAfterSeconds: -1 } } }, now)).toBe(0);
  });
});

// ---- against the fake shell and a scripted service ---------------------------------

type Telemetry = typeof import("../../../src/diagnostics/telemetry");
type Report = typeof import("../../../src/diagnostics/report");
let shell: FakeShellControl;

async function load() {
  vi.resetModules();
  shell = installFakeShell({ label: "main" });
  const config = await import("../../../src/service/deploymentConfig");
  await config.loadDeploymentConfig();
  const conn = await import("../../../src/service/serverConnection");
  conn.setServerBaseUrl(config.deploymentConfig()?.apiBaseUrl ?? "");
  return {
    telemetry: (await import("../../../src/diagnostics/telemetry")) as Telemetry,
    report: (await import("../../../src/diagnostics/report")) as Report,
    account: await import("../../../src/service/accountState"),
    errors: await import("../../../src/diagnostics/runtimeErrors"),
    reporter: await import("../../../src/diagnostics/errorReporter"),
  };
}

const settle = async (ms = 20) => {
  for (let i = 0; i < ms; i++) await new Promise((r) => setTimeout(r, 1));
};
const events = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => ({ eventId: `ev-${from + i}`, eventType: "runtime_error" }));
const acceptAll = (req: { body: unknown }) => {
  const b = req.body as { requestId: string; events: Array<{ eventId: string }> };
  return {
    body: {
      requestId: b.requestId,
      result: {
        accepted: b.events.length,
        billableUsageRecorded: false,
        acceptedEventIds: b.events.map((e) => e.eventId),
      },
    },
  };
};
const acks = () => shell.calls.filter((c) => c.cmd === "ack_client_telemetry_events");

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
});

describe("telemetry sender", () => {
  const NOW = Date.UTC(2026, 11, 17, 12, 0, 0);

  it("acknowledges exactly the confirmed ids and sends again after a full batch", async () => {
    const { telemetry } = await load();
    const service = scriptService();
    service.on("POST /v1/usage/events", acceptAll);
    shell.script("get_client_telemetry_enabled", { value: true });
    shell.script("read_client_telemetry_batch", [{ value: events(25) }, { value: events(24, 25) }, { value: [] }]);
    const t = telemetry.createTelemetry({ now: () => NOW, random: () => 0 });
    await t.startTelemetry();
    await settle(40);
    const posts = service.seen.filter((r) => r.path === "/v1/usage/events");
    expect(posts).toHaveLength(2);
    expect(acks().map((c) => (c.args.eventIds as string[]).length)).toEqual([25, 24]);
    const first = posts[0];
    expect(first.headers["x-device-id"]).toBe("5f1c".repeat(16));
    expect(first.headers["x-request-id"]).toMatch(/^req_client_telemetry_/);
    expect((first.body as { requestId: string }).requestId).toBe(first.headers["x-request-id"]);
    expect(t.schedule()).toEqual({ failures: 0, nextSendAt: 0 });
  });

  it.each([
    ["billable usage", { billableUsageRecorded: true }],
    ["ids out of order", { acceptedEventIds: ["ev-1", "ev-0"] }],
    ["a short count", { accepted: 1 }],
  ])("%s is not acknowledged and backs off about 30 s", async (_name, patch) => {
    const { telemetry } = await load();
    const service = scriptService();
    service.on("POST /v1/usage/events", (req) => {
      const out = acceptAll(req);
      Object.assign(out.body.result, patch);
      return out;
    });
    shell.script("read_client_telemetry_batch", { value: events(2) });
    shell.script("set_client_telemetry_enabled", { value: null });
    const t = telemetry.createTelemetry({ now: () => NOW, random: () => 0.999 });
    await t.setTelemetryEnabled(true);
    await settle();
    expect(acks()).toHaveLength(0);
    const wait = t.schedule().nextSendAt - NOW;
    expect(wait).toBeGreaterThanOrEqual(30_000);
    expect(wait).toBeLessThan(33_000);
  });

  it("waits 30, 60 and 120 s after three failures, and an hour for retry-after 3600", async () => {
    const { telemetry } = await load();
    const service = scriptService();
    let status = 500;
    let retryAfter: string | undefined;
    service.on("POST /v1/usage/events", () => ({
      status,
      body: {
        error: {
          code: "X",
          message: "down",
          details: retryAfter ? { retryAfterSeconds: Number(retryAfter) } : undefined,
        },
      },
    }));
    shell.script("read_client_telemetry_batch", { value: events(1) });
    shell.script("set_client_telemetry_enabled", { value: null });
    let now = NOW;
    const t = telemetry.createTelemetry({ now: () => now, random: () => 0 });
    await t.setTelemetryEnabled(true);
    await settle();
    const waits: number[] = [];
    for (let i = 0; i < 3; i++) {
      if (i > 0) {
        await t.send();
        await settle();
      }
      waits.push(t.schedule().nextSendAt - now);
      now = t.schedule().nextSendAt;
    }
    expect(waits).toEqual([30_000, 60_000, 120_000]);
    retryAfter = "3600";
    status = 429;
    await t.send();
    expect(t.schedule().nextSendAt - now).toBe(3_600_000);
  });

  it("turning telemetry off during a delayed send aborts it; nothing is acknowledged or counted", async () => {
    const { telemetry } = await load();
    const service = scriptService();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    service.on("POST /v1/usage/events", async (req) => {
      await held;
      return acceptAll(req);
    });
    shell.script("read_client_telemetry_batch", { value: events(3) });
    shell.script("set_client_telemetry_enabled", { value: null });
    const t = telemetry.createTelemetry({ now: () => NOW });
    await t.setTelemetryEnabled(true);
    for (let i = 0; i < 50 && service.seen.length === 0; i++) await settle(1);
    expect(service.seen).toHaveLength(1);
    await t.setTelemetryEnabled(false);
    release();
    await settle();
    expect(acks()).toHaveLength(0);
    expect(t.schedule().failures).toBe(0);
    expect(t.isTelemetryEnabled()).toBe(false);
    expect(localStorage.getItem("parlanto:client-telemetry-consent-v1")).toBe("false");
  });

  it("a failed consent call changes nothing and reaches the caller", async () => {
    const { telemetry } = await load();
    shell.script("set_client_telemetry_enabled", { error: "disk full" });
    const t = telemetry.createTelemetry({ now: () => NOW });
    await expect(t.setTelemetryEnabled(true)).rejects.toBe("disk full");
    expect(t.isTelemetryEnabled()).toBe(false);
  });
});

describe("diagnostic reports", () => {
  const bundle = {
    bundleId: "b-1",
    bundleSha256: "ab".repeat(32),
    bundleSizeBytes: 1234,
    occurrenceId: "occ-1",
    appVersion: "1.0.1",
    os: "linux",
    architecture: "x86_64",
  };

  async function scripted(commitBody: unknown) {
    const mods = await load();
    const service = scriptService();
    service.on("POST /v1/diagnostics/reports/prepare", {
      body: {
        result: {
          reportId: "rep 1",
          upload: {
            url: "/v1/diagnostics/uploads/bundle?r=1",
            method: "PUT",
            headers: { "x-diagnostic-upload-token": "up-tok" },
          },
        },
      },
    });
    service.on("POST /v1/diagnostics/reports/rep%201/commit", { body: commitBody });
    shell.script("prepare_diagnostic_upload_bundle", { value: bundle });
    return { ...mods, service };
  }

  it("prepares, has the host upload and commits", async () => {
    const { report, service, account } = await scripted({
      result: { submitted: true, reportId: "rep 1", supportRequestId: "SR-9" },
    });
    account.setServerAuth("tok-1", null, "ada@example.test");
    const out = await report.sendDiagnosticReport({ problemDescription: "  it broke  ", reproducibility: "sometimes" });
    expect(out).toEqual({ reportId: "rep 1", supportRequestId: "SR-9" });
    const prepare = service.seen[0];
    expect(prepare.body).toEqual({
      occurrenceId: "occ-1",
      bundleSha256: bundle.bundleSha256,
      bundleSizeBytes: 1234,
      appVersion: "1.0.1",
      os: "linux",
      architecture: "x86_64",
      problemDescription: "it broke",
      reproducibility: "sometimes",
    });
    expect(prepare.headers["x-parlanto-user-id"]).toBe("ada@example.test");
    const upload = shell.calls.find((c) => c.cmd === "upload_diagnostic_bundle");
    expect(upload?.args).toEqual({
      bundleId: "b-1",
      url: "https://api.parlanto.test/v1/diagnostics/uploads/bundle?r=1",
      method: "PUT",
      headers: { "x-diagnostic-upload-token": "up-tok" },
    });
    expect(shell.calls.some((c) => c.cmd === "delete_diagnostic_upload_bundle")).toBe(true);
  });

  it.each([
    ["another report id", { result: { submitted: true, reportId: "rep 2" } }, "DIAGNOSTIC_CONFIRMATION_INVALID"],
    ["not submitted", { result: { submitted: false, reportId: "rep 1" } }, "DIAGNOSTIC_CONFIRMATION_INVALID"],
    [
      "a service error",
      { error: { code: "REPORT_RATE_LIMITED", message: "Slow down.", details: { retryAfterSeconds: 60 } } },
      "REPORT_RATE_LIMITED",
    ],
  ])("a commit with %s fails", async (_name, body, code) => {
    const { report } = await scripted(body);
    const error = await report.sendDiagnosticReport({}).catch((e) => e);
    expect(error.name).toBe("DiagnosticSendError");
    expect(error.code).toBe(code);
    if (code === "REPORT_RATE_LIMITED") expect([error.message, error.retryAfterSeconds]).toEqual(["Slow down.", 60]);
    expect(shell.calls.some((c) => c.cmd === "delete_diagnostic_upload_bundle")).toBe(false);
  });

  it("fails early without a service address or installation id", async () => {
    const mods = await load();
    shell.script("get_desktop_installation_id_hash", { value: "not-a-hash" });
    await expect(mods.report.sendDiagnosticReport({})).rejects.toMatchObject({ code: "INSTALLATION_ID_UNAVAILABLE" });
    (await import("../../../src/service/serverConnection")).setServerBaseUrl("");
    await expect(mods.report.sendDiagnosticReport({})).rejects.toMatchObject({ code: "SERVER_NOT_CONFIGURED" });
  });
});

describe("error reporter", () => {
  it("records page errors redacted and each change of the newest runtime entry once", async () => {
    const { reporter, errors } = await load();
    errors.reportRuntimeError({ service: "server", message: "present at install" });
    reporter.installErrorReporter();
    reporter.installErrorReporter();
    const err = new TypeError("boom Bearer abcdefghijklmnopqrstuvwxyz0123");
    window.dispatchEvent(
      new ErrorEvent("error", {
        error: err,
        message: err.message,
        filename: "https://app/assets/index-x.js?v=1",
        lineno: 3,
        colno: 7,
      }),
    );
    errors.reportRuntimeError({ service: "asr", message: "HTTP 429", httpStatus: 429, requestId: "req-7" });
    errors.reportRuntimeError({ service: "asr", message: "HTTP 429", httpStatus: 429, requestId: "req-7" });
    await settle();
    const recorded = shell.calls
      .filter((c) => c.cmd === "record_client_diagnostic_event")
      .map((c) => c.args.event as Record<string, unknown>);
    expect(recorded).toHaveLength(3);
    expect(recorded[0]).toMatchObject({
      eventType: "webview_unhandled_error",
      code: "TypeError",
      feature: "webview",
      message: "boom Bearer [REDACTED]",
      metadata: { source: "window.error", windowLabel: "main", file: "index-x.js", line: 3, column: 7 },
    });
    expect(recorded[0].fingerprint).toMatch(/^fnv1a32:[0-9a-f]{8}$/);
    expect(recorded[1]).toMatchObject({
      eventType: "runtime_error",
      code: "ASR_RATE_LIMITED",
      severity: "warning",
      feature: "listen_subtitles",
    });
    expect((recorded[1].metadata as Record<string, unknown>).requestId).toBe("req-7");
    const logs = shell.calls.filter((c) => c.cmd === "plugin:log|log").map((c) => c.args.message);
    expect(logs).toContain("[client-diagnostics] webview error: boom Bearer [REDACTED]");
  });
});
