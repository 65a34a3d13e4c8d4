// The industry module catalog: validation, the runtime tree of each release,
// the lookups every view uses, and a change signal. The built-in catalog is
// installed when this module loads, before anything can read the catalog.
import builtIn from "./builtinCatalog.json";

export interface LanguagePairCount {
  a: string;
  b: string;
  count?: number;
}

export interface GlossaryModule {
  id: string;
  categoryId: string;
  groupId: string;
  groupName: string;
  name: string;
  description: string;
  contentVersion: string;
  termCount: number;
  languagePairs: LanguagePairCount[];
}

export interface GlossaryCatalog {
  schemaVersion: number;
  releaseId: string;
  libraryHash: string;
  manifestHash: string;
  languages: string[];
  categories: Array<{ id: string; name: string }>;
  modules: GlossaryModule[];
}

export interface TemplateTerm {
  id: string;
  concept: { label: string; language: string };
  source: string;
  fixedTranslation: string;
  variants: Record<string, { text: string; aliases?: string[] }>;
  avoid: Record<string, string[]>;
  aliases: string[];
  forbiddenTranslations: string[];
  preserveSource: boolean;
  asrHintEligible: false;
  priority: 0;
}

export interface RuntimeModule extends GlossaryModule {
  terms: TemplateTerm[];
  sampleTerms: string[];
  packVersion: string;
  packStatus: "ai_generated";
}

export interface RuntimeCategory {
  id: string;
  name: string;
  modules: RuntimeModule[];
}

const trees = new Map<string, RuntimeCategory[]>();
const catalogs = new Map<string, GlossaryCatalog>();
let current: GlossaryCatalog;
let changeCounter = 0;
const listeners = new Set<() => void>();

function signalChange(): void {
  changeCounter++;
  for (const l of [...listeners]) l();
}

/** Subscribers hear every install and every term load. */
export function subscribeGlossaryChanges(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const glossaryChangeCount = (): number => changeCounter;
export const currentGlossaryCatalog = (): GlossaryCatalog => current;
export const catalogForRelease = (releaseId: string): GlossaryCatalog | undefined => catalogs.get(releaseId);

const isSafeCount = (n: unknown): n is number => typeof n === "number" && Number.isSafeInteger(n);

/** Validates and installs a catalog; throws on an invalid one. */
export function installGlossaryCatalog(value: unknown): GlossaryCatalog {
  const c = (value && typeof value === "object" ? value : {}) as Partial<GlossaryCatalog>;
  const ok =
    c.schemaVersion === 1 &&
    typeof c.releaseId === "string" &&
    /^[A-Za-z0-9_.-]{1,100}$/.test(c.releaseId) &&
    typeof c.libraryHash === "string" &&
    /^[a-f0-9]{64}$/.test(c.libraryHash) &&
    Array.isArray(c.languages) &&
    Array.isArray(c.categories) &&
    Array.isArray(c.modules) &&
    new Set(c.categories.map((x) => x?.id)).size === c.categories.length &&
    new Set(c.modules.map((m) => m?.id)).size === c.modules.length;
  if (!ok) throw new Error("Invalid glossary catalog");
  const catalog = c as GlossaryCatalog;
  if (
    catalog.categories.some((x) => x?.id === "healthcare") ||
    catalog.modules.some(
      (m) => m?.categoryId === "healthcare" || (typeof m?.id === "string" && m.id.startsWith("healthcare/")),
    )
  )
    throw new Error("Retired healthcare glossary content");
  const categoryIds = new Set(catalog.categories.map((x) => x.id));
  const languages = new Set(catalog.languages);
  for (const m of catalog.modules) {
    const coverageOk =
      !!m &&
      categoryIds.has(m.categoryId) &&
      typeof m.name === "string" &&
      isSafeCount(m.termCount) &&
      m.termCount >= 0 &&
      Array.isArray(m.languagePairs) &&
      m.languagePairs.every(
        (p) =>
          !!p &&
          p.a !== p.b &&
          languages.has(p.a) &&
          languages.has(p.b) &&
          isSafeCount(p.count) &&
          p.count > 0 &&
          p.count <= m.termCount,
      );
    if (!coverageOk) throw new Error("Invalid glossary module coverage");
  }
  const earlier = new Map<string, RuntimeModule>();
  for (const cat of trees.get(catalog.releaseId) ?? []) for (const m of cat.modules) earlier.set(m.id, m);
  const tree: RuntimeCategory[] = catalog.categories.map((cat) => ({
    ...cat,
    modules: catalog.modules
      .filter((m) => m.categoryId === cat.id)
      .map((m) => {
        const kept = earlier.get(m.id);
        return {
          ...m,
          terms: kept?.terms ?? [],
          sampleTerms: kept?.sampleTerms ?? [],
          packVersion: catalog.releaseId,
          packStatus: "ai_generated" as const,
        };
      }),
  }));
  trees.set(catalog.releaseId, tree);
  catalogs.set(catalog.releaseId, catalog);
  current = catalog;
  signalChange();
  return catalog;
}

export function findGlossaryModule(moduleId: string, releaseId: string = current.releaseId): RuntimeModule | undefined {
  for (const cat of trees.get(releaseId) ?? []) {
    const m = cat.modules.find((x) => x.id === moduleId);
    if (m) return m;
  }
  return undefined;
}

/** Loaded terms go into the release's tree. */
export function setModuleTerms(moduleId: string, terms: TemplateTerm[], releaseId: string = current.releaseId): void {
  const m = findGlossaryModule(moduleId, releaseId);
  if (!m) throw new Error("Unknown glossary module");
  m.terms = terms;
  m.sampleTerms = terms.slice(0, 4).map((t) => t.fixedTranslation);
  signalChange();
}

export function normalizeCatalogPair(pair: { a?: string; b?: string }): { a: string; b: string } {
  const side = (v: string | undefined) => {
    const t = (v ?? "").trim();
    if (current.languages.includes(t)) return t;
    const dash = t.indexOf("-");
    return dash >= 0 ? t.slice(0, dash) : t;
  };
  const a = side(pair.a) || "zh";
  let b = side(pair.b) || "en";
  if (a === b) b = a === "en" ? "zh" : "en";
  return { a, b };
}

function pairEntry(module: GlossaryModule, pair: { a?: string; b?: string }): LanguagePairCount | undefined {
  const { a, b } = normalizeCatalogPair(pair);
  return module.languagePairs.find((p) => (p.a === a && p.b === b) || (p.a === b && p.b === a));
}

export const moduleCoversPair = (module: GlossaryModule, pair: { a?: string; b?: string }): boolean =>
  !!pairEntry(module, pair);

export function templateTermCount(moduleIds: string[], pair?: { a?: string; b?: string }): number {
  let sum = 0;
  for (const id of new Set(moduleIds)) {
    const m = findGlossaryModule(id);
    if (!m) continue;
    if (!pair) sum += m.termCount;
    else {
      const entry = pairEntry(m, pair);
      if (entry) sum += entry.count ?? m.termCount;
    }
  }
  return sum;
}

export function catalogForPair(
  pair: { a?: string; b?: string },
  releaseId: string = current.releaseId,
): RuntimeCategory[] {
  return (trees.get(releaseId) ?? [])
    .map((cat) => ({ ...cat, modules: cat.modules.filter((m) => moduleCoversPair(m, pair)) }))
    .filter((cat) => cat.modules.length > 0);
}

installGlossaryCatalog(builtIn);
