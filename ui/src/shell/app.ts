// Application-level shell services: version, deep links, log, updater, restart.
import { invokeCommand, listenNativeEvent, type UnlistenFn } from "./bridge";
import type { NativeEvents } from "./nativeEvents";
import type { UpdateInfo } from "./pluginRecords";

export type { UpdateInfo } from "./pluginRecords";

export const DEEP_LINK_EVENT = "deep-link://new-url";
export const LOG_EVENT = "log://log";

export function getAppVersion(): Promise<string> {
  return invokeCommand("plugin:app|version");
}

/** URLs the application was opened with, or null. */
export async function getCurrentDeepLinks(): Promise<string[] | null> {
  const urls = await invokeCommand("plugin:deep-link|get_current");
  return Array.isArray(urls) ? urls.filter((u) => typeof u === "string") : null;
}

export function onDeepLink(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listenNativeEvent(DEEP_LINK_EVENT, (e) => handler(Array.isArray(e.payload) ? e.payload : []));
}

/** Log levels of the shell's logging plugin. */
export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

export async function writeLog(level: LogLevel, message: string): Promise<void> {
  await invokeCommand("plugin:log|log", { level, message });
}

export async function restartApp(): Promise<void> {
  await invokeCommand("plugin:process|restart");
}

/** Payload of "updater://download" events during a download. */
export type UpdateDownloadEvent = NativeEvents["updater://download"];

export const UPDATE_DOWNLOAD_EVENT = "updater://download";

export function checkForUpdate(args: { timeout?: number } = {}): Promise<UpdateInfo | null> {
  return invokeCommand("plugin:updater|check", args);
}

export async function downloadUpdate(rid: number, onEvent: number, timeout?: number): Promise<void> {
  await invokeCommand("plugin:updater|download", { rid, onEvent, timeout });
}

export async function installUpdate(rid: number): Promise<void> {
  await invokeCommand("plugin:updater|install", { rid });
}
