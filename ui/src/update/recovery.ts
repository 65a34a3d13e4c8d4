// Saving the user's unfinished work before an update restarts the application,
// and restoring it into the next run: the reply composer, the voice draft, the
// captions and the unplayed phrase queue, whose audio is kept in files named
// "update-{item id}". A snapshot belongs to the account that saved it.
import type { invokeCommand } from "../shell/bridge";
import { UPDATE_RECOVERY_TTL_MS, updateRecoveryStorage, type UpdateRecoverySnapshot } from "../storage/keys";
import { UpdateError } from "./updateStore";

type Json = Record<string, unknown>;

export interface RecoveryComposer {
  inputText: string;
  translatedText: string;
  speechInputSource: "type" | "voice";
  previewOpen: boolean;
  previewSafetyItems: unknown[];
  phraseEditor: unknown;
  safetyReviewEnabled: boolean;
  presetsCollapsed: boolean;
  translating: boolean;
  submitting: boolean;
  phraseBusy: unknown;
}

export interface RecoveryVoice {
  phase: string;
  reconfiguring: boolean;
  originalText: string;
  translatedText: string;
  editableTranslatedText: string;
  sourceLang: string;
  targetLang: string;
  safetyItems: unknown[];
  safetyAcknowledged: boolean;
}

export interface RecoveryCaptions {
  segments: ReadonlyArray<{ id: string; original: string; translated: string }>;
  listenCaptionDrafts: readonly unknown[];
  speakDraftText: string;
  speakDraftTranslation: string;
  speakDraftLanguages: { sourceLang?: string; targetLang?: string } | null;
}

export interface RecoveryQueueItem {
  id: string;
  status: string;
  sourceText: string;
  translatedText: string;
  wavBase64: string | null;
  audioPath: string | null;
  durationSec: number;
  submitOrder: number;
  playbackId: number | null;
}

/** The stores the snapshot is made from and restored into. */
export interface RecoveryStores {
  account(): string | null;
  composer(): RecoveryComposer;
  voice(): RecoveryVoice;
  conversation(): { listenActive: boolean; speakActive: boolean; listenTransition: string };
  captions(): RecoveryCaptions;
  queue(): ReadonlyArray<RecoveryQueueItem>;
  restoreComposer(ui: Json): void;
  restoreVoice(voice: Json): void;
  restoreCaptions(captions: Json): void;
  restoreQueue(items: Json[]): void;
}

export interface RecoveryDeps {
  stores: RecoveryStores;
  invoke: typeof invokeCommand;
  now?: () => number;
}

const isRecord = (v: unknown): v is Json => !!v && typeof v === "object" && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const QUEUE_STATUSES = new Set(["queued", "playing", "paused", "generating", "failed"]);

/** A snapshot that may be applied: the shape, the age and every segment and queue item checked. */
export function isValidSnapshot(v: unknown, now: number = Date.now()): v is UpdateRecoverySnapshot {
  if (!isRecord(v) || v.schema !== 1) return false;
  if (!isFiniteNumber(v.createdAt) || v.createdAt > now || now - v.createdAt > UPDATE_RECOVERY_TTL_MS) return false;
  if (!isText(v.version)) return false;
  const { ui, voice, captions, queue } = v;
  if (!isRecord(ui) || !isText(ui.inputText) || !isText(ui.translatedText)) return false;
  if (ui.speechInputSource !== "type" && ui.speechInputSource !== "voice") return false;
  if (!Array.isArray(ui.previewSafetyItems)) return false;
  if (
    !isRecord(voice) ||
    !Array.isArray(voice.safetyItems) ||
    !isText(voice.originalText) ||
    !isText(voice.editableTranslatedText)
  )
    return false;
  if (!isRecord(captions) || !Array.isArray(captions.segments) || !Array.isArray(captions.listenCaptionDrafts))
    return false;
  if (!captions.segments.every((s) => isRecord(s) && isText(s.id) && isText(s.original) && isText(s.translated)))
    return false;
  if (!Array.isArray(queue)) return false;
  return queue.every(
    (i) =>
      isRecord(i) &&
      isText(i.id) &&
      isText(i.sourceText) &&
      isText(i.translatedText) &&
      isFiniteNumber(i.submitOrder) &&
      isFiniteNumber(i.durationSec) &&
      QUEUE_STATUSES.has(i.status as string) &&
      (i.audioPath === null || isText(i.audioPath)),
  );
}

/** The stored snapshot as read (not yet checked), or null when none parses. */
function readStored(): unknown {
  return updateRecoveryStorage.readRaw();
}

export function createUpdateRecovery(deps: RecoveryDeps) {
  const now = deps.now ?? Date.now;
  const s = deps.stores;

  const unplayed = () => s.queue().filter((i) => i.status !== "played");

  /** The UI holds work that a snapshot would keep. */
  function holdsWork(): boolean {
    const ui = s.composer();
    const voice = s.voice();
    const captions = s.captions();
    return (
      ui.inputText !== "" ||
      ui.translatedText !== "" ||
      ui.phraseEditor != null ||
      voice.originalText !== "" ||
      voice.translatedText !== "" ||
      voice.editableTranslatedText !== "" ||
      unplayed().length > 0 ||
      captions.segments.length > 0 ||
      captions.listenCaptionDrafts.length > 0 ||
      captions.speakDraftText !== "" ||
      captions.speakDraftTranslation !== ""
    );
  }

  /** Nothing may be restored over this: any work, or anything running. */
  function uiEmpty(): boolean {
    const ui = s.composer();
    const voice = s.voice();
    const conv = s.conversation();
    if (ui.phraseEditor != null || ui.translating || ui.submitting || ui.phraseBusy != null) return false;
    if (voice.originalText !== "" || voice.phase !== "idle" || voice.reconfiguring) return false;
    if (conv.listenActive || conv.speakActive || conv.listenTransition !== "idle") return false;
    return !holdsWork() && s.queue().length === 0;
  }

  async function save(options: { keepStored: boolean; version: string }): Promise<boolean> {
    const stored = readStored();
    if (stored !== null && isValidSnapshot(stored, now())) {
      if (options.keepStored) return false;
      if (!holdsWork()) return false;
      throw new UpdateError("UPDATE_RECOVERY_PENDING");
    }
    const account = s.account();
    const ui = s.composer();
    const voice = s.voice();
    const captions = s.captions();
    const items = unplayed();
    const referenced = new Set(
      s
        .queue()
        .map((i) => i.audioPath)
        .filter(isText),
    );
    const saved: string[] = [];
    try {
      const queue: Json[] = [];
      for (const item of items) {
        let audioPath = item.audioPath ?? null;
        if (isText(item.wavBase64) && item.wavBase64 !== "") {
          const path = await deps.invoke("save_audio_file", { wavBase64: item.wavBase64, key: `update-${item.id}` });
          if (!isText(path) || path === "") throw new UpdateError("UPDATE_RECOVERY_AUDIO_FAILED");
          saved.push(path);
          audioPath = path;
        }
        queue.push({ ...item, audioPath, wavBase64: null, playbackId: null });
      }
      if (s.account() !== account) throw new UpdateError("UPDATE_RECOVERY_ACCOUNT_CHANGED");
      const snapshot: UpdateRecoverySnapshot = {
        schema: 1,
        createdAt: now(),
        account,
        version: options.version,
        ui: {
          inputText: ui.inputText,
          translatedText: ui.translatedText,
          speechInputSource: ui.speechInputSource,
          previewOpen: ui.previewOpen,
          previewSafetyItems: ui.previewSafetyItems,
          phraseEditor: ui.phraseEditor ?? null,
          safetyReviewEnabled: ui.safetyReviewEnabled,
          presetsCollapsed: ui.presetsCollapsed,
        },
        voice: {
          originalText: voice.originalText,
          translatedText: voice.translatedText,
          editableTranslatedText: voice.editableTranslatedText,
          sourceLang: voice.sourceLang,
          targetLang: voice.targetLang,
          safetyItems: voice.safetyItems,
          safetyAcknowledged: voice.safetyAcknowledged,
        },
        captions: {
          segments: captions.segments,
          listenCaptionDrafts: captions.listenCaptionDrafts,
          speakDraftText: captions.speakDraftText,
          speakDraftTranslation: captions.speakDraftTranslation,
          speakDraftLanguages: captions.speakDraftLanguages,
        },
        queue,
      };
      updateRecoveryStorage.write(snapshot);
      return true;
    } catch (error) {
      for (const path of saved) {
        if (!referenced.has(path)) await deps.invoke("delete_audio_file", { path }).catch(() => undefined);
      }
      throw error;
    }
  }

  /** Applies a stored snapshot of this account to an empty UI. Errors are swallowed. */
  function restore(): void {
    try {
      const stored = readStored();
      if (stored === null) {
        if (updateRecoveryStorage.exists()) updateRecoveryStorage.clear();
        return;
      }
      if (!isValidSnapshot(stored, now())) {
        updateRecoveryStorage.clear();
        return;
      }
      if ((stored.account ?? null) !== s.account()) return;
      if (!uiEmpty()) return;
      s.restoreComposer(stored.ui as Json);
      s.restoreVoice(stored.voice as Json);
      s.restoreCaptions(stored.captions as Json);
      s.restoreQueue(stored.queue as Json[]);
      updateRecoveryStorage.clear();
    } catch (error) {
      console.warn("[app-update] update recovery failed:", error);
    }
  }

  return {
    save,
    restore,
    remove: () => updateRecoveryStorage.clear(),
    holdsWork,
  };
}

export type UpdateRecovery = ReturnType<typeof createUpdateRecovery>;
