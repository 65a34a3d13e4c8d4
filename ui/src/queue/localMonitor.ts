// The local monitor of the phrase queue: whether generated speech is also
// heard on this computer, and on which output. Changes run one after another;
// a failed one puts the confirmed choice back.
import { errorText, invokeCommand } from "../shell/bridge";
import { monitorSpeaker as monitorSpeakerKey, routeSettings } from "../storage/keys";
import type { QueueCore } from "./queueCore";
import { reportQueueRuntimeError } from "./queueModel";

export function createLocalMonitor(core: QueueCore) {
  const { store, get } = core;
  let monitorChain: Promise<unknown> = Promise.resolve();
  let monitorChange = 0;
  let confirmedMonitor: boolean | null = null;

  function setMonitorSpeaker(enabled: boolean): Promise<boolean> {
    if (confirmedMonitor === null) confirmedMonitor = get().monitorSpeaker;
    const change = ++monitorChange;
    store.set({ monitorSpeaker: enabled });
    monitorSpeakerKey.write(enabled);
    const report = (stage: string, message: string) =>
      reportQueueRuntimeError({
        direction: "speak",
        stage,
        service: "audio",
        affectedFeature: "audio_route",
        code: "AUDIO_ROUTE_UNAVAILABLE",
        message,
        retryable: true,
      });
    const run = monitorChain.then(async () => {
      let ok = true;
      try {
        await invokeCommand("set_local_monitor_enabled", { enabled });
        confirmedMonitor = enabled;
      } catch (error) {
        ok = false;
        if (change === monitorChange) {
          const back = confirmedMonitor ?? !enabled;
          store.set({ monitorSpeaker: back });
          monitorSpeakerKey.write(back);
          report("local_monitor", errorText(error));
        }
      }
      if (ok && !enabled) {
        try {
          await invokeCommand("stop_local_monitor_playback");
        } catch (error) {
          report("local_monitor_stop", errorText(error));
        }
      }
      if (change === monitorChange) confirmedMonitor = null;
      return ok;
    });
    monitorChain = run.catch(() => false);
    return run;
  }

  function setMonitorOutputDevice(device: string | null): Promise<boolean> {
    const run = monitorChain.then(async () => {
      const monitorEnabled = confirmedMonitor ?? get().monitorSpeaker;
      try {
        await invokeCommand("ensure_process_virtual_mic", { monitorEnabled, monitorOutputDevice: device });
        if (device) routeSettings.localMonitorOutputDevice.write(device);
        else routeSettings.localMonitorOutputDevice.write("");
        return true;
      } catch (error) {
        let message = errorText(error);
        try {
          await invokeCommand("ensure_process_virtual_mic", {
            monitorEnabled,
            monitorOutputDevice: routeSettings.localMonitorOutputDevice.read(),
          });
        } catch (second) {
          message += `; ${errorText(second)}`;
        }
        reportQueueRuntimeError({
          direction: "speak",
          stage: "local_monitor_output",
          service: "audio",
          affectedFeature: "audio_route",
          code: "AUDIO_ROUTE_UNAVAILABLE",
          message,
          retryable: true,
        });
        return false;
      }
    });
    monitorChain = run.catch(() => false);
    return run;
  }

  return { setMonitorSpeaker, setMonitorOutputDevice };
}
