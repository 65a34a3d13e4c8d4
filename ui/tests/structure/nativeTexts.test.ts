// @vitest-environment node
// Every native text a person can read is a row of the desktop's catalogue
// (src/commands/person_texts.h), so that it goes out with its code and the
// page shows it in the UI language. This reads the native sources: a text in
// Chinese, Japanese or Korean written anywhere else fails here, unless it is
// a console line, one of the few kinds of text that are not errors (listed
// below by file), or a catalogued text word for word (the WAV reader sits
// below the catalogue and writes its rows there, which the catalogue takes).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { NATIVE_PERSON_TEXTS } from "../../src/shell/personTexts.generated";

const NATIVE_SRC = fileURLToPath(new URL("../../../src", import.meta.url));
const PAGE_SRC = fileURLToPath(new URL("../../src", import.meta.url));

/** Files whose CJK texts are not errors, and why. */
const NOT_ERRORS: Record<string, string> = {
  "commands/person_texts.h": "the catalogue itself",
  "transcript/labels.cpp": "the headings and labels written into transcripts and exports",
  "app/startup.cpp": "the start-up failure dialog, shown natively in the system's language",
  "text/translation_rules.cpp": "glossary words the translation rules add",
  "recap/generate.cpp": "markers read in the language model's reply",
};

/** Texts that are a detail filled into a catalogued text, never a whole answer. */
const DETAILS = [
  // an item of RELEASE_NEEDS_REMOTE_MODE's list
  "{}={} 缺少 PARLANTO_SERVER_URL",
  // the reason inside VOICE_GENERATION_LOOPED
  "音频时长 {:.1f}s 超出合理上限 {:.1f}s",
];

const CJK = /[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]/;

function sources(dir: string, kinds = /\.(cpp|h)$/): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path, kinds);
    return kinds.test(name) ? [path] : [];
  });
}

/** The CJK string literals of a source line that is not a comment or a console line. */
function personTexts(line: string): string[] {
  const code = line.replace(/\/\/.*$/, "");
  if (/console::|"\[[a-z_:-]+\]/.test(code)) return [];
  return [...code.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).filter((text) => CJK.test(text));
}

describe("native texts that reach a person", () => {
  const catalogued = new Set<string>(Object.values(NATIVE_PERSON_TEXTS));

  it("are all rows of the catalogue", () => {
    const outside: string[] = [];
    for (const file of sources(NATIVE_SRC)) {
      const name = relative(NATIVE_SRC, file);
      if (name in NOT_ERRORS) continue;
      readFileSync(file, "utf8")
        .split("\n")
        .forEach((line, i) => {
          for (const text of personTexts(line))
            if (!catalogued.has(text) && !DETAILS.includes(text)) outside.push(`${name}:${i + 1}: "${text}"`);
        });
    }
    expect(outside).toEqual([]);
  });

  it("reads the sources it checks", () => {
    expect(personTexts('    return err("导出路径必须是 .md 文件");')).toEqual(["导出路径必须是 .md 文件"]);
    expect(personTexts('    console::error("[x] 失败: {}", e);')).toEqual([]);
    expect(personTexts("    // 说明")).toEqual([]);
    expect(sources(NATIVE_SRC).length).toBeGreaterThan(100);
  });

  // The page finds a native error's code only from the code that came with
  // it: no page source holds the words of a native text or reads the
  // generated catalogue's texts, except the dictionary whose Chinese column
  // they are.
  it("are never looked for by their words in the page", () => {
    const words = Object.values(NATIVE_PERSON_TEXTS)
      .flatMap((text) => text.split("{}"))
      .map((part) => part.trim())
      .filter((part) => CJK.test(part) && part.length >= 4);
    const found: string[] = [];
    for (const file of sources(PAGE_SRC, /\.(ts|svelte)$/)) {
      const name = relative(PAGE_SRC, file);
      if (name === "shell/personTexts.generated.ts" || name === "i18n/features/personTexts.ts") continue;
      const text = readFileSync(file, "utf8");
      for (const part of words) if (text.includes(part)) found.push(`${name}: "${part}"`);
      if (/\bNATIVE_PERSON_TEXTS\b/.test(text)) found.push(`${name}: the native catalogue's texts`);
    }
    expect(found).toEqual([]);
  });
});
