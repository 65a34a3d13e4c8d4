import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../support/fakeShell";
import { scriptService } from "../support/serviceFixture";

type Catalog = typeof import("../../../src/glossary/catalog");
type Context = typeof import("../../../src/contextPacks/glossaryContext");
type Service = typeof import("../../../src/glossary/glossaryService");
type Packs = typeof import("../../../src/contextPacks/packs");

let catalog: Catalog;
let context: Context;
let service: Service;
let packs: Packs;

async function load() {
  vi.resetModules();
  localStorage.clear();
  installFakeShell({ label: "main" });
  const config = await import("../../../src/service/deploymentConfig");
  await config.loadDeploymentConfig();
  (await import("../../../src/service/serverConnection")).setServerBaseUrl("https://api.parlanto.test");
  catalog = await import("../../../src/glossary/catalog");
  context = await import("../../../src/contextPacks/glossaryContext");
  service = await import("../../../src/glossary/glossaryService");
  packs = await import("../../../src/contextPacks/packs");
}

beforeEach(load);
afterEach(() => vi.unstubAllGlobals());

const RELEASE = "v2026.10.1-23f42b3cfa71";
const builtIn = () => JSON.parse(readFileSync(resolve(__dirname, "../../../src/glossary/builtinCatalog.json"), "utf8"));
const pack = (extra: Record<string, unknown> = {}) =>
  packs.normalizePack({
    id: "pack-1",
    name: "Launch",
    version: 1,
    topic: "Quarterly launch",
    scope: "both",
    languagePair: { a: "zh", b: "en" },
    terms: [
      {
        id: "t1",
        concept: { label: "云原生", language: "zh" },
        variants: { zh: { text: " 云原生 ", aliases: ["x"] }, en: "cloud native" },
        avoid: { en: ["cloud-native"] },
      },
    ],
    selectedTemplateModuleIds: ["it-cloud/database", "general/business-meeting", "it-cloud/database"],
    updatedAt: "",
    ...extra,
  });

describe("built-in catalog", () => {
  it("holds 14 categories and 96 modules, general first, with its content hash", () => {
    const c = catalog.currentGlossaryCatalog();
    expect([c.releaseId, c.categories.length, c.modules.length, c.modules[0].id]).toEqual([
      RELEASE,
      14,
      96,
      "general/business-meeting",
    ]);
    const blank = { ...builtIn(), libraryHash: "", manifestHash: "" };
    expect(createHash("sha256").update(JSON.stringify(blank)).digest("hex")).toBe(c.libraryHash);
    expect(c.manifestHash).toBe(c.libraryHash);
  });

  it("looks up modules, pairs and counts", () => {
    const db = catalog.findGlossaryModule("it-cloud/database")!;
    expect([db.termCount, db.packStatus, db.packVersion]).toEqual([100, "ai_generated", RELEASE]);
    expect(catalog.moduleCoversPair(db, { a: "en-US", b: "zh" })).toBe(true);
    expect(catalog.moduleCoversPair(db, { a: "de", b: "en" })).toBe(false);
    expect(
      catalog.templateTermCount(["it-cloud/database", "it-cloud/database", "general/business-meeting", "nope/x"], {
        a: "ja",
        b: "ko",
      }),
    ).toBe(140);
    expect(catalog.catalogForPair({ a: "zh", b: "en" })).toHaveLength(14);
    expect(catalog.catalogForPair({ a: "de", b: "fr" })).toEqual([]);
  });

  it.each([
    [(c: Record<string, unknown>) => ({ ...c, schemaVersion: 2 }), "Invalid glossary catalog"],
    [(c: Record<string, unknown>) => ({ ...c, libraryHash: "ABC" }), "Invalid glossary catalog"],
    [(c: { modules: unknown[] }) => ({ ...c, modules: [...c.modules, c.modules[0]] }), "Invalid glossary catalog"],
    [
      (c: { categories: unknown[] }) => ({ ...c, categories: [...c.categories, { id: "healthcare", name: "医疗" }] }),
      "Retired healthcare glossary content",
    ],
    [
      (c: { modules: Array<Record<string, unknown>> }) => ({
        ...c,
        modules: [{ ...c.modules[0], languagePairs: [{ a: "zh", b: "en", count: 41 }] }],
      }),
      "Invalid glossary module coverage",
    ],
    [
      (c: { modules: Array<Record<string, unknown>> }) => ({
        ...c,
        modules: [{ ...c.modules[0], categoryId: "missing" }],
      }),
      "Invalid glossary module coverage",
    ],
  ])("refuses a bad catalog (%#)", (change, message) => {
    expect(() => catalog.installGlossaryCatalog((change as (c: unknown) => unknown)(builtIn()))).toThrow(message);
    expect(catalog.currentGlossaryCatalog().modules).toHaveLength(96);
  });
});

describe("glossary context", () => {
  it("writes the record in key order with sorted module ids and text-only variants", () => {
    const text = context.buildGlossaryContext(pack(), { sourceLang: "en", targetLang: "zh", role: "listen" })!;
    expect(text.startsWith("PARLANTO_GLOSSARY_V1\n")).toBe(true);
    const record = JSON.parse(text.slice(21));
    expect(Object.keys(record)).toEqual([
      "libraryVersion",
      "libraryHash",
      "languagePair",
      "moduleIds",
      "customRules",
      "topic",
    ]);
    expect(record.moduleIds).toEqual(["general/business-meeting", "it-cloud/database"]);
    expect(record.customRules).toEqual([
      {
        id: "t1",
        scope: "both",
        variants: { zh: { text: "云原生" }, en: { text: "cloud native" } },
        avoid: { en: ["cloud-native"] },
      },
    ]);
    expect(
      context.buildGlossaryContext(pack({ scope: "speak" }), { sourceLang: "en", targetLang: "zh", role: "listen" }),
    ).toBeUndefined();
  });

  it("accepts 131072 UTF-8 bytes and refuses one more", () => {
    const base = context.buildGlossaryContext(pack({ topic: "" }))!;
    const size = new TextEncoder().encode(base).length;
    const exact = pack({ topic: "é".repeat((131072 - size) / 2) });
    expect(new TextEncoder().encode(context.buildGlossaryContext(exact)!).length).toBe(131072);
    expect(() => context.buildGlossaryContext(pack({ topic: `${exact.topic}x` }))).toThrow(
      "Glossary context exceeds 128 KiB",
    );
  });
});

describe("glossary service", () => {
  const hours = (h: number) => new Date(Date.now() + h * 3_600_000).toISOString();

  it("the later of two prepares wins; the context carries its expiry", async () => {
    const svc = scriptService();
    svc.on("GET /v1/glossary/catalog", { body: { result: builtIn() } });
    let n = 0;
    svc.on("POST /v1/glossary/prepare", async (req) => {
      const mine = ++n;
      await new Promise((r) => setTimeout(r, mine === 1 ? 60 : 5));
      const b = req.body as { libraryVersion: string; libraryHash: string };
      return { body: { result: { releaseId: b.libraryVersion, libraryHash: b.libraryHash, expiresAt: hours(mine) } } };
    });
    const p = pack();
    const dir = { sourceLang: "zh", targetLang: "en", role: "speak" as const };
    const [first, second] = await Promise.all([
      context.prepareGlossaryContext(p, dir),
      context.prepareGlossaryContext(p, dir),
    ]);
    expect(JSON.parse(first!.slice(21)).sessionExpiresAt).not.toBe(JSON.parse(second!.slice(21)).sessionExpiresAt);
    expect(context.preparedLibrary("pack-1", "speak")?.expiresAt).toBe(JSON.parse(second!.slice(21)).sessionExpiresAt);
    const sent = svc.seen.find((r) => r.path === "/v1/glossary/prepare")!;
    expect(sent.headers["x-client-version"]).toBe("1.0.1");
    expect(Object.keys(sent.body as object)).not.toContain("sessionExpiresAt");
  });

  it.each([
    [{ expiresAt: () => hours(4.01) }, "Invalid glossary session lifetime"],
    [{ expiresAt: () => hours(-0.01) }, "Invalid glossary session lifetime"],
    [{ releaseId: "other" }, "Glossary preparation did not confirm the selected version"],
  ])("a prepare reply is checked (%#)", async (patch, message) => {
    const svc = scriptService();
    svc.on("GET /v1/glossary/catalog", { body: { result: builtIn() } });
    svc.on("POST /v1/glossary/prepare", (req) => {
      const b = req.body as { libraryVersion: string; libraryHash: string };
      const p = patch as { expiresAt?: () => string; releaseId?: string };
      return {
        body: {
          result: {
            releaseId: p.releaseId ?? b.libraryVersion,
            libraryHash: b.libraryHash,
            expiresAt: p.expiresAt ? p.expiresAt() : hours(1),
          },
        },
      };
    });
    await expect(context.prepareGlossaryContext(pack(), { sourceLang: "zh", targetLang: "en" })).rejects.toThrow(
      message,
    );
    expect(context.preparedLibrary("pack-1", "both")).toBeUndefined();
  });

  it("a pack that does not apply is not prepared", async () => {
    const svc = scriptService();
    expect(
      await context.preparePackLibrary(pack({ scope: "listen" }), {
        sourceLang: "zh",
        targetLang: "en",
        role: "speak",
      }),
    ).toMatchObject({ id: "pack-1" });
    expect(svc.seen).toHaveLength(0);
  });

  it("catalogs: an entity tag, then 304 from the cache; 304 without a cache fails", async () => {
    const svc = scriptService();
    const body = { ...builtIn(), releaseId: "v2026.12.1-test" };
    let calls = 0;
    svc.on("GET /v1/glossary/catalog", (req) => {
      calls++;
      const unchanged = req.headers["if-none-match"] === '"c1"' || new URL(req.url).searchParams.has("releaseId");
      return unchanged ? { status: 304 } : { body: { result: body } };
    });
    // The scripted service sends no entity tag: the replies get one here.
    const original = globalThis.fetch;
    vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
      const r = await original(input, init);
      if (r.status === 304) return new Response(null, { status: 304 });
      return new Response(await r.text(), { status: r.status, headers: { etag: '"c1"' } });
    });
    expect(await service.loadGlossaryCatalog()).toMatchObject({
      cached: false,
      catalog: { releaseId: "v2026.12.1-test" },
    });
    expect(await service.loadGlossaryCatalog()).toMatchObject({
      cached: false,
      catalog: { releaseId: "v2026.12.1-test" },
    });
    expect(calls).toBe(2);
    expect(catalog.currentGlossaryCatalog().releaseId).toBe("v2026.12.1-test");
    expect(svc.seen[1].headers["if-none-match"]).toBe('"c1"');
    await expect(service.loadGlossaryCatalog("v-none")).rejects.toMatchObject({ code: "GLOSSARY_UNAVAILABLE" });
  });

  it("a 401 refreshes once and repeats the request", async () => {
    const svc = scriptService();
    let n = 0;
    svc.on("GET /v1/glossary/catalog", () =>
      ++n === 1
        ? { status: 401, body: { error: { code: "AUTH_REQUIRED", message: "no" } } }
        : { body: { result: builtIn() } },
    );
    expect((await service.loadGlossaryCatalog()).cached).toBe(false);
    expect(n).toBe(2);
  });

  it.each([
    ["a non-growing offset", (offset: number) => ({ nextOffset: offset }), "Invalid glossary preview"],
    [
      "a hash change",
      (offset: number) => (offset > 0 ? { libraryHash: "f".repeat(64) } : {}),
      "Inconsistent glossary preview",
    ],
    [
      "a short list",
      (offset: number) => (offset > 0 ? { nextOffset: null } : { total: 150 }),
      "Incomplete glossary preview",
    ],
  ])("module terms: %s fails", async (_name, patch, message) => {
    const svc = scriptService();
    const hash = catalog.currentGlossaryCatalog().libraryHash;
    svc.on("GET /v1/glossary/releases/v2026.10.1-23f42b3cfa71/modules/it-cloud/database", (req) => {
      const offset = Number(new URL(req.url).searchParams.get("offset"));
      const terms = Array.from({ length: offset === 0 ? 100 : 0 }, (_, i) => ({
        id: `t${i}`,
        source: { text: `s${i}` },
        target: { text: `t${i}` },
      }));
      return {
        body: {
          result: {
            releaseId: RELEASE,
            libraryHash: hash,
            moduleId: "it-cloud/database",
            sourceLanguage: "zh",
            targetLanguage: "en",
            offset,
            total: 100,
            moduleTotal: 100,
            terms,
            nextOffset: offset === 0 ? 100 : null,
            ...patch(offset),
          },
        },
      };
    });
    await expect(service.loadModuleTerms("it-cloud/database", "zh", "en")).rejects.toThrow(message);
  });

  it("module terms: pages assemble into the tree", async () => {
    const svc = scriptService();
    const hash = catalog.currentGlossaryCatalog().libraryHash;
    svc.on("GET /v1/glossary/releases/v2026.10.1-23f42b3cfa71/modules/it-cloud/database", (req) => {
      const offset = Number(new URL(req.url).searchParams.get("offset"));
      const count = offset === 0 ? 100 : 20;
      const terms = Array.from({ length: count }, (_, i) => ({
        id: `t${offset + i}`,
        source: { text: `源${offset + i}` },
        target: { text: `T${offset + i}` },
        preserve: i === 0,
      }));
      return {
        body: {
          result: {
            releaseId: RELEASE,
            libraryHash: hash,
            moduleId: "it-cloud/database",
            sourceLanguage: "zh",
            targetLanguage: "en",
            offset,
            total: 120,
            moduleTotal: 100,
            terms,
            nextOffset: offset === 0 ? 100 : null,
          },
        },
      };
    });
    const out = await service.loadModuleTerms("it-cloud/database", "zh", "en");
    expect([out.terms.length, out.cached, out.total]).toEqual([120, false, 120]);
    expect(catalog.findGlossaryModule("it-cloud/database")!.sampleTerms).toEqual(["T0", "T1", "T2", "T3"]);
    expect(out.terms[0]).toMatchObject({
      source: "源0",
      fixedTranslation: "T0",
      preserveSource: true,
      variants: { zh: { text: "源0" }, en: { text: "T0" } },
    });
    await expect(service.loadModuleTerms("healthcare/cardiology", "zh", "en")).rejects.toThrow(
      "Retired healthcare glossary content",
    );
  });
});
