// The one way views talk to the desktop shell: commands and events.
import type { AppCommands } from "./commands.generated";
import { CodedError, rejectionCode, type ErrorMessage } from "./errorCodes";
import { requireHost, shellHost, type HostEvent } from "./host";
import type { NativeEventName, NativeEvents } from "./nativeEvents";
import type { PluginCommands } from "./pluginCommands";
import type { EventTarget } from "./pluginRecords";

export type { EventTarget } from "./pluginRecords";

export type { HostEvent } from "./host";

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
 * A rejection as a view keeps it to show: the error with its catalogue code
 * when it carries one, else its plain text.
 */
export function errorMessage(error: unknown): ErrorMessage {
  if (error instanceof CodedError) return error;
  const code = rejectionCode(error);
  return code ? new CodedError(errorText(error), code) : errorText(error);
}

/** Every command the page may name: the application's (generated from the command table) and the plugins'. */
export type Commands = AppCommands & PluginCommands;
export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandAnswer<K extends CommandName> = Commands[K]["answer"];
/** The arguments object may be left out when nothing in it is required. */
export type CommandParams<K extends CommandName> =
  {} extends CommandArgs<K>
    ? [args?: CommandArgs<K>, options?: InvokeOptions]
    : [args: CommandArgs<K>, options?: InvokeOptions];

/**
 * Calls a named host command: the name picks the keys and types of the
 * arguments object and the type of the answer. The promise rejects with a
 * plain string, including the shell's own refusals, or, for an error made
 * from the desktop's catalogue, with a CodedError (shell/errorCodes.ts): the
 * text with its code and details, which a view keeps (errorMessage) so the
 * person reads it in the UI language wherever it is shown.
 */
export async function invokeCommand<K extends CommandName>(
  name: K,
  ...params: CommandParams<K>
): Promise<CommandAnswer<K>> {
  const host = requireHost();
  try {
    return (await host.invoke(name, (params[0] ?? {}) as Record<string, unknown>)) as CommandAnswer<K>;
  } catch (error) {
    throw errorMessage(error);
  }
}

export function toEventTarget(target: ListenOptions["target"]): EventTarget {
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  if (target && target.kind === "AnyLabel") return { kind: "AnyLabel", label: target.label };
  return { kind: "Any" };
}

/**
 * Registers a handler for an event by name (any name: window-to-window events
 * included) and resolves to its unlisten function. For the desktop side's own
 * events use listenNativeEvent, which types the payload by name.
 */
export async function listenEvent(
  name: string,
  handler: EventHandler<unknown>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const host = requireHost();
  let off: () => void | Promise<void>;
  try {
    off = await host.listen(name, (raw) => handler(raw as HostEvent<unknown>), {
      target: toEventTarget(options.target),
    });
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

/** Registers a handler for one of the desktop side's events; the name picks the payload's type. */
export function listenNativeEvent<E extends NativeEventName>(
  name: E,
  handler: EventHandler<NativeEvents[E]>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  return listenEvent(name, handler as EventHandler<unknown>, options);
}

/** Like listenEvent, but removes itself on the first event before the handler runs. */
export async function listenEventOnce(
  name: string,
  handler: EventHandler<unknown>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  let pendingEvent: HostEvent<unknown> | undefined;
  const fire = (event: HostEvent<unknown>) => {
    if (fired) return;
    fired = true;
    if (unlisten) unlistenWithRetry(unlisten);
    handler(event);
  };
  unlisten = await listenEvent(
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
