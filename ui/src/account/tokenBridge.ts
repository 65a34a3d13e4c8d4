// Hands the current identity token to the host, which attaches it to its own
// service requests, and answers the host's refresh requests.
import { errorText, invokeCommand, listenNativeEvent, type UnlistenFn } from "../shell/bridge";
import { accountStore } from "../service/accountState";

export const SERVER_AUTH_REFRESH_EVENT = "server-auth-refresh-required";

let started: Promise<UnlistenFn> | null = null;

function push(token: string | null): Promise<void> {
  return invokeCommand("set_server_auth_token", { token }).then(
    () => undefined,
    (error) => console.warn("[desktop-auth] token push failed:", errorText(error)),
  );
}

/** Started once per page: pushes at start and on every token change; refreshes on request. */
export function startTokenBridge(refresher: () => Promise<boolean>): Promise<UnlistenFn> {
  if (started) return started;
  const offToken = accountStore.select((s) => s.authToken).subscribe((token) => void push(token));
  started = listenNativeEvent(SERVER_AUTH_REFRESH_EVENT, async () => {
    try {
      await refresher();
    } catch {
      // A failed refresh leaves the signed-out state to push.
    }
    await push(accountStore.get().authToken);
  }).then(
    (offEvent) => async () => {
      offToken();
      await offEvent();
    },
    (error) => {
      offToken();
      started = null;
      throw error;
    },
  );
  return started;
}
