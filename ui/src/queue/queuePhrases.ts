// Common phrases in the phrase queue: built-in and custom phrases, their
// versions per language with cached audio, previews, and playing one now
// (urgent, dropping what was pending) or after what is queued.
import { pageError } from "../diagnostics/nativeErrors";
import { isSignedIn } from "../service/accountState";
import { promptSignIn, SignInRequiredError } from "../account/signInGate";
import { isTranslationLanguage } from "../languages/languages";
import { originText } from "../i18n/features/phraseQueue";
import { invokeCommand, errorMessage, errorText } from "../shell/bridge";
import { presetsStorage, type TtsSpeed } from "../storage/keys";
import { wavDurationSeconds } from "../audio/wav";
import {
  audioCacheKey,
  buildBuiltinPresets,
  detectOriginLanguage,
  displayText,
  originLanguage,
  takeNextPresetId,
  versionText,
  type PhrasePreset,
  type PhraseVersion,
} from "./presets";
import type { QueueCore } from "./queueCore";
import type { QueuePlayback } from "./queuePlayback";
import { blankItem, isPending, queueVoiceSource, type QueueItem } from "./queueModel";

export function createQueuePhrases(core: QueueCore, playback: QueuePlayback) {
  const {
    store,
    get,
    userId,
    findItem,
    patchItem,
    toast,
    newItemId,
    appendItem,
    translate,
    synthesize,
    currentVoiceKey,
    failItem,
    translateOnly,
  } = core;
  const { startFirstQueuedIfIdle, stopPlayback } = playback;
  const presetRuns = new Map<string, Promise<{ text: string; audioPath: string; durationSec: number }>>();
  const textRuns = new Map<string, Promise<string | null>>();

  function findPreset(id: number): PhrasePreset | undefined {
    const s = get();
    return s.customPresets.find((p) => p.id === id) ?? s.builtinPresets.find((p) => p.id === id);
  }

  function storePresets(custom: PhrasePreset[] | null, builtin: PhrasePreset[] | null): void {
    if (custom) {
      store.set({ customPresets: custom });
      presetsStorage.writeCustom(custom);
    }
    if (builtin) {
      store.set({ builtinPresets: builtin });
      presetsStorage.writeBuiltin(builtin);
    }
  }

  function setVersion(id: number, language: string, version: PhraseVersion): void {
    const s = get();
    const apply = (list: PhrasePreset[]) =>
      list.map((p) => (p.id === id ? { ...p, translations: { ...p.translations, [language]: version } } : p));
    if (s.customPresets.some((p) => p.id === id)) storePresets(apply(s.customPresets), null);
    else if (s.builtinPresets.some((p) => p.id === id)) storePresets(null, apply(s.builtinPresets));
  }

  function initializeBuiltinPresets(language: string): void {
    const stored = presetsStorage.readBuiltin();
    if (stored && stored.length > 0) {
      store.set({ builtinPresets: stored as PhrasePreset[] });
      return;
    }
    storePresets(null, buildBuiltinPresets(language));
  }

  async function releaseFile(path: string | null | undefined): Promise<void> {
    if (!path) return;
    const s = get();
    if (s.queue.some((i) => i.audioPath === path)) return;
    const used = [...s.customPresets, ...s.builtinPresets].some((p) =>
      Object.values(p.translations).some((v) => v.audioPath === path),
    );
    if (used) return;
    try {
      await invokeCommand("delete_audio_file", { path });
    } catch {
      /* a file left behind is only cache */
    }
  }

  function phraseUnchanged(user: string | null, snapshot: PhrasePreset, language: string): boolean {
    if (userId() !== user || !isSignedIn()) return false;
    if (!snapshot.custom) return true;
    const now = get().customPresets.find((p) => p.id === snapshot.id);
    return (
      !!now &&
      now.sourceText === snapshot.sourceText &&
      now.sourceLanguage === snapshot.sourceLanguage &&
      versionText(now, language) === versionText(snapshot, language)
    );
  }

  const presetLog = (line: string, value?: unknown) =>
    console.info(value === undefined ? line : `${line} ${JSON.stringify(value)}`);

  /** The phrase's audio in a language: reused while its voice key holds, else made and saved. */
  async function preparePresetAudio(
    presetId: number,
    language = get().presetLang,
  ): Promise<{ text: string; audioPath: string; durationSec: number }> {
    await queueVoiceSource().catalogReady();
    const preset = findPreset(presetId);
    if (!preset) throw pageError("PHRASE_DELETED");
    const runKey = JSON.stringify([
      userId(),
      presetId,
      preset.sourceText,
      originLanguage(preset),
      language,
      preset.translations[language]?.text ?? null,
      currentVoiceKey(language),
    ]);
    const running = presetRuns.get(runKey);
    if (running) return running;
    const run = preparePresetAudioOnce(preset, language).finally(() => presetRuns.delete(runKey));
    presetRuns.set(runKey, run);
    return run;
  }

  async function preparePresetAudioOnce(
    preset: PhrasePreset,
    language: string,
  ): Promise<{ text: string; audioPath: string; durationSec: number }> {
    const user = userId();
    const key = currentVoiceKey(language);
    let text = versionText(preset, language);
    let audioPath: string | null = null;
    let durationSec = 0;
    const stored = preset.translations[language];
    if (stored?.audioPath && stored.voiceKey === key && text === stored.text) {
      try {
        if ((await invokeCommand("audio_file_exists", { path: stored.audioPath })) === true) {
          audioPath = stored.audioPath;
          durationSec = stored.durationSec;
        }
      } catch {
        audioPath = null;
      }
    }
    if (preset.custom && !text) {
      text = await ensurePresetText(preset.id, language);
      if (!text) throw new Error(originText("confirm"));
    }
    if (!audioPath && !isSignedIn()) {
      promptSignIn();
      throw new SignInRequiredError();
    }
    if (!preset.custom && !text) {
      presetLog("[preset] translate input:", { targetLang: language, textLength: preset.sourceText.length });
      text = await translate(preset.sourceText, language, "auto");
      presetLog("[preset] translate success:", { targetLang: language, textLength: text.length });
      if (!text) throw pageError("PHRASE_AUDIO_MISSING");
    }
    const snapshot = findPreset(preset.id) ?? preset;
    let saved: string | null = null;
    if (!audioPath) {
      const { ttsGender: gender, ttsSpeed: speed } = get();
      presetLog("[preset] tts input:", { targetLang: language, textLength: text!.length, gender, speed });
      const wav = await synthesize(text!, language, gender, speed);
      presetLog("[preset] tts success:", { targetLang: language, audio_size: wav.length });
      durationSec = wavDurationSeconds(wav);
      if (!phraseUnchanged(user, snapshot, language)) throw new Error(originText("changed"));
      const cacheKey = await audioCacheKey(preset.id, language, key, text!);
      saved = await invokeCommand("save_audio_file", { wavBase64: wav, key: cacheKey });
      audioPath = saved;
      presetLog("[preset] audio saved:", { presetId: preset.id, presetLang: language });
    }
    if (!phraseUnchanged(user, snapshot, language)) {
      await releaseFile(saved);
      throw new Error(originText("changed"));
    }
    const previous = findPreset(preset.id)?.translations[language]?.audioPath;
    setVersion(preset.id, language, { text: text!, audioPath, durationSec, voiceKey: key });
    if (previous && previous !== audioPath) await releaseFile(previous);
    return { text: text!, audioPath: audioPath!, durationSec };
  }

  /** A version text of a phrase in `language`, translated from its original when missing. */
  async function ensurePresetText(presetId: number, language: string): Promise<string | null> {
    const preset = findPreset(presetId);
    if (!preset) return null;
    const existing = versionText(preset, language);
    if (existing) return existing;
    const origin = originLanguage(preset);
    if (!origin) throw new Error(originText("confirm"));
    if (!isSignedIn()) return null;
    const user = userId();
    const runKey = JSON.stringify([user, presetId, preset.sourceText, origin, language]);
    const running = textRuns.get(runKey);
    if (running) return running;
    const run = (async () => {
      const text = (await translateOnly(preset.sourceText, language, undefined, origin)).trim();
      if (!text || userId() !== user) return null;
      const now = findPreset(presetId);
      if (!now) return null;
      if (now.custom && (now.sourceText !== preset.sourceText || originLanguage(now) !== origin)) return null;
      const appeared = versionText(now, language);
      if (appeared) return appeared;
      if (!now.custom) return text;
      setVersion(presetId, language, { text, audioPath: null, durationSec: 0, voiceKey: null });
      return text;
    })().finally(() => textRuns.delete(runKey));
    textRuns.set(runKey, run);
    return run;
  }

  /** The phrase's audio in `language` read back from the host's cache, for playing in the page. */
  async function preparePresetPreview(presetId: number, language: string): Promise<string> {
    const audio = await preparePresetAudio(presetId, language);
    if (!audio.audioPath) throw pageError("PHRASE_AUDIO_MISSING");
    return invokeCommand("read_cached_audio", { path: audio.audioPath });
  }

  function phraseItem(preset: PhrasePreset): { item: QueueItem; text: string } | null {
    const s = get();
    const text = displayText(preset, s.sourceLang).trim();
    if (!text) return null;
    const { id, order } = newItemId("p");
    const sourceLang = versionText(preset, s.sourceLang) ? s.sourceLang : (originLanguage(preset) ?? s.sourceLang);
    const item = blankItem(id, order, text, "type", sourceLang, s.presetLang, {
      kind: "preset",
      presetId: preset.id,
      presetLang: s.presetLang,
    });
    return { item, text };
  }

  /** The phrase's queue item, or null when the phrase is gone, has no text, or nobody is signed in (then the sign-in prompt opens). */
  function preparedPreset(presetId: number): { item: QueueItem; text: string } | null {
    const preset = findPreset(presetId);
    if (!preset) return null;
    const made = phraseItem(preset);
    if (!made) return null;
    if (!isSignedIn()) {
      promptSignIn();
      return null;
    }
    return made;
  }

  async function playPresetUrgent(presetId: number): Promise<boolean> {
    const made = preparedPreset(presetId);
    if (!made) return false;
    const s = get();
    const wasPaused = s.status === "paused";
    presetLog("[preset] urgent play:", {
      id: presetId,
      textLength: made.text.length,
      presetLang: s.presetLang,
      wasPaused,
    });
    const { item } = made;
    appendItem(item);
    void stopPlayback();
    store.set((st) => ({
      queue: st.queue.map((i) =>
        i.id !== item.id && isPending(i) ? { ...i, status: "played" as const, playbackId: null } : i,
      ),
      status: wasPaused ? "paused" : "idle",
      currentId: null,
      currentPlaybackId: null,
      pauseAfterCurrentId: null,
    }));
    try {
      const audio = await preparePresetAudio(presetId, s.presetLang);
      if (!audio.audioPath) throw pageError("PHRASE_AUDIO_MISSING");
      if (findItem(item.id)?.status !== "generating") return false;
      patchItem(item.id, {
        status: "queued",
        audioPath: audio.audioPath,
        durationSec: audio.durationSec,
        translatedText: audio.text,
      });
      if (wasPaused) {
        presetLog("[preset] paused during urgent insert, queued only");
        return true;
      }
      startFirstQueuedIfIdle();
      return true;
    } catch (error) {
      const message = errorText(error);
      console.error(`[preset] 插播失败: ${message}`);
      toast("urgent");
      if (findItem(item.id)) failItem(item.id, errorMessage(error));
      return false;
    }
  }

  async function playPresetAppend(presetId: number): Promise<boolean> {
    const made = preparedPreset(presetId);
    if (!made) return false;
    const s = get();
    presetLog("[preset] append play:", { id: presetId, textLength: made.text.length, presetLang: s.presetLang });
    const { item } = made;
    appendItem(item);
    try {
      const audio = await preparePresetAudio(presetId, s.presetLang);
      if (!audio.audioPath) throw pageError("PHRASE_AUDIO_MISSING");
      if (findItem(item.id)?.status !== "generating") return false;
      patchItem(item.id, {
        status: "queued",
        audioPath: audio.audioPath,
        durationSec: audio.durationSec,
        translatedText: audio.text,
      });
      startFirstQueuedIfIdle();
      return true;
    } catch (error) {
      const message = errorText(error);
      console.error(`[preset] 追加失败: ${message}`);
      toast("append");
      if (findItem(item.id)) failItem(item.id, errorMessage(error));
      return false;
    }
  }

  async function synthesizeVersion(id: number, translation: string, speed: TtsSpeed): Promise<PhraseVersion> {
    await queueVoiceSource().catalogReady();
    if (!isSignedIn()) {
      promptSignIn();
      throw new SignInRequiredError();
    }
    const language = get().presetLang;
    const key = currentVoiceKey(language, speed);
    const wav = await synthesize(translation, language, get().ttsGender, speed);
    const path = await invokeCommand("save_audio_file", {
      wavBase64: wav,
      key: await audioCacheKey(id, language, key, translation),
    });
    return { text: translation, audioPath: path, durationSec: wavDurationSeconds(wav), voiceKey: key };
  }

  async function addCustomPresetConfirmed(
    original: string,
    translation: string,
    speed: TtsSpeed,
    origin?: string,
  ): Promise<PhrasePreset | null> {
    const o = original.trim();
    const t = translation.trim();
    if (!o || !t) return null;
    const language = origin ?? detectOriginLanguage(o);
    if (!language) return null;
    const id = takeNextPresetId([...get().customPresets]);
    const preset: PhrasePreset = { id, sourceText: o, sourceLanguage: language, custom: true, translations: {} };
    store.set((s) => ({ customPresets: [...s.customPresets, preset] }));
    try {
      const version = await synthesizeVersion(id, t, speed);
      const done = { ...preset, translations: { [get().presetLang]: version } };
      storePresets(
        get().customPresets.map((p) => (p.id === id ? done : p)),
        null,
      );
      return done;
    } catch (error) {
      console.error(`[preset] 生成固定音频失败: ${errorText(error)}`);
      toast("save");
      store.set((s) => ({ customPresets: s.customPresets.filter((p) => p.id !== id) }));
      return null;
    }
  }

  async function updateCustomPresetTranslation(id: number, translation: string, speed: TtsSpeed): Promise<void> {
    try {
      const language = get().presetLang;
      const version = await synthesizeVersion(id, translation.trim(), speed);
      const previous = get().customPresets.find((p) => p.id === id)?.translations[language]?.audioPath;
      setVersion(id, language, version);
      if (previous && previous !== version.audioPath) await releaseFile(previous);
    } catch (error) {
      console.error(`[preset] 更新译文失败: ${errorText(error)}`);
      toast("update");
      throw error;
    }
  }

  async function updateCustomPresetTexts(
    snapshot: PhrasePreset,
    original: string,
    origin: string,
    versions: Record<string, string>,
    removed: string[] = [],
  ): Promise<boolean> {
    const now = get().customPresets.find((p) => p.id === snapshot.id);
    const o = original.trim();
    if (!now || !o || !isTranslationLanguage(origin)) return false;
    if (now.sourceText !== snapshot.sourceText || now.sourceLanguage !== snapshot.sourceLanguage) return false;
    const langs = new Set([...Object.keys(now.translations), ...Object.keys(snapshot.translations)]);
    for (const l of langs) if (now.translations[l]?.text !== snapshot.translations[l]?.text) return false;
    const originVersion = now.translations[origin]?.text;
    if (originVersion !== undefined && originVersion !== o && versions[origin] === undefined) return false;
    if (versions[origin] !== undefined && versions[origin].trim() !== o) return false;
    for (const l of removed) if (!isTranslationLanguage(l) || l === origin || versions[l] !== undefined) return false;
    const translations: Record<string, PhraseVersion> = {};
    for (const [l, v] of Object.entries(now.translations)) if (!removed.includes(l)) translations[l] = v;
    const released: string[] = [];
    for (const l of removed) if (now.translations[l]?.audioPath) released.push(now.translations[l].audioPath!);
    for (const [l, text] of Object.entries(versions)) {
      const t = text.trim();
      if (!isTranslationLanguage(l) || !t) return false;
      const old = translations[l];
      if (old && old.text === t) continue;
      if (old?.audioPath) released.push(old.audioPath);
      translations[l] = { text: t, audioPath: null, durationSec: 0, voiceKey: null };
    }
    if (removed.length > 0 && !Object.entries(translations).some(([l, v]) => l !== origin && v.text.trim()))
      return false;
    const next = get().customPresets.map((p) =>
      p.id === now.id ? { ...p, sourceText: o, sourceLanguage: origin, translations } : p,
    );
    if (!presetsStorage.writeCustom(next)) return false;
    store.set({ customPresets: next });
    for (const path of released) await releaseFile(path);
    return true;
  }

  function setCustomPresetSourceLanguage(id: number, language: string): boolean {
    if (language !== "unknown" && !isTranslationLanguage(language)) return false;
    const list = get().customPresets;
    if (!list.some((p) => p.id === id)) return false;
    storePresets(
      list.map((p) => (p.id === id ? { ...p, sourceLanguage: language } : p)),
      null,
    );
    return true;
  }

  async function removeCustomPreset(id: number): Promise<void> {
    const preset = get().customPresets.find((p) => p.id === id);
    if (!preset) return;
    for (const v of Object.values(preset.translations)) {
      if (!v.audioPath) continue;
      try {
        await invokeCommand("delete_audio_file", { path: v.audioPath });
      } catch (error) {
        console.error(`[preset] 删除音频失败: ${errorText(error)}`);
      }
    }
    storePresets(
      get().customPresets.filter((p) => p.id !== id),
      null,
    );
  }

  return {
    findPreset,
    initializeBuiltinPresets,
    ensurePresetText,
    preparePresetAudio,
    preparePresetPreview,
    playPresetUrgent,
    playPresetAppend,
    addCustomPresetConfirmed,
    updateCustomPresetTranslation,
    updateCustomPresetTexts,
    setCustomPresetSourceLanguage,
    removeCustomPreset,
  };
}

export type QueuePhrases = ReturnType<typeof createQueuePhrases>;
