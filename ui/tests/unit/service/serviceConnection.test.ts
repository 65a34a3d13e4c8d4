import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";
import { scriptService } from "../support/serviceFixture";

type Conn = typeof import("../../../src/service/serverConnection");
type Account = typeof import("../../../src/service/accountState");

let conn: Conn;
let account: Account;
let shell: FakeShellControl;

async function load(options: Record<string, unknown> = {}) {
  vi.resetModules();
  shell = installFakeShell({ label: "main", ...options });
  const config = await import("../../../src/service/deploymentConfig");
  await config.loadDeploymentConfig();
  conn = await import("../../../src/service/serverConnection");
  account = await import("../../../src/service/accountState");
  conn.setServerBaseUrl(config.deploymentConfig()?.apiBaseUrl ?? "");
}

const until = async (check: () => boolean) => {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 1));
};

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("addresses and headers", () => {
  beforeEach(() => load());

  it.each([
    ["  https://api.example.test/base/?x=1#frag ", "https://api.example.test/base"],
    ["https://api.example.test/", "https://api.example.test"],
    ["http://127.0.0.1:8443/v", "http://127.0.0.1:8443/v"],
    ["   ", ""],
  ])("normalizeServerUrl(%j) = %j", (input, out) => {
    expect(conn.normalizeServerUrl(input)).toBe(out);
  });

  it.each([
    ["not a url", "Server URL must be a valid URL."],
    ["ftp://files.example.test", "Server URL must start with http:// or https://."],
  ])("normalizeServerUrl(%j) refuses", (input, message) => {
    expect(() => conn.normalizeServerUrl(input)).toThrow(message);
    try {
      conn.normalizeServerUrl(input);
    } catch (error) {
      expect((error as { code: string; name: string }).code).toBe("INVALID_SERVER_URL");
      expect((error as { name: string }).name).toBe("ServerConnectionError");
    }
  });

  it("serviceAuthHeaders trims and leaves blanks out", () => {
    expect(conn.serviceAuthHeaders(" tok ", " u1 ")).toEqual({
      authorization: "Bearer tok",
      "x-parlanto-auth-token": "tok",
      "x-parlanto-user-id": "u1",
    });
    expect(conn.serviceAuthHeaders("  ", null)).toEqual({});
  });

  it("the installation id hash: upper case with blanks accepted and cached; 63 digits refused and asked again", async () => {
    shell.script("get_desktop_installation_id_hash", [
      { value: "ab".repeat(31) + "c" },
      { value: `  ${"AB".repeat(32)}\n` },
      { error: "late" },
    ]);
    expect(await conn.getInstallationIdHash()).toBeNull();
    const [a, b] = await Promise.all([conn.getInstallationIdHash(), conn.getInstallationIdHash()]);
    expect(a).toBe("ab".repeat(32));
    expect(b).toBe(a);
    expect(await conn.getInstallationIdHash()).toBe(a);
    expect(shell.calls.filter((c) => c.cmd === "get_desktop_installation_id_hash")).toHaveLength(2);
  });

  it("a stored address counts only when https and no configuration is present", async () => {
    await load({ deploymentConfig: null });
    localStorage.setItem("parlanto:server-connection-v1", JSON.stringify({ baseUrl: "http://evil.example.test" }));
    expect(conn.initialServerBaseUrl()).toBe("https://api.parlanto.app");
    localStorage.setItem("parlanto:server-connection-v1", JSON.stringify({ baseUrl: "https://own.example.test/" }));
    expect(conn.initialServerBaseUrl()).toBe("https://own.example.test");
  });
});

describe("bootstrap", () => {
  beforeEach(() => load());

  it("maps the reply with its defaults; the built-in maintenance sentence becomes null", () => {
    const bare = conn.mapBootstrap("https://a.test", { result: {} });
    expect(bare).toMatchObject({
      clientAccessMode: "normal",
      clientAccessAllowed: true,
      clientUpdateRequired: false,
      clientVersionBlocked: false,
      clientAccessMessage: null,
      providerMode: "unknown",
      serverRegion: "unknown",
      protocolVersion: "",
      supportedProtocolVersions: [],
      authenticated: false,
    });
    const policy = (message: string, accessMode = "maintenance") => ({
      result: { clientReleasePolicy: { accessMode, message } },
    });
    expect(
      conn.mapBootstrap("x", policy(" Parlanto is temporarily unavailable while maintenance is in progress. "))
        .clientAccessMessage,
    ).toBeNull();
    expect(conn.mapBootstrap("x", policy("Back at 10:00.")).clientAccessMessage).toBe("Back at 10:00.");
    expect(
      conn.mapBootstrap("x", policy("Parlanto is temporarily unavailable while maintenance is in progress.", "normal"))
        .clientAccessMessage,
    ).toBe("Parlanto is temporarily unavailable while maintenance is in progress.");
  });

  it("sends the identity headers and maps errors, AUTH_REQUIRED inside a 200 included", async () => {
    const service = scriptService();
    service.on("GET /v1/client/bootstrap", {
      status: 200,
      body: { error: { code: "AUTH_REQUIRED", message: "Sign in again." } },
    });
    const failure = await conn
      .fetchClientBootstrap("https://api.parlanto.test/", {
        token: "tok",
        userId: "u1",
        deviceId: "d".repeat(64),
        requestId: "r1",
      })
      .catch((e) => e);
    expect(failure).toMatchObject({ name: "ServerConnectionError", message: "Sign in again.", code: "AUTH_REQUIRED" });
    expect(service.seen[0].url).toBe("https://api.parlanto.test/v1/client/bootstrap");
    expect(service.seen[0].headers).toEqual({
      accept: "application/json",
      "x-client-protocol-version": "2026-09-14.phase1",
      "x-client-version": "1.0.1",
      "x-request-id": "r1",
      "x-device-id": "d".repeat(64),
      authorization: "Bearer tok",
      "x-parlanto-auth-token": "tok",
      "x-parlanto-user-id": "u1",
    });

    service.on("GET /v1/client/bootstrap", { status: 503, body: {} });
    await expect(conn.fetchClientBootstrap("https://api.parlanto.test")).rejects.toMatchObject({
      message: "Server responded with 503.",
      code: "SERVER_RESPONSE_ERROR",
    });
    service.on("GET /v1/client/bootstrap", { status: 200, body: { protocolVersion: "p" } });
    await expect(conn.fetchClientBootstrap("https://api.parlanto.test")).rejects.toMatchObject({
      code: "INVALID_BOOTSTRAP_RESPONSE",
    });
    await expect(conn.fetchClientBootstrap(" ")).rejects.toMatchObject({ code: "SERVER_URL_EMPTY" });
    expect(service.seen.at(-1)!.headers["x-request-id"]).toMatch(/^req_client_bootstrap_\d+$/);
  });

  it("times out after 5 s", async () => {
    vi.useFakeTimers();
    const service = scriptService();
    service.on(
      "GET /v1/client/bootstrap",
      () => new Promise((r) => setTimeout(() => r({ body: { result: {} } }), 6000)),
    );
    const out = conn.fetchClientBootstrap("https://api.parlanto.test").catch((e) => e);
    await vi.advanceTimersByTimeAsync(6000);
    expect(await out).toMatchObject({ message: "Server bootstrap request timed out.", code: "SERVER_TIMEOUT" });
  });
});

describe("probe", () => {
  beforeEach(() => load());

  it("connects, and hands the bootstrap to its subscribers", async () => {
    const service = scriptService();
    service.on("GET /v1/client/bootstrap", {
      body: { protocolVersion: "2026-09-14.phase1", result: { session: { authenticated: false } } },
    });
    const seen: unknown[] = [];
    conn.onBootstrap((b) => seen.push(b.protocolVersion));
    await conn.probeServer();
    expect(conn.serverConnection.get()).toMatchObject({ status: "connected", errorMessage: null });
    expect(conn.serverConnection.get().lastCheckedAt).toMatch(/T/);
    expect(service.seen[0].headers["x-device-id"]).toBe("5f1c".repeat(16));
    expect(seen).toEqual(["2026-09-14.phase1"]);
  });

  it("a probe overtaken by an account change writes nothing", async () => {
    const service = scriptService();
    let release!: () => void;
    service.on("GET /v1/client/bootstrap", () => new Promise((r) => (release = () => r({ body: { result: {} } }))));
    const probe = conn.probeServer();
    await until(() => service.seen.length === 1);
    expect(conn.serverConnection.get().status).toBe("checking");
    account.setServerAuth("tok", "u1", "a@b.test");
    release();
    await probe;
    expect(conn.serverConnection.get()).toMatchObject({
      status: "offline",
      bootstrap: null,
      lastCheckedAt: null,
      errorMessage: null,
    });
  });

  it("a probe overtaken by a newer probe leaves the newer result", async () => {
    const service = scriptService();
    const answers = [
      () =>
        new Promise((r) => setTimeout(() => r({ status: 500, body: { error: { code: "X", message: "old" } } }), 20)),
      () => Promise.resolve({ body: { result: { serverRegion: "eu" } } }),
    ];
    service.on("GET /v1/client/bootstrap", () => answers.shift()!() as Promise<{ body: unknown }>);
    const first = conn.probeServer();
    await until(() => service.seen.length === 1);
    await conn.probeServer();
    await first;
    expect(conn.serverConnection.get()).toMatchObject({ status: "connected", errorMessage: null });
    expect(conn.serverConnection.get().bootstrap?.serverRegion).toBe("eu");
  });
});

describe("failure shown in the main window", () => {
  beforeEach(() => load());

  const state = (
    status: string,
    errorMessage: string | null = null,
    errorCode: string | null = null,
    serverBaseUrl = "https://a.test",
  ) => ({ serverBaseUrl, status, errorMessage, errorCode }) as Parameters<Conn["evaluateConnectionFailure"]>[0];

  it("reports once per address and message; checking forgets; connected clears", () => {
    let memory = conn.initialFailureMemory();
    const step = (s: ReturnType<typeof state>, signedIn = false) => {
      const out = conn.evaluateConnectionFailure(s, memory, signedIn);
      memory = out.memory;
      return out.actions.map((a) => a.kind);
    };
    expect(step(state("offline", "down", "SERVER_RESPONSE_ERROR"))).toEqual(["report"]);
    expect(step(state("offline", "down", "SERVER_RESPONSE_ERROR"))).toEqual([]);
    expect(step(state("offline", "down", "SERVER_RESPONSE_ERROR", "https://b.test"))).toEqual(["report"]);
    expect(step(state("checking"))).toEqual([]);
    expect(step(state("offline", "down", "SERVER_RESPONSE_ERROR", "https://b.test"))).toEqual(["report"]);
    expect(step(state("connected"))).toEqual(["clearEntries"]);
    expect(step(state("disabled", null, null, ""))).toEqual(["clearEntries"]);
    const report = conn.evaluateConnectionFailure(state("offline", "m", "E1"), conn.initialFailureMemory(), false)
      .actions[0];
    expect(report).toEqual({
      kind: "report",
      error: {
        direction: "general",
        stage: "server_bootstrap",
        service: "server",
        feature: "server_connection",
        code: "SERVER_CONNECTION_FAILED",
        serverCode: "E1",
        provider: "app_server",
        retryable: true,
        message: "m",
      },
    });
  });

  it("AUTH_REQUIRED in a 200 gives one silent refresh until the next connected", async () => {
    const { watchConnectionFailures, setConnectionFailureSink } = await import("../../../src/service/connectionWatch");
    const reported: string[] = [];
    let cleared = 0;
    setConnectionFailureSink({ report: (e) => reported.push(e.message), clear: () => cleared++ });
    const refresh = vi.fn(async () => true);
    account.setServerAuth("tok", "u1", "a@b.test");
    const stop = watchConnectionFailures(refresh);
    const service = scriptService();
    service.on("GET /v1/client/bootstrap", {
      status: 200,
      body: { error: { code: "AUTH_REQUIRED", message: "expired" } },
    });
    await conn.probeServer();
    await conn.probeServer();
    expect(conn.serverConnection.get()).toMatchObject({ status: "offline", errorCode: "AUTH_REQUIRED" });
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(reported).toEqual([]);
    expect(cleared).toBeGreaterThan(0);
    service.on("GET /v1/client/bootstrap", { body: { result: {} } });
    await conn.probeServer();
    service.on("GET /v1/client/bootstrap", {
      status: 200,
      body: { error: { code: "AUTH_REQUIRED", message: "expired" } },
    });
    await conn.probeServer();
    expect(refresh).toHaveBeenCalledTimes(2);
    stop();
  });
});
