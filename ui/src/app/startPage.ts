// Page start, run once per window when the page loads.
import { mount } from "svelte";
import { windowLabel } from "../shell/host";
import { updateRecoveryStorage } from "../storage/keys";
import { loadDeploymentConfig } from "../service/deploymentConfig";
import { setServerBaseUrl } from "../service/serverConnection";
import { startupHooks, type StartupHooks } from "../service/startupHooks";
import App from "./App.svelte";
import { viewForLabel } from "./routing";
import { focusHome, keepFocus, ringKeyFocus } from "../accessibility/focusLanding";
import { tellFocusOnWindowFocus } from "../accessibility/windowFocus";

let focusKept = false;

function runDetached(label: string, start: (() => unknown) | undefined): void {
  if (!start) return;
  try {
    const result = start();
    if (result && typeof (result as Promise<unknown>).catch === "function") {
      (result as Promise<unknown>).catch((error) => console.warn(`[app] ${label} failed:`, error));
    }
  } catch (error) {
    console.warn(`[app] ${label} failed:`, error);
  }
}

export interface StartPageOptions {
  hooks?: StartupHooks;
  target?: HTMLElement | null;
}

/** Prepares the page-wide services in order, then renders the window's view. */
export async function startPage(options: StartPageOptions = {}): Promise<boolean> {
  const hooks = options.hooks ?? startupHooks();
  try {
    const config = await loadDeploymentConfig();
    if (config && typeof config.apiBaseUrl === "string") setServerBaseUrl(config.apiBaseUrl);
    hooks.onDeploymentConfig?.(config);

    hooks.installErrorReporter?.();

    if (windowLabel() === "main") {
      runDetached("telemetry start", hooks.startTelemetry);
      runDetached("token bridge", hooks.startTokenBridge);
      const hasSnapshot = hooks.hasUpdateRecoverySnapshot
        ? hooks.hasUpdateRecoverySnapshot()
        : updateRecoveryStorage.exists();
      if (hooks.initDesktopAuth) {
        if (hasSnapshot) {
          await hooks.initDesktopAuth().catch(() => undefined);
          runDetached("update recovery", hooks.startUpdateRecovery);
        } else {
          runDetached("desktop sign-in", hooks.initDesktopAuth);
        }
      } else if (hasSnapshot) {
        runDetached("update recovery", hooks.startUpdateRecovery);
      }
    }
  } catch (error) {
    console.error("[deployment-config] startup failed", error);
    return false;
  }

  const target = options.target ?? document.getElementById("root");
  if (!target) {
    console.error("[deployment-config] startup failed", "missing #root");
    return false;
  }
  mount(App, { target });
  // Each window's view declares its resting place for focus when it is drawn.
  if (viewForLabel(windowLabel()) && !focusKept) {
    keepFocus(focusHome);
    ringKeyFocus();
    tellFocusOnWindowFocus();
    focusKept = true;
  }
  return true;
}
