// Local monitor controls the preparation panel uses: the monitor switch and
// its output device. The phrase queue owns these once it is present and
// installs its own operations; until then these host calls do the job.
import { audioRouteStore } from "../audio/audioRoute";
import { invokeCommand } from "../shell/bridge";
import { monitorSpeaker as monitorSpeakerKey } from "../storage/keys";
import { createStore } from "../stores/store";

export interface MonitorControls {
  monitorSpeaker(): boolean;
  setMonitorSpeaker(enabled: boolean): Promise<boolean>;
  setMonitorOutputDevice(device: string | null): Promise<boolean>;
  /** The queue's virtual device goes back to none after a status refresh. */
  resetVirtualMicDevice(): void;
  subscribe(run: (on: boolean) => void): () => void;
}

function hostMonitorControls(): MonitorControls {
  const state = createStore({ on: monitorSpeakerKey.read() });
  return {
    monitorSpeaker: () => state.get().on,
    async setMonitorSpeaker(enabled) {
      const before = state.get().on;
      state.set({ on: enabled });
      monitorSpeakerKey.write(enabled);
      try {
        await invokeCommand("set_local_monitor_enabled", { enabled });
        if (!enabled) await invokeCommand("stop_local_monitor_playback");
        return true;
      } catch (error) {
        console.warn("[audio-route] local monitor switch failed:", error);
        state.set({ on: before });
        monitorSpeakerKey.write(before);
        return false;
      }
    },
    async setMonitorOutputDevice(device) {
      try {
        await invokeCommand("ensure_process_virtual_mic", { monitorEnabled: state.get().on, monitorOutputDevice: device });
        audioRouteStore.setLocalMonitorOutputDevice(device);
        return true;
      } catch (error) {
        console.warn("[audio-route] monitor output change failed:", error);
        return false;
      }
    },
    resetVirtualMicDevice() {},
    subscribe: (run) => state.subscribe((s) => run(s.on)),
  };
}

let current: MonitorControls = hostMonitorControls();

export const monitorControls: MonitorControls = {
  monitorSpeaker: () => current.monitorSpeaker(),
  setMonitorSpeaker: (on) => current.setMonitorSpeaker(on),
  setMonitorOutputDevice: (d) => current.setMonitorOutputDevice(d),
  resetVirtualMicDevice: () => current.resetVirtualMicDevice(),
  subscribe: (run) => current.subscribe(run),
};

/** The phrase queue hands over its own monitor operations. */
export function installMonitorControls(controls: MonitorControls): void {
  current = controls;
}
