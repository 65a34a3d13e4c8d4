// A scripted service for the store tests: answers fetch by method and path and
// records every request. The browser suite runs the same flows against the
// service stand-in.
import { vi } from "vitest";

export interface SeenRequest {
  method: string;
  url: string;
  path: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Answer =
  | { status?: number; body?: unknown }
  | ((req: SeenRequest) => { status?: number; body?: unknown } | Promise<{ status?: number; body?: unknown }>);

export function scriptService() {
  const routes = new Map<string, Answer>();
  const seen: SeenRequest[] = [];
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries((init.headers as Record<string, string>) ?? {})) headers[k.toLowerCase()] = v;
    let body: unknown = undefined;
    if (typeof init.body === "string") {
      try {
        body = JSON.parse(init.body);
      } catch {
        body = init.body;
      }
    }
    const method = (init.method ?? "GET").toUpperCase();
    const target = headers["x-amz-target"];
    const key = target ? `${method} ${url.pathname} ${target.split(".").pop()}` : `${method} ${url.pathname}`;
    const req: SeenRequest = { method, url: url.toString(), path: url.pathname, headers, body };
    seen.push(req);
    const answer = routes.get(key);
    if (!answer) throw new TypeError(`Failed to fetch (${key})`);
    const signal = init.signal;
    const out = await (typeof answer === "function" ? answer(req) : answer);
    if (signal?.aborted) throw new DOMException("The operation was aborted.", "AbortError");
    return new Response(JSON.stringify(out.body ?? {}), {
      status: out.status ?? 200,
      headers: { "content-type": "application/json" },
    });
  });
  vi.stubGlobal("fetch", fetchImpl);
  return {
    seen,
    on(key: string, answer: Answer) {
      routes.set(key, answer);
    },
  };
}

function b64url(text: string): string {
  return Buffer.from(text, "utf8").toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** An unsigned token in the identity token's shape. */
export function mintIdToken(claims: Record<string, unknown>): string {
  return `${b64url(JSON.stringify({ alg: "none", typ: "JWT" }))}.${b64url(JSON.stringify(claims))}.sig`;
}

export const ISSUER = "https://id.parlanto.test/pool";
export const CLIENT_ID = "parlantobrowsertests0000000";

export function claimsFor(
  email: string,
  lifetimeSeconds = 3600,
  extra: Record<string, unknown> = {},
): Record<string, unknown> {
  return {
    sub: `sub-${email}`,
    email,
    aud: CLIENT_ID,
    iss: ISSUER,
    exp: Math.floor(Date.now() / 1000) + lifetimeSeconds,
    ...extra,
  };
}
