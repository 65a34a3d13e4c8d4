// Typed and reviewed speech in the phrase queue: each submission is
// translated (unless already reviewed), synthesised, slowed to the typed pace
// where asked, and queued; failures stay in the list to be retried.
import { pageError } from "../diagnostics/nativeErrors";
import { isSignedIn } from "../service/accountState";
import { promptSignIn, SignInRequiredError } from "../account/signInGate";
import { errorMessage, errorText } from "../shell/bridge";
import { rejectionCode } from "../shell/errorCodes";
import type { TtsGender, TtsSpeed } from "../storage/keys";
import { wavDurationSeconds } from "../audio/wav";
import { stretchTypedSpeech } from "./stretch";
import type { QueueCore } from "./queueCore";
import type { QueuePlayback } from "./queuePlayback";
import type { QueuePhrases } from "./queuePhrases";
import {
  blankItem,
  bySubmitOrder,
  reportQueueRuntimeError,
  type GenerateAnswer,
  type RuntimeErrorReport,
  type QueueItem,
  type RetrySource,
  type TranscriptMode,
} from "./queueModel";

export function createSpeechGeneration(core: QueueCore, playback: QueuePlayback, phrases: QueuePhrases) {
  const {
    store,
    get,
    epoch,
    findItem,
    patchItem,
    toast,
    newItemId,
    appendItem,
    nextOrder,
    translate,
    synthesize,
    failItem,
  } = core;
  const { startFirstQueuedIfIdle } = playback;
  const { findPreset, preparePresetAudio } = phrases;

  function reportGenerationFailure(stage: "llm" | "tts", error: unknown): void {
    const message = errorText(error);
    const report: RuntimeErrorReport = {
      direction: "speak",
      stage,
      service: stage,
      affectedFeature: stage === "llm" ? "speak_translation" : "voice_output",
      message,
    };
    const record = rejectionCode(error);
    if (record) report.personText = record;
    reportQueueRuntimeError(report);
    console.error("[queue] 生成失败:", message);
    toast("generation");
  }

  /** Synthesis, the typed pace and the move to "queued"; null when cancelled or removed. */
  async function finishGeneration(
    id: string,
    translated: string,
    stretch: boolean,
    myEpoch: number | null,
    speed: TtsSpeed,
    language: string,
    gender: TtsGender,
  ): Promise<boolean> {
    const cancelled = () => myEpoch !== null && epoch() !== myEpoch;
    if (!isSignedIn()) {
      promptSignIn();
      throw new SignInRequiredError();
    }
    let wav = await synthesize(translated, language, gender, speed);
    if (cancelled()) return false;
    if (stretch) {
      wav = await stretchTypedSpeech(wav, speed);
      if (cancelled()) return false;
    }
    const item = findItem(id);
    if (!item || item.status !== "generating") return false;
    patchItem(id, {
      status: "queued",
      translatedText: translated,
      wavBase64: wav,
      durationSec: wavDurationSeconds(wav),
    });
    startFirstQueuedIfIdle();
    return true;
  }

  async function submitAndGenerate(
    text: string,
    contextPackPrompt?: string,
    transcriptMode: TranscriptMode = "type",
  ): Promise<GenerateAnswer | null> {
    const original = text.trim();
    if (!original) return null;
    const myEpoch = epoch();
    const { id, order } = newItemId("q");
    const { sourceLang, targetLang, ttsGender, ttsSpeed } = get();
    const retrySource: RetrySource = { kind: "type", sourceLang, targetLang };
    if (contextPackPrompt) retrySource.contextPackPrompt = contextPackPrompt;
    appendItem(blankItem(id, order, original, transcriptMode, sourceLang, targetLang, retrySource));
    let stage: "llm" | "tts" = "llm";
    let translated = "";
    try {
      translated = await translate(original, targetLang, sourceLang, contextPackPrompt);
      if (epoch() !== myEpoch) return null;
      if (!translated) throw new Error("empty translation");
      stage = "tts";
      const done = await finishGeneration(
        id,
        translated,
        transcriptMode === "type",
        myEpoch,
        ttsSpeed,
        targetLang,
        ttsGender,
      );
      return done ? { original, translated, queueId: id } : null;
    } catch (error) {
      if (epoch() !== myEpoch) return null;
      if (error instanceof SignInRequiredError) {
        failItem(id, errorMessage(error), { translatedText: translated });
        return null;
      }
      reportGenerationFailure(stage, error);
      failItem(id, errorMessage(error), translated ? { translatedText: translated } : {});
      return null;
    }
  }

  async function enqueueTranslated(
    original: string,
    translated: string,
    transcriptMode: TranscriptMode = "type",
  ): Promise<GenerateAnswer | null> {
    const o = original.trim();
    const t = translated.trim();
    if (!o || !t) return null;
    const myEpoch = epoch();
    const { id, order } = newItemId("q");
    const { sourceLang, targetLang, ttsGender, ttsSpeed } = get();
    appendItem({
      ...blankItem(id, order, o, transcriptMode, sourceLang, targetLang, { kind: "confirmed", targetLang }),
      translatedText: t,
    });
    try {
      const done = await finishGeneration(id, t, transcriptMode === "type", myEpoch, ttsSpeed, targetLang, ttsGender);
      return done ? { original: o, translated: t, queueId: id } : null;
    } catch (error) {
      if (epoch() !== myEpoch) return null;
      if (!(error instanceof SignInRequiredError)) reportGenerationFailure("tts", error);
      failItem(id, errorMessage(error), { translatedText: t });
      return null;
    }
  }

  function cancelTypeGeneration(): void {
    store.set((s) => ({
      typeGenerationEpoch: s.typeGenerationEpoch + 1,
      queue: s.queue.filter((i) => !(i.id.startsWith("q-") && i.status === "generating")),
    }));
  }

  async function retryFailed(id: string): Promise<boolean> {
    const item = findItem(id);
    if (!item || item.status !== "failed") return false;
    const s = get();
    const source: RetrySource = item.retrySource ?? {
      kind: "type",
      sourceLang: s.sourceLang,
      targetLang: s.targetLang,
    };
    if (source.kind === "preset") {
      if (!findPreset(source.presetId) || !isSignedIn()) return false;
    }
    const order = nextOrder();
    store.set((st) => ({
      queue: st.queue
        .map((i): QueueItem =>
          i.id === id
            ? {
                ...i,
                status: "generating",
                submitOrder: order,
                failureKind: undefined,
                failureDetail: undefined,
                wavBase64: null,
                audioPath: null,
                durationSec: 0,
                playbackId: null,
              }
            : i,
        )
        .sort(bySubmitOrder),
    }));
    if (source.kind === "preset") {
      try {
        if (!findPreset(source.presetId)) throw pageError("PHRASE_DELETED");
        const audio = await preparePresetAudio(source.presetId, source.presetLang);
        if (!audio.audioPath) throw pageError("PHRASE_AUDIO_MISSING");
        if (findItem(id)?.status !== "generating") return false;
        patchItem(id, {
          status: "queued",
          audioPath: audio.audioPath,
          durationSec: audio.durationSec,
          translatedText: audio.text,
        });
        startFirstQueuedIfIdle();
        return true;
      } catch (error) {
        if (findItem(id)?.status !== "generating") return false;
        toast("generation");
        failItem(id, errorMessage(error));
        return false;
      }
    }
    const myEpoch = epoch();
    let translated = item.translatedText.trim();
    let stage: "llm" | "tts" = "tts";
    try {
      if (!translated) {
        if (source.kind !== "type") throw pageError("TRANSLATION_MISSING");
        stage = "llm";
        translated = await translate(item.sourceText, source.targetLang, source.sourceLang, source.contextPackPrompt);
        if (epoch() !== myEpoch) return false;
        if (!translated) throw pageError("TRANSLATION_MISSING");
        stage = "tts";
      }
      const stretch = source.kind === "type" || item.transcriptMode === "type";
      return await finishGeneration(id, translated, stretch, myEpoch, s.ttsSpeed, item.targetLang, s.ttsGender);
    } catch (error) {
      if (epoch() !== myEpoch || findItem(id)?.status !== "generating") return false;
      if (!(error instanceof SignInRequiredError)) reportGenerationFailure(stage, error);
      failItem(id, errorMessage(error), translated ? { translatedText: translated } : {});
      return false;
    }
  }

  return { submitAndGenerate, enqueueTranslated, cancelTypeGeneration, retryFailed };
}
