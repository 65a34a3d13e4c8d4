// The typed-speech pace stretch off the page's thread: one job per message
// ({ id, wav, tempo }), answered with { id, wav } or { id, error }.
import * as processor from "./stretchProcessor";
import { stretchWav } from "./stretchCore";

self.onmessage = (event: MessageEvent<{ id: number; wav: string; tempo: number }>) => {
  const { id, wav, tempo } = event.data;
  try {
    self.postMessage({ id, wav: stretchWav(wav, tempo, processor) });
  } catch (error) {
    self.postMessage({ id, error: error instanceof Error ? error.message : String(error) });
  }
};
