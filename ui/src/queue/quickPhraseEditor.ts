// The quick phrase editor of the floating window. Its state lives in the main
// window's conversation UI (`phraseEditor`), so a hand-over keeps it, and the
// floating window's phrase panel drives the phrases through commands.
import type { PhrasePreset } from "./presets";
import type { TtsSpeed } from "../storage/keys";

export interface QuickPhraseEditor {
  /** The phrase being re-translated, or null for a new one. */
  id: number | null;
  /** The original text. */
  source: string;
  /** The language the original is written in, "unknown" until detected or picked. */
  language: string;
  /** The user picked the language; edits no longer re-detect it. */
  languagePicked: boolean;
  translation: string;
  /** The speak pair the editor was opened for. */
  sourceLang: string;
  targetLang: string;
}

/** A well-formed editor, else null. */
export function readQuickEditor(value: unknown): QuickPhraseEditor | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  const str = (x: unknown) => (typeof x === "string" ? x : null);
  const source = str(v.source);
  const language = str(v.language);
  const translation = str(v.translation);
  const sourceLang = str(v.sourceLang);
  const targetLang = str(v.targetLang);
  const id = v.id === null || v.id === undefined ? null : Number.isInteger(v.id) ? (v.id as number) : NaN;
  if (
    source === null ||
    language === null ||
    translation === null ||
    sourceLang === null ||
    targetLang === null ||
    Number.isNaN(id)
  )
    return null;
  return { id, source, language, languagePicked: v.languagePicked === true, translation, sourceLang, targetLang };
}

/** What the phrase panel shows and does when the phrases live in another window. */
export interface RemotePhrases {
  custom: PhrasePreset[];
  builtin: PhrasePreset[];
  sourceLang: string;
  targetLang: string;
  speed: TtsSpeed;
  editor: QuickPhraseEditor | null;
  busy: "translate" | "save" | null;
  /** Sends one command of the conversation sync. */
  run: (command: PhrasePanelCommand) => void;
}

/** The conversation sync's commands the phrase panel sends (each one of the sync's own). */
export type PhrasePanelCommand =
  | { type: "phraseEditor"; value: QuickPhraseEditor | null }
  | { type: "speed"; value: TtsSpeed }
  | { type: "phraseTranslate"; source: string; target: string }
  | { type: "phraseSave"; editor: QuickPhraseEditor; target: string; speed: TtsSpeed }
  | { type: "phraseVersion"; id: number; language: string }
  | { type: "phraseDelete"; id: number }
  | { type: "phraseUrgent"; id: number }
  | { type: "phraseAppend"; id: number }
  | { type: "managePhrases" };
