// The reply composer of the main window and the owner of the live conversation.
// Typed (or recorded) source text, its optional previewed translation with the
// safety review, and the send through the phrase queue. The floating window
// edits the same state through the conversation sync.
import { invokeCommand } from "../shell/bridge";
import { safetyReviewEnabled as safetySetting, type TtsSpeed } from "../storage/keys";
import { createStore } from "../stores/store";
import type { TranscriptMode } from "../queue/queueModel";
import type { SafetyItem } from "./safetyChecks";

export type Owner = "main" | "subtitle";
export type FloatingLayout = "captions" | "reply";
export type SpeechInputSource = "type" | "voice";
export type { TranscriptMode };
export type PhraseBusy = "translate" | "save";

export interface ConversationUiState {
  owner: Owner;
  ownerEpoch: number;
  floatingLayout: FloatingLayout;
  inputText: string;
  translatedText: string;
  speechInputSource: SpeechInputSource;
  previewOpen: boolean;
  previewSafetyItems: SafetyItem[];
  translating: boolean;
  submitting: boolean;
  safetyReviewEnabled: boolean;
  presetsCollapsed: boolean;
  phraseEditor: unknown;
  phraseBusy: PhraseBusy | null;
}

/** The composer fields the conversation sync carries to the floating window. */
export const COMPOSER_FIELDS = [
  "inputText",
  "translatedText",
  "speechInputSource",
  "previewOpen",
  "previewSafetyItems",
  "safetyReviewEnabled",
  "presetsCollapsed",
  "phraseEditor",
  "phraseBusy",
] as const;

/** What the composer needs of the phrase queue. */
export interface ComposerQueue {
  get(): { confirmMode: boolean; speakMode: "type" | "voice"; ttsSpeed: TtsSpeed };
  submitAndGenerate(
    text: string,
    contextPackPrompt?: string,
    mode?: TranscriptMode,
  ): Promise<{ queueId: string } | null>;
  enqueueTranslated(original: string, translated: string, mode?: TranscriptMode): Promise<{ queueId: string } | null>;
  cancelTypeGeneration(): void;
  setConfirmMode(on: boolean): void;
  setTtsSpeed(speed: TtsSpeed): void;
}

export interface ComposerDeps {
  queue: () => ComposerQueue | null;
  speakPair: () => { sourceLang: string; targetLang: string };
  /** The other person's language is known. */
  counterpartyKnown: () => boolean;
  /** Signed in, else the sign-in requirement is shown and false answered. */
  requireSignedIn: () => boolean;
  /** True (and the sign-in requirement shown) for an AUTH_REQUIRED failure. */
  handleAuthRequired: (error: unknown) => boolean;
  /** The glossary context of the active speak pack for the speak pair. */
  prepareContext: () => Promise<string | undefined>;
  /** The warning notice asking for the other person's language. */
  warnCounterparty: () => void;
  /** The translation failure toast. */
  showTranslateFailed: () => void;
  invoke?: typeof invokeCommand;
}

interface SpeakVoiceDraft {
  original_text?: unknown;
  translated_text?: unknown;
  safety_items?: unknown;
}

function readSafetyItems(value: unknown): SafetyItem[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((v) => {
    if (!v || typeof v !== "object") return [];
    const r = v as Record<string, unknown>;
    const list = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : []);
    return typeof r.kind === "string" ? [{ kind: r.kind, source: list(r.source), translated: list(r.translated) }] : [];
  });
}

/** The source text with another line added; nothing added for a blank text. */
export function appendLine(current: string, text: string): string {
  if (text.trim() === "") return current;
  if (current === "" || /\s$/.test(current)) return current + text;
  return `${current}\n${text}`;
}

/** A source text the main button can send: it holds a letter or a digit. */
export const hasSendableText = (text: string) => /[\p{L}\p{N}]/u.test(text);

export function initialConversationUi(): ConversationUiState {
  return {
    owner: "main",
    ownerEpoch: 0,
    floatingLayout: "captions",
    inputText: "",
    translatedText: "",
    speechInputSource: "type",
    previewOpen: false,
    previewSafetyItems: [],
    translating: false,
    submitting: false,
    safetyReviewEnabled: safetySetting.read(),
    presetsCollapsed: false,
    phraseEditor: null,
    phraseBusy: null,
  };
}

export function createConversationUiStore(deps: ComposerDeps) {
  const store = createStore<ConversationUiState>(initialConversationUi());
  const invoke = deps.invoke ?? invokeCommand;
  let actionGeneration = 0;
  let busy = false;
  const modesByQueueId = new Map<string, TranscriptMode>();

  const cleared = {
    inputText: "",
    translatedText: "",
    previewOpen: false,
    previewSafetyItems: [] as SafetyItem[],
    speechInputSource: "type" as const,
  };

  function transcriptMode(): TranscriptMode {
    if (store.get().speechInputSource === "type") return "type";
    return store.get().safetyReviewEnabled ? "safe" : "confirm";
  }

  function inputSourceNow(): SpeechInputSource {
    return deps.queue()?.get().speakMode === "voice" ? "voice" : "type";
  }

  /** Stops waiting for the running action; its answer is dropped. */
  function cancel(): void {
    actionGeneration++;
    busy = false;
    deps.queue()?.cancelTypeGeneration();
    store.set({ submitting: false, translating: false });
  }

  function cancelRunning(): void {
    if (busy) cancel();
  }

  function setSource(text: string): void {
    cancelRunning();
    store.set({
      inputText: text,
      translatedText: "",
      previewOpen: false,
      previewSafetyItems: [],
      speechInputSource: inputSourceNow(),
    });
  }

  function appendSource(text: string): void {
    setSource(appendLine(store.get().inputText, text));
  }

  function setTranslation(text: string): void {
    store.set({ translatedText: text, previewSafetyItems: [] });
  }

  function setSafety(on: boolean): void {
    safetySetting.write(on);
    store.set({ safetyReviewEnabled: on });
  }

  /** The speak pair or the active speak pack changed: the translation no longer fits. */
  function speakContextChanged(): void {
    if (busy) cancel();
    else deps.queue()?.cancelTypeGeneration();
    store.set({ translatedText: "", previewOpen: false, previewSafetyItems: [] });
  }

  function failed(generation: number, error: unknown): void {
    if (generation !== actionGeneration) return;
    if (!deps.handleAuthRequired(error)) deps.showTranslateFailed();
  }

  function remember(answer: { queueId: string } | null, mode: TranscriptMode): void {
    if (answer?.queueId) modesByQueueId.set(answer.queueId, mode);
  }

  function begin(flag: "submitting" | "translating"): number {
    const generation = ++actionGeneration;
    busy = true;
    store.set({ [flag]: true });
    return generation;
  }

  function finish(generation: number, flag: "submitting" | "translating"): void {
    if (generation !== actionGeneration) return;
    busy = false;
    store.set({ [flag]: false });
  }

  function canStart(text: string): boolean {
    if (text === "" || busy) return false;
    if (!deps.counterpartyKnown()) {
      deps.warnCounterparty();
      return false;
    }
    return deps.requireSignedIn();
  }

  /** Translates and sends the source at once. */
  async function direct(): Promise<void> {
    const source = store.get().inputText.trim();
    if (!hasSendableText(source) || !canStart(source)) return;
    const mode = transcriptMode();
    const generation = begin("submitting");
    try {
      const context = await deps.prepareContext();
      if (generation !== actionGeneration) return;
      const queue = deps.queue();
      if (!queue) throw new Error("phrase queue unavailable");
      const answer = await queue.submitAndGenerate(source, context, mode);
      remember(answer, mode);
      if (generation !== actionGeneration) return;
      store.set(cleared);
    } catch (error) {
      failed(generation, error);
    } finally {
      finish(generation, "submitting");
    }
  }

  /** Translates only, opening the translation for review. */
  async function preview(): Promise<void> {
    const source = store.get().inputText.trim();
    if (!hasSendableText(source) || !canStart(source)) return;
    const generation = begin("translating");
    try {
      const context = await deps.prepareContext();
      if (generation !== actionGeneration) return;
      const pair = deps.speakPair();
      const draft = await invoke("preview_speak_voice_translation", {
        config: {
          original_text: source,
          source_lang: pair.sourceLang,
          target_lang: pair.targetLang,
          safety_review: store.get().safetyReviewEnabled,
          context_pack_prompt: context ?? null,
        },
      });
      if (generation !== actionGeneration) return;
      store.set({
        translatedText: typeof draft?.translated_text === "string" ? draft.translated_text : "",
        previewSafetyItems: readSafetyItems(draft?.safety_items),
        previewOpen: true,
      });
    } catch (error) {
      if (generation === actionGeneration) console.warn("[speak] preview translation failed:", error);
      failed(generation, error);
    } finally {
      finish(generation, "translating");
    }
  }

  /** Sends the reviewed (and maybe edited) translation. */
  async function confirmed(): Promise<void> {
    const translated = store.get().translatedText.trim();
    if (!canStart(translated)) return;
    const source = store.get().inputText.trim();
    const mode = transcriptMode();
    const generation = begin("submitting");
    try {
      const queue = deps.queue();
      if (!queue) throw new Error("phrase queue unavailable");
      const answer = await queue.enqueueTranslated(source || translated, translated, mode);
      remember(answer, mode);
      if (generation !== actionGeneration) return;
      store.set(cleared);
    } catch (error) {
      failed(generation, error);
    } finally {
      finish(generation, "submitting");
    }
  }

  return {
    subscribe: store.subscribe,
    get: store.get,
    select: store.select,
    /** Another window takes or gives back the conversation; the epoch counts the changes. */
    setOwner(owner: Owner) {
      if (store.get().owner === owner) return;
      store.set((s) => ({ owner, ownerEpoch: s.ownerEpoch + 1 }));
    },
    setFloatingLayout(layout: FloatingLayout) {
      if (layout === "captions" || layout === "reply") store.set({ floatingLayout: layout });
    },
    getSourceText: () => store.get().inputText,
    setSource,
    appendSource,
    setTranslation,
    setSafety,
    setReview: (on: boolean) => deps.queue()?.setConfirmMode(on),
    setSpeed: (speed: TtsSpeed) => deps.queue()?.setTtsSpeed(speed),
    setSpeechInputSource: (source: SpeechInputSource) => store.set({ speechInputSource: source }),
    setPreviewOpen: (open: boolean) => store.set({ previewOpen: open }),
    setPresetsCollapsed: (on: boolean) => store.set({ presetsCollapsed: on }),
    setPhraseEditor: (editor: unknown) => store.set({ phraseEditor: editor ?? null }),
    setPhraseBusy: (action: PhraseBusy | null) => store.set({ phraseBusy: action }),
    /** A recorded utterance: appended to the source, with its translation (when any) open for review. */
    takeVoiceDraft(original: string, translated: string) {
      cancelRunning();
      store.set((s) => ({
        inputText: appendLine(s.inputText, original.trim()),
        translatedText: translated,
        previewOpen: translated.trim() !== "",
        previewSafetyItems: [],
        speechInputSource: "voice",
      }));
    },
    /** Empties the source (the "Clear draft" button). */
    clearDraft: () => setSource(""),
    /** Composer fields handed back by the floating window; fields of the wrong type are ignored. */
    applyDraft(draft: Partial<Record<(typeof COMPOSER_FIELDS)[number], unknown>>) {
      const patch: Partial<ConversationUiState> = {};
      if (typeof draft.inputText === "string") patch.inputText = draft.inputText;
      if (typeof draft.translatedText === "string") patch.translatedText = draft.translatedText;
      if (draft.speechInputSource === "type" || draft.speechInputSource === "voice")
        patch.speechInputSource = draft.speechInputSource;
      if (typeof draft.previewOpen === "boolean") patch.previewOpen = draft.previewOpen;
      if (Array.isArray(draft.previewSafetyItems)) patch.previewSafetyItems = readSafetyItems(draft.previewSafetyItems);
      if (typeof draft.presetsCollapsed === "boolean") patch.presetsCollapsed = draft.presetsCollapsed;
      if ("phraseEditor" in draft) patch.phraseEditor = draft.phraseEditor ?? null;
      if (draft.phraseBusy === null || draft.phraseBusy === "translate" || draft.phraseBusy === "save")
        patch.phraseBusy = draft.phraseBusy;
      if (typeof draft.safetyReviewEnabled === "boolean") setSafety(draft.safetyReviewEnabled);
      store.set(patch);
    },
    /** Texts restored after an update. */
    restoreTexts(inputText: string, translatedText: string) {
      store.set({ inputText, translatedText, previewOpen: translatedText.trim() !== "" });
    },
    isBusy: () => busy,
    direct,
    preview,
    confirmed,
    cancel,
    cancelRunning,
    speakContextChanged,
    /** The transcript mode of the reply that created a queue item. */
    transcriptModeFor: (queueId: string): TranscriptMode | undefined => modesByQueueId.get(queueId),
  };
}

export type ConversationUiStore = ReturnType<typeof createConversationUiStore>;
