// The main view's gates before the workspace: consent (asked once at mount),
// then the first-launch setup. The workspace shows once both are passed.
import { createStore } from "../../../stores/store";
import { invokeCommand } from "../../../shell/bridge";
import { firstLaunchDone, nativeLanguage } from "../../../storage/keys";
import { workspaceStore } from "../../../stores/workspace";
import { languageSettingsStore } from "../../../conversation/languageSettings";
import { playbackQueue } from "../../../queue/playbackQueue";
import { speakSession } from "../../../speak/speakSession";
import type { FirstLaunchLanguages } from "./onboarding";

export type ConsentState = "pending" | "given" | "missing";

export interface GateState {
  consent: ConsentState;
  /** The first-launch dialog is due. */
  firstLaunch: boolean;
}

/** Both gates passed: the workspace shows. */
export const workspaceShown = (s: GateState): boolean => s.consent === "given" && !s.firstLaunch;

function readFirstLaunchDone(): boolean {
  try {
    return firstLaunchDone.read();
  } catch {
    return false;
  }
}

export function createOnboardingGates() {
  const store = createStore<GateState>({ consent: "pending", firstLaunch: !readFirstLaunchDone() });
  let checked = false;

  return {
    ...store,
    /** Asks the host once; a failure counts as no consent. */
    checkConsent(): Promise<void> {
      if (checked) return Promise.resolve();
      checked = true;
      return invokeCommand("check_consent")
        .then((given) => store.set({ consent: given === true ? "given" : "missing" }))
        .catch((error) => {
          console.error("[app] consent check failed:", error);
          store.set({ consent: "missing" });
        });
    },
    /** Consent recorded: the first-launch dialog follows, whatever was stored. */
    agreed(): void {
      store.set({ consent: "given", firstLaunch: true });
    },
    /** The first-launch choice confirmed: store it and hand it to the stores. */
    confirmed(choice: FirstLaunchLanguages): void {
      const my = choice.myLanguage;
      const other = choice.counterpartyLanguage;
      try {
        firstLaunchDone.write();
        nativeLanguage.write(my);
      } catch {
        // Storage errors never stop the flow.
      }
      languageSettingsStore().applySettings({
        languageMode: "linked",
        listenSourceLang: other,
        listenTargetLang: my,
        speakSourceLang: my,
        speakTargetLang: other,
      });
      const queue = playbackQueue();
      queue.setTargetLang(other);
      queue.setPresetLang(other);
      speakSession().ptt.setLanguages(my, other);
      queue.initializeBuiltinPresets(my);
      workspaceStore.navigateWorkspace("session");
      store.set({ firstLaunch: false });
    },
  };
}

export type OnboardingGates = ReturnType<typeof createOnboardingGates>;
