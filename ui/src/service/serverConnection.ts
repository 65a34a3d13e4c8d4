// Where the service is, the rules every UI service call shares, the bootstrap
// call and the connection state of this window.
import { accountKey, accountStore, type AccountState } from "./accountState";
import { deploymentConfig } from "./deploymentConfig";
import { invokeCommand } from "../shell/bridge";
import { readStoredServerBaseUrl } from "../storage/keys";
import { createStore } from "../stores/store";
import {
  BOOTSTRAP_TIMEOUT_MS,
  BUILD_SETTINGS,
  BUILT_IN_MAINTENANCE_MESSAGE,
  CLIENT_PROTOCOL_VERSION,
  CLIENT_VERSION,
} from "./constants";

/** The codes of a ServerConnectionError the page gives a request that did not reach the service. */
export type ServerConnectionFailureCode = "SERVER_CONNECTION_FAILED" | "SERVER_TIMEOUT";

export class ServerConnectionError extends Error {
  readonly code: string;
  constructor(message: string, code = "SERVER_CONNECTION_FAILED") {
    super(message);
    this.name = "ServerConnectionError";
    this.code = code;
  }
}

/** Trims; empty stays empty; otherwise an absolute http(s) URL without query, fragment and one trailing "/". */
export function normalizeServerUrl(value: string | null | undefined): string {
  const text = (value ?? "").trim();
  if (text === "") return "";
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new ServerConnectionError("Server URL must be a valid URL.", "INVALID_SERVER_URL");
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new ServerConnectionError("Server URL must start with http:// or https://.", "INVALID_SERVER_URL");
  }
  url.hash = "";
  url.search = "";
  let out = url.toString();
  if (out.endsWith("/")) out = out.slice(0, -1);
  return out;
}

function normalizedOrEmpty(value: string | null | undefined): string {
  try {
    return normalizeServerUrl(value);
  } catch {
    return "";
  }
}

/** Every service call of the UI goes through here: the URL must be absolute before anything is sent. */
export function serviceFetch(url: string, init?: RequestInit): Promise<Response> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return Promise.reject(new ServerConnectionError(`Invalid service URL: ${url}`, "INVALID_SERVER_URL"));
  }
  return fetch(parsed.toString(), init);
}

export function serviceAuthHeaders(token?: string | null, userId?: string | null): Record<string, string> {
  const headers: Record<string, string> = {};
  const t = (token ?? "").trim();
  const u = (userId ?? "").trim();
  if (t) {
    headers.authorization = `Bearer ${t}`;
    headers["x-parlanto-auth-token"] = t;
  }
  if (u) headers["x-parlanto-user-id"] = u;
  return headers;
}

let installationHash: string | null = null;
let installationHashPending: Promise<string | null> | null = null;

/** 64 lower-case hex digits, cached once valid; null (not cached) on failure or a bad answer. */
export function getInstallationIdHash(): Promise<string | null> {
  if (installationHash) return Promise.resolve(installationHash);
  if (!installationHashPending) {
    installationHashPending = invokeCommand("get_desktop_installation_id_hash")
      .then(
        (answer) => {
          const v = typeof answer === "string" ? answer.trim().toLowerCase() : "";
          if (!/^[0-9a-f]{64}$/.test(v)) return null;
          installationHash = v;
          return v;
        },
        () => null,
      )
      .finally(() => {
        installationHashPending = null;
      });
  }
  return installationHashPending;
}

export async function cleanupLegacyAuthSecrets(): Promise<void> {
  try {
    await invokeCommand("cleanup_legacy_desktop_auth_secrets");
  } catch {
    // Nothing depends on it.
  }
}

// ---- bootstrap -----------------------------------------------------------------

export interface ClientBootstrap {
  baseUrl: string;
  protocolVersion: string;
  serverTime: string | null;
  supportedProtocolVersions: string[];
  minimumClientVersion: string | null;
  clientAccessMode: string;
  clientAccessAllowed: boolean;
  clientUpdateRequired: boolean;
  clientVersionBlocked: boolean;
  clientAccessMessage: string | null;
  updateHelpUrl: string | null;
  providerMode: string;
  serverRegion: string;
  remoteLlmEnabled: boolean;
  remoteTtsEnabled: boolean;
  remoteAsrEnabled: boolean;
  deviceId: string | null;
  authenticated: boolean;
}

type Json = Record<string, unknown>;
const asRecord = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const textOr = <T>(v: unknown, fallback: T): string | T => (typeof v === "string" ? v : fallback);

/** Maps a bootstrap reply to its record, with the defaults of absent fields. */
export function mapBootstrap(baseUrl: string, body: Json): ClientBootstrap {
  const result = asRecord(body.result);
  const policy = asRecord(result.clientReleasePolicy);
  const flags = asRecord(result.featureFlags);
  const session = asRecord(result.session);
  const accessMode = textOr(policy.accessMode, "normal");
  let message: string | null = typeof policy.message === "string" ? policy.message.trim() : null;
  if (message === "") message = null;
  if (message !== null && accessMode === "maintenance" && message === BUILT_IN_MAINTENANCE_MESSAGE) message = null;
  const helpUrl = textOr(policy.updateHelpUrl, null);
  return {
    baseUrl,
    protocolVersion: textOr(body.protocolVersion, ""),
    serverTime: textOr(body.serverTime, null),
    supportedProtocolVersions: Array.isArray(result.supportedProtocolVersions)
      ? result.supportedProtocolVersions.filter((v): v is string => typeof v === "string")
      : [],
    minimumClientVersion: textOr(result.minimumClientVersion, null),
    clientAccessMode: accessMode,
    clientAccessAllowed: typeof policy.allowed === "boolean" ? policy.allowed : true,
    clientUpdateRequired: !!policy.updateRequired,
    clientVersionBlocked: !!policy.blocked,
    clientAccessMessage: message,
    updateHelpUrl: helpUrl === "" ? null : helpUrl,
    providerMode: textOr(result.providerMode, "unknown"),
    serverRegion: textOr(result.serverRegion, "unknown"),
    remoteLlmEnabled: !!flags.remoteLlmEnabled,
    remoteTtsEnabled: !!flags.remoteTtsEnabled,
    remoteAsrEnabled: !!flags.remoteAsrEnabled,
    deviceId: textOr(session.deviceId, null),
    authenticated: !!session.authenticated,
  };
}

export interface BootstrapOptions {
  token?: string | null;
  userId?: string | null;
  deviceId?: string | null;
  requestId?: string;
  timeoutMs?: number;
}

export async function fetchClientBootstrap(
  baseAddress: string,
  options: BootstrapOptions = {},
): Promise<ClientBootstrap> {
  const baseUrl = normalizeServerUrl(baseAddress);
  if (!baseUrl) throw new ServerConnectionError("Server URL is empty.", "SERVER_URL_EMPTY");
  const requestId = options.requestId ?? `req_client_bootstrap_${Date.now()}`;
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, options.timeoutMs ?? BOOTSTRAP_TIMEOUT_MS);
  try {
    const headers: Record<string, string> = {
      accept: "application/json",
      "x-client-protocol-version": CLIENT_PROTOCOL_VERSION,
      "x-client-version": CLIENT_VERSION,
      "x-request-id": requestId,
    };
    if (options.deviceId) headers["x-device-id"] = options.deviceId;
    Object.assign(headers, serviceAuthHeaders(options.token, options.userId));
    const response = await serviceFetch(`${baseUrl}/v1/client/bootstrap`, {
      method: "GET",
      headers,
      signal: controller.signal,
    });
    const body = asRecord(await response.json());
    const error = body.error === undefined || body.error === null ? null : asRecord(body.error);
    if (!response.ok || error) {
      const message =
        error && typeof error.message === "string" && error.message
          ? error.message
          : `Server responded with ${response.status}.`;
      const code = error && typeof error.code === "string" && error.code ? error.code : "SERVER_RESPONSE_ERROR";
      throw new ServerConnectionError(message, code);
    }
    if (!("result" in body) || body.result === undefined) {
      throw new ServerConnectionError("Server bootstrap response is missing result.", "INVALID_BOOTSTRAP_RESPONSE");
    }
    return mapBootstrap(baseUrl, body);
  } catch (error) {
    if (error instanceof ServerConnectionError) throw error;
    if (timedOut) throw new ServerConnectionError("Server bootstrap request timed out.", "SERVER_TIMEOUT");
    throw new ServerConnectionError(error instanceof Error ? error.message : String(error), "SERVER_CONNECTION_FAILED");
  } finally {
    clearTimeout(timer);
  }
}

// ---- connection state ------------------------------------------------------------

export type ServerConnectionStatus = "disabled" | "offline" | "checking" | "connected";

export interface ServerConnectionState {
  serverBaseUrl: string;
  status: ServerConnectionStatus;
  lastCheckedAt: string | null;
  bootstrap: ClientBootstrap | null;
  errorMessage: string | null;
  errorCode: string | null;
}

/** The configuration's address, else a stored https address, else the built-in one. */
export function initialServerBaseUrl(): string {
  const config = deploymentConfig();
  if (config && typeof config.apiBaseUrl === "string") return normalizedOrEmpty(config.apiBaseUrl);
  const stored = normalizedOrEmpty(readStoredServerBaseUrl());
  if (stored.startsWith("https://")) return stored;
  return normalizedOrEmpty(BUILD_SETTINGS.serverUrl);
}

function initialState(): ServerConnectionState {
  const serverBaseUrl = initialServerBaseUrl();
  return {
    serverBaseUrl,
    status: serverBaseUrl ? "offline" : "disabled",
    lastCheckedAt: null,
    bootstrap: null,
    errorMessage: null,
    errorCode: null,
  };
}

export const serverConnection = createStore<ServerConnectionState>(initialState());

let generation = 0;
const bootstrapListeners = new Set<(bootstrap: ClientBootstrap) => void>();

/** Every new bootstrap, for the release policy. */
export function onBootstrap(listener: (bootstrap: ClientBootstrap) => void): () => void {
  bootstrapListeners.add(listener);
  return () => bootstrapListeners.delete(listener);
}

function resetChecks(serverBaseUrl: string): void {
  generation++;
  serverConnection.set({
    serverBaseUrl,
    status: serverBaseUrl ? "offline" : "disabled",
    bootstrap: null,
    lastCheckedAt: null,
    errorMessage: null,
    errorCode: null,
  });
}

/** Start-up sets the configuration's address; it alone decides while present. */
export function setServerBaseUrl(address: string): void {
  resetChecks(normalizedOrEmpty(address));
}

function accountIdentity(a: AccountState): string {
  return accountKey(a);
}

let lastAccount = accountIdentity(accountStore.get());
accountStore.subscribe((a) => {
  const key = accountIdentity(a);
  if (key === lastAccount) return;
  lastAccount = key;
  resetChecks(serverConnection.get().serverBaseUrl);
});

/** One check of the service; never throws. Only the newest check of the current account and address writes. */
export async function probeServer(): Promise<void> {
  const start = serverConnection.get();
  if (!start.serverBaseUrl) {
    serverConnection.set({
      status: "disabled",
      bootstrap: null,
      errorMessage: null,
      errorCode: null,
      lastCheckedAt: null,
    });
    return;
  }
  const mine = ++generation;
  const address = start.serverBaseUrl;
  const account = accountStore.get();
  const accountAtStart = accountIdentity(account);
  serverConnection.set({ status: "checking", errorMessage: null, errorCode: null });

  const stillCurrent = (): boolean => {
    if (mine !== generation || serverConnection.get().serverBaseUrl !== address) return false;
    if (accountIdentity(accountStore.get()) !== accountAtStart) {
      serverConnection.set({
        status: "offline",
        bootstrap: null,
        lastCheckedAt: null,
        errorMessage: null,
        errorCode: null,
      });
      return false;
    }
    return true;
  };

  const deviceId = await getInstallationIdHash();
  if (!stillCurrent()) return;
  try {
    const bootstrap = await fetchClientBootstrap(address, {
      token: account.authToken,
      userId: account.userId ?? account.email,
      deviceId,
    });
    if (!stillCurrent()) return;
    serverConnection.set({
      status: "connected",
      bootstrap,
      errorMessage: null,
      errorCode: null,
      lastCheckedAt: new Date().toISOString(),
    });
    for (const listener of [...bootstrapListeners]) {
      try {
        listener(bootstrap);
      } catch (error) {
        console.warn("[app] bootstrap listener failed:", error);
      }
    }
  } catch (error) {
    if (!stillCurrent()) return;
    const known = error instanceof ServerConnectionError;
    serverConnection.set({
      status: "offline",
      bootstrap: null,
      errorMessage: error instanceof Error ? error.message : String(error),
      errorCode: known ? (error as ServerConnectionError).code : "SERVER_CONNECTION_FAILED",
      lastCheckedAt: new Date().toISOString(),
    });
  }
}

// ---- failure shown in the main window ------------------------------------------------

export interface ConnectionFailureMemory {
  /** "address\nmessage" of the last reported failure. */
  lastReported: string | null;
  /** A silent refresh was started since the last "connected". */
  refreshAttempted: boolean;
}

export type ConnectionFailureAction =
  | { kind: "clearEntries" }
  | { kind: "refreshToken" }
  | {
      kind: "report";
      error: {
        direction: "general";
        stage: "server_bootstrap";
        service: "server";
        feature: "server_connection";
        code: "SERVER_CONNECTION_FAILED";
        serverCode: string | null;
        provider: "app_server";
        retryable: true;
        message: string;
      };
    };

export function initialFailureMemory(): ConnectionFailureMemory {
  return { lastReported: null, refreshAttempted: false };
}

/**
 * What the main window does about the connection state: the actions to take and
 * the memory for the next evaluation.
 */
export function evaluateConnectionFailure(
  state: Pick<ServerConnectionState, "serverBaseUrl" | "status" | "errorMessage" | "errorCode">,
  memory: ConnectionFailureMemory,
  signedIn: boolean,
): { actions: ConnectionFailureAction[]; memory: ConnectionFailureMemory } {
  if (!state.serverBaseUrl || state.status === "disabled" || state.status === "connected") {
    return {
      actions: [{ kind: "clearEntries" }],
      memory: { lastReported: null, refreshAttempted: state.status === "connected" ? false : memory.refreshAttempted },
    };
  }
  if (state.status === "checking") return { actions: [], memory: { ...memory, lastReported: null } };
  if (!state.errorMessage) return { actions: [], memory };
  if (state.errorCode === "AUTH_REQUIRED") {
    const actions: ConnectionFailureAction[] = [{ kind: "clearEntries" }];
    if (signedIn && !memory.refreshAttempted) {
      actions.push({ kind: "refreshToken" });
      return { actions, memory: { ...memory, refreshAttempted: true } };
    }
    return { actions, memory };
  }
  const key = `${state.serverBaseUrl}\n${state.errorMessage}`;
  if (memory.lastReported === key) return { actions: [], memory };
  return {
    actions: [
      {
        kind: "report",
        error: {
          direction: "general",
          stage: "server_bootstrap",
          service: "server",
          feature: "server_connection",
          code: "SERVER_CONNECTION_FAILED",
          serverCode: state.errorCode,
          provider: "app_server",
          retryable: true,
          message: state.errorMessage,
        },
      },
    ],
    memory: { ...memory, lastReported: key },
  };
}
