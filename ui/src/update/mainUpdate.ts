// The main window's update controller, wired to the shell's updater, the live
// session, the speak side, the phrase queue, the account and the service
// connection. Made once per page, in the main window only.
import { accountStore, isSignedIn } from "../service/accountState";
import { deploymentConfig } from "../service/deploymentConfig";
import { liveSession } from "../conversation/session";
import type { ConversationSegment } from "../conversation/captions";
import { playbackQueue, type QueueItem } from "../queue/playbackQueue";
import { BUILD_SETTINGS } from "../service/constants";
import { onBootstrap, probeServer, serverConnection } from "../service/serverConnection";
import {
  checkForUpdate,
  downloadUpdate,
  installUpdate,
  restartApp,
  UPDATE_DOWNLOAD_EVENT,
  type UpdateDownloadEvent,
} from "../shell/app";
import { invokeCommand, listenNativeEvent, unlistenWithRetry } from "../shell/bridge";
import { openExternalUrl } from "../shell/dialogs";
import { installSpeakUpdateBlock, speakSession } from "../speak/speakSession";
import { installListenUpdateBlock } from "../conversation/session";
import type { SafetyItem } from "../speak/safetyChecks";
import { createUpdateRecovery, type UpdateRecovery } from "./recovery";
import { startUpdateScheduler } from "./scheduler";
import {
  createUpdateController,
  type UpdateController,
  type UpdateSessionController,
  type UpdaterShell,
} from "./updateStore";
import type { UpdateSection } from "./notice";

let reportIds = 1;

/** The shell's self-updater: check, download with its progress events, install, restart. */
export const shellUpdater: UpdaterShell = {
  check: (timeout) => checkForUpdate({ timeout }),
  async download(rid, onReport, timeout) {
    const id = reportIds++;
    const off = await listenNativeEvent(
      UPDATE_DOWNLOAD_EVENT,
      (e) => {
        if (e.payload && e.payload.id === id) onReport(e.payload);
      },
      { target: "main" },
    );
    try {
      await downloadUpdate(rid, id, timeout);
    } finally {
      void unlistenWithRetry(off);
    }
  },
  install: (rid) => installUpdate(rid),
  restart: () => restartApp(),
};

/** The website's download page. */
export function downloadPageUrl(): string {
  const site = deploymentConfig()?.websiteUrl || BUILD_SETTINGS.websiteUrl;
  try {
    return new URL("/download", site).toString();
  } catch {
    return new URL("/download", BUILD_SETTINGS.websiteUrl).toString();
  }
}

const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
type Json = Record<string, unknown>;

function safetyItems(v: unknown): SafetyItem[] {
  return list(v).flatMap((i) => {
    if (!i || typeof i !== "object") return [];
    const r = i as Json;
    const texts = (x: unknown) => list(x).filter((s): s is string => typeof s === "string");
    return typeof r.kind === "string"
      ? [{ kind: r.kind, source: texts(r.source), translated: texts(r.translated) } as SafetyItem]
      : [];
  });
}

/** A stored caption as the timeline holds it. */
function segmentOf(v: unknown, fallbackDirection: "listen" | "speak"): ConversationSegment | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Json;
  if (typeof r.id !== "string") return null;
  return {
    ...(r as object),
    id: r.id,
    direction: r.direction === "speak" || r.direction === "listen" ? r.direction : fallbackDirection,
    original: text(r.original),
    translated: text(r.translated),
    timestamp: typeof r.timestamp === "number" && Number.isFinite(r.timestamp) ? r.timestamp : Date.now(),
  } as ConversationSegment;
}

export interface MainUpdate {
  controller: UpdateController;
  recovery: UpdateRecovery;
  /** The session panel's stop and flush. */
  registerSession(c: UpdateSessionController): () => void;
  /** Installs the schedule; called when the update notice mounts. */
  startScheduler(): () => void;
  /** Restores a stored snapshot now and whenever the signed-in user changes. */
  startRecovery(): void;
  /** The updater section the floating window receives. */
  syncSection(): UpdateSection;
}

let instance: MainUpdate | null = null;

export function mainUpdate(): MainUpdate {
  if (instance) return instance;
  const live = liveSession();
  const speak = speakSession();
  const queue = playbackQueue();

  const recovery = createUpdateRecovery({
    invoke: invokeCommand,
    stores: {
      account: () => {
        const a = accountStore.get();
        return isSignedIn(a) ? (a.userId ?? a.email ?? null) : null;
      },
      composer: () => speak.composer.get(),
      voice: () => speak.ptt.get(),
      conversation: () => live.conversation.get(),
      captions: () => {
        const t = live.conversation.timeline();
        return {
          segments: t.segments,
          listenCaptionDrafts: t.drafts,
          speakDraftText: t.speakDraftText,
          speakDraftTranslation: t.speakDraftTranslation,
          speakDraftLanguages: t.speakDraftLanguages,
        };
      },
      queue: () => queue.get().queue,
      restoreComposer(ui) {
        speak.composer.setOwner("main");
        speak.composer.cancelRunning();
        speak.composer.applyDraft({
          inputText: ui.inputText,
          translatedText: ui.translatedText,
          speechInputSource: ui.speechInputSource,
          previewOpen: ui.previewOpen,
          previewSafetyItems: ui.previewSafetyItems,
          phraseEditor: ui.phraseEditor ?? null,
          safetyReviewEnabled: ui.safetyReviewEnabled,
          presetsCollapsed: ui.presetsCollapsed,
          phraseBusy: null,
        });
      },
      restoreVoice(v) {
        const ptt = speak.ptt;
        ptt.settleIdle();
        ptt.setErrorMessage(null);
        if (typeof v.sourceLang === "string" && typeof v.targetLang === "string")
          ptt.setLanguages(v.sourceLang, v.targetLang);
        const original = text(v.originalText);
        const items = safetyItems(v.safetyItems);
        if (original !== "") ptt.setDraft(original, text(v.translatedText), items);
        ptt.restoreDraft({
          originalText: original,
          translatedText: text(v.translatedText),
          editableTranslatedText: text(v.editableTranslatedText),
          safetyItems: items,
          safetyAcknowledged: v.safetyAcknowledged === true,
        });
      },
      restoreCaptions(c) {
        const langs = c.speakDraftLanguages;
        live.conversation.replaceTimeline({
          segments: list(c.segments)
            .map((s) => segmentOf(s, "listen"))
            .filter((s): s is ConversationSegment => s !== null),
          drafts: list(c.listenCaptionDrafts)
            .map((s) => segmentOf(s, "listen"))
            .filter((s): s is ConversationSegment => s !== null),
          speakDraftText: text(c.speakDraftText),
          speakDraftTranslation: text(c.speakDraftTranslation),
          speakDraftLanguages:
            langs && typeof langs === "object" ? (langs as { sourceLang?: string; targetLang?: string }) : null,
        });
        live.conversation.setListenActive(false);
        live.conversation.setSpeakActive(false);
        live.conversation.setListenTransition("idle");
      },
      restoreQueue(items) {
        queue.restore(items as unknown as QueueItem[]);
      },
    },
  });

  const controller = createUpdateController({
    shell: shellUpdater,
    session: () => ({
      queue: queue.get(),
      voice: speak.ptt.get(),
      conversation: live.conversation.get(),
      composer: speak.composer.get(),
    }),
    recovery,
    setPendingUpdateExit: (targetVersion) => invokeCommand("set_pending_update_exit", { targetVersion }),
    defaultHelpUrl: downloadPageUrl,
  });

  // Listening and speaking refuse to start while the update blocks the window.
  installListenUpdateBlock(() => controller.isUpdateBlocking());
  installSpeakUpdateBlock(() => controller.isUpdateBlocking());

  let recoveryStarted = false;
  let lastSection: { state: object; busy: boolean; blocking: boolean; value: UpdateSection } | null = null;
  instance = {
    controller,
    recovery,
    registerSession: (c) => controller.registerController(c),
    startScheduler: () =>
      startUpdateScheduler({
        controller,
        bootstrap: () => serverConnection.get().bootstrap,
        onBootstrap,
        probe: () => probeServer(),
        sessionStores: [queue, speak.ptt, live.conversation, speak.composer],
      }),
    startRecovery() {
      recovery.restore();
      if (recoveryStarted) return;
      recoveryStarted = true;
      let last = accountStore.get();
      accountStore.subscribe((a) => {
        if (a.userId === last.userId && a.email === last.email) return;
        last = a;
        recovery.restore();
      });
    },
    syncSection() {
      const s = controller.get();
      const busy = controller.isSessionBusy();
      const blocking = controller.isUpdateBlocking();
      if (lastSection && lastSection.state === s && lastSection.busy === busy && lastSection.blocking === blocking)
        return lastSection.value;
      const value = {
        status: s.status,
        backgroundCheck: s.backgroundCheck,
        checkErrorDismissed: s.checkErrorDismissed,
        version: s.version,
        notes: s.notes,
        progress: s.progress,
        urgency: s.urgency,
        dismissed: s.dismissed,
        preparing: s.preparing,
        waitingForIdle: s.waitingForIdle,
        restartAt: s.restartAt,
        errorStage: s.errorStage,
        startup: s.startup,
        requiredByServer: s.requiredByServer,
        maintenance: s.maintenance,
        message: s.message,
        helpUrl: s.helpUrl,
        busy,
        blocking,
      };
      lastSection = { state: s, busy, blocking, value };
      return value;
    },
  };
  return instance;
}

/** A button of the update notice, here or in the floating window. */
export async function runNoticeAction(action: string): Promise<void> {
  const { controller } = mainUpdate();
  try {
    switch (action) {
      case "upgrade":
        return await controller.upgrade();
      case "later":
      case "close":
        return controller.dismiss();
      case "install":
        return await controller.installAndRelaunch();
      case "retry":
        return await controller.retryUpdate();
      case "check":
        void Promise.resolve(probeServer()).catch(() => undefined);
        return await controller.checkForUpdate({ background: false });
      case "help":
        return await openExternalUrl(controller.get().helpUrl);
    }
  } catch (error) {
    console.warn(`[app-update] ${action} failed:`, error);
  }
}
