// The shared core of the phrase queue: its store, item bookkeeping, and the
// host calls every part makes (translation and synthesis).
import { messageText, rejectionCode, type ErrorMessage } from "../shell/errorCodes";
import { accountStore } from "../service/accountState";
import { invokeCommand, type CommandArgs } from "../shell/bridge";
import { serverConnection } from "../service/serverConnection";
import {
  confirmMode as confirmModeKey,
  monitorSpeaker as monitorSpeakerKey,
  ttsSpeed as ttsSpeedKey,
} from "../storage/keys";
import { createStore } from "../stores/store";
import { toastStore } from "../stores/toast";
import { playbackMessage, type PlaybackMessageKey } from "../i18n/features/phraseQueue";
import { loadCustomPresets, voiceKey } from "./presets";
import { bySubmitOrder, queueVoiceSource, randomSuffix, type PlaybackQueueState, type QueueItem } from "./queueModel";

export function createQueueCore() {
  const store = createStore<PlaybackQueueState>({
    queue: [],
    currentId: null,
    currentPlaybackId: null,
    status: "idle",
    pauseAfterCurrentId: null,
    builtinPresets: [],
    customPresets: loadCustomPresets(),
    virtualMicDevice: null,
    sourceLang: "zh",
    targetLang: "en",
    ttsSpeed: ttsSpeedKey.read(),
    ttsGender: "female",
    presetLang: "en",
    confirmMode: confirmModeKey.read(),
    monitorSpeaker: monitorSpeakerKey.read(),
    speakMode: "type",
    typeGenerationEpoch: 0,
  });

  let submitCounter = 0;
  const get = store.get;
  const epoch = () => get().typeGenerationEpoch;
  const userId = () => accountStore.get().userId;
  const findItem = (id: string) => get().queue.find((i) => i.id === id);

  function patchItem(id: string, patch: Partial<QueueItem>): void {
    store.set((s) => ({ queue: s.queue.map((i) => (i.id === id ? { ...i, ...patch } : i)) }));
  }

  function toast(key: PlaybackMessageKey): void {
    const m = playbackMessage(key);
    toastStore.showToast(m.title, m.description, "error");
  }

  function newItemId(prefix: "q" | "p"): { id: string; order: number } {
    const order = ++submitCounter;
    return { id: `${prefix}-${Date.now()}-${order}-${randomSuffix()}`, order };
  }

  function appendItem(item: QueueItem): void {
    store.set((s) => ({ queue: [...s.queue, item].sort(bySubmitOrder) }));
  }

  /** The submit order of a new or retried item. */
  const nextOrder = () => ++submitCounter;
  /** Keeps later submit orders above `order`. */
  const keepOrderAbove = (order: number) => {
    submitCounter = Math.max(submitCounter, order);
  };

  // ---- host calls -----------------------------------------------------------------

  async function translate(
    text: string,
    targetLang: string,
    sourceLang: string,
    contextPackPrompt?: string,
  ): Promise<string> {
    const args: CommandArgs<"translate"> = { text, targetLang, sourceLang };
    if (contextPackPrompt) args.contextPackPrompt = contextPackPrompt;
    const answer = await invokeCommand("translate", args);
    return typeof answer === "string" ? answer.trim() : "";
  }

  async function synthesize(
    text: string,
    language: string,
    gender = get().ttsGender,
    speed = get().ttsSpeed,
  ): Promise<string> {
    const args: CommandArgs<"text_to_speech"> = {
      text,
      engine: "default",
      targetLang: language,
      gender,
      speed,
      language,
    };
    const voice = queueVoiceSource().chosenVoice(language);
    if (voice) args.voiceId = voice.id;
    const wav = await invokeCommand("text_to_speech", args);
    if (typeof wav !== "string" || wav === "") throw new Error("empty synthesis answer");
    return wav;
  }

  function currentVoiceKey(language: string, speed = get().ttsSpeed): string {
    const voice = queueVoiceSource().chosenVoice(language);
    return voiceKey({
      userId: userId(),
      language,
      voiceId: voice?.id ?? null,
      voiceVersion: voice?.version ?? null,
      gender: get().ttsGender,
      speed,
      model: queueVoiceSource().catalogModel(),
      baseUrl: serverConnection.get().serverBaseUrl,
    });
  }

  /** Marks an item failed in generation, dropping any audio it had. */
  function failItem(id: string, message: ErrorMessage, keep: Partial<QueueItem> = {}): void {
    patchItem(id, {
      ...keep,
      status: "failed",
      failureKind: "generation",
      failureDetail: messageText(message),
      failureCode: rejectionCode(message),
      wavBase64: null,
      audioPath: null,
      durationSec: 0,
      playbackId: null,
    });
  }

  async function translateOnly(
    text: string,
    targetLang?: string,
    contextPackPrompt?: string,
    sourceLang?: string,
  ): Promise<string> {
    const t = text.trim();
    if (!t) return "";
    const myEpoch = epoch();
    const answer = await translate(
      t,
      targetLang ?? get().targetLang,
      sourceLang ?? get().sourceLang,
      contextPackPrompt,
    );
    return epoch() === myEpoch ? answer : "";
  }

  return {
    store,
    get,
    epoch,
    userId,
    findItem,
    patchItem,
    toast,
    newItemId,
    appendItem,
    nextOrder,
    keepOrderAbove,
    translate,
    synthesize,
    currentVoiceKey,
    failItem,
    translateOnly,
  };
}

export type QueueCore = ReturnType<typeof createQueueCore>;
