// @vitest-environment node
// A select, slider or text field inside the <label> that names it is named
// by the label's whole content, its own value included ("File format
// Markdown", "Subtitle font size 18px 18", "Pack name Launch review"), and
// WebKitGTK tells a screen reader no change of a name: a reader that met the
// control keeps the value it first heard in its name. So every such control
// of the page is named by its label's words alone: by aria-labelledby (the
// label's text in an element of its own) or aria-label, or by a <label for>
// that does not hold it. This fails on any written otherwise, naming its
// file and line; the real windows' check of what the bus says is
// values.test.mjs.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const PAGE_SRC = fileURLToPath(new URL("../../src", import.meta.url));

function svelteFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return svelteFiles(path);
    return name.endsWith(".svelte") ? [path] : [];
  });
}

/** The start tag that begins at `from` (a "<"), up to its ">" outside quotes and Svelte expressions. */
function startTag(text: string, from: number): string {
  let depth = 0;
  let quote = "";
  for (let i = from + 1; i < text.length; i++) {
    const ch = text[i];
    if (quote) {
      if (ch === quote) quote = "";
    } else if (ch === "{") depth++;
    else if (ch === "}") depth--;
    else if (depth === 0 && (ch === '"' || ch === "'")) quote = ch;
    else if (depth === 0 && ch === ">") return text.slice(from, i + 1);
  }
  return text.slice(from);
}

/** Whether the markup before `at` leaves a <label> open. */
const insideLabel = (text: string, at: number) => {
  const before = text.slice(0, at);
  return (before.match(/<label[\s>]/g)?.length ?? 0) > (before.match(/<\/label>/g)?.length ?? 0);
};

/** Input types with no value a label around them would take in (a box's state is no text). */
const NO_VALUE = /\btype="(checkbox|radio|file|color|hidden|button|submit)"/;

/** The selects, sliders and text fields of a file's markup that a label around them would name. */
function namedByTheirValue(text: string): { line: number; tag: string }[] {
  const found: { line: number; tag: string }[] = [];
  for (const m of text.matchAll(/<(select|input|textarea)[\s>]/g)) {
    const tag = startTag(text, m.index);
    if (m[1] === "input" && NO_VALUE.test(tag)) continue;
    if (/\saria-label(ledby)?=/.test(tag)) continue;
    const id = /\sid="([^"{}]+)"/.exec(tag)?.[1] ?? (/\s\{id\}/.test(tag) ? "{id}" : null);
    const labelledFor = id && (id === "{id}" ? /<label[^>]*\sfor=\{id\}/.test(text) : text.includes(`for="${id}"`));
    if (labelledFor && !insideLabel(text, m.index)) continue;
    found.push({ line: text.slice(0, m.index).split("\n").length, tag: tag.replace(/\s+/g, " ").slice(0, 80) });
  }
  return found;
}

describe("the names of controls with a value", () => {
  it("the check finds a select named by the label around it, and passes its named forms", () => {
    const wrapped = `<label class="settings-field">\n  <span>{tt.format}</span>\n  <select bind:value={format} onchange={(e) => go(e)}>\n  </select>\n</label>`;
    expect(namedByTheirValue(wrapped)).toEqual([
      { line: 3, tag: "<select bind:value={format} onchange={(e) => go(e)}>" },
    ]);
    expect(namedByTheirValue(`<label><span>A</span><input type="range" min="1" /></label>`)).toHaveLength(1);
    expect(namedByTheirValue(`<label for={id}>A <select {id}></select></label>`)).toHaveLength(1);
    expect(namedByTheirValue(`<label>Name <input bind:value={name} /></label>`)).toHaveLength(1);
    expect(namedByTheirValue(`<label><span>Topic</span><textarea rows="3"></textarea></label>`)).toHaveLength(1);
    for (const named of [
      `<label><span id="{uid}-f">A</span><select aria-labelledby="{uid}-f"></select></label>`,
      `<select aria-label={lang.text("x")}></select>`,
      `<label for="repro">A</label><select id="repro"></select>`,
      `<label><input type="checkbox" /> A</label>`,
    ])
      expect(namedByTheirValue(named), named).toEqual([]);
  });

  it("every select, slider and text field of the page is named by its label's words alone", () => {
    const found = svelteFiles(PAGE_SRC).flatMap((path) =>
      namedByTheirValue(readFileSync(path, "utf8")).map((f) => `${relative(PAGE_SRC, path)}:${f.line}: ${f.tag}`),
    );
    expect(found).toEqual([]);
  });
});
