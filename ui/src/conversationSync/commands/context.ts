// What the main window's command table works on: the stores and controllers of
// the conversation, and the window moves the sync itself provides.
import type { ConversationStore } from "../../conversation/conversationStore";
import type { DisplaySettingsStore } from "../../conversation/displaySettings";
import type { LanguageSettingsStore } from "../../conversation/languageSettings";
import type { ListenController } from "../../conversation/listenController";
import type { RuntimeErrorStore } from "../../diagnostics/runtimeErrors";
import type { PlaybackQueueStore } from "../../queue/playbackQueue";
import type { ConversationUiStore } from "../../speak/conversationUi";
import type { PushToTalkStore } from "../../speak/pushToTalk";
import type { SafetyTerm } from "../../speak/safetyChecks";
import type { SpeakController } from "../../speak/speakController";
import type { ToastStore } from "../../stores/toast";
import type { WorkspaceStore } from "../../stores/workspace";
import type { ReceivedCommand, SyncCommandType, SyncTransport } from "../protocol";
import type { UpdateSectionSource } from "../updateSection";

export interface MainSyncDeps {
  ui: ConversationUiStore;
  conversation: ConversationStore;
  controller: Pick<ListenController, "toggle">;
  display: DisplaySettingsStore;
  languages: LanguageSettingsStore;
  toasts: ToastStore;
  workspace: WorkspaceStore;
  queue: PlaybackQueueStore;
  /** The voice side of the speak direction: its state and the controller that drives it. */
  speak: SpeakHostDeps;
  uiLanguage: () => string;
  setAutoSave: (enabled: boolean) => Promise<void>;
  /** Localised texts for the toasts this module shows. */
  text: (key: "subtitleWindowNotReady" | "syncError" | "windowFailed") => string;
  /** The runtime errors shown as issues (this window's store when not given). */
  runtimeErrors?: RuntimeErrorStore;
  /** The pack terms the composer's safety review checks. */
  safetyTerms?: () => readonly SafetyTerm[];
  /** The updater's section and notice actions. */
  update?: UpdateSectionSource;
  /** What the quick phrase commands need besides the phrase queue. */
  phrases?: PhraseCommandDeps;
  /** Opens a dialog of the main window ("languages" or "context"). */
  openDialog?: (name: "languages" | "context") => void;
  transport?: SyncTransport;
}

export interface SpeakHostDeps {
  ptt: Pick<PushToTalkStore, "get" | "subscribe">;
  controller: Pick<
    SpeakController,
    | "view"
    | "setInputMode"
    | "setSendMode"
    | "setSafety"
    | "startRecording"
    | "finishRecording"
    | "cancelVoice"
    | "toggleLive"
    | "stopLive"
  >;
}

export interface PhraseCommandDeps {
  /** Signed in, else the sign-in requirement is shown and false answered. */
  requireSignedIn(): boolean;
  /** True (and the sign-in requirement shown) for an AUTH_REQUIRED failure. */
  handleAuthRequired(error: unknown): boolean;
  /** The glossary context of the active speak pack for a phrase's language pair. */
  prepareContext(sourceLang: string, targetLang: string): Promise<string | undefined>;
  /** The toast of a failed phrase translation. */
  translateFailed(): void;
  /** The toast of a language version that could not be made. */
  versionFailed(): void;
}

/** The main window's side, as the command handlers see it. */
export interface CommandContext {
  deps: MainSyncDeps;
  update: UpdateSectionSource;
  /** Shows, unminimises and focuses the main window; answers true. */
  showMain(): Promise<true>;
  /** Brings the conversation back to the main window with the floating window's draft. */
  returnToMain(): Promise<void>;
  /** Publishes a diff to the floating window now. */
  publish(): void;
}

/** The handlers of some command types, each given the command as it arrived. */
export type CommandHandlers<T extends SyncCommandType> = { [K in T]: (command: ReceivedCommand<K>) => unknown };
