// Edits of the conversation language dialog on a copy of the language fields.
import { AUTO, UNKNOWN, defaultCounterpart, listenPair } from "../../../conversation/languageRules";
import type { LanguageSettings } from "../../../conversation/languageSettings";

export interface DialogEdit {
  draft: LanguageSettings;
  /** The edit changed the other field so the two differ. */
  adjusted: boolean;
}

/** In linked mode the speak pair holds my language and the other person's. */
export function setMode(draft: LanguageSettings, mode: LanguageSettings["languageMode"]): DialogEdit {
  if (mode === draft.languageMode) return { draft, adjusted: false };
  if (mode === "independent") {
    return {
      draft: {
        ...draft,
        languageMode: "independent",
        listenSourceLang: draft.speakTargetLang === UNKNOWN ? AUTO : draft.speakTargetLang,
        listenTargetLang: draft.speakSourceLang,
      },
      adjusted: false,
    };
  }
  return { draft: { ...draft, languageMode: "linked" }, adjusted: false };
}

export function setOther(draft: LanguageSettings, other: string): DialogEdit {
  const previousOther = draft.speakTargetLang;
  let my = draft.speakSourceLang;
  let adjusted = false;
  if (other === my) {
    my = previousOther !== UNKNOWN && previousOther !== other ? previousOther : defaultCounterpart(my);
    adjusted = true;
  }
  return { draft: { ...draft, speakSourceLang: my, speakTargetLang: other }, adjusted };
}

export function setMy(draft: LanguageSettings, my: string): DialogEdit {
  const previousMy = draft.speakSourceLang;
  let other = draft.speakTargetLang;
  let adjusted = false;
  if (other === my) {
    other = previousMy !== my ? previousMy : defaultCounterpart(my);
    adjusted = true;
  }
  return { draft: { ...draft, speakSourceLang: my, speakTargetLang: other }, adjusted };
}

export function swap(draft: LanguageSettings): DialogEdit {
  if (draft.speakTargetLang === UNKNOWN) return { draft, adjusted: false };
  return {
    draft: { ...draft, speakSourceLang: draft.speakTargetLang, speakTargetLang: draft.speakSourceLang },
    adjusted: false,
  };
}

export function setListen(draft: LanguageSettings, which: "source" | "target", value: string): DialogEdit {
  const source = which === "source" ? value : draft.listenSourceLang;
  const target = which === "target" ? value : draft.listenTargetLang;
  const out = listenPair(
    source,
    target,
    { listenSource: draft.listenSourceLang, listenTarget: draft.listenTargetLang },
    which,
  );
  return {
    draft: { ...draft, listenSourceLang: out.pair.source, listenTargetLang: out.pair.target },
    adjusted: out.adjusted,
  };
}

export function setSpeak(draft: LanguageSettings, which: "source" | "target", value: string): DialogEdit {
  return {
    draft: which === "source" ? { ...draft, speakSourceLang: value } : { ...draft, speakTargetLang: value },
    adjusted: false,
  };
}

/** Whether the store changed the pair the dialog asked for. */
export function storeChangedRequest(requested: LanguageSettings, applied: LanguageSettings): boolean {
  if (requested.languageMode === "independent") {
    return (
      requested.listenSourceLang !== applied.listenSourceLang || requested.listenTargetLang !== applied.listenTargetLang
    );
  }
  return requested.speakSourceLang !== applied.speakSourceLang || requested.speakTargetLang !== applied.speakTargetLang;
}
