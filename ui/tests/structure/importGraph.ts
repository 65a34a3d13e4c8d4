// Reads every import of the page's sources (`.ts` and `.svelte`) with a plain
// parse of their import lines and draws two graphs from them: file to file and
// folder to folder (a folder is the directory a file sits in).
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";

export interface ImportEdge {
  from: string;
  to: string;
}

const SOURCE = /\.(ts|svelte)$/;
const RESOLVE_SUFFIXES = ["", ".ts", ".svelte", "/index.ts"];

function sourceFiles(root: string): string[] {
  const files: string[] = [];
  for (const entry of readdirSync(root)) {
    const path = join(root, entry);
    if (statSync(path).isDirectory()) files.push(...sourceFiles(path));
    else if (SOURCE.test(entry)) files.push(path);
  }
  return files;
}

/** The module names a source imports: static imports and re-exports (one line or
 * spread over several), side-effect imports and `import("…")`. */
export function importedNames(text: string): string[] {
  const names: string[] = [];
  const lines = text.split("\n");
  let pending = false;
  for (const raw of lines) {
    const line = raw.trim();
    if (line.startsWith("//") || line.startsWith("*") || line.startsWith("/*")) continue;
    const starts = /^(import|export)\b/.test(line);
    if (starts || pending) {
      const from = /\bfrom\s*["']([^"']+)["']/.exec(line);
      const bare = /^import\s*["']([^"']+)["']/.exec(line);
      if (from || bare) {
        names.push((from ?? bare)![1]);
        pending = false;
      } else if (starts) {
        // `import {` or `export {` whose `from` comes on a later line; a
        // declaration (`export const …`) never reaches one before its `;`.
        pending = /^(import|export)\s+(type\s+)?(\{|\*)/.test(line) && !line.endsWith(";");
      } else if (line.endsWith(";")) {
        pending = false;
      }
    }
    for (const dynamic of line.matchAll(/\bimport\(\s*["']([^"']+)["']\s*\)/g)) names.push(dynamic[1]);
  }
  return names;
}

function resolveFile(fromFile: string, name: string, known: Set<string>): string | undefined {
  const base = resolve(dirname(fromFile), name);
  for (const suffix of RESOLVE_SUFFIXES) {
    if (known.has(base + suffix)) return base + suffix;
  }
  // `foo.svelte.ts` imported as `foo.svelte`
  if (known.has(`${base}.ts`)) return `${base}.ts`;
  return undefined;
}

/** Every relative import between the sources under `root`, as paths relative to it. */
export function importEdges(root: string): ImportEdge[] {
  const files = sourceFiles(root).map((file) => resolve(file));
  const known = new Set(files);
  const edges: ImportEdge[] = [];
  for (const file of files) {
    for (const name of importedNames(readFileSync(file, "utf8"))) {
      if (!name.startsWith(".")) continue;
      const target = resolveFile(file, name, known);
      // Data and style files (`.json`, `.css`) import nothing.
      if (!target && existsSync(resolve(dirname(file), name))) continue;
      if (!target) throw new Error(`${relative(root, file)}: cannot find "${name}"`);
      edges.push({ from: toPosix(relative(root, file)), to: toPosix(relative(root, target)) });
    }
  }
  return edges;
}

function toPosix(path: string): string {
  return path.split(sep).join("/");
}

export function folderOf(file: string): string {
  const at = file.lastIndexOf("/");
  return at < 0 ? "." : file.slice(0, at);
}

/** The folder pairs an import joins: each folder holding the importer paired
 * with each folder holding the imported file, below the folders both share (so
 * `a/x` importing `b/y` joins `a` with `b`, `a/x` with `b` and so on, and a
 * folder never pairs with a folder inside it). */
function folderPairs(edge: ImportEdge): [string, string][] {
  const from = folderOf(edge.from).split("/");
  const to = folderOf(edge.to).split("/");
  let shared = 0;
  while (shared < from.length && shared < to.length && from[shared] === to[shared]) shared += 1;
  if (shared === from.length || shared === to.length) return [];
  const pairs: [string, string][] = [];
  for (let a = shared + 1; a <= from.length; a += 1) {
    for (let b = shared + 1; b <= to.length; b += 1) {
      pairs.push([from.slice(0, a).join("/"), to.slice(0, b).join("/")]);
    }
  }
  return pairs;
}

/** Folder pairs that import each other, each with one import of either way. */
export function mutualFolders(edges: ImportEdge[]): string[] {
  const first = new Map<string, ImportEdge>();
  for (const edge of edges) {
    for (const [a, b] of folderPairs(edge)) {
      const key = `${a} -> ${b}`;
      if (!first.has(key)) first.set(key, edge);
    }
  }
  const found: string[] = [];
  for (const [key, edge] of first) {
    const [a, b] = key.split(" -> ");
    const back = first.get(`${b} -> ${a}`);
    if (back && a < b) found.push(`${a} <-> ${b} (${edge.from} -> ${edge.to}; ${back.from} -> ${back.to})`);
  }
  return found.sort();
}

/** Circles of files inside one folder: each strongly connected group of more than one file. */
export function circlesInsideFolders(edges: ImportEdge[]): string[][] {
  const next = new Map<string, string[]>();
  for (const edge of edges) {
    if (folderOf(edge.from) !== folderOf(edge.to) || edge.from === edge.to) continue;
    next.set(edge.from, [...(next.get(edge.from) ?? []), edge.to]);
  }
  // Tarjan's strongly connected components.
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  let counter = 0;
  const visit = (node: string): void => {
    index.set(node, counter);
    low.set(node, counter);
    counter += 1;
    stack.push(node);
    onStack.add(node);
    for (const to of next.get(node) ?? []) {
      if (!index.has(to)) {
        visit(to);
        low.set(node, Math.min(low.get(node)!, low.get(to)!));
      } else if (onStack.has(to)) {
        low.set(node, Math.min(low.get(node)!, index.get(to)!));
      }
    }
    if (low.get(node) === index.get(node)) {
      const group: string[] = [];
      let member: string;
      do {
        member = stack.pop()!;
        onStack.delete(member);
        group.push(member);
      } while (member !== node);
      if (group.length > 1) groups.push(group.sort());
    }
  };
  for (const node of [...next.keys()].sort()) if (!index.has(node)) visit(node);
  return groups;
}
