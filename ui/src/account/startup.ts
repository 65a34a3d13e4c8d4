// The main window's sign-in services, started by the page in their fixed order.
import { registerStartupHooks } from "../service/startupHooks";
import { watchConnectionFailures } from "../service/connectionWatch";
import { initializeDesktopAuth, refreshDesktopAuth } from "./desktopAuth";
import { startTokenBridge } from "./tokenBridge";

registerStartupHooks({
  startTokenBridge: () => {
    watchConnectionFailures(refreshDesktopAuth);
    return startTokenBridge(refreshDesktopAuth);
  },
  initDesktopAuth: initializeDesktopAuth,
});
