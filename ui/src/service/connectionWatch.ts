// Connects the connection state of the main window to what the user sees of its
// failures: reported once per address and message, an AUTH_REQUIRED answer
// answered by one silent token refresh. The runtime error centre installs how
// failures are reported and cleared.
import { accountStore, isSignedIn } from "./accountState";
import {
  evaluateConnectionFailure,
  initialFailureMemory,
  serverConnection,
  type ConnectionFailureAction,
} from "./serverConnection";

type ReportedError = Extract<ConnectionFailureAction, { kind: "report" }>["error"];

export interface ConnectionFailureSink {
  report(error: ReportedError): void;
  clear(feature: "server_connection"): void;
}

let sink: ConnectionFailureSink = {
  report: (error) => console.warn("[app] service connection failed:", error.message),
  clear: () => undefined,
};

export function setConnectionFailureSink(next: ConnectionFailureSink): void {
  sink = next;
}

/** Watches the connection state; `refresh` is the silent token refresh. */
export function watchConnectionFailures(refresh: () => Promise<unknown>): () => void {
  let memory = initialFailureMemory();
  let last = "";
  return serverConnection.subscribe((state) => {
    const key = JSON.stringify([state.serverBaseUrl, state.status, state.errorMessage, state.errorCode]);
    if (key === last) return;
    last = key;
    const out = evaluateConnectionFailure(state, memory, isSignedIn(accountStore.get()));
    memory = out.memory;
    for (const action of out.actions) {
      if (action.kind === "clearEntries") sink.clear("server_connection");
      else if (action.kind === "refreshToken") refresh().catch(() => undefined);
      else sink.report(action.error);
    }
  });
}
