// @vitest-environment node
// WebKitGTK puts a <details>'s <summary> on the accessibility bus with no role
// and no expanded state, so a screen reader hears only its words. Every
// disclosure of the page is components/Disclosure.svelte, a button that says
// whether it is expanded; this fails on any <details> or <summary> written
// in the page's markup.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const PAGE_SRC = fileURLToPath(new URL("../../src", import.meta.url));

function markup(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return markup(path);
    return /\.(svelte|html|ts)$/.test(name) ? [path] : [];
  });
}

describe("disclosures", () => {
  it("are Disclosure buttons, never a <details> or <summary>", () => {
    const found = markup(PAGE_SRC).flatMap((path) =>
      readFileSync(path, "utf8")
        .split("\n")
        .flatMap((line, i) =>
          /<(details|summary)[\s>]/.test(line) ? [`${relative(PAGE_SRC, path)}:${i + 1}: ${line.trim()}`] : [],
        ),
    );
    expect(found).toEqual([]);
  });
});
