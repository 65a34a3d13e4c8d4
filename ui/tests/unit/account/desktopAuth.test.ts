import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";
import { claimsFor, CLIENT_ID, ISSUER, mintIdToken, scriptService } from "../support/serviceFixture";

type Auth = typeof import("../../../src/account/desktopAuth");
type Account = typeof import("../../../src/service/accountState");

let auth: Auth;
let account: Account;
let shell: FakeShellControl;
let service: ReturnType<typeof scriptService>;

async function load(options: Record<string, unknown> = {}) {
  vi.resetModules();
  shell = installFakeShell({ label: "main", ...options });
  const config = await import("../../../src/service/deploymentConfig");
  await config.loadDeploymentConfig();
  const conn = await import("../../../src/service/serverConnection");
  conn.setServerBaseUrl(config.deploymentConfig()?.apiBaseUrl ?? "");
  auth = await import("../../../src/account/desktopAuth");
  account = await import("../../../src/service/accountState");
  service = scriptService();
  service.on("GET /v1/client/bootstrap", { body: { result: {} } });
}

const flush = async (n = 20) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
const until = async (check: () => boolean) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 1));
};

/** Starts a sign-in and answers the exchange with a token for `email`. */
async function startWithExchange(email = "ada@example.test", lifetime = 3600, refreshToken: string | null = "rt-1") {
  service.on("POST /v1/auth/desktop/exchange", {
    body: {
      result: {
        idToken: mintIdToken(claimsFor(email, lifetime)),
        accessToken: "at",
        refreshToken,
        expiresIn: lifetime,
      },
    },
  });
  await auth.startDesktopSignIn("ja");
  const opened = shell.calls.filter((c) => c.cmd === "plugin:opener|open_url").at(-1)!;
  const url = new URL(String(opened.args.url));
  return { url, state: url.searchParams.get("state")! };
}

const exchanges = () => service.seen.filter((r) => r.path === "/v1/auth/desktop/exchange");

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("configuration and tokens", () => {
  beforeEach(() => load());

  it("takes the host's configuration; a malformed issuer gives none", async () => {
    expect(auth.getDesktopAuthConfig()).toEqual({
      clientId: CLIENT_ID,
      issuer: ISSUER,
      cognitoApiUrl: "https://id.parlanto.test",
      redirectUri: "parlanto://auth/callback",
      serverUrl: "https://api.parlanto.test",
      websiteUrl: "https://parlanto.test",
    });
    for (const issuer of ["http://id.test/pool", "https://id.test/a/b", "https://id.test"]) {
      await load({
        deploymentConfig: {
          apiBaseUrl: "https://a.test",
          websiteUrl: "https://w.test",
          identity: { issuer, clientId: "c" },
        },
      });
      expect(auth.getDesktopAuthConfig(), issuer).toBeNull();
    }
  });

  it.each([
    ["no second part", "abc", "The identity token is malformed."],
    [
      "no account id",
      mintIdToken({ ...claimsFor("a@b.test"), sub: undefined }),
      "The identity token is missing its account id.",
    ],
    [
      "another application",
      mintIdToken(claimsFor("a@b.test", 60, { aud: "other" })),
      "The identity token was issued for a different application.",
    ],
    [
      "another issuer",
      mintIdToken(claimsFor("a@b.test", 60, { iss: "https://id.parlanto.test/x" })),
      "The identity token has an unexpected issuer.",
    ],
    ["expired", mintIdToken(claimsFor("a@b.test", -1)), "The identity token has expired."],
  ])("refuses a token with %s", (_name, token, message) => {
    expect(() => auth.checkIdentityClaims(token, { clientId: CLIENT_ID, issuer: ISSUER })).toThrow(message);
  });

  it("refresh delay: 5 s for a 30 s token, 60 s before expiry for an hour", () => {
    const now = 1_000_000;
    expect(auth.refreshDelay(now + 30_000, now)).toBe(5_000);
    expect(auth.refreshDelay(now + 3_600_000, now)).toBe(3_540_000);
  });

  it("S256 challenge: Base64url of the verifier's SHA-256, without padding", async () => {
    const verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r5wW1gFWFOEjXk";
    expect(await auth.codeChallengeS256(verifier)).toBe(createHash("sha256").update(verifier).digest("base64url"));
    const record = auth.newPendingRecord(5);
    expect(record.state).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(record.codeVerifier).toMatch(/^[A-Za-z0-9_-]{86}$/);
  });
});

describe("sign-in", () => {
  beforeEach(() => load());

  it("opens the website with a PKCE challenge; the callback delivered twice is exchanged once", async () => {
    const { url, state } = await startWithExchange();
    expect(url.origin + url.pathname).toBe("https://parlanto.test/auth");
    expect([...url.searchParams.keys()]).toEqual(["desktop", "lang", "state", "code_challenge"]);
    expect(url.searchParams.get("lang")).toBe("ja");
    const pending = JSON.parse(localStorage.getItem("parlanto:desktop-oauth-pending-v1")!);
    expect(pending.state).toBe(state);
    expect(url.searchParams.get("code_challenge")).toBe(await auth.codeChallengeS256(pending.codeVerifier));
    expect(auth.desktopAuthStore.get().status).toBe("signingIn");

    const callback = `parlanto://auth/callback?code=c1&state=${state}`;
    const [a, b] = await Promise.all([
      auth.completeDesktopAuthCallback(callback),
      auth.completeDesktopAuthCallback(callback),
    ]);
    expect([a, b]).toEqual([true, true]);
    expect(exchanges()).toHaveLength(1);
    expect(exchanges()[0].body).toEqual({ code: "c1", state, codeVerifier: pending.codeVerifier });
    expect(exchanges()[0].headers).toEqual({ accept: "application/json", "content-type": "application/json" });
    expect(account.accountStore.get()).toMatchObject({
      accountStatus: "signedIn",
      email: "ada@example.test",
      userId: "sub-ada@example.test",
    });
    expect(auth.desktopAuthStore.get()).toMatchObject({ status: "authenticated", credentialPersistence: "persistent" });
    expect(shell.secrets()).toEqual({ refresh_token: "rt-1" });
    expect(localStorage.getItem("parlanto:desktop-oauth-pending-v1")).toBeNull();
    expect(shell.calls.some((c) => c.cmd === "plugin:window|set_focus")).toBe(true);
  });

  it("a superseded state is ignored; an unknown or missing state fails and ends the attempt", async () => {
    const first = await startWithExchange();
    const second = await startWithExchange();
    expect(await auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${first.state}`)).toBe(false);
    expect(JSON.parse(localStorage.getItem("parlanto:desktop-oauth-pending-v1")!).state).toBe(second.state);
    for (const url of [
      "parlanto://auth/callback?code=c&state=forged",
      "parlanto://auth/callback?code=c",
      "parlanto://auth/callback?error=access_denied&state=forged",
      `parlanto://auth/callback?code=c&state=${second.state}`,
    ]) {
      await expect(auth.completeDesktopAuthCallback(url)).rejects.toThrow(
        "The sign-in response could not be verified. Please try again.",
      );
      expect(localStorage.getItem("parlanto:desktop-oauth-pending-v1")).toBeNull();
    }
    expect(exchanges()).toHaveLength(0);
    const third = await startWithExchange();
    expect(await auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${third.state}`)).toBe(true);
    expect(await auth.completeDesktopAuthCallback("https://parlanto.test/auth/callback?code=c")).toBe(false);
  });

  it("an error with the matching state ends the sign-in with its description", async () => {
    const { state } = await startWithExchange();
    await expect(
      auth.completeDesktopAuthCallback(
        `parlanto://auth/callback?error=access_denied&error_description=Denied+by+user&state=${state}`,
      ),
    ).rejects.toThrow("Denied by user");
    expect(localStorage.getItem("parlanto:desktop-oauth-pending-v1")).toBeNull();
  });

  it("a callback 10 minutes and 1 ms after the start fails verification; the 5-minute time-out keeps the record", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const { state } = await startWithExchange();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(auth.desktopAuthStore.get()).toMatchObject({
      status: "error",
      errorMessage: "desktop-auth-callback-timeout",
    });
    expect(localStorage.getItem("parlanto:desktop-oauth-pending-v1")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(300_001);
    await expect(auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${state}`)).rejects.toThrow(
      "The sign-in response could not be verified. Please try again.",
    );
    expect(localStorage.getItem("parlanto:desktop-oauth-pending-v1")).toBeNull();
    expect(exchanges()).toHaveLength(0);
  });

  it.each([
    ["an expired token", claimsFor("a@b.test", -10), "The identity token has expired."],
    [
      "another application's token",
      claimsFor("a@b.test", 3600, { aud: "someone-else" }),
      "The identity token was issued for a different application.",
    ],
  ])("%s stores nothing", async (_name, claims, message) => {
    await auth.startDesktopSignIn("en");
    const state = JSON.parse(localStorage.getItem("parlanto:desktop-oauth-pending-v1")!).state;
    service.on("POST /v1/auth/desktop/exchange", {
      body: { result: { idToken: mintIdToken(claims), refreshToken: "rt-bad" } },
    });
    await expect(auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${state}`)).rejects.toThrow(
      message,
    );
    expect(shell.secrets()).toEqual({});
    expect(account.accountStore.get().accountStatus).toBe("anonymous");
  });

  it("exchange failures carry the service's message, else the fixed text", async () => {
    const { state } = await startWithExchange();
    service.on("POST /v1/auth/desktop/exchange", {
      status: 400,
      body: { error: { code: "CODE_USED", message: "This code was already used." } },
    });
    await expect(auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${state}`)).rejects.toThrow(
      "This code was already used.",
    );
    const next = await startWithExchange();
    service.on("POST /v1/auth/desktop/exchange", { status: 200, body: { result: {} } });
    await expect(
      auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${next.state}`),
    ).rejects.toThrow("Desktop token exchange failed.");
  });

  it("without a working Keychain the session is kept in memory only", async () => {
    shell.setSecretStore("forgetful");
    const { state } = await startWithExchange();
    await auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${state}`);
    expect(auth.desktopAuthStore.get().credentialPersistence).toBe("sessionOnly");
  });
});

describe("refresh and sign-out", () => {
  beforeEach(() => load());

  it("a 30 s token is refreshed after 5 s through the identity provider", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const { state } = await startWithExchange("ada@example.test", 30);
    await auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${state}`);
    service.on("POST / GetTokensFromRefreshToken", {
      body: { AuthenticationResult: { IdToken: mintIdToken(claimsFor("ada@example.test", 3600)) } },
    });
    await vi.advanceTimersByTimeAsync(4_999);
    expect(service.seen.filter((r) => r.path === "/")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    const calls = service.seen.filter((r) => r.path === "/");
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe("https://id.parlanto.test/");
    expect(calls[0].headers).toMatchObject({
      "content-type": "application/x-amz-json-1.1",
      "x-amz-target": "AWSCognitoIdentityProviderService.GetTokensFromRefreshToken",
    });
    expect(calls[0].body).toEqual({ ClientId: CLIENT_ID, RefreshToken: "rt-1" });
    expect(auth.desktopAuthStore.get().status).toBe("authenticated");
    expect(shell.secrets()).toEqual({ refresh_token: "rt-1" });
  });

  it("signing out while a refresh is in flight stays signed out", async () => {
    const { state } = await startWithExchange();
    await auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${state}`);
    let release!: () => void;
    service.on(
      "POST / GetTokensFromRefreshToken",
      () =>
        new Promise(
          (r) =>
            (release = () =>
              r({ body: { AuthenticationResult: { IdToken: mintIdToken(claimsFor("ada@example.test")) } } })),
        ),
    );
    service.on("POST / RevokeToken", { body: {} });
    const refreshing = auth.refreshDesktopAuth();
    await until(() => !!release);
    const signingOut = auth.signOutDesktopAuth();
    release();
    expect(await refreshing).toBe(false);
    await signingOut;
    expect(account.accountStore.get().accountStatus).toBe("anonymous");
    expect(auth.desktopAuthStore.get()).toMatchObject({ status: "idle", credentialPersistence: null });
    expect(shell.secrets()).toEqual({});
    const revoke = service.seen.find((r) => r.headers["x-amz-target"]?.endsWith("RevokeToken"));
    expect(revoke?.body).toEqual({ ClientId: CLIENT_ID, Token: "rt-1" });
  });

  it("a failed refresh signs out locally and keeps the stored refresh token", async () => {
    const { state } = await startWithExchange();
    await auth.completeDesktopAuthCallback(`parlanto://auth/callback?code=c&state=${state}`);
    service.on("POST / GetTokensFromRefreshToken", {
      status: 400,
      body: { __type: "NotAuthorizedException", message: "Refresh Token has been revoked" },
    });
    await expect(auth.refreshDesktopAuth()).rejects.toThrow("Refresh Token has been revoked");
    expect(account.accountStore.get().accountStatus).toBe("anonymous");
    expect(auth.desktopAuthStore.get()).toMatchObject({
      status: "error",
      errorMessage: "Refresh Token has been revoked",
    });
    expect(shell.secrets()).toEqual({ refresh_token: "rt-1" });
  });

  it("start-up signs in silently from the stored refresh token, and the bridge pushes the token", async () => {
    await load({ secrets: { refresh_token: "rt-stored" } });
    service.on("POST / GetTokensFromRefreshToken", {
      body: { AuthenticationResult: { IdToken: mintIdToken(claimsFor("grace@example.test")) } },
    });
    const { startTokenBridge } = await import("../../../src/account/tokenBridge");
    await startTokenBridge(auth.refreshDesktopAuth);
    await auth.initializeDesktopAuth();
    expect(auth.desktopAuthStore.get()).toMatchObject({ status: "authenticated", credentialPersistence: "persistent" });
    const pushes = shell.calls.filter((c) => c.cmd === "set_server_auth_token").map((c) => c.args.token);
    expect(pushes[0]).toBeNull();
    expect(pushes.at(-1)).toBe(account.accountStore.get().authToken);

    // The host asks for a fresh token: the bridge refreshes and pushes again.
    const before = service.seen.length;
    shell.emit("server-auth-refresh-required", null, "main");
    await until(() => shell.calls.filter((c) => c.cmd === "set_server_auth_token").length > pushes.length);
    expect(service.seen.length).toBe(before + 2); // refresh, then the probe after applying
  });

  it("a forged callback arriving by deep link ends the sign-in with the error; a superseded one changes nothing", async () => {
    await auth.initializeDesktopAuth();
    const cancelled = await startWithExchange();
    auth.cancelDesktopSignIn();
    await startWithExchange();
    shell.emit("deep-link://new-url", [`parlanto://auth/callback?code=c&state=${cancelled.state}`], "main");
    await flush();
    expect(auth.desktopAuthStore.get()).toMatchObject({ status: "signingIn", errorMessage: null });
    shell.emit("deep-link://new-url", ["parlanto://auth/callback?code=c&state=forged"], "main");
    await until(() => auth.desktopAuthStore.get().status === "error");
    expect(auth.desktopAuthStore.get().errorMessage).toBe(
      "The sign-in response could not be verified. Please try again.",
    );
    expect(localStorage.getItem("parlanto:desktop-oauth-pending-v1")).toBeNull();
    expect(exchanges()).toHaveLength(0);
    const { state } = await startWithExchange();
    shell.emit("deep-link://new-url", [`parlanto://auth/callback?code=c&state=${state}`], "main");
    await until(() => auth.desktopAuthStore.get().status === "authenticated");
    expect(exchanges()).toHaveLength(1);
  });

  it("a launch callback and the same callback as an event are handled once", async () => {
    const { state } = await startWithExchange();
    const url = `parlanto://auth/callback?code=c&state=${state}`;
    shell.script("plugin:deep-link|get_current", { value: [url] });
    const init = auth.initializeDesktopAuth();
    shell.emit("deep-link://new-url", [url], "main");
    await init;
    await until(() => auth.desktopAuthStore.get().status === "authenticated");
    await flush();
    expect(exchanges()).toHaveLength(1);
  });
});

describe("sign-in gate", () => {
  beforeEach(() => load());

  it("opens the account page with a localised toast; AUTH_REQUIRED errors go through it", async () => {
    const gate = await import("../../../src/account/signInGate");
    const { workspaceStore } = await import("../../../src/stores/workspace");
    const { toastStore } = await import("../../../src/stores/toast");
    localStorage.setItem("parlanto:app-language", "zh-Hans");
    expect(gate.requireSignedIn()).toBe(false);
    expect(workspaceStore.get()).toMatchObject({
      workspacePage: "account",
      settingsOpen: true,
      settingsTab: "account",
    });
    expect(toastStore.get().messages.at(-1)).toMatchObject({ title: "需要登录", type: "error", action: "account" });
    account.setServerAuth("tok", "u", null);
    expect(gate.requireSignedIn()).toBe(true);
  });

  // The gate goes by the code an error carries: the service's (a command's
  // answer), the page's own, or that of a request the page made; the same
  // words without a code are some other failure.
  it("takes the errors that carry AUTH_REQUIRED, never one that only says it", async () => {
    const gate = await import("../../../src/account/signInGate");
    const { invokeCommand } = await import("../../../src/shell/bridge");
    const { ServerConnectionError } = await import("../../../src/service/serverConnection");
    const { toastStore } = await import("../../../src/stores/toast");
    const rejection = async (answer: Record<string, unknown>) => {
      shell.script("translate", answer);
      return invokeCommand("translate", { text: "hi", targetLang: "de", sourceLang: "en" }).then(
        () => null,
        (error: unknown) => error,
      );
    };
    const words = "AUTH_REQUIRED: Sign in to continue.";
    const cases: Array<[string, unknown, boolean]> = [
      ["a service's reply", await rejection({ error: words, httpStatus: 401, serverCode: "AUTH_REQUIRED" }), true],
      ["the page's own", new gate.SignInRequiredError(), true],
      [
        "a request of the page",
        new ServerConnectionError("Glossary account or service changed.", "AUTH_REQUIRED"),
        true,
      ],
      ["the words of an answer alone", await rejection({ error: words }), false],
      ["the words of an error alone", new Error("AUTH_REQUIRED"), false],
      ["a text", words, false],
      ["another code", await rejection({ error: words, httpStatus: 429, serverCode: "PROVIDER_RATE_LIMIT" }), false],
    ];
    const shown = vi.spyOn(toastStore, "showToast");
    const outcomes = cases.map(([name, error]) => {
      shown.mockClear();
      return [name, gate.handleAuthRequiredError(error), shown.mock.calls.length];
    });
    shown.mockRestore();
    expect(outcomes).toEqual(cases.map(([name, , gated]) => [name, gated, gated ? 1 : 0]));
  });
});
