import { beforeEach, describe, expect, it } from "vitest";
import { alternative, linkedPair, listenPair, primaryLanguageCode } from "../../../src/conversation/languageRules";
import { createLanguageSettingsStore, initialLanguageSettings } from "../../../src/conversation/languageSettings";

beforeEach(() => localStorage.clear());

describe("pair rules", () => {
  it.each([
    // source, target, current source, current target, which -> source, target
    ["en", "en", "ja", "de", "source", "en", "ja"],
    ["en", "en", "ja", "en", "source", "en", "ja"],
    ["en", "en", "en", "en", "source", "en", "zh"],
    ["de", "de", "ja", "fr", "target", "fr", "de"],
    ["de", "de", "ja", "de", "target", "en", "de"],
    ["en", "en", "auto", "en", "pair", "en", "zh"],
    ["auto", "en", "ja", "en", "pair", "auto", "en"],
    ["xx", "en", "auto", "en", "source", "auto", "en"],
    ["fr", "xx", "auto", "de", "pair", "fr", "de"],
  ])("listen pair(%s, %s | %s->%s, %s) = %s -> %s", (s, t, cs, ct, which, es, et) => {
    expect(listenPair(s, t, { listenSource: cs, listenTarget: ct }, which as "source").pair).toEqual({
      source: es,
      target: et,
    });
  });

  it.each([
    // my, other, previous my, previous other, which -> my, other
    ["en", "en", "en", "ja", "counterparty", "ja", "en"],
    ["zh", "zh", "zh", "zh", "counterparty", "en", "zh"],
    ["ja", "ja", "de", "fr", "my", "ja", "de"],
    ["ja", "ja", "ja", "fr", "pair", "ja", "fr"],
    ["en", "unknown", "en", "ja", "pair", "en", "unknown"],
    ["en", "xx", "en", "ja", "pair", "en", "unknown"],
  ])("linked pair(%s, %s | %s, %s, %s) = %s, %s", (m, o, pm, po, which, em, eo) => {
    expect(linkedPair(m, o, pm, po, which as "my").pair).toEqual({ my: em, other: eo });
  });

  it("alternative skips unset, automatic, unknown, unsupported and equal candidates", () => {
    expect(alternative("en", [null, "auto", "unknown", "xx", "en", "ko"])).toBe("ko");
    expect(alternative("en", [])).toBe("zh");
    expect(alternative("ja", [])).toBe("en");
  });

  it.each([
    ["pt-BR", "pt"],
    ["zh_Hant", "zh"],
    [" EN-us ", "en"],
  ])("primary code of %j is %j", (raw, code) => expect(primaryLanguageCode(raw)).toBe(code));
});

describe("initial state and mode inference", () => {
  const put = (entries: Record<string, string>) =>
    Object.entries(entries).forEach(([k, v]) => localStorage.setItem(k, v));

  it("nothing stored: linked, from the own language", () => {
    put({ "parlanto:native-lang": "ja" });
    expect(initialLanguageSettings()).toEqual({
      languageMode: "linked",
      listenSourceLang: "en",
      listenTargetLang: "ja",
      speakSourceLang: "ja",
      speakTargetLang: "en",
    });
  });

  it("mirrored pairs without a stored mode read as linked; others as independent", () => {
    put({
      "parlanto:language:listen-source": "auto",
      "parlanto:language:listen-target": "de",
      "parlanto:language:speak-source": "de",
      "parlanto:language:speak-target": "unknown",
    });
    expect(initialLanguageSettings()).toMatchObject({
      languageMode: "linked",
      listenSourceLang: "auto",
      speakTargetLang: "unknown",
    });
    localStorage.setItem("parlanto:language:speak-target", "fr");
    expect(initialLanguageSettings()).toMatchObject({
      languageMode: "linked",
      listenSourceLang: "fr",
      speakTargetLang: "fr",
    });
    localStorage.setItem("parlanto:language:speak-source", "ko");
    expect(initialLanguageSettings()).toMatchObject({
      languageMode: "independent",
      listenTargetLang: "de",
      speakSourceLang: "ko",
    });
  });

  it("an unsupported stored speak target loads as unknown; an invalid listen source as auto", () => {
    put({
      "parlanto:language:mode": "independent",
      "parlanto:language:speak-target": "tlh",
      "parlanto:language:listen-source": "xx",
    });
    expect(initialLanguageSettings()).toMatchObject({ speakTargetLang: "unknown", listenSourceLang: "auto" });
  });
});

describe("actions", () => {
  it("linked: choosing my own language as the other person's moves mine to the previous other", () => {
    const store = createLanguageSettingsStore({
      languageMode: "linked",
      listenSourceLang: "ja",
      listenTargetLang: "en",
      speakSourceLang: "en",
      speakTargetLang: "ja",
    });
    expect(store.setConversationCounterpartyLanguage("en")).toMatchObject({
      speakSourceLang: "ja",
      speakTargetLang: "en",
      listenSourceLang: "en",
      listenTargetLang: "ja",
    });
    const fresh = createLanguageSettingsStore({
      languageMode: "linked",
      listenSourceLang: "auto",
      listenTargetLang: "en",
      speakSourceLang: "en",
      speakTargetLang: "unknown",
    });
    expect(fresh.setConversationCounterpartyLanguage("en")).toMatchObject({
      speakSourceLang: "zh",
      speakTargetLang: "en",
    });
    expect(localStorage.getItem("parlanto:language:speak-source")).toBe("zh");
    expect(localStorage.getItem("subtitle:source-lang")).toBe('"en"');
  });

  it("independent: en -> en becomes en -> previous target, or zh", () => {
    const store = createLanguageSettingsStore({
      languageMode: "independent",
      listenSourceLang: "auto",
      listenTargetLang: "de",
      speakSourceLang: "de",
      speakTargetLang: "en",
    });
    expect(store.setListenLanguages("en", "en")).toMatchObject({ listenSourceLang: "en", listenTargetLang: "de" });
    const other = createLanguageSettingsStore({
      languageMode: "independent",
      listenSourceLang: "auto",
      listenTargetLang: "en",
      speakSourceLang: "de",
      speakTargetLang: "en",
    });
    expect(other.setListenLanguages("en", "en")).toMatchObject({
      listenSourceLang: "en",
      listenTargetLang: "zh",
      speakSourceLang: "de",
    });
  });

  it("linked: an automatic listen source makes the other person's language unknown", () => {
    const store = createLanguageSettingsStore({
      languageMode: "linked",
      listenSourceLang: "ja",
      listenTargetLang: "en",
      speakSourceLang: "en",
      speakTargetLang: "ja",
    });
    expect(store.setListenSourceLang("auto")).toMatchObject({
      listenSourceLang: "auto",
      speakTargetLang: "unknown",
      listenTargetLang: "en",
    });
    expect(store.setListenSourceLang("fr")).toMatchObject({ listenSourceLang: "fr", speakTargetLang: "fr" });
  });

  it("the detected language is suggested only with an automatic source, and accepted into the pair", () => {
    const store = createLanguageSettingsStore({
      languageMode: "linked",
      listenSourceLang: "auto",
      listenTargetLang: "en",
      speakSourceLang: "en",
      speakTargetLang: "unknown",
    });
    store.setDetectedLanguageCandidate("pt-BR");
    expect(store.get().suggestedCounterpartyLanguage).toBe("pt");
    store.setDetectedLanguageCandidate("en-GB");
    expect(store.get().suggestedCounterpartyLanguage).toBe("pt");
    expect(store.acceptDetectedCounterpartyLanguage()).toMatchObject({ listenSourceLang: "pt", speakTargetLang: "pt" });
    expect(store.get().suggestedCounterpartyLanguage).toBeNull();
    store.setDetectedLanguageCandidate("zh_Hant");
    expect(store.get().suggestedCounterpartyLanguage).toBeNull();

    const independent = createLanguageSettingsStore({
      languageMode: "independent",
      listenSourceLang: "auto",
      listenTargetLang: "en",
      speakSourceLang: "de",
      speakTargetLang: "unknown",
    });
    independent.setDetectedLanguageCandidate("zh_Hant");
    expect(independent.acceptDetectedCounterpartyLanguage()).toMatchObject({
      listenSourceLang: "zh",
      speakTargetLang: "zh",
      speakSourceLang: "de",
    });
  });

  it("switching back to linked rebuilds the linked form from the speak pair", () => {
    const store = createLanguageSettingsStore({
      languageMode: "independent",
      listenSourceLang: "ko",
      listenTargetLang: "fr",
      speakSourceLang: "de",
      speakTargetLang: "de",
    });
    expect(store.setLanguageMode("linked")).toEqual({
      languageMode: "linked",
      listenSourceLang: "ko",
      listenTargetLang: "de",
      speakSourceLang: "de",
      speakTargetLang: "ko",
    });
  });
});

describe("language dialog edits", async () => {
  const model = await import("../../../src/views/main/session/languageDialogModel");
  const linked = {
    languageMode: "linked" as const,
    listenSourceLang: "ja",
    listenTargetLang: "en",
    speakSourceLang: "en",
    speakTargetLang: "ja",
  };

  it("linked: an edit that makes the two equal moves the other field", () => {
    expect(model.setOther(linked, "en")).toEqual({
      draft: { ...linked, speakSourceLang: "ja", speakTargetLang: "en" },
      adjusted: true,
    });
    expect(model.setOther({ ...linked, speakTargetLang: "unknown" }, "en").draft).toMatchObject({
      speakSourceLang: "zh",
      speakTargetLang: "en",
    });
    expect(model.setMy(linked, "ja")).toEqual({
      draft: { ...linked, speakSourceLang: "ja", speakTargetLang: "en" },
      adjusted: true,
    });
    expect(model.setMy(linked, "de")).toEqual({ draft: { ...linked, speakSourceLang: "de" }, adjusted: false });
    expect(model.swap({ ...linked, speakTargetLang: "unknown" }).draft.speakTargetLang).toBe("unknown");
  });

  it("switching to independent pre-fills the listen pair; listen edits follow the pair rule", () => {
    const independent = model.setMode({ ...linked, speakTargetLang: "unknown" }, "independent").draft;
    expect(independent).toMatchObject({
      languageMode: "independent",
      listenSourceLang: "auto",
      listenTargetLang: "en",
    });
    expect(model.setListen({ ...independent, listenSourceLang: "de" }, "target", "de")).toMatchObject({
      draft: { listenSourceLang: "en", listenTargetLang: "de" },
      adjusted: true,
    });
  });
});
