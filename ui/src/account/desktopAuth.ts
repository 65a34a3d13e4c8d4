// Desktop sign-in of the main window: the browser sign-in with a PKCE challenge,
// the deep-link callback, the code exchange, silent refresh, sign-out, and the
// refresh token kept in the Keychain through the host.
import { deploymentConfig } from "../service/deploymentConfig";
import { getCurrentDeepLinks, LogLevel, onDeepLink, writeLog } from "../shell/app";
import { errorText, invokeCommand } from "../shell/bridge";
import { openExternalUrl } from "../shell/dialogs";
import { currentWindow } from "../shell/window";
import { oauthPendingSetting, type OAuthPending } from "../storage/keys";
import { createStore } from "../stores/store";
import { BUILD_SETTINGS } from "../service/constants";
import { cleanupLegacyAuthSecrets, probeServer, serverConnection, serviceFetch } from "../service/serverConnection";
import { accountStore, clearServerAuth, setServerAuth } from "../service/accountState";

export const desktopAuthCallbackTimeoutError = "desktop-auth-callback-timeout";
export const SIGN_IN_VERIFY_ERROR = "The sign-in response could not be verified. Please try again.";
export const NOT_CONFIGURED_ERROR = "Desktop sign-in is not configured.";

export const PENDING_VALIDITY_MS = 600_000;
export const CALLBACK_TIMEOUT_MS = 300_000;
export const REFRESH_LEAD_MS = 60_000;
export const MIN_REFRESH_DELAY_MS = 5_000;
export const AUTH_HTTP_TIMEOUT_MS = 15_000;
const REMEMBERED_LIMIT = 16;
const SECRET_NAME = "refresh_token";

export type DesktopAuthPhase = "idle" | "signingIn" | "restoring" | "authenticated" | "signingOut" | "error";
export type CredentialPersistence = "persistent" | "sessionOnly" | null;

export interface DesktopAuthStatus {
  status: DesktopAuthPhase;
  errorMessage: string | null;
  credentialPersistence: CredentialPersistence;
}

export const desktopAuthStore = createStore<DesktopAuthStatus>({
  status: "idle",
  errorMessage: null,
  credentialPersistence: null,
});

export interface DesktopAuthConfig {
  clientId: string;
  issuer: string;
  cognitoApiUrl: string;
  redirectUri: string;
  serverUrl: string;
  websiteUrl: string;
}

const trimSlash = (v: string) => v.trim().replace(/\/+$/, "");

function originOf(value: string): string | null {
  try {
    const url = new URL(value.trim());
    return url.protocol === "http:" || url.protocol === "https:" ? url.origin : null;
  } catch {
    return null;
  }
}

/** The issuer: an https origin followed by exactly one path segment; its origin is the provider's endpoint. */
function issuerEndpoint(issuer: string): string | null {
  let url: URL;
  try {
    url = new URL(issuer);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.search || url.hash || url.username || url.password) return null;
  if (!/^\/[^/]+$/.test(url.pathname)) return null;
  return url.origin;
}

export function getDesktopAuthConfig(): DesktopAuthConfig | null {
  const config = deploymentConfig();
  const identity = config?.identity;
  const source = config
    ? {
        clientId: identity?.clientId,
        issuer: identity?.issuer,
        serverUrl: config.apiBaseUrl,
        websiteUrl: config.websiteUrl,
      }
    : {
        clientId: BUILD_SETTINGS.identityClientId,
        issuer: BUILD_SETTINGS.identityIssuer,
        serverUrl: BUILD_SETTINGS.serverUrl,
        websiteUrl: BUILD_SETTINGS.websiteUrl,
      };
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const clientId = text(source.clientId).trim();
  const issuer = trimSlash(text(source.issuer));
  const serverUrl = trimSlash(text(source.serverUrl));
  const websiteUrl = originOf(text(source.websiteUrl)) ?? "";
  const cognitoApiUrl = issuer ? issuerEndpoint(issuer) : null;
  if (!clientId || !issuer || !cognitoApiUrl || !serverUrl || !websiteUrl) return null;
  return { clientId, issuer, cognitoApiUrl, redirectUri: BUILD_SETTINGS.redirectUri, serverUrl, websiteUrl };
}

// ---- small helpers -----------------------------------------------------------------

function base64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromBase64Url(text: string): Uint8Array {
  const b64 = text.replace(/-/g, "+").replace(/_/g, "/");
  const binary = atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

function randomBase64Url(length: number): string {
  const bytes = new Uint8Array(length);
  crypto.getRandomValues(bytes);
  return base64Url(bytes);
}

export async function codeChallengeS256(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

export function newPendingRecord(now = Date.now()): OAuthPending {
  return { state: randomBase64Url(32), codeVerifier: randomBase64Url(64), createdAt: now };
}

export interface TokenClaims {
  sub: string;
  email: string | null;
  exp: number;
}

/** Reads and checks the identity token's claims; throws the refusal text. */
export function checkIdentityClaims(
  token: string,
  config: Pick<DesktopAuthConfig, "clientId" | "issuer">,
  now = Date.now(),
): TokenClaims {
  const part = token.split(".")[1];
  if (!part) throw new Error("The identity token is malformed.");
  let claims: Record<string, unknown>;
  try {
    const parsed = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(fromBase64Url(part)));
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error("not an object");
    claims = parsed as Record<string, unknown>;
  } catch {
    throw new Error("The identity token is malformed.");
  }
  if (typeof claims.sub !== "string" || claims.sub === "")
    throw new Error("The identity token is missing its account id.");
  if (claims.aud !== config.clientId) throw new Error("The identity token was issued for a different application.");
  if (claims.iss !== config.issuer) throw new Error("The identity token has an unexpected issuer.");
  if (typeof claims.exp !== "number" || !(claims.exp * 1000 > now)) throw new Error("The identity token has expired.");
  return { sub: claims.sub, email: typeof claims.email === "string" ? claims.email : null, exp: claims.exp };
}

/** Delay before the silent refresh of a token that expires at `expiresAtMs`. */
export function refreshDelay(expiresAtMs: number, now = Date.now()): number {
  return Math.max(MIN_REFRESH_DELAY_MS, expiresAtMs - now - REFRESH_LEAD_MS);
}

function authLog(message: string): void {
  console.info(message);
  writeLog(LogLevel.Info, message).catch(() => undefined);
}

async function withTimeout<T>(
  run: (signal: AbortSignal) => Promise<T>,
  timeoutMs: number,
  timeoutText: string,
): Promise<T> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    return await run(controller.signal);
  } catch (error) {
    if (timedOut) throw new Error(timeoutText);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

async function readJsonBody(response: Response): Promise<Record<string, unknown>> {
  try {
    const body = await response.json();
    return body && typeof body === "object" && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** A call of the identity provider's JSON interface (not a service call). */
export async function callIdentityProvider(
  config: Pick<DesktopAuthConfig, "cognitoApiUrl">,
  operation: string,
  body: Record<string, unknown>,
): Promise<Record<string, unknown>> {
  return withTimeout(
    async (signal) => {
      const response = await fetch(`${config.cognitoApiUrl}/`, {
        method: "POST",
        headers: {
          "content-type": "application/x-amz-json-1.1",
          "x-amz-target": `AWSCognitoIdentityProviderService.${operation}`,
        },
        body: JSON.stringify(body),
        signal,
      });
      const reply = await readJsonBody(response);
      if (!response.ok || reply.__type !== undefined) {
        throw new Error(typeof reply.message === "string" && reply.message ? reply.message : "Cognito request failed.");
      }
      return reply;
    },
    AUTH_HTTP_TIMEOUT_MS,
    "Cognito request failed.",
  );
}

interface ExchangedTokens {
  idToken: string;
  refreshToken?: string | null;
}

async function exchangeCode(
  config: DesktopAuthConfig,
  code: string,
  state: string,
  codeVerifier: string,
): Promise<ExchangedTokens> {
  return withTimeout(
    async (signal) => {
      const response = await serviceFetch(`${config.serverUrl}/v1/auth/desktop/exchange`, {
        method: "POST",
        headers: { accept: "application/json", "content-type": "application/json" },
        body: JSON.stringify({ code, state, codeVerifier }),
        signal,
      });
      const reply = await readJsonBody(response);
      const error = reply.error && typeof reply.error === "object" ? (reply.error as Record<string, unknown>) : null;
      const result =
        reply.result && typeof reply.result === "object" ? (reply.result as Record<string, unknown>) : null;
      const idToken = result && typeof result.idToken === "string" ? result.idToken : "";
      if (!response.ok || error || !idToken) {
        const message =
          error && typeof error.message === "string" && error.message
            ? error.message
            : "Desktop token exchange failed.";
        throw new Error(message);
      }
      return { idToken, refreshToken: typeof result!.refreshToken === "string" ? result!.refreshToken : null };
    },
    AUTH_HTTP_TIMEOUT_MS,
    "Desktop token exchange failed.",
  );
}

// ---- module state ------------------------------------------------------------------

let refreshToken: string | null = null;
let refreshTimer: ReturnType<typeof setTimeout> | null = null;
let callbackTimer: ReturnType<typeof setTimeout> | null = null;
let generation = 0;
let inflightRefresh: Promise<boolean> | null = null;
let keychainChain: Promise<unknown> = Promise.resolve();
const handling = new Map<string, Promise<boolean>>();
const superseded: string[] = [];
let initRun: Promise<void> | null = null;
let initDone = false;
let deepLinkListening = false;
let focusWatching = false;

class Superseded extends Error {}

function setStatus(patch: Partial<DesktopAuthStatus>): void {
  desktopAuthStore.set(patch);
}

function remember<T>(list: T[], value: T): void {
  list.push(value);
  while (list.length > REMEMBERED_LIMIT) list.shift();
}

function stopCallbackTimer(): void {
  if (callbackTimer) clearTimeout(callbackTimer);
  callbackTimer = null;
}

function stopRefreshTimer(): void {
  if (refreshTimer) clearTimeout(refreshTimer);
  refreshTimer = null;
}

/** Keychain operations run one after another, each only while its generation is current. */
function keychain<T>(gen: number, op: () => Promise<T>): Promise<T> {
  const run = keychainChain.then(() => {
    if (gen !== generation) throw new Superseded();
    return op();
  });
  keychainChain = run.catch(() => undefined);
  return run;
}

const readSecret = () => invokeCommand("read_desktop_auth_secret", { name: SECRET_NAME });
const storeSecret = (value: string) => invokeCommand("store_desktop_auth_secret", { name: SECRET_NAME, value });
const deleteSecret = () => invokeCommand("delete_desktop_auth_secret", { name: SECRET_NAME });

function probeIfAddressKnown(): void {
  if (serverConnection.get().serverBaseUrl) void probeServer();
}

function scheduleRefresh(expiresAtMs: number): void {
  stopRefreshTimer();
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    refreshDesktopAuth().catch(() => undefined);
  }, refreshDelay(expiresAtMs));
}

/** Applies an identity token (sign-in and refresh alike); false when overtaken. */
async function applyTokens(gen: number, config: DesktopAuthConfig, tokens: ExchangedTokens): Promise<boolean> {
  if (gen !== generation) return false;
  stopCallbackTimer();
  if (!tokens.idToken) throw new Error("Cognito did not return an identity token.");
  const claims = checkIdentityClaims(tokens.idToken, config);
  if (tokens.refreshToken) {
    const fresh = tokens.refreshToken;
    refreshToken = fresh;
    let persistence: CredentialPersistence;
    try {
      await keychain(gen, () => storeSecret(fresh));
      const back = await keychain(gen, readSecret);
      persistence = back === fresh ? "persistent" : "sessionOnly";
    } catch (error) {
      if (error instanceof Superseded) return false;
      persistence = "sessionOnly";
    }
    if (gen !== generation) return false;
    setStatus({ credentialPersistence: persistence });
  } else if (refreshToken && desktopAuthStore.get().credentialPersistence === null) {
    setStatus({ credentialPersistence: "sessionOnly" });
  }
  setServerAuth(tokens.idToken, claims.sub, claims.email);
  setStatus({ status: "authenticated", errorMessage: null });
  scheduleRefresh(claims.exp * 1000);
  probeIfAddressKnown();
  return true;
}

// ---- sign-in -------------------------------------------------------------------------

export async function startDesktopSignIn(language = "en"): Promise<void> {
  try {
    await initializeDesktopAuth();
  } catch (error) {
    setStatus({ status: "error", errorMessage: errorText(error) });
    throw error;
  }
  const config = getDesktopAuthConfig();
  if (!config) throw new Error(NOT_CONFIGURED_ERROR);
  stopCallbackTimer();
  const gen = ++generation;
  inflightRefresh = null;
  setStatus({ credentialPersistence: null, status: "signingIn", errorMessage: null });
  try {
    const record = newPendingRecord();
    const old = oauthPendingSetting.read();
    if (old) remember(superseded, old.state);
    oauthPendingSetting.write(record);
    const challenge = await codeChallengeS256(record.codeVerifier);
    if (gen !== generation) return;
    const url = new URL("/auth", config.websiteUrl);
    url.searchParams.set("desktop", "1");
    url.searchParams.set("lang", language);
    url.searchParams.set("state", record.state);
    url.searchParams.set("code_challenge", challenge);
    await openExternalUrl(url.toString());
    if (gen !== generation) return;
    authLog("[desktop-auth] sign-in browser opened");
    callbackTimer = setTimeout(() => {
      callbackTimer = null;
      if (desktopAuthStore.get().status === "signingIn") {
        setStatus({ status: "error", errorMessage: desktopAuthCallbackTimeoutError });
      }
    }, CALLBACK_TIMEOUT_MS);
  } catch (error) {
    if (gen === generation) {
      stopCallbackTimer();
      oauthPendingSetting.clear();
      setStatus({ status: "error", errorMessage: errorText(error) });
    }
    throw error;
  }
}

/** The query of a "parlanto://auth/callback" URL, or null for any other URL. */
export function callbackParams(url: string): URLSearchParams | null {
  const match = /^parlanto:\/\/auth\/callback(?:\?([^#]*))?(?:#.*)?$/i.exec(url.trim());
  return match ? new URLSearchParams(match[1] ?? "") : null;
}

async function handleCallback(params: URLSearchParams): Promise<boolean> {
  const state = params.get("state");
  if (state && superseded.includes(state)) return false;
  stopCallbackTimer();
  const config = getDesktopAuthConfig();
  if (!config) throw new Error(NOT_CONFIGURED_ERROR);
  const gen = generation;
  const record = oauthPendingSetting.read();
  // The state is checked before anything else, the provider's error
  // included: a foreign, stale or replayed callback ends the attempt with
  // the verification failure and is never exchanged.
  if (!state || !record || state !== record.state) {
    oauthPendingSetting.clear();
    throw new Error(SIGN_IN_VERIFY_ERROR);
  }
  const providerError = params.get("error");
  if (providerError !== null) {
    oauthPendingSetting.clear();
    throw new Error(params.get("error_description") || providerError);
  }
  const code = params.get("code");
  if (!code || Date.now() - record.createdAt > PENDING_VALIDITY_MS) {
    oauthPendingSetting.clear();
    throw new Error(SIGN_IN_VERIFY_ERROR);
  }
  const tokens = await exchangeCode(config, code, state, record.codeVerifier);
  if (gen !== generation) return false;
  const applied = await applyTokens(gen, config, tokens);
  if (applied) oauthPendingSetting.clear();
  return applied;
}

export function completeDesktopAuthCallback(url: string): Promise<boolean> {
  const params = callbackParams(url);
  if (!params) return Promise.resolve(false);
  authLog("[desktop-auth] callback received");
  const main = currentWindow();
  void main.show().catch(() => undefined);
  void main.unminimize().catch(() => undefined);
  void main.setFocus().catch(() => undefined);
  const running = handling.get(url);
  if (running) return running;
  const outcome = handleCallback(params).then(
    (signedIn) => {
      if (signedIn) authLog("[desktop-auth] callback completed");
      return signedIn;
    },
    (error) => {
      authLog("[desktop-auth] callback failed");
      throw error;
    },
  );
  handling.set(url, outcome);
  while (handling.size > REMEMBERED_LIMIT) handling.delete(handling.keys().next().value as string);
  return outcome;
}

/** Handles callback URLs in order; the first that signs in ends the list, and so does a failure. */
async function handleCallbackUrls(urls: readonly string[]): Promise<boolean> {
  for (const url of urls) {
    try {
      if (await completeDesktopAuthCallback(url)) return true;
    } catch (error) {
      if (accountStore.get().authToken) setStatus({ status: "authenticated", errorMessage: null });
      else {
        clearServerAuth();
        setStatus({ status: "error", errorMessage: errorText(error) });
      }
      return false;
    }
  }
  return false;
}

// ---- refresh, sign-out, cancel -----------------------------------------------------------

async function runRefresh(): Promise<boolean> {
  const config = getDesktopAuthConfig();
  if (desktopAuthStore.get().status === "signingOut" || !config) return false;
  const gen = generation;
  let token = refreshToken;
  if (!token) {
    let stored: string | null;
    try {
      stored = await keychain(gen, readSecret);
    } catch {
      if (gen === generation) setStatus({ credentialPersistence: null });
      return false;
    }
    if (gen !== generation) return false;
    if (typeof stored === "string" && stored) {
      token = stored;
      refreshToken = stored;
      setStatus({ credentialPersistence: "persistent" });
    }
  }
  if (!token) return false;
  setStatus({ status: "restoring" });
  try {
    const reply = await callIdentityProvider(config, "GetTokensFromRefreshToken", {
      ClientId: config.clientId,
      RefreshToken: token,
    });
    if (gen !== generation) return false;
    const result =
      reply.AuthenticationResult && typeof reply.AuthenticationResult === "object"
        ? (reply.AuthenticationResult as Record<string, unknown>)
        : {};
    if (typeof result.IdToken !== "string" || !result.IdToken) throw new Error("Cognito token refresh failed.");
    return await applyTokens(gen, config, {
      idToken: result.IdToken,
      refreshToken: typeof result.RefreshToken === "string" && result.RefreshToken ? result.RefreshToken : null,
    });
  } catch (error) {
    if (gen !== generation) return false;
    clearServerAuth();
    setStatus({ status: "error", errorMessage: errorText(error) });
    throw error;
  }
}

/** One silent refresh at a time; later callers share it. */
export function refreshDesktopAuth(): Promise<boolean> {
  if (inflightRefresh) return inflightRefresh;
  const run: Promise<boolean> = runRefresh().finally(() => {
    if (inflightRefresh === run) inflightRefresh = null;
  });
  inflightRefresh = run;
  return run;
}

export async function signOutDesktopAuth(): Promise<void> {
  const gen = ++generation;
  inflightRefresh = null;
  stopCallbackTimer();
  setStatus({ status: "signingOut" });
  let token = refreshToken;
  if (!token) {
    try {
      const stored = await keychain(gen, readSecret);
      token = typeof stored === "string" && stored ? stored : null;
    } catch {
      token = null;
    }
  }
  const config = getDesktopAuthConfig();
  if (token && config) {
    await callIdentityProvider(config, "RevokeToken", { ClientId: config.clientId, Token: token }).catch(
      () => undefined,
    );
  }
  stopRefreshTimer();
  refreshToken = null;
  await keychain(gen, deleteSecret).catch(() => undefined);
  await cleanupLegacyAuthSecrets();
  oauthPendingSetting.clear();
  clearServerAuth();
  setStatus({ credentialPersistence: null, status: "idle", errorMessage: null });
  probeIfAddressKnown();
}

export function cancelDesktopSignIn(): void {
  generation++;
  inflightRefresh = null;
  stopCallbackTimer();
  const record = oauthPendingSetting.read();
  if (record) remember(superseded, record.state);
  oauthPendingSetting.clear();
  void cleanupLegacyAuthSecrets();
  setStatus({ status: "idle", errorMessage: null });
}

// ---- initialisation ---------------------------------------------------------------------

let persistenceCheck = false;

async function confirmPersistenceOnFocus(): Promise<void> {
  const s = desktopAuthStore.get();
  if (persistenceCheck || s.status !== "authenticated" || s.credentialPersistence !== "sessionOnly" || !refreshToken)
    return;
  persistenceCheck = true;
  const gen = generation;
  const held = refreshToken;
  try {
    const stored = await keychain(gen, readSecret);
    const now = desktopAuthStore.get();
    if (
      stored === held &&
      gen === generation &&
      refreshToken === held &&
      now.status === "authenticated" &&
      now.credentialPersistence === "sessionOnly"
    ) {
      setStatus({ credentialPersistence: "persistent" });
    }
  } catch {
    // Tried again on the next focus.
  } finally {
    persistenceCheck = false;
  }
}

async function runInitialization(): Promise<void> {
  await cleanupLegacyAuthSecrets();
  if (!deepLinkListening) {
    await onDeepLink((urls) => {
      authLog(`[desktop-auth] deep-link event received url_count=${urls.length}`);
      void handleCallbackUrls(urls);
    });
    deepLinkListening = true;
  }
  const urls = (await getCurrentDeepLinks()) ?? [];
  const signedIn = await handleCallbackUrls(urls);
  if (!signedIn) {
    let refreshed = false;
    try {
      refreshed = await refreshDesktopAuth();
    } catch {
      refreshed = false;
    }
    if (!refreshed && desktopAuthStore.get().status !== "error" && desktopAuthStore.get().status !== "authenticated") {
      setStatus({ status: "idle" });
    }
  }
  if (!focusWatching) {
    focusWatching = true;
    currentWindow()
      .onFocusChanged((focused) => {
        if (focused) void confirmPersistenceOnFocus();
      })
      .catch(() => {
        focusWatching = false;
      });
  }
}

/** Once per page; concurrent callers share one run; a failed run may be retried. */
export function initializeDesktopAuth(): Promise<void> {
  if (initDone) return Promise.resolve();
  if (!initRun) {
    initRun = runInitialization().then(
      () => {
        initDone = true;
      },
      (error) => {
        initRun = null;
        authLog("[desktop-auth] initialization failed");
        throw error;
      },
    );
  }
  return initRun;
}
