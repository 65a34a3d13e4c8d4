// The glossary endpoints of the service: one request helper (scope checks,
// 8 s time-out, entity tags, one refresh after a 401, size cap), the local
// cache, catalog loads and paged module terms.
import { accountStore } from "../service/accountState";
import { refreshDesktopAuth } from "../account/desktopAuth";
import { CLIENT_PROTOCOL_VERSION, CLIENT_VERSION } from "../service/constants";
import { ServerConnectionError, serverConnection, serviceAuthHeaders, serviceFetch } from "../service/serverConnection";
import { glossaryCacheStorage, type GlossaryCacheEntry, type GlossaryCachePair } from "../storage/keys";
import {
  catalogForRelease,
  currentGlossaryCatalog,
  findGlossaryModule,
  installGlossaryCatalog,
  setModuleTerms,
  type GlossaryCatalog,
  type TemplateTerm,
} from "./catalog";

export const GLOSSARY_TIMEOUT_MS = 8000;
export const GLOSSARY_RESPONSE_LIMIT = 2_097_152;
export const TERM_LIMIT = 100_000;

export interface GlossaryScope {
  userId: string | null;
  baseUrl: string;
}

export function currentGlossaryScope(): GlossaryScope {
  const a = accountStore.get();
  return { userId: a.accountStatus === "signedIn" ? a.userId : null, baseUrl: serverConnection.get().serverBaseUrl };
}
export const scopeText = (s: GlossaryScope): string => JSON.stringify([s.userId, s.baseUrl]);

function ensureScope(scope: GlossaryScope): void {
  if (scopeText(currentGlossaryScope()) !== scopeText(scope))
    throw new ServerConnectionError("Glossary account or service changed.", "AUTH_REQUIRED");
}

export type GlossaryReply =
  { unchanged: true; etag: string } | { unchanged: false; result: unknown; etag: string | null };

export async function glossaryRequest(
  path: string,
  options: { body?: unknown; etag?: string; scope?: GlossaryScope } = {},
): Promise<GlossaryReply> {
  const scope = options.scope ?? currentGlossaryScope();
  ensureScope(scope);
  if (!scope.baseUrl) throw new ServerConnectionError("App Server is not configured.", "SERVER_URL_EMPTY");
  const attempt = async (): Promise<Response> => {
    const a = accountStore.get();
    const headers: Record<string, string> = {
      accept: "application/json",
      "x-client-version": CLIENT_VERSION,
      "x-client-protocol-version": CLIENT_PROTOCOL_VERSION,
      ...serviceAuthHeaders(a.authToken, a.userId),
    };
    if (options.body !== undefined) headers["content-type"] = "application/json";
    if (options.etag) headers["if-none-match"] = options.etag;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), GLOSSARY_TIMEOUT_MS);
    try {
      return await serviceFetch(`${scope.baseUrl}${path}`, {
        method: options.body === undefined ? "GET" : "POST",
        headers,
        body: options.body === undefined ? undefined : JSON.stringify(options.body),
        signal: controller.signal,
      });
    } catch (error) {
      // The service was not reached: a failure of the connection, said by its code.
      if (error instanceof ServerConnectionError) throw error;
      if (controller.signal.aborted) throw new ServerConnectionError("Glossary request timed out.", "SERVER_TIMEOUT");
      throw new ServerConnectionError(
        error instanceof Error ? error.message : String(error),
        "SERVER_CONNECTION_FAILED",
      );
    } finally {
      clearTimeout(timer);
    }
  };
  try {
    let response = await attempt();
    ensureScope(scope);
    if (response.status === 401) {
      await refreshDesktopAuth();
      ensureScope(scope);
      response = await attempt();
      ensureScope(scope);
    }
    if (response.status === 304) return { unchanged: true, etag: options.etag ?? "" };
    const text = await response.text();
    ensureScope(scope);
    if (text.length > GLOSSARY_RESPONSE_LIMIT)
      throw new ServerConnectionError("Glossary response exceeds size limit", "GLOSSARY_UNAVAILABLE");
    let envelope: { result?: unknown; error?: { message?: unknown; code?: unknown } } = {};
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === "object") envelope = parsed;
    } catch {
      envelope = {};
    }
    if (!response.ok || envelope.error || envelope.result === undefined) {
      const message =
        typeof envelope.error?.message === "string"
          ? envelope.error.message
          : `Glossary request failed (${response.status})`;
      const code = typeof envelope.error?.code === "string" ? envelope.error.code : "GLOSSARY_UNAVAILABLE";
      throw new ServerConnectionError(message, code);
    }
    return { unchanged: false, result: envelope.result, etag: response.headers.get("etag") };
  } catch (error) {
    ensureScope(scope);
    throw error;
  }
}

// ---- cache ---------------------------------------------------------------------

let cache: GlossaryCachePair[] | null = null;
function cacheEntries(): GlossaryCachePair[] {
  cache ??= glossaryCacheStorage.read();
  return cache;
}
function cacheGet(key: string): GlossaryCacheEntry | undefined {
  return cacheEntries().find(([k]) => k === key)?.[1];
}
function cachePut(key: string, value: unknown, etag: string | null): void {
  const entries = cacheEntries().filter(([k]) => k !== key);
  const entry: GlossaryCacheEntry = { value, savedAt: Date.now() };
  if (etag) entry.etag = etag;
  entries.push([key, entry]);
  cache = entries;
  glossaryCacheStorage.write(entries);
}

// ---- catalogs --------------------------------------------------------------------

const inFlight = new Map<string, Promise<{ catalog: GlossaryCatalog; cached: boolean }>>();

export function loadGlossaryCatalog(releaseId?: string): Promise<{ catalog: GlossaryCatalog; cached: boolean }> {
  const scope = currentGlossaryScope();
  const key = `${scopeText(scope)}/catalog/${releaseId ?? "current"}`;
  const running = inFlight.get(key);
  if (running) return running;
  const run = (async () => {
    const cached = cacheGet(key);
    try {
      let path = "/v1/glossary/catalog?schemaVersion=1";
      if (releaseId) path += `&releaseId=${encodeURIComponent(releaseId)}`;
      const reply = await glossaryRequest(path, { etag: cached?.etag, scope });
      let value: unknown;
      let etag: string | null;
      if (reply.unchanged) {
        if (!cached) throw new ServerConnectionError("Glossary request failed (304)", "GLOSSARY_UNAVAILABLE");
        value = cached.value;
        etag = reply.etag;
      } else {
        value = reply.result;
        etag = reply.etag;
      }
      const catalog = installGlossaryCatalog(value);
      cachePut(key, value, etag);
      cachePut(`${scopeText(scope)}/catalog/${catalog.releaseId}`, value, etag);
      return { catalog, cached: false };
    } catch (error) {
      if (cached) {
        try {
          return { catalog: installGlossaryCatalog(cached.value), cached: true };
        } catch {
          // an unusable copy is no fallback
        }
      }
      throw error;
    }
  })().finally(() => inFlight.delete(key));
  inFlight.set(key, run);
  return run;
}

// ---- module terms ------------------------------------------------------------------

interface TermPage {
  releaseId: string;
  libraryHash: string;
  moduleId: string;
  sourceLanguage: string;
  targetLanguage: string;
  offset: number;
  total: number;
  moduleTotal: number;
  terms: Array<{
    id: string;
    source: { text: string; aliases?: string[] };
    target: { text: string; aliases?: string[] };
    preserve?: boolean;
  }>;
  nextOffset: number | null;
}

function checkPage(
  p: unknown,
  want: { releaseId: string; hash: string; moduleId: string; s: string; t: string; offset: number },
): TermPage {
  const page = (p ?? {}) as TermPage;
  const textObject = (v: unknown) => !!v && typeof v === "object" && typeof (v as { text?: unknown }).text === "string";
  const ok =
    page.releaseId === want.releaseId &&
    page.libraryHash === want.hash &&
    page.moduleId === want.moduleId &&
    page.sourceLanguage === want.s &&
    page.targetLanguage === want.t &&
    page.offset === want.offset &&
    Number.isSafeInteger(page.total) &&
    page.total >= 0 &&
    page.total <= TERM_LIMIT &&
    Array.isArray(page.terms) &&
    page.terms.length <= 100 &&
    page.terms.every((t) => t && typeof t.id === "string" && textObject(t.source) && textObject(t.target)) &&
    (page.nextOffset === null || (Number.isSafeInteger(page.nextOffset) && page.nextOffset > page.offset));
  if (!ok) throw new Error("Invalid glossary preview");
  return page;
}

function templateTerm(t: TermPage["terms"][number], s: string, target: string): TemplateTerm {
  return {
    id: t.id,
    concept: { label: t.source.text, language: s },
    source: t.source.text,
    fixedTranslation: t.target.text,
    variants: { [s]: t.source, [target]: t.target },
    avoid: {},
    aliases: [],
    forbiddenTranslations: [],
    preserveSource: t.preserve === true,
    asrHintEligible: false,
    priority: 0,
  };
}

export async function loadModuleTerms(
  moduleId: string,
  sourceLanguage: string,
  targetLanguage: string,
  releaseId: string = currentGlossaryCatalog().releaseId,
): Promise<{ terms: TemplateTerm[]; cached: boolean; total: number; moduleTotal: number }> {
  if (moduleId.startsWith("healthcare/"))
    throw new ServerConnectionError("Retired healthcare glossary content", "GLOSSARY_UNAVAILABLE");
  const scope = currentGlossaryScope();
  const catalog =
    currentGlossaryCatalog().releaseId === releaseId
      ? currentGlossaryCatalog()
      : cacheGet(`${scopeText(scope)}/catalog/${releaseId}`)
        ? catalogForRelease(releaseId)
        : undefined;
  if (!catalog) throw new Error("Load the selected glossary catalog before previewing its terms");
  const key = `${scopeText(scope)}/preview/${[releaseId, moduleId, sourceLanguage, targetLanguage].join("/")}`;
  const finish = (record: TermPage, cached: boolean) => {
    const terms = record.terms.map((t) => templateTerm(t, sourceLanguage, targetLanguage));
    if (findGlossaryModule(moduleId, releaseId)) setModuleTerms(moduleId, terms, releaseId);
    return { terms, cached, total: record.total, moduleTotal: record.moduleTotal };
  };
  try {
    const segments = moduleId.split("/").map(encodeURIComponent).join("/");
    let offset = 0;
    let first: TermPage | null = null;
    const all: TermPage["terms"] = [];
    for (;;) {
      const q = `source=${encodeURIComponent(sourceLanguage)}&target=${encodeURIComponent(targetLanguage)}&offset=${offset}`;
      const reply = await glossaryRequest(
        `/v1/glossary/releases/${encodeURIComponent(releaseId)}/modules/${segments}?${q}`,
        { scope },
      );
      if (reply.unchanged) throw new Error("Invalid glossary preview");
      const hashOf = (r: unknown) =>
        r && typeof r === "object" ? (r as { libraryHash?: unknown }).libraryHash : undefined;
      if (first && hashOf(reply.result) !== first.libraryHash) throw new Error("Inconsistent glossary preview");
      const page = checkPage(reply.result, {
        releaseId,
        hash: first?.libraryHash ?? catalog.libraryHash,
        moduleId,
        s: sourceLanguage,
        t: targetLanguage,
        offset,
      });
      first ??= page;
      all.push(...page.terms);
      if (all.length > TERM_LIMIT) throw new Error("Inconsistent glossary preview");
      if (page.nextOffset === null || page.nextOffset >= TERM_LIMIT) break;
      offset = page.nextOffset;
    }
    if (all.length !== first.total) throw new Error("Incomplete glossary preview");
    const record = { ...first, terms: all };
    cachePut(key, record, null);
    return finish(record, false);
  } catch (error) {
    const cached = cacheGet(key);
    if (cached) return finish(cached.value as TermPage, true);
    throw error;
  }
}
