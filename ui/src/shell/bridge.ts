// The one way views talk to the desktop shell: commands and events.
import { requireHost, shellHost } from "./host";

export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string };

export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
  /** Label of the window that emitted it, when a window did. */
  source?: string;
}

export type EventHandler<T = unknown> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => void | Promise<void>;

export interface ListenOptions {
  /** A window label, or an explicit target. Defaults to any window. */
  target?: string | EventTarget;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

/** Turns any rejection value into the plain text a view shows. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return String(error);
  if (typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

/**
 * Calls a named host command. Argument keys are camel case. The promise rejects
 * with a plain string, including the shell's own refusals.
 */
export async function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  _options?: InvokeOptions,
): Promise<T> {
  const host = requireHost();
  try {
    return (await host.invoke(name, args ?? {})) as T;
  } catch (error) {
    throw errorText(error);
  }
}

export function toEventTarget(target: ListenOptions["target"]): EventTarget {
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  if (target && target.kind === "AnyLabel") return { kind: "AnyLabel", label: target.label };
  return { kind: "Any" };
}

/** Registers a handler for a host event and resolves to its unlisten function. */
export async function listenEvent<T = unknown>(
  name: string,
  handler: EventHandler<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const host = requireHost();
  let off: () => void | Promise<void>;
  try {
    off = await host.listen(name, (raw) => handler(raw as HostEvent<T>), { target: toEventTarget(options.target) });
  } catch (error) {
    throw errorText(error);
  }
  return async () => {
    try {
      await off();
    } catch (error) {
      throw errorText(error);
    }
  };
}

/** Like listenEvent, but removes itself on the first event before the handler runs. */
export async function listenEventOnce<T = unknown>(
  name: string,
  handler: EventHandler<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  let pendingEvent: HostEvent<T> | undefined;
  const fire = (event: HostEvent<T>) => {
    if (fired) return;
    fired = true;
    if (unlisten) unlistenWithRetry(unlisten);
    handler(event);
  };
  unlisten = await listenEvent<T>(
    name,
    (event) => {
      if (!unlisten) {
        // Delivered before listen resolved: run once the unlisten function exists.
        pendingEvent ??= event;
        return;
      }
      fire(event);
    },
    options,
  );
  if (pendingEvent) fire(pendingEvent);
  return unlisten;
}

/** Sends an event to every window. */
export async function emitEvent(name: string, payload?: unknown): Promise<void> {
  await invokeCommand("plugin:event|emit", { event: name, payload });
}

/** Sends an event to one window. */
export async function emitEventTo(label: string, name: string, payload?: unknown): Promise<void> {
  await invokeCommand("plugin:event|emit_to", {
    target: { kind: "AnyLabel", label },
    event: name,
    payload,
  });
}

export const UNLISTEN_RETRY_DELAYS_MS = [0, 16, 64, 250, 1000, 4000] as const;

/**
 * Calls an unlisten function; while it fails, retries after each delay in turn.
 * After the last failure it warns and gives up. Skips an undefined function.
 */
export async function unlistenWithRetry(unlisten: UnlistenFn | undefined | null): Promise<boolean> {
  if (!unlisten) return true;
  let lastError: unknown;
  for (let attempt = 0; attempt <= UNLISTEN_RETRY_DELAYS_MS.length; attempt++) {
    if (attempt > 0) {
      await new Promise((resolve) => setTimeout(resolve, UNLISTEN_RETRY_DELAYS_MS[attempt - 1]));
    }
    try {
      await unlisten();
      return true;
    } catch (error) {
      lastError = error;
    }
  }
  console.warn("[app] unlisten failed, giving up:", errorText(lastError));
  return false;
}

/** True when the page runs inside the desktop shell. */
export function hasShell(): boolean {
  return shellHost() !== undefined;
}
