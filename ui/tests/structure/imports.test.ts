// @vitest-environment node
// The page's sources keep their layers: no two folders import each other, and
// no files inside one folder import each other round in a circle. The imports
// are read from every `.ts` and `.svelte` file, so an import made only by a
// component counts as much as one made by a module.
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { circlesInsideFolders, importEdges, importedNames, mutualFolders } from "./importGraph";

const SRC = fileURLToPath(new URL("../../src", import.meta.url));

describe("the page's import structure", () => {
  const edges = importEdges(SRC);

  it("reads imports from modules and components alike", () => {
    const svelteEdges = edges.filter((edge) => edge.from.endsWith(".svelte"));
    expect(svelteEdges.length).toBeGreaterThan(0);
    expect(
      importedNames(
        [
          '<script lang="ts">',
          '  import Icon from "../components/Icon.svelte";',
          "  import {",
          "    type A,",
          "    b,",
          '  } from "./spread";',
          '  export { c } from "./again";',
          '  import "./sideEffect.css";',
          "  export const d = 1;",
          '  const e = "import x from \\"./notAnImport\\"";',
          '  const lazy = () => import("./lazy");',
          "</script>",
        ].join("\n"),
      ),
    ).toEqual(["../components/Icon.svelte", "./spread", "./again", "./sideEffect.css", "./lazy"]);
  });

  it("has no folder pair importing each other", () => {
    expect(mutualFolders(edges)).toEqual([]);
  });

  it("has no circle of imports inside a folder", () => {
    expect(circlesInsideFolders(edges)).toEqual([]);
  });
});
