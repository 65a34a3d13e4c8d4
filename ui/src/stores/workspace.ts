// Navigation state of the main window: pages, settings, help target, tour
// requests, runtime-error details and the meeting-preparation panel.
import type { ErrorMessage } from "../shell/errorCodes";
import { createStore } from "./store";

export type WorkspacePage = "session" | "records" | "resources" | "settings" | "account" | "help";
export type WorkspaceSettingsTab = "general" | "audio" | "appearance";
export type SettingsTab = "general" | "account" | "audio" | "help";
export type HelpTarget = "telemetry";
export type VirtualMicStatus = "unknown" | "checking" | "ready" | "missing" | "repairing" | "failed";

export interface WorkspaceState {
  workspacePage: WorkspacePage;
  workspaceSettingsTab: WorkspaceSettingsTab;
  settingsOpen: boolean;
  settingsTab: SettingsTab;
  helpTarget: HelpTarget | null;
  mainTourRequest: number;
  runtimeErrorDetailsId: string | null;
  audioRouteOpen: boolean;
  virtualMicStatus: VirtualMicStatus;
  virtualMicDetail: ErrorMessage | null;
  meetingMicConfirmed: boolean;
  localMonitorConfirmed: boolean;
  isolationConfirmed: boolean;
  remoteAudioConfirmed: boolean;
}

export function initialWorkspaceState(): WorkspaceState {
  return {
    workspacePage: "session",
    workspaceSettingsTab: "general",
    settingsOpen: false,
    settingsTab: "general",
    helpTarget: null,
    mainTourRequest: 0,
    runtimeErrorDetailsId: null,
    audioRouteOpen: false,
    virtualMicStatus: "unknown",
    virtualMicDetail: null,
    meetingMicConfirmed: false,
    localMonitorConfirmed: false,
    isolationConfirmed: false,
    remoteAudioConfirmed: false,
  };
}

export type VirtualMicRefresher = () => Promise<void>;

/**
 * Asked before the page changes: answers true when it holds the change back
 * (a dialog with unsaved work asks first), and calls `leave` once it may go.
 */
export type LeaveGuard = (leave: () => void) => boolean;

export function createWorkspaceStore() {
  const store = createStore<WorkspaceState>(initialWorkspaceState());
  let virtualMicRefresher: VirtualMicRefresher | null = null;
  let leaveGuard: LeaveGuard | null = null;
  /** Runs `go` now, or once the guard lets the page go when `page` is another page. */
  const leaving = (page: WorkspacePage, go: () => void) => {
    if (page === store.get().workspacePage || !leaveGuard?.(go)) go();
  };
  const settingsPage = (tab?: SettingsTab): WorkspacePage => (tab === "account" || tab === "help" ? tab : "settings");

  return {
    ...store,
    navigateWorkspace(page: WorkspacePage) {
      leaving(page, () => store.set({ workspacePage: page, settingsOpen: false, helpTarget: null }));
    },
    selectWorkspaceSettingsTab(tab: WorkspaceSettingsTab) {
      store.set({ workspaceSettingsTab: tab });
    },
    openSettings(tab?: SettingsTab, helpTarget?: HelpTarget | null) {
      leaving(settingsPage(tab), () =>
        store.set((s) => ({
          workspacePage: settingsPage(tab),
          workspaceSettingsTab:
            tab === "audio" ? "audio" : tab === "general" || tab === undefined ? "general" : s.workspaceSettingsTab,
          settingsOpen: true,
          settingsTab: tab ?? "general",
          helpTarget: tab === "help" ? (helpTarget ?? null) : null,
        })),
      );
    },
    closeSettings() {
      store.set({ settingsOpen: false });
    },
    clearHelpTarget() {
      store.set({ helpTarget: null });
    },
    requestMainTour() {
      store.set((s) => ({ mainTourRequest: s.mainTourRequest + 1, settingsOpen: false, audioRouteOpen: false }));
    },
    openRuntimeErrorDetails(id: string) {
      store.set({ runtimeErrorDetailsId: id });
    },
    clearRuntimeErrorDetails() {
      store.set({ runtimeErrorDetailsId: null });
    },
    openAudioRoute() {
      store.set({ audioRouteOpen: true });
    },
    closeAudioRoute() {
      store.set({ audioRouteOpen: false });
    },
    toggleAudioRoute() {
      store.set((s) => ({ audioRouteOpen: !s.audioRouteOpen }));
    },
    setVirtualMicStatus(status: VirtualMicStatus, detail: ErrorMessage | null = null) {
      store.set({ virtualMicStatus: status, virtualMicDetail: detail });
    },
    setMeetingMicConfirmed(on: boolean) {
      store.set({ meetingMicConfirmed: on });
    },
    setLocalMonitorConfirmed(on: boolean) {
      store.set({ localMonitorConfirmed: on });
    },
    setIsolationConfirmed(on: boolean) {
      store.set({ isolationConfirmed: on });
    },
    setRemoteAudioConfirmed(on: boolean) {
      store.set({ remoteAudioConfirmed: on });
    },
    /** A dialog with unsaved work installs its question; answers its removal. */
    setLeaveGuard(guard: LeaveGuard): () => void {
      leaveGuard = guard;
      return () => {
        if (leaveGuard === guard) leaveGuard = null;
      };
    },
    /** The meeting-microphone feature installs how a refresh is done. */
    setVirtualMicRefresher(refresher: VirtualMicRefresher | null) {
      virtualMicRefresher = refresher;
    },
    async refreshVirtualMic(): Promise<void> {
      if (virtualMicRefresher) await virtualMicRefresher();
    },
  };
}

export type WorkspaceStore = ReturnType<typeof createWorkspaceStore>;

/** The main window's workspace store. */
export const workspaceStore: WorkspaceStore = createWorkspaceStore();
