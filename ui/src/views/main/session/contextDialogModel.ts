// What the context dialog shows: the current context pack of each slot of the
// language mode, whether it applies to its direction, and the language pair
// the pack editor starts from for that slot.
import { packAppliesTo } from "../../../glossary/applicability";
import type { ContextPack, LanguagePair } from "../../../contextPacks/packs";
import type { PackSlot } from "../../../contextPacks/contextPackStore";
import type { Direction } from "../../../conversation/captions";
import type { LanguageSettings } from "../../../conversation/languageSettings";

export interface SlotView {
  slot: PackSlot;
  pack: ContextPack | null;
  /** Independent slots: the pack applies to the slot's direction. */
  active: boolean;
  /** Why a pack does not apply: its scope leaves the direction out, or the pair differs. */
  warning: "scope" | "pair" | null;
  /** The pair the editor proposes for a new pack of this slot. */
  editorPair: LanguagePair;
}

export interface ContextDialogView {
  mode: "linked" | "independent";
  slots: SlotView[];
  /** Directions (linked) or slots (independent) where no pack applies. */
  inactiveCount: number;
}

const usable = (code: string) => code !== "" && code !== "auto" && code !== "unknown";

function directionOf(settings: LanguageSettings, direction: Direction) {
  return direction === "listen"
    ? { sourceLang: settings.listenSourceLang, targetLang: settings.listenTargetLang, role: direction }
    : { sourceLang: settings.speakSourceLang, targetLang: settings.speakTargetLang, role: direction };
}

/** The languages of a direction as a pack pair; a language not yet known is left for the editor to choose. */
export function editorPairFor(source: string, target: string): LanguagePair {
  const known = [source, target].filter(usable);
  return { a: known[0] ?? "", b: known[1] ?? "" };
}

export function contextDialogView(
  settings: LanguageSettings,
  currentPack: (direction: Direction, mode: string) => ContextPack | null,
): ContextDialogView {
  const mode = settings.languageMode === "independent" ? "independent" : "linked";
  const applies = (pack: ContextPack | null, direction: Direction) =>
    packAppliesTo(pack, directionOf(settings, direction));
  if (mode === "linked") {
    const pack = currentPack("listen", mode);
    const inactiveCount = (["listen", "speak"] as const).filter((d) => !applies(pack, d)).length;
    return {
      mode,
      inactiveCount,
      slots: [
        {
          slot: "linked",
          pack,
          active: inactiveCount === 0,
          warning: null,
          editorPair: editorPairFor(settings.speakSourceLang, settings.speakTargetLang),
        },
      ],
    };
  }
  const slots = (["listen", "speak"] as const).map((direction): SlotView => {
    const pack = currentPack(direction, mode);
    const active = applies(pack, direction);
    const scopeExcludes = !!pack && pack.scope !== "both" && pack.scope !== direction;
    const d = directionOf(settings, direction);
    return {
      slot: direction,
      pack,
      active,
      warning: !pack || active ? null : scopeExcludes ? "scope" : "pair",
      editorPair: editorPairFor(d.sourceLang, d.targetLang),
    };
  });
  return { mode, slots, inactiveCount: slots.filter((s) => !s.active).length };
}
