// The glossary context a pack gives a direction: the prepared glossary
// session (library version, hash and expiry) and the context-pack text the
// native host receives.
import type { ContextPack, PreparedLibrary } from "./packs";
import { packAppliesTo, type PackDirection } from "../glossary/applicability";
import { currentGlossaryCatalog } from "../glossary/catalog";
import { currentGlossaryScope, glossaryRequest, loadGlossaryCatalog, scopeText } from "../glossary/glossaryService";
import { ServerConnectionError } from "../service/serverConnection";

export const GLOSSARY_CONTEXT_HEADER = "PARLANTO_GLOSSARY_V1\n";
export const GLOSSARY_CONTEXT_LIMIT = 131_072;
export const SESSION_LIFETIME_LIMIT_MS = (14_400 + 30) * 1000;

type Role = "listen" | "speak" | "both";
const roleOf = (direction?: PackDirection | null): Role => direction?.role ?? "both";

// ---- prepared-library cache (memory only) -------------------------------------------

const prepared = new Map<string, PreparedLibrary>();
const revisionListeners = new Set<() => void>();

/** Called when the prepared libraries change, for the pack store's revision counter. */
export function onPreparedLibraryChange(listener: () => void): () => void {
  revisionListeners.add(listener);
  return () => revisionListeners.delete(listener);
}
const bump = () => {
  for (const l of [...revisionListeners]) l();
};

export function preparedLibrary(packId: string, role: Role): PreparedLibrary | undefined {
  return prepared.get(`${packId}:${role}`);
}

export function storePreparedLibrary(packId: string, role: Role, library: PreparedLibrary): void {
  const key = `${packId}:${role}`;
  const old = prepared.get(key);
  if (
    old &&
    old.version === library.version &&
    old.hash === library.hash &&
    (old.expiresAt ?? null) === (library.expiresAt ?? null)
  )
    return;
  prepared.set(key, { ...library });
  bump();
}

/** Forgets one pack's prepared libraries, or all of them. */
export function forgetPreparedLibraries(packId?: string): void {
  for (const key of [...prepared.keys()])
    if (packId === undefined || key.startsWith(`${packId}:`)) prepared.delete(key);
  bump();
}

// ---- the context record ---------------------------------------------------------------

/** The glossary-context record in its key order. */
export function glossaryContextRecord(
  pack: ContextPack,
  library: PreparedLibrary | undefined,
): Record<string, unknown> {
  const catalog = currentGlossaryCatalog();
  const record: Record<string, unknown> = {
    libraryVersion: library?.version ?? catalog.releaseId,
    libraryHash: library?.hash ?? catalog.libraryHash,
    languagePair: { a: pack.languagePair.a, b: pack.languagePair.b },
    moduleIds: [...new Set(pack.selectedTemplateModuleIds)].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0)),
    customRules: pack.terms.map((rule) => ({
      id: rule.id,
      scope: rule.scope ?? "both",
      variants: Object.fromEntries(
        Object.entries(rule.variants).map(([lang, v]) => [lang, { text: (v?.text ?? "").trim() }]),
      ),
      avoid: Object.fromEntries(Object.entries(rule.avoid).map(([lang, list]) => [lang, [...list]])),
    })),
    topic: pack.topic,
  };
  if (library?.expiresAt) record.sessionExpiresAt = library.expiresAt;
  return record;
}

/** The context-pack text for a direction, or undefined when the pack does not apply. */
export function buildGlossaryContext(
  pack: ContextPack | null | undefined,
  direction?: PackDirection | null,
  library?: PreparedLibrary,
): string | undefined {
  if (!pack || !packAppliesTo(pack, direction ?? undefined)) return undefined;
  const lib = library ?? preparedLibrary(pack.id, roleOf(direction)) ?? pack.templateLibrary;
  const text = GLOSSARY_CONTEXT_HEADER + JSON.stringify(glossaryContextRecord(pack, lib));
  if (new TextEncoder().encode(text).length > GLOSSARY_CONTEXT_LIMIT)
    throw new Error("Glossary context exceeds 128 KiB");
  return text;
}

/** Prepares a glossary session with the service; the pack with its templateLibrary set. */
export async function preparePackLibrary(
  pack: ContextPack | null | undefined,
  direction?: PackDirection | null,
  useLatest = false,
): Promise<ContextPack | null> {
  if (!pack) return null;
  if (!packAppliesTo(pack, direction ?? undefined)) return pack;
  if (pack.selectedTemplateModuleIds.some((id) => id.startsWith("healthcare/")))
    throw new ServerConnectionError("Retired healthcare glossary content", "GLOSSARY_UNAVAILABLE");
  const scope = currentGlossaryScope();
  let library: PreparedLibrary | undefined = preparedLibrary(pack.id, roleOf(direction)) ?? pack.templateLibrary;
  if (useLatest || !library) {
    const { catalog } = await loadGlossaryCatalog();
    library = { version: catalog.releaseId, hash: catalog.libraryHash };
  }
  const body = glossaryContextRecord(pack, { version: library.version, hash: library.hash });
  const reply = await glossaryRequest("/v1/glossary/prepare", { body, scope });
  const result = (reply.unchanged ? {} : reply.result) as {
    releaseId?: unknown;
    libraryHash?: unknown;
    expiresAt?: unknown;
  };
  if (result.releaseId !== body.libraryVersion || result.libraryHash !== body.libraryHash)
    throw new Error("Glossary preparation did not confirm the selected version");
  const expires = typeof result.expiresAt === "string" ? Date.parse(result.expiresAt) : NaN;
  const now = Date.now();
  if (!Number.isFinite(expires) || expires <= now || expires > now + SESSION_LIFETIME_LIMIT_MS)
    throw new Error("Invalid glossary session lifetime");
  return {
    ...pack,
    templateLibrary: { version: library.version, hash: library.hash, expiresAt: result.expiresAt as string },
  };
}

const latestTokens = new Map<string, number>();
let nextToken = 0;

/** Prepares and writes the context-pack text; the latest call per pack and role keeps its library. */
export async function prepareGlossaryContext(
  pack: ContextPack | null | undefined,
  direction?: PackDirection | null,
  useLatest = false,
): Promise<string | undefined> {
  if (!pack || !packAppliesTo(pack, direction ?? undefined)) return undefined;
  const role = roleOf(direction);
  const key = JSON.stringify([scopeText(currentGlossaryScope()), pack.id, role]);
  const token = ++nextToken;
  latestTokens.set(key, token);
  const preparedPack = await preparePackLibrary(pack, direction, useLatest);
  const library = preparedPack?.templateLibrary;
  if (library && latestTokens.get(key) === token) storePreparedLibrary(pack.id, role, library);
  return buildGlossaryContext(pack, direction, library);
}
