// The service stand-in as a child process for store tests: plain HTTP on
// loopback, its request record, and a fetch for the page code that goes over
// real sockets (the test DOM's own fetch applies browser rules that do not
// fit a page without an origin).
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { standinBinary, standinReady } from "../../support/standin.mjs";

export { standinBinary };

/**
 * Whether the stand-in is built, for the files named "*Standin.test.ts" that
 * skip without it. scripts/test runs those files after the native build with
 * PARLANTO_REQUIRE_STANDIN=1, where a missing stand-in is an error, not a skip.
 */
export function standinBuilt(): boolean {
  if (standinBinary() !== null) return true;
  if (process.env.PARLANTO_REQUIRE_STANDIN === "1") {
    throw new Error(
      "the service stand-in is not built (PARLANTO_STANDIN, PARLANTO_BINARY_DIR or build/test), and PARLANTO_REQUIRE_STANDIN=1 asks for it",
    );
  }
  return false;
}

export interface RecordedRequest {
  method: string;
  path: string;
  headers: Array<[string, string]>;
  body: string;
}

export interface RunningStandin {
  baseUrl: string;
  requests(): RecordedRequest[];
  call(
    method: string,
    path: string,
    body?: unknown,
    headers?: Record<string, string>,
  ): Promise<{ status: number; body: string }>;
  stop(): Promise<void>;
}

export async function startStandinProcess(args: string[]): Promise<RunningStandin> {
  const binary = standinBinary();
  if (!binary) throw new Error("the service stand-in is not built");
  const dir = mkdtempSync(join(tmpdir(), "parlanto-ui-standin-"));
  const record = join(dir, "requests.ndjson");
  const child: ChildProcess = spawn(binary, [...args, "--record", record], { stdio: ["ignore", "pipe", "inherit"] });
  const baseUrl: string = (await standinReady(child)).base_url;
  return {
    baseUrl,
    requests: () =>
      existsSync(record)
        ? readFileSync(record, "utf8")
            .split("\n")
            .filter(Boolean)
            .map((l) => JSON.parse(l) as RecordedRequest)
        : [],
    call: async (method, path, body, headers = {}) => {
      const r = await nodeFetch(new URL(path, baseUrl).toString(), {
        method,
        headers,
        body:
          body === undefined
            ? undefined
            : typeof body === "string" || body instanceof Uint8Array
              ? (body as BodyInit)
              : JSON.stringify(body),
      });
      return { status: r.status, body: await r.text() };
    },
    stop: () =>
      new Promise<void>((done) => {
        child.once("exit", () => {
          rmSync(dir, { recursive: true, force: true });
          done();
        });
        child.kill("SIGTERM");
      }),
  };
}

/** fetch over node's HTTP client: method, headers, a text or byte body, an abort signal. */
export function nodeFetch(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  return new Promise((ok, fail) => {
    const signal = init.signal;
    const abortError = () => new DOMException("The operation was aborted.", "AbortError");
    if (signal?.aborted) return fail(abortError());
    const headers: Record<string, string> = { ...((init.headers as Record<string, string>) ?? {}) };
    const body =
      init.body === undefined || init.body === null
        ? undefined
        : typeof init.body === "string"
          ? Buffer.from(init.body)
          : Buffer.from(init.body as Uint8Array);
    if (body) headers["content-length"] = String(body.length);
    const req = request(String(input), { method: init.method ?? "GET", headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) if (typeof v === "string") h.set(k, v);
        ok(new Response(Buffer.concat(chunks).toString("utf8"), { status: res.statusCode ?? 0, headers: h }));
      });
      res.on("error", fail);
    });
    signal?.addEventListener("abort", () => {
      req.destroy();
      fail(abortError());
    });
    req.on("error", (e) => fail(signal?.aborted ? abortError() : new TypeError(`Failed to fetch: ${e.message}`)));
    req.end(body);
  });
}
