// Telemetry sender of the main window: sends the host's queued diagnostic
// events to the service while the user agrees, one send at a time, with
// backoff after failures, and acknowledges only what the service confirmed.
import { accountStore, type AccountState } from "../service/accountState";
import { invokeCommand } from "../shell/bridge";
import { CLIENT_PROTOCOL_VERSION } from "../service/constants";
import { getInstallationIdHash, serverConnection, serviceAuthHeaders, serviceFetch } from "../service/serverConnection";
import { telemetryConsentCopy } from "../storage/keys";

export const TELEMETRY_BATCH_SIZE = 25;
export const TELEMETRY_INTERVAL_MS = 30_000;
export const TELEMETRY_TIMEOUT_MS = 15_000;
export const BACKOFF_BASE_MS = 30_000;
export const BACKOFF_CAP_MS = 900_000;
export const HINT_CAP_MS = 86_400_000;
export const JITTER_CAP_MS = 30_000;

interface TelemetryEvent {
  eventId?: unknown;
  [key: string]: unknown;
}

/** Delay before the next send after `failures` failures in a row, before jitter. */
export function backoffDelay(failures: number, hintMs = 0): number {
  const base = Math.min(BACKOFF_BASE_MS * 2 ** Math.max(0, failures - 1), BACKOFF_CAP_MS);
  return Math.max(base, hintMs);
}

/** The server's retry hint in ms: the retry-after header (seconds or an HTTP date), else the error's details. */
export function retryHintMs(retryAfter: string | null, body: unknown, now: number): number {
  let hint = 0;
  const header = (retryAfter ?? "").trim();
  if (/^\d+$/.test(header)) hint = Number(header) * 1000;
  else if (header !== "" && !Number.isNaN(Date.parse(header))) hint = Math.max(0, Date.parse(header) - now);
  else {
    const details = (body as { error?: { details?: { retryAfterSeconds?: unknown } } } | null)?.error?.details;
    const seconds = details?.retryAfterSeconds;
    if (typeof seconds === "number" && Number.isFinite(seconds) && seconds >= 0) hint = seconds * 1000;
  }
  return Math.min(hint, HINT_CAP_MS);
}

/** Whether a reply confirms exactly the events sent, in order. */
export function acceptedIds(body: unknown, requestId: string, events: TelemetryEvent[]): string[] | null {
  if (!body || typeof body !== "object") return null;
  const b = body as { requestId?: unknown; error?: unknown; result?: unknown };
  if (b.requestId !== requestId || (b.error !== undefined && b.error !== null)) return null;
  const r = b.result as { accepted?: unknown; billableUsageRecorded?: unknown; acceptedEventIds?: unknown } | undefined;
  if (!r || typeof r !== "object") return null;
  if (r.accepted !== events.length || r.billableUsageRecorded !== false) return null;
  const ids = r.acceptedEventIds;
  if (!Array.isArray(ids) || ids.length !== events.length || new Set(ids).size !== ids.length) return null;
  for (let i = 0; i < ids.length; i++) {
    if (typeof ids[i] !== "string" || ids[i] !== events[i]?.eventId) return null;
  }
  return ids as string[];
}

function randomRequestId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return `req_client_telemetry_${c.randomUUID()}`;
  return `req_client_telemetry_${Math.random().toString(36).slice(2)}${Date.now().toString(36)}`;
}

export interface TelemetryOptions {
  now?: () => number;
  random?: () => number;
}

export function createTelemetry(options: TelemetryOptions = {}) {
  const now = options.now ?? Date.now;
  const random = options.random ?? Math.random;
  let enabled = telemetryConsentCopy.read();
  let loaded = false;
  let generation = 0;
  let changing = false;
  let failures = 0;
  let nextSendAt = 0;
  let inFlight: Promise<void> | null = null;
  let abortHandle: AbortController | null = null;
  let consentChain: Promise<unknown> = Promise.resolve();
  let started = false;
  const listeners = new Set<() => void>();

  const notify = () => {
    for (const l of [...listeners]) {
      try {
        l();
      } catch (error) {
        console.warn("[client-diagnostics] telemetry listener failed:", error);
      }
    }
  };

  function countFailure(hintMs = 0): void {
    failures += 1;
    const delay = backoffDelay(failures, hintMs);
    const jitter = Math.floor(random() * Math.min(delay * 0.1, JITTER_CAP_MS));
    nextSendAt = now() + delay + jitter;
  }

  const accountOf = (a: AccountState) => JSON.stringify([a.userId, a.email, !!a.authToken]);

  /** One send; resolves to true when a full batch went out and another should follow. */
  async function sendOnce(): Promise<boolean> {
    if (!enabled || changing) return false;
    if (typeof navigator !== "undefined" && navigator.onLine === false) return false;
    if (now() < nextSendAt) return false;
    const base = serverConnection.get().serverBaseUrl;
    if (!base) return false;
    const gen = generation;
    const account = accountStore.get();
    const accountId = accountOf(account);
    const current = () =>
      gen === generation &&
      enabled &&
      !changing &&
      serverConnection.get().serverBaseUrl === base &&
      accountOf(accountStore.get()) === accountId;
    const controller = new AbortController();
    abortHandle = controller;
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      const hash = await getInstallationIdHash();
      if (!current()) return false;
      if (!hash) {
        countFailure();
        return false;
      }
      const batch = await invokeCommand("read_client_telemetry_batch", { limit: TELEMETRY_BATCH_SIZE });
      if (!current()) return false;
      const events: TelemetryEvent[] = Array.isArray(batch) ? batch : [];
      if (events.length === 0) return false;
      const requestId = randomRequestId();
      timer = setTimeout(() => controller.abort(), TELEMETRY_TIMEOUT_MS);
      const response = await serviceFetch(`${base}/v1/usage/events`, {
        method: "POST",
        headers: {
          "content-type": "application/json",
          "x-client-protocol-version": CLIENT_PROTOCOL_VERSION,
          "x-request-id": requestId,
          "x-device-id": hash,
          ...serviceAuthHeaders(account.authToken, account.userId),
        },
        body: JSON.stringify({ protocolVersion: CLIENT_PROTOCOL_VERSION, requestId, events }),
        signal: controller.signal,
      });
      let body: unknown = null;
      try {
        body = await response.json();
      } catch {
        body = null;
      }
      clearTimeout(timer);
      if (!current()) return false;
      const ids = response.ok ? acceptedIds(body, requestId, events) : null;
      if (!ids) {
        countFailure(retryHintMs(response.headers.get("retry-after"), body, now()));
        return false;
      }
      await invokeCommand("ack_client_telemetry_events", { eventIds: ids });
      if (!current()) return false;
      failures = 0;
      nextSendAt = 0;
      return events.length === TELEMETRY_BATCH_SIZE;
    } catch {
      if (current()) countFailure();
      return false;
    } finally {
      if (timer) clearTimeout(timer);
      if (abortHandle === controller) abortHandle = null;
    }
  }

  /** Sends now when allowed; a call during a send gets that send. */
  function send(): Promise<void> {
    if (inFlight) return inFlight;
    const run = sendOnce().then(
      (again) => {
        inFlight = null;
        if (again) void send();
      },
      () => {
        inFlight = null;
      },
    );
    inFlight = run;
    return run;
  }

  async function startTelemetry(): Promise<void> {
    if (started) return;
    started = true;
    const gen = generation;
    let answer = false;
    try {
      answer = (await invokeCommand("get_client_telemetry_enabled")) === true;
    } catch {
      answer = false;
    }
    if (gen === generation) {
      enabled = answer;
      telemetryConsentCopy.write(answer);
    }
    loaded = true;
    notify();
    if (typeof window !== "undefined") {
      window.addEventListener("online", () => {
        nextSendAt = 0;
        void send();
      });
    }
    setInterval(() => void send(), TELEMETRY_INTERVAL_MS);
    if (enabled) void send();
  }

  async function setTelemetryEnabled(on: boolean): Promise<void> {
    const mine = ++generation;
    changing = true;
    abortHandle?.abort();
    const call = consentChain.then(() => invokeCommand("set_client_telemetry_enabled", { enabled: on }));
    consentChain = call.catch(() => undefined);
    try {
      await call;
    } catch (error) {
      if (mine === generation) changing = false;
      throw error;
    }
    if (mine !== generation) return;
    enabled = on;
    telemetryConsentCopy.write(on);
    changing = false;
    notify();
    if (on) {
      failures = 0;
      nextSendAt = 0;
      void send();
    }
  }

  return {
    startTelemetry,
    setTelemetryEnabled,
    send,
    isTelemetryEnabled: () => enabled,
    isTelemetryLoaded: () => loaded,
    subscribeTelemetry(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    /** Backoff state, for the tests and the diagnostics of this module. */
    schedule: () => ({ failures, nextSendAt }),
  };
}

export type Telemetry = ReturnType<typeof createTelemetry>;

const telemetry = createTelemetry();
export const startTelemetry = telemetry.startTelemetry;
export const setTelemetryEnabled = telemetry.setTelemetryEnabled;
export const isTelemetryEnabled = telemetry.isTelemetryEnabled;
export const isTelemetryLoaded = telemetry.isTelemetryLoaded;
export const subscribeTelemetry = telemetry.subscribeTelemetry;
