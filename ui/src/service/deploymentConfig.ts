// The host's deployment configuration, fetched once per page and kept frozen.
import { invokeCommand } from "../shell/bridge";
import type { DeploymentConfig } from "../shell/wireRecords";
export type { DeploymentConfig };

let pending: Promise<Readonly<DeploymentConfig> | null> | null = null;
let current: Readonly<DeploymentConfig> | null = null;

function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object") {
    for (const v of Object.values(value as object)) deepFreeze(v);
    Object.freeze(value);
  }
  return value;
}

/** One `get_deployment_config` call shared by all callers. A failure lets the next caller retry. */
export function loadDeploymentConfig(): Promise<Readonly<DeploymentConfig> | null> {
  if (!pending) {
    pending = invokeCommand("get_deployment_config").then(
      (config) => {
        current = config && typeof config === "object" ? deepFreeze({ ...config }) : null;
        return current;
      },
      (error) => {
        pending = null;
        throw error;
      },
    );
  }
  return pending;
}

/** The loaded configuration, or null before loading or when the host has none. */
export function deploymentConfig(): Readonly<DeploymentConfig> | null {
  return current;
}
