// The meeting microphone's status and the main window's start-up of the audio
// routes.
import type { ErrorMessage } from "../shell/errorCodes";
import { pageError } from "../diagnostics/nativeErrors";
import { audioPlatformStore, type AudioPlatformCapabilities, type AudioPlatformStore } from "../audio/audioPlatform";
import { audioRouteStore, type AudioRouteStore } from "../audio/audioRoute";
import { invokeCommand } from "../shell/bridge";
import { workspaceStore, type WorkspaceStore } from "../stores/workspace";
import { monitorControls } from "./monitor";
import type { SpeakOutputStatus } from "../shell/wireRecords";
export type { SpeakOutputStatus };

export interface VirtualMicDeps {
  workspace: WorkspaceStore;
}

/** A refresher for `workspaceStore.setVirtualMicRefresher`: only the latest answer is stored. */
export function createVirtualMicRefresher(deps: VirtualMicDeps = { workspace: workspaceStore }) {
  let token = 0;
  return async function refreshVirtualMic(options: { silent?: boolean } = {}): Promise<string> {
    const mine = ++token;
    const ws = deps.workspace;
    if (!options.silent) ws.setVirtualMicStatus("checking", ws.get().virtualMicDetail);
    let status: "ready" | "missing";
    let detail: ErrorMessage;
    try {
      const answer = await invokeCommand("get_process_virtual_mic_status");
      const name = answer?.name || "Parlanto Microphone";
      status = answer?.ready ? "ready" : "missing";
      detail = pageError(answer?.ready ? "VIRTUAL_MIC_READY" : "VIRTUAL_MIC_NOT_READY", name);
    } catch (error) {
      console.warn("[ui] 虚拟麦克状态刷新失败:", error);
      status = "missing";
      detail = pageError("VIRTUAL_MIC_STATUS_FAILED");
    }
    if (mine !== token) return ws.get().virtualMicStatus;
    // The queue's virtual device stays none (it is always null there).
    if (status !== "ready") {
      ws.setMeetingMicConfirmed(false);
      ws.setIsolationConfirmed(false);
      ws.setRemoteAudioConfirmed(false);
    }
    if (!options.silent) ws.setVirtualMicStatus(status, detail);
    return status;
  };
}

export interface RouteStartupDeps {
  platform: AudioPlatformStore;
  route: AudioRouteStore;
  workspace: WorkspaceStore;
  refresh: () => Promise<unknown>;
  /** Still mounted? The meeting microphone is ensured only while it is. */
  mounted: () => boolean;
  recheckDelayMs?: number;
  onCapabilities?: (caps: AudioPlatformCapabilities) => void;
}

/**
 * Loads the capabilities, keeps the host's backend choice in step with the
 * route store, ensures the meeting microphone once the first sync settled, and
 * refreshes its status again after three seconds. Returns the teardown.
 */
export function startAudioRoutes(deps: RouteStartupDeps): () => void {
  let stopped = false;
  let lastSent = "";
  let unsubscribe: (() => void) | null = null;

  const sync = async (): Promise<boolean> => {
    const { listenBackend, speakBackend } = deps.route.get();
    lastSent = `${listenBackend}|${speakBackend}`;
    try {
      await invokeCommand("set_audio_backend_config", { config: { listen: listenBackend, speak: speakBackend } });
      return true;
    } catch (error) {
      console.error("[audio-route] backend sync failed:", error);
      return false;
    }
  };

  void deps.platform
    .loadCapabilities()
    .then((caps) => deps.onCapabilities?.(caps))
    .catch(() => undefined)
    .then(async () => {
      if (stopped) return;
      unsubscribe = deps.route.subscribe((s) => {
        if (`${s.listenBackend}|${s.speakBackend}` !== lastSent && lastSent !== "") void sync();
      });
      const synced = await sync();
      if (!synced || stopped || !deps.mounted() || !deps.platform.speakRouteUsable()) return;
      console.info("[audio-route] ensuring meeting microphone output for the platform speak backend");
      try {
        await invokeCommand("ensure_process_virtual_mic", {
          monitorEnabled: monitorControls.monitorSpeaker(),
          monitorOutputDevice: deps.route.get().localMonitorOutputDevice,
        });
      } catch (error) {
        console.error("[audio-route] startup virtual microphone ensure failed:", error);
      }
      if (!stopped) await deps.refresh();
    });

  const timer = setTimeout(() => {
    if (!stopped) void deps.refresh();
  }, deps.recheckDelayMs ?? 3000);

  return () => {
    stopped = true;
    clearTimeout(timer);
    unsubscribe?.();
  };
}

/** Installs the refresher and starts the routes for the main window. */
export function startMainWindowAudioRoutes(onCapabilities?: (caps: AudioPlatformCapabilities) => void): () => void {
  const refresh = createVirtualMicRefresher();
  workspaceStore.setVirtualMicRefresher(async () => {
    await refresh();
  });
  let mounted = true;
  const stop = startAudioRoutes({
    platform: audioPlatformStore,
    route: audioRouteStore,
    workspace: workspaceStore,
    refresh: () => workspaceStore.refreshVirtualMic(),
    mounted: () => mounted,
    onCapabilities,
  });
  return () => {
    mounted = false;
    stop();
    workspaceStore.setVirtualMicRefresher(null);
  };
}
