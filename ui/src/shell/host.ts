// The page side of the desktop shell. The shell installs `window.__PARLANTO__`
// before any page script runs; everything else in the UI goes through bridge.ts.
// The contract is described in ui/HOST-BRIDGE.md.

export type HostTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string };

export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
  /** Label of the window that emitted it, when a window did. */
  source?: string;
}

export interface ShellHost {
  /** Label of the window this page runs in ("main", "subtitle", "meeting-recap"). */
  readonly label: string;
  /** Calls a named command. Rejects with a plain string. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers an event handler; resolves to its unlisten function. */
  listen(
    event: string,
    handler: (event: HostEvent) => void,
    options?: { target?: HostTarget },
  ): Promise<() => void | Promise<void>>;
}

declare global {
  interface Window {
    __PARLANTO__?: ShellHost;
  }
}

export function shellHost(): ShellHost | undefined {
  return typeof window === "undefined" ? undefined : window.__PARLANTO__;
}

export function requireHost(): ShellHost {
  const host = shellHost();
  if (!host) throw "desktop shell is not available";
  return host;
}

/** The label the shell handed to the page; "" when no shell is present. */
export function windowLabel(): string {
  const host = shellHost();
  return host && typeof host.label === "string" ? host.label : "";
}
