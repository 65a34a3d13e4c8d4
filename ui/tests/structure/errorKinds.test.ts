// @vitest-environment node
// The kinds of failure the page handles apart are declared once, in the
// desktop's table (src/support/error_kinds.h), and generated for the page as
// the ErrorKind type and the ERROR_KIND constants. An error's record is typed
// by them, so a kind the page compares or collects that the table does not
// hold fails the type check; and no page source spells a kind of the table by
// hand, so none outlives a change of the table unseen.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { ERROR_KIND, ERROR_KINDS } from "../../src/shell/errorKinds.generated";

const SRC = fileURLToPath(new URL("../../src", import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|svelte)$/.test(name) && !/\.generated\.ts$/.test(name) ? [path] : [];
  });
}

/** The texts of the string literals of a source ("", '' and `` alike). */
function literals(text: string): string[] {
  return [...text.matchAll(/"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'|`((?:[^`\\]|\\.)*)`/g)].map(
    (m) => m[1] ?? m[2] ?? m[3],
  );
}

describe("the kinds of failure on the page", () => {
  it("are the desktop's table, each once", () => {
    expect(ERROR_KINDS.length).toBeGreaterThanOrEqual(7);
    expect(new Set(ERROR_KINDS).size).toBe(ERROR_KINDS.length);
    expect(ERROR_KIND.targetExited).toBe("target_exited");
  });

  it("reads the literals of a source", () => {
    expect(literals(`if (k === "target_exited" || k === 'stopped') x(\`cancelled\`);`)).toEqual([
      "target_exited",
      "stopped",
      "cancelled",
    ]);
    expect(sources(SRC).length).toBeGreaterThan(100);
  });

  it("are never spelled by hand outside the generated files", () => {
    const kinds = new Set<string>(ERROR_KINDS);
    const spelled: string[] = [];
    for (const file of sources(SRC)) {
      const text = readFileSync(file, "utf8");
      for (const literal of literals(text))
        if (kinds.has(literal)) spelled.push(`${relative(SRC, file)}: "${literal}"`);
    }
    expect(spelled).toEqual([]);
  });
});
