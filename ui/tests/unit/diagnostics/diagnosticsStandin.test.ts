// Telemetry and diagnostics reports against the service stand-in process,
// with the host commands answered by the fake shell.
import { createHash } from "node:crypto";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";
import { nodeFetch, standinBuilt, startStandinProcess, type RunningStandin } from "../support/standinProcess";

const built = standinBuilt();
let standin: RunningStandin;
let shell: FakeShellControl;

beforeAll(async () => {
  if (built) standin = await startStandinProcess(["--diagnostics"]);
}, 30_000);
afterAll(async () => {
  await standin?.stop();
});

async function load() {
  vi.resetModules();
  localStorage.clear();
  vi.stubGlobal("fetch", nodeFetch);
  shell = installFakeShell({
    label: "main",
    deploymentConfig: { schemaVersion: 1, revision: 1, apiBaseUrl: standin.baseUrl, websiteUrl: standin.baseUrl },
  });
  const config = await import("../../../src/service/deploymentConfig");
  await config.loadDeploymentConfig();
  (await import("../../../src/service/serverConnection")).setServerBaseUrl(standin.baseUrl);
  return {
    telemetry: await import("../../../src/diagnostics/telemetry"),
    report: await import("../../../src/diagnostics/report"),
  };
}

const events = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => ({ eventId: `ev-${from + i}`, eventType: "runtime_error" }));
const usagePosts = () => standin.requests().filter((r) => r.path === "/v1/usage/events" && r.method === "POST");
const acks = () => shell.calls.filter((c) => c.cmd === "ack_client_telemetry_events");
const until = async (check: () => boolean, ms = 3000) => {
  const end = Date.now() + ms;
  while (!check() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
};
const settle = () => new Promise((r) => setTimeout(r, 150));

describe.skipIf(!built)("against the stand-in process", () => {
  const NOW = Date.UTC(2026, 11, 17, 12, 0, 0);

  beforeEach(async () => {
    await standin.call("POST", "/__control/diagnostics", {
      billableUsageRecorded: false,
      retryAfter: null,
      usageDelayMs: 0,
      commitReportId: null,
    });
  });

  it("billable usage: nothing acknowledged, the next send about 30 s ahead", async () => {
    const { telemetry } = await load();
    await standin.call("POST", "/__control/diagnostics", { billableUsageRecorded: true });
    shell.script("read_client_telemetry_batch", { value: events(3) });
    shell.script("set_client_telemetry_enabled", { value: null });
    const before = usagePosts().length;
    const t = telemetry.createTelemetry({ now: () => NOW, random: () => 0.5 });
    await t.setTelemetryEnabled(true);
    await until(() => t.schedule().failures === 1);
    expect(usagePosts().length).toBe(before + 1);
    expect(acks()).toHaveLength(0);
    expect(t.schedule().nextSendAt - NOW).toBe(30_000 + 1500);
  });

  it("a retry-after of 3600 from the service waits an hour", async () => {
    const { telemetry } = await load();
    await standin.call("POST", "/__control/diagnostics", { billableUsageRecorded: true, retryAfter: "3600" });
    shell.script("read_client_telemetry_batch", { value: events(1) });
    shell.script("set_client_telemetry_enabled", { value: null });
    const t = telemetry.createTelemetry({ now: () => NOW, random: () => 0 });
    await t.setTelemetryEnabled(true);
    await until(() => t.schedule().failures === 1);
    expect(t.schedule().nextSendAt - NOW).toBe(3_600_000);
  });

  it.each([
    [25, 2],
    [24, 1],
  ])("a batch of %i events is followed by %i send(s) in all", async (size, sends) => {
    const { telemetry } = await load();
    shell.script("read_client_telemetry_batch", [{ value: events(size) }, { value: events(3, 100) }, { value: [] }]);
    shell.script("set_client_telemetry_enabled", { value: null });
    const before = usagePosts().length;
    const t = telemetry.createTelemetry({ now: () => NOW });
    await t.setTelemetryEnabled(true);
    await until(() => acks().length === sends);
    await settle();
    expect(usagePosts().length - before).toBe(sends);
    expect(acks()[0].args.eventIds).toEqual(events(size).map((e) => e.eventId));
  });

  it("telemetry off during a delayed send aborts it", async () => {
    const { telemetry } = await load();
    await standin.call("POST", "/__control/diagnostics", { usageDelayMs: 800 });
    shell.script("read_client_telemetry_batch", { value: events(2) });
    shell.script("set_client_telemetry_enabled", { value: null });
    const before = usagePosts().length;
    const t = telemetry.createTelemetry({ now: () => NOW });
    await t.setTelemetryEnabled(true);
    await until(() => usagePosts().length > before);
    await t.setTelemetryEnabled(false);
    await new Promise((r) => setTimeout(r, 1000));
    expect(acks()).toHaveLength(0);
    expect(t.schedule().failures).toBe(0);
  });

  describe("reports", () => {
    const bytes = Buffer.from("PK\u0003\u0004 diagnostics bundle bytes");
    const bundle = {
      bundleId: "b-1",
      bundleSha256: createHash("sha256").update(bytes).digest("hex"),
      bundleSizeBytes: bytes.length,
      occurrenceId: "occ-1",
      appVersion: "1.0.1",
      os: "linux",
      architecture: "x86_64",
    };

    /** The host's upload, done here: the fake shell cannot reach the network. */
    function hostUploads(body: Buffer) {
      const host = window.__PARLANTO__!;
      const invoke = host.invoke.bind(host);
      Object.defineProperty(window, "__PARLANTO__", {
        configurable: true,
        value: {
          ...host,
          invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
            if (cmd !== "upload_diagnostic_bundle") return invoke(cmd, args);
            await invoke(cmd, args);
            const res = await nodeFetch(String(args.url), {
              method: String(args.method),
              headers: args.headers as Record<string, string>,
              body: new Uint8Array(body),
            });
            if (!res.ok) throw `diagnostic bundle upload failed with HTTP ${res.status}`;
            return null;
          },
        },
      });
    }

    it("prepare, upload and commit give the report id", async () => {
      const { report } = await load();
      shell.script("prepare_diagnostic_upload_bundle", { value: bundle });
      hostUploads(bytes);
      const out = await report.sendDiagnosticReport({ problemDescription: "", reproducibility: "once" });
      expect(out.reportId).toMatch(/^rep_[0-9a-f]{16}$/);
      expect(out.supportRequestId).toBeUndefined();
      const upload = shell.calls.find((c) => c.cmd === "upload_diagnostic_bundle")!;
      expect(upload.args.url).toBe(`${standin.baseUrl}/v1/diagnostics/uploads/bundle?report=${out.reportId}`);
    });

    it("a bundle that does not match the prepared digest is refused by the upload target", async () => {
      const { report } = await load();
      shell.script("prepare_diagnostic_upload_bundle", { value: bundle });
      hostUploads(Buffer.from("x".repeat(bytes.length)));
      await expect(report.sendDiagnosticReport({})).rejects.toBe("diagnostic bundle upload failed with HTTP 400");
    });

    it("a commit with another reportId fails as DIAGNOSTIC_CONFIRMATION_INVALID", async () => {
      const { report } = await load();
      await standin.call("POST", "/__control/diagnostics", { commitReportId: "rep_someone_else" });
      shell.script("prepare_diagnostic_upload_bundle", { value: bundle });
      hostUploads(bytes);
      const error = await report.sendDiagnosticReport({}).catch((e) => e);
      expect([error.name, error.code, error.message]).toEqual([
        "DiagnosticSendError",
        "DIAGNOSTIC_CONFIRMATION_INVALID",
        "Diagnostic report confirmation is invalid.",
      ]);
      expect(shell.calls.some((c) => c.cmd === "delete_diagnostic_upload_bundle")).toBe(false);
    });
  });
});
