// @vitest-environment node
// Every type the page's sources export has a name of its own: two exported
// interfaces, type aliases, classes or enums of one name in different files
// read as one thing where they are imported, and are not.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = fileURLToPath(new URL("../../src", import.meta.url));

function sources(root: string): string[] {
  return readdirSync(root).flatMap((entry) => {
    const path = join(root, entry);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|svelte)$/.test(entry) ? [path] : [];
  });
}

/** The type names a source declares and exports (a re-export declares none). */
export function exportedTypeNames(text: string): string[] {
  const names: string[] = [];
  const declaration =
    /^\s*export\s+(?:declare\s+)?(?:abstract\s+)?(?:const\s+(?=enum\b))?(interface|type|class|enum)\s+([A-Za-z_$][\w$]*)/gm;
  for (const m of text.matchAll(declaration)) names.push(m[2]);
  return names;
}

describe("the page's exported types", () => {
  it("reads declarations, not re-exports", () => {
    expect(
      exportedTypeNames(
        [
          "export interface A {}",
          "export type B = string;",
          "export class C extends Error {}",
          'export type { D } from "./d";',
          "export { E };",
          "  export enum F {}",
          "export const enum G {}",
          "export declare const enum H {}",
          "export const I = 1;",
          "export const enumJ = 2;",
        ].join("\n"),
      ),
    ).toEqual(["A", "B", "C", "F", "G", "H"]);
  });

  it("has no two of one name", () => {
    const where = new Map<string, string[]>();
    for (const file of sources(SRC)) {
      for (const name of new Set(exportedTypeNames(readFileSync(file, "utf8")))) {
        where.set(name, [...(where.get(name) ?? []), relative(SRC, file)]);
      }
    }
    const shared = [...where]
      .filter(([, files]) => files.length > 1)
      .map(([name, files]) => `${name}: ${files.join(", ")}`);
    expect(shared).toEqual([]);
  });
});
