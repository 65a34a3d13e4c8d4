// The conversation's two language pairs in the main window, linked or
// independent, kept valid by the rules of languageRules.ts and persisted.
import { readStoredDirections, writeStoredDirections, type LanguagePairMode } from "../storage/keys";
import { isRecognisedLanguage } from "../languages/languages";
import { createStore } from "../stores/store";
import {
  AUTO,
  UNKNOWN,
  defaultCounterpart,
  linkedForm,
  linkedPair,
  listenPair,
  normalise,
  pairsMirror,
  primaryLanguageCode,
  speakTarget,
  type ConversationLanguages,
} from "./languageRules";

export type { LanguagePairMode };

export interface LanguageSettings extends ConversationLanguages {
  languageMode: LanguagePairMode;
}

export interface LanguageSettingsState extends LanguageSettings {
  suggestedCounterpartyLanguage: string | null;
}

/** The state the main window starts with, from storage; also saved back. */
export function initialLanguageSettings(): LanguageSettings {
  const stored = readStoredDirections();
  const listen = listenPair(
    stored.listenSource,
    stored.listenTarget,
    { listenSource: stored.listenSource, listenTarget: stored.listenTarget },
    "pair",
  ).pair;
  const languages: ConversationLanguages = {
    listenSourceLang: listen.source,
    listenTargetLang: listen.target,
    speakSourceLang: stored.speakSource,
    speakTargetLang: stored.speakTarget,
  };
  const anyStored = Object.values(stored.present).some(Boolean);
  const mode: LanguagePairMode = stored.mode ?? (!anyStored || pairsMirror(languages) ? "linked" : "independent");
  if (mode === "linked") {
    const previousOther = languages.listenSourceLang === AUTO ? languages.speakTargetLang : languages.listenSourceLang;
    const pair = linkedPair(
      languages.speakSourceLang,
      languages.speakTargetLang,
      languages.listenTargetLang,
      previousOther,
      "pair",
    ).pair;
    return { languageMode: mode, ...linkedForm(pair) };
  }
  return { languageMode: mode, ...languages };
}

export function createLanguageSettingsStore(initial: LanguageSettings = initialLanguageSettings()) {
  const store = createStore<LanguageSettingsState>({ ...initial, suggestedCounterpartyLanguage: null });

  function save(): void {
    const s = store.get();
    writeStoredDirections({
      mode: s.languageMode,
      listenSource: s.listenSourceLang,
      listenTarget: s.listenTargetLang,
      speakSource: s.speakSourceLang,
      speakTarget: s.speakTargetLang,
    });
  }

  /** Applies a change, clears the suggestion and saves. */
  function commit(patch: Partial<LanguageSettings>): LanguageSettings {
    store.set({ ...patch, suggestedCounterpartyLanguage: null });
    save();
    const { suggestedCounterpartyLanguage: _s, ...settings } = store.get();
    return settings;
  }

  const current = () => store.get();
  const currentMy = () => current().speakSourceLang;
  const currentOther = () => current().speakTargetLang;

  function linked(my: unknown, other: unknown, which: "my" | "counterparty" | "pair"): LanguageSettings {
    const pair = linkedPair(my, other, currentMy(), currentOther(), which).pair;
    return commit(linkedForm(pair));
  }

  function listen(source: unknown, target: unknown, which: "source" | "target" | "pair"): LanguageSettings {
    const s = current();
    const pair = listenPair(
      source,
      target,
      { listenSource: s.listenSourceLang, listenTarget: s.listenTargetLang },
      which,
    ).pair;
    return commit({ listenSourceLang: pair.source, listenTargetLang: pair.target });
  }

  const api = {
    ...store,

    applySettings(settings: LanguageSettings): LanguageSettings {
      if (settings.languageMode === "linked") {
        const pair = linkedPair(
          settings.speakSourceLang,
          settings.speakTargetLang,
          currentMy(),
          currentOther(),
          "pair",
        ).pair;
        return commit({ languageMode: "linked", ...linkedForm(pair) });
      }
      const s = current();
      const pair = listenPair(
        settings.listenSourceLang,
        settings.listenTargetLang,
        { listenSource: s.listenSourceLang, listenTarget: s.listenTargetLang },
        "pair",
      ).pair;
      return commit({
        languageMode: "independent",
        listenSourceLang: pair.source,
        listenTargetLang: pair.target,
        speakSourceLang: normalise(settings.speakSourceLang, s.speakSourceLang),
        speakTargetLang: speakTarget(settings.speakTargetLang),
      });
    },

    setLanguageMode(mode: LanguagePairMode): LanguageSettings {
      if (mode === "independent") return commit({ languageMode: "independent" });
      const s = current();
      const previousOther = s.listenSourceLang === AUTO ? defaultCounterpart(s.listenSourceLang) : s.listenSourceLang;
      const pair = linkedPair(s.speakSourceLang, s.speakTargetLang, s.listenTargetLang, previousOther, "pair").pair;
      return commit({ languageMode: "linked", ...linkedForm(pair) });
    },

    setConversationMyLanguage(language: string): LanguageSettings {
      return linked(language, currentOther(), "my");
    },

    setConversationCounterpartyLanguage(language: string): LanguageSettings {
      return linked(currentMy(), language, "counterparty");
    },

    setListenSourceLang(language: string): LanguageSettings {
      const s = current();
      if (s.languageMode === "independent") return listen(language, s.listenTargetLang, "source");
      if (language === AUTO) return commit(linkedForm({ my: currentMy(), other: UNKNOWN }));
      const pair = listenPair(
        language,
        s.listenTargetLang,
        { listenSource: s.listenSourceLang, listenTarget: s.listenTargetLang },
        "source",
      ).pair;
      if (pair.source === AUTO) return commit({});
      return commit(linkedForm({ my: pair.target, other: pair.source }));
    },

    setListenTargetLang(language: string): LanguageSettings {
      const s = current();
      if (s.languageMode === "linked") return api.setConversationMyLanguage(language);
      return listen(s.listenSourceLang, language, "target");
    },

    setListenLanguages(source: string, target: string): LanguageSettings {
      const s = current();
      if (s.languageMode === "independent") return listen(source, target, "pair");
      if (source === AUTO) return commit(linkedForm({ my: normalise(target, currentMy()), other: UNKNOWN }));
      const pair = listenPair(
        source,
        target,
        { listenSource: s.listenSourceLang, listenTarget: s.listenTargetLang },
        "pair",
      ).pair;
      return commit(linkedForm({ my: pair.target, other: pair.source === AUTO ? UNKNOWN : pair.source }));
    },

    setSpeakSourceLang(language: string): LanguageSettings {
      if (current().languageMode === "linked") return api.setConversationMyLanguage(language);
      return commit({ speakSourceLang: normalise(language, current().speakSourceLang) });
    },

    setSpeakTargetLang(language: string): LanguageSettings {
      if (current().languageMode === "linked") return api.setConversationCounterpartyLanguage(language);
      return commit({ speakTargetLang: speakTarget(language) });
    },

    applyFirstLaunchLanguages(my: string, other: string): LanguageSettings {
      const m = normalise(my, "en");
      const o = isRecognisedLanguage(other) ? other : defaultCounterpart(m);
      const pair = linkedPair(m, o, m, o, "pair").pair;
      return commit({ languageMode: "linked", ...linkedForm(pair) });
    },

    /** A stable detected language of the other person; suggested only while the source is automatic. Saves nothing. */
    setDetectedLanguageCandidate(language: unknown): void {
      if (typeof language !== "string") return;
      const code = primaryLanguageCode(language);
      const s = current();
      if (!isRecognisedLanguage(code) || s.listenSourceLang !== AUTO || code === s.listenTargetLang) return;
      if (s.languageMode === "linked" && s.speakTargetLang !== UNKNOWN) return;
      store.set({ suggestedCounterpartyLanguage: code });
    },

    clearDetectedLanguageCandidate(): void {
      store.set({ suggestedCounterpartyLanguage: null });
    },

    acceptDetectedCounterpartyLanguage(): LanguageSettings | null {
      const s = current();
      const suggestion = s.suggestedCounterpartyLanguage;
      if (!suggestion) return null;
      if (s.languageMode === "linked") return api.setConversationCounterpartyLanguage(suggestion);
      const patch: Partial<LanguageSettings> = {};
      const pair = listenPair(
        suggestion,
        s.listenTargetLang,
        { listenSource: s.listenSourceLang, listenTarget: s.listenTargetLang },
        "source",
      ).pair;
      patch.listenSourceLang = pair.source;
      patch.listenTargetLang = pair.target;
      if (s.speakTargetLang === UNKNOWN) patch.speakTargetLang = suggestion;
      return commit(patch);
    },
  };
  return api;
}

export type LanguageSettingsStore = ReturnType<typeof createLanguageSettingsStore>;

let mainStore: LanguageSettingsStore | null = null;

/** The main window's store, created (and its state saved back) on first use. */
export function languageSettingsStore(): LanguageSettingsStore {
  if (!mainStore) {
    mainStore = createLanguageSettingsStore();
    const s = mainStore.get();
    writeStoredDirections({
      mode: s.languageMode,
      listenSource: s.listenSourceLang,
      listenTarget: s.listenTargetLang,
      speakSource: s.speakSourceLang,
      speakTarget: s.speakTargetLang,
    });
  }
  return mainStore;
}
