// Batch rules from a pasted or imported table: parsing, header detection,
// scope cells and the preview with its duplicate and conflict results.
import {
  batchRuleId,
  matchRule,
  normalizeRule,
  type CustomRule,
  type DuplicatePolicy,
  type LanguagePair,
  type PackScope,
} from "../packs";

export interface ScopeLabels {
  both: string;
  speak: string;
  listen: string;
}

/**
 * Splits a table: tab lines at tabs (quotes kept), other lines as CSV. Empty
 * lines are dropped. Tab lines keep their leading and trailing tabs, so a row
 * copied from a spreadsheet with an empty first column keeps its columns.
 */
export function splitTableRows(text: string): string[][] {
  const rows: string[][] = [];
  for (const raw of text.split(/[\r\n]+/)) {
    if (raw.trim() === "") continue;
    if (raw.includes("\t")) {
      rows.push(raw.replace(/^ +| +$/g, "").split("\t"));
      continue;
    }
    const line = raw.trim();
    const cells: string[] = [];
    let cell = "";
    let quoted = false;
    for (let i = 0; i < line.length; i++) {
      const c = line[i];
      if (c === '"') {
        if (quoted && line[i + 1] === '"') {
          cell += '"';
          i++;
        } else quoted = !quoted;
      } else if (c === "," && !quoted) {
        cells.push(cell);
        cell = "";
      } else cell += c;
    }
    cells.push(cell);
    rows.push(cells);
  }
  return rows;
}

export function scopeFromCell(cell: string | undefined, labels: ScopeLabels): PackScope {
  const v = (cell ?? "").trim().toLowerCase();
  if (v === "speak" || v === "my speech" || v === labels.speak.trim().toLowerCase()) return "speak";
  if (v === "listen" || v === "understand others" || v === labels.listen.trim().toLowerCase()) return "listen";
  return "both";
}

/** Whether the first cell of the first non-empty line is the column-1 title. */
export function looksLikeHeader(text: string, column1Label: string): boolean {
  const first = splitTableRows(text)[0]?.[0] ?? "";
  const squash = (s: string) => s.replace(/\s+/g, "").toLowerCase();
  return first !== "" && squash(first) === squash(column1Label);
}

const splitAvoid = (cell: string | undefined) =>
  (cell ?? "")
    .split(/[,，;；]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");

export function parseBatchRules(
  text: string,
  options: { hasHeader: boolean; pair: LanguagePair; labels: ScopeLabels; now?: number },
): CustomRule[] {
  const rows = splitTableRows(text);
  if (options.hasHeader) rows.shift();
  const now = options.now ?? Date.now();
  const { a, b } = options.pair;
  const out: CustomRule[] = [];
  rows.forEach((cells, index) => {
    const wa = (cells[1] ?? "").trim();
    const wb = (cells[2] ?? "").trim();
    if (wa === "" && wb === "") return;
    out.push(
      normalizeRule({
        id: batchRuleId(index, now),
        concept: { label: wa || wb, language: wa ? a : b },
        scope: scopeFromCell(cells[0], options.labels),
        variants: { [a]: { text: wa }, [b]: { text: wb } },
        avoid: { [a]: splitAvoid(cells[3]), [b]: splitAvoid(cells[4]) },
      }),
    );
  });
  return out;
}

export type BatchResult = "none" | "duplicate" | "conflict";

export interface BatchPreview {
  results: BatchResult[];
  importable: number;
  hasConflict: boolean;
}

/** Each row against the pack's rules plus the earlier rows that would be added. */
export function previewBatch(
  rows: CustomRule[],
  existing: CustomRule[],
  pair: LanguagePair,
  policy: DuplicatePolicy,
): BatchPreview {
  const against = existing.slice();
  const results: BatchResult[] = rows.map((row) => {
    const kind = matchRule(row, against, pair).kind;
    if (kind === "none") against.push(row);
    return kind;
  });
  const importable = results.filter((r) => r !== "conflict" && !(r === "duplicate" && policy === "skip")).length;
  return { results, importable, hasConflict: results.includes("conflict") };
}
