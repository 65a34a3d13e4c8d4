// Whether a context pack applies to a direction: its scope and its language pair.

export interface PackDirection {
  sourceLang: string;
  targetLang: string;
  role?: "listen" | "speak";
}

export interface ApplicablePack {
  scope: string;
  languagePair: { a: string; b: string };
}

/** "zh-Hans" and "zh-CN" are "zh"; any other code is cut before its first "-". */
export function normalizePackLanguage(code: unknown): string {
  const text = typeof code === "string" ? code.trim() : "";
  if (text === "zh-Hans" || text === "zh-CN") return "zh";
  const dash = text.indexOf("-");
  return dash >= 0 ? text.slice(0, dash) : text;
}

export function packAppliesTo(pack: ApplicablePack | null | undefined, direction?: PackDirection | null): boolean {
  if (!pack) return false;
  if (!direction) return true;
  if (direction.role && pack.scope !== "both" && pack.scope !== direction.role) return false;
  const source = normalizePackLanguage(direction.sourceLang);
  const target = normalizePackLanguage(direction.targetLang);
  const unusable = (l: string) => l === "" || l === "auto" || l === "unknown";
  if (unusable(source) || unusable(target) || source === target) return false;
  const { a, b } = pack.languagePair;
  return (source === a && target === b) || (source === b && target === a);
}
