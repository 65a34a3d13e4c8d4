// The glossary library against the service stand-in process.
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../support/fakeShell";
import { nodeFetch, standinBuilt, startStandinProcess, type RunningStandin } from "../support/standinProcess";

const built = standinBuilt();
const TOKEN = "glossary-test-token";
let standin: RunningStandin;

beforeAll(async () => {
  if (built)
    standin = await startStandinProcess([
      "--glossary",
      resolve(__dirname, "../../../src/glossary/builtinCatalog.json"),
      "--accept-token",
      TOKEN,
    ]);
}, 30_000);
afterAll(async () => {
  await standin?.stop();
});

async function load() {
  vi.resetModules();
  localStorage.clear();
  vi.stubGlobal("fetch", nodeFetch);
  installFakeShell({ label: "main" });
  const config = await import("../../../src/service/deploymentConfig");
  await config.loadDeploymentConfig();
  (await import("../../../src/service/serverConnection")).setServerBaseUrl(standin.baseUrl);
  (await import("../../../src/service/accountState")).setServerAuth(TOKEN, "user-1");
  return {
    service: await import("../../../src/glossary/glossaryService"),
    context: await import("../../../src/contextPacks/glossaryContext"),
    packs: await import("../../../src/contextPacks/packs"),
  };
}

const catalogRequests = () => standin.requests().filter((r) => r.path === "/v1/glossary/catalog");

describe.skipIf(!built)("glossary against the stand-in process", () => {
  it("fetches the catalog with its entity tag, then answers from the cache on 304", async () => {
    const { service } = await load();
    const before = catalogRequests().length;
    const first = await service.loadGlossaryCatalog();
    const second = await service.loadGlossaryCatalog();
    expect([first.cached, second.cached]).toEqual([false, false]);
    const seen = catalogRequests().slice(before);
    expect(seen).toHaveLength(2);
    const ifNoneMatch = seen[1].headers.find(([k]) => k.toLowerCase() === "if-none-match")?.[1];
    expect(ifNoneMatch).toBe(`"${first.catalog.libraryHash}"`);
    expect(JSON.parse(localStorage.getItem("parlanto:glossary-cache-v2")!).map((p: [string]) => p[0])).toEqual([
      `["user-1","${standin.baseUrl}"]/catalog/current`,
      `["user-1","${standin.baseUrl}"]/catalog/v2026.10.1-23f42b3cfa71`,
    ]);
  });

  it("pages a module's terms and prepares a session that the context carries", async () => {
    const { service, context, packs } = await load();
    const terms = await service.loadModuleTerms("it-cloud/java-development", "zh", "en");
    expect([terms.terms.length, terms.total, terms.terms[119].source]).toEqual([120, 120, "zh term 120"]);
    const pack = packs.normalizePack({
      id: "pack-s",
      name: "S",
      version: 1,
      topic: "t",
      languagePair: { a: "zh", b: "en" },
      terms: [],
      selectedTemplateModuleIds: ["it-cloud/java-development"],
    });
    const text = await context.prepareGlossaryContext(
      pack,
      { sourceLang: "en", targetLang: "zh", role: "listen" },
      true,
    );
    const record = JSON.parse(text!.slice(21));
    expect(record.libraryVersion).toBe("v2026.10.1-23f42b3cfa71");
    const left = Date.parse(record.sessionExpiresAt) - Date.now();
    expect(left).toBeGreaterThan(3.9 * 3_600_000);
    expect(left).toBeLessThanOrEqual(4 * 3_600_000 + 30_000);
  });

  it("an unknown token is refused", async () => {
    const { service } = await load();
    (await import("../../../src/service/accountState")).setServerAuth("someone-else", "user-1");
    await expect(service.loadGlossaryCatalog("v2026.10.1-23f42b3cfa71")).rejects.toBeTruthy();
  });
});
