// The local monitor as the preparation panel sees it: the phrase queue's
// monitor switch and output-device operations.
import { playbackQueue } from "../queue/playbackQueue";

export const monitorControls = {
  monitorSpeaker: (): boolean => playbackQueue().get().monitorSpeaker,
  setMonitorSpeaker: (enabled: boolean): Promise<boolean> => playbackQueue().setMonitorSpeaker(enabled),
  setMonitorOutputDevice: (device: string | null): Promise<boolean> => playbackQueue().setMonitorOutputDevice(device),
  /** Notifies with the switch's value whenever it changes. */
  subscribe(run: (on: boolean) => void): () => void {
    let last: boolean | null = null;
    return playbackQueue().subscribe((s) => {
      if (s.monitorSpeaker !== last) run((last = s.monitorSpeaker));
    });
  },
};
