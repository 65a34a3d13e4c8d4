// Page-wide services that start with the page. Each feature registers its own
// part here; startPage runs them in the fixed order.
import type { DeploymentConfig } from "./deploymentConfig";

export interface StartupHooks {
  /** Every window: records uncaught errors and rejections as diagnostic events. */
  installErrorReporter?: () => void;
  /** Main window: telemetry sender, not awaited. */
  startTelemetry?: () => unknown;
  /** Main window: pushes the service token to the host, not awaited. */
  startTokenBridge?: () => unknown;
  /** Main window: desktop sign-in initialisation. */
  initDesktopAuth?: () => Promise<unknown>;
  /** Main window: whether an update-recovery snapshot is stored. */
  hasUpdateRecoverySnapshot?: () => boolean;
  /** Main window: restores the update-recovery snapshot, after sign-in has settled. */
  startUpdateRecovery?: () => unknown;
  /** Every window: after the deployment configuration is applied. */
  onDeploymentConfig?: (config: Readonly<DeploymentConfig> | null) => void;
}

const hooks: StartupHooks = {};

export function registerStartupHooks(more: StartupHooks): void {
  Object.assign(hooks, more);
}

export function startupHooks(): Readonly<StartupHooks> {
  return hooks;
}
