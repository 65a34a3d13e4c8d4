// Service address and reachability as the page knows them.
import { createStore } from "../stores/store";

export type ServerConnectionStatus = "offline" | "checking" | "connected";

export interface ServerConnectionState {
  baseUrl: string | null;
  status: ServerConnectionStatus;
  lastCheckedAt: number | null;
}

export const serverConnection = createStore<ServerConnectionState>({
  baseUrl: null,
  status: "offline",
  lastCheckedAt: null,
});

export function setServerBaseUrl(baseUrl: string): void {
  serverConnection.set({ baseUrl, status: "offline" });
}
