// Commands on the `phrases` section: the quick phrase editor's translate and
// save, language versions, deleting, and playing a phrase. Translate and save
// run one at a time, `phraseBusy` marking which.
import { isTranslationLanguage } from "../../languages/languages";
import { readQuickEditor } from "../../queue/quickPhraseEditor";
import type { PhraseBusy } from "../../speak/conversationUi";
import type { TtsSpeed } from "../../storage/keys";
import type { ReceivedCommand } from "../protocol";
import type { CommandContext, CommandHandlers, PhraseCommandDeps } from "./context";
import { SPEEDS } from "./control";

type PhraseCommand =
  "phraseTranslate" | "phraseSave" | "phraseVersion" | "phraseDelete" | "phraseUrgent" | "phraseAppend";

export function phraseCommands({ deps }: CommandContext): CommandHandlers<PhraseCommand> {
  const phraseDeps: PhraseCommandDeps = deps.phrases ?? {
    requireSignedIn: () => true,
    handleAuthRequired: () => false,
    prepareContext: async () => undefined,
    translateFailed: () => undefined,
    versionFailed: () => undefined,
  };
  let phraseRunning = false;
  async function phraseCommand<T>(busy: PhraseBusy | null, idle: T, work: () => Promise<T>): Promise<T> {
    if (phraseRunning) return idle;
    phraseRunning = true;
    if (busy) deps.ui.setPhraseBusy(busy);
    try {
      return await work();
    } finally {
      phraseRunning = false;
      if (busy) deps.ui.setPhraseBusy(null);
    }
  }
  const speakPair = () => {
    const l = deps.languages.get();
    return { source: l.speakSourceLang, target: l.speakTargetLang };
  };

  async function translatePhrase(command: ReceivedCommand<"phraseTranslate">): Promise<string | null> {
    if (phraseRunning) return null;
    if (!phraseDeps.requireSignedIn()) return null;
    const editor = readQuickEditor(deps.ui.get().phraseEditor);
    const pair = speakPair();
    const source = String(command.source ?? "").trim();
    if (!editor || editor.source.trim() !== source || !source) return null;
    if (editor.sourceLang !== pair.source || editor.targetLang !== pair.target || command.target !== pair.target)
      return null;
    if (!isTranslationLanguage(editor.language)) return null;
    const shown = deps.ui.get().phraseEditor;
    return phraseCommand("translate", null, async () => {
      try {
        const context = await phraseDeps.prepareContext(editor.language, pair.target);
        const text =
          editor.language === pair.target
            ? source
            : await deps.queue.translateOnly(source, pair.target, context, editor.language);
        // Written into the editor only when nobody changed it meanwhile.
        if (deps.ui.get().phraseEditor === shown) deps.ui.setPhraseEditor({ ...editor, translation: text });
        return text;
      } catch (error) {
        if (!phraseDeps.handleAuthRequired(error)) phraseDeps.translateFailed();
        return null;
      }
    });
  }

  async function savePhrase(command: ReceivedCommand<"phraseSave">): Promise<boolean> {
    const editor = readQuickEditor(command.editor);
    const pair = speakPair();
    if (
      !editor ||
      editor.sourceLang !== pair.source ||
      editor.targetLang !== pair.target ||
      command.target !== pair.target
    )
      return false;
    const original = editor.source.trim();
    const translation = editor.translation.trim();
    if (!original || !translation || !isTranslationLanguage(editor.language)) return false;
    const speed = (
      typeof command.speed === "string" && SPEEDS.has(command.speed) ? command.speed : deps.queue.get().ttsSpeed
    ) as TtsSpeed;
    const shown = deps.ui.get().phraseEditor;
    return phraseCommand("save", false, async () => {
      const q = deps.queue;
      q.setPresetLang(pair.target);
      let saved = false;
      if (editor.id === null) {
        const known = new Set(q.get().customPresets.map((p) => p.id));
        const made = await q.addCustomPresetConfirmed(original, translation, speed, editor.language);
        saved =
          !!made &&
          !known.has(made.id) &&
          !!q.get().customPresets.find((p) => p.id === made.id)?.translations[pair.target]?.audioPath;
      } else {
        const id = editor.id;
        try {
          await q.updateCustomPresetTranslation(id, translation, speed);
        } catch {
          return false;
        }
        const version = q.get().customPresets.find((p) => p.id === id)?.translations[pair.target];
        saved = !!version && version.text === translation && !!version.audioPath;
        if (saved) q.setCustomPresetSourceLanguage(id, editor.language);
      }
      if (saved && deps.ui.get().phraseEditor === shown) deps.ui.setPhraseEditor(null);
      return saved;
    });
  }

  async function phraseVersion(command: ReceivedCommand<"phraseVersion">): Promise<string | null> {
    const id = Number(command.id);
    const language = String(command.language ?? "");
    const pair = speakPair();
    if (!Number.isInteger(id) || (language !== pair.source && language !== pair.target)) return null;
    return phraseCommand(null, null, async () => {
      try {
        return await deps.queue.ensurePresetText(id, language);
      } catch (error) {
        if (!phraseDeps.handleAuthRequired(error)) phraseDeps.versionFailed();
        return null;
      }
    });
  }

  async function deletePhrase(id: number): Promise<true> {
    await deps.queue.removeCustomPreset(id);
    const editor = deps.ui.get().phraseEditor;
    if (editor && typeof editor === "object" && (editor as { id?: unknown }).id === id) deps.ui.setPhraseEditor(null);
    return true;
  }

  /** Playing a phrase needs the other person's language. */
  function play(id: unknown, urgent: boolean) {
    const target = deps.languages.get().speakTargetLang;
    if (!target || target === "unknown") return false;
    const n = Number(id);
    return urgent ? deps.queue.playPresetUrgent(n) : deps.queue.playPresetAppend(n);
  }

  return {
    phraseTranslate: translatePhrase,
    phraseSave: savePhrase,
    phraseVersion,
    phraseDelete: (command) => deletePhrase(Number(command.id)),
    phraseUrgent: (command) => play(command.id, true),
    phraseAppend: (command) => play(command.id, false),
  };
}
