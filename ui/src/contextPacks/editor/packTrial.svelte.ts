// The editor's trial check: one sentence of the draft's language pair is
// translated with the pack's glossary context. A newer trial, or a new start,
// drops the answer of the one before.
import { buildGlossaryContext, preparePackLibrary } from "../glossaryContext";
import { packAppliesTo } from "../../glossary/applicability";
import { invokeCommand } from "../../shell/bridge";
import { rejectionCode, type ErrorRecord } from "../../shell/errorCodes";
import type { TemplateTerm } from "../../glossary/catalog";
import type { ContextPack } from "../packs";
import { sampleTrialSentence, trialFailureDetail } from "./trialText";
import { trialLanguages, type TrialDirection } from "./editorModel";

export type ModuleTerms = Array<{ moduleName: string; terms: TemplateTerm[] }>;

export class PackTrial {
  direction = $state<TrialDirection>("ab");
  text = $state("");
  result = $state("");
  error = $state("");
  /** The failure's own detail (the service's or the system's text), shown under `error`. */
  detail = $state("");
  /** The desktop's catalogue record of that detail, when it has one: then it is shown in the person's language. */
  detailCode = $state<ErrorRecord | undefined>(undefined);
  running = $state(false);
  /** The sentence the current result answers. */
  sentence = "";
  private token = 0;

  /** `moduleTerms` gives the terms of the pack's selected modules that cover its pair. */
  constructor(private readonly moduleTerms: (pack: ContextPack) => ModuleTerms) {}

  /** The generated sample sentence of `pack` for `direction`. */
  sampleFor(pack: ContextPack | null, direction: TrialDirection): string {
    if (!pack) return sampleTrialSentence(null, "zh");
    const { sourceLang } = trialLanguages(pack, direction);
    const firstTerms = this.moduleTerms(pack).flatMap((m) => (m.terms[0] ? [m.terms[0]] : []));
    return sampleTrialSentence(pack, sourceLang, firstTerms);
  }

  /** The pack's own trial sentence, else the sample of `direction`. */
  initialText(pack: ContextPack | null, direction: TrialDirection): string {
    return pack?.trialText?.trim() ? pack.trialText : this.sampleFor(pack, direction);
  }

  start(direction: TrialDirection, text: string): void {
    this.token++;
    this.direction = direction;
    this.text = text;
    this.result = "";
    this.error = "";
    this.detail = "";
    this.detailCode = undefined;
    this.running = false;
  }

  /** Translates the sentence with `pack`'s context; `failed` is the text shown when that fails. */
  async run(pack: ContextPack | null, failed: string): Promise<void> {
    const sentence = this.text.trim();
    if (this.running || sentence === "") return;
    const token = ++this.token;
    this.running = true;
    this.result = "";
    this.error = "";
    this.detail = "";
    this.detailCode = undefined;
    const { sourceLang, targetLang, role } = pack
      ? trialLanguages(pack, this.direction)
      : { sourceLang: "zh", targetLang: "en", role: "speak" as const };
    try {
      let contextPackPrompt: string | undefined;
      const direction = { sourceLang, targetLang, role };
      if (pack && packAppliesTo(pack, direction)) {
        const prepared = await preparePackLibrary(pack, direction);
        if (token !== this.token) return;
        contextPackPrompt = buildGlossaryContext(prepared ?? pack, direction, prepared?.templateLibrary);
      }
      const answer = await invokeCommand("translate", {
        text: sentence,
        targetLang,
        sourceLang,
        ...(contextPackPrompt !== undefined ? { contextPackPrompt } : {}),
      });
      if (token !== this.token) return;
      const text = typeof answer === "string" ? answer.trim() : "";
      this.sentence = sentence;
      if (text === "") this.error = failed;
      else this.result = text;
    } catch (error) {
      if (token !== this.token) return;
      console.error("[meeting-context-pack] trial translation failed:", error);
      this.detail = trialFailureDetail(error);
      this.detailCode = rejectionCode(error);
      this.error = failed;
    } finally {
      if (token === this.token) this.running = false;
    }
  }
}
