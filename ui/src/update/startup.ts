// The main window restores a saved update-recovery snapshot once sign-in has settled.
import { registerStartupHooks } from "../service/startupHooks";
import { mainUpdate } from "./mainUpdate";

registerStartupHooks({
  startUpdateRecovery: () => mainUpdate().startRecovery(),
});
