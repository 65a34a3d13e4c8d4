// The typed-speech pace stretch off the page's thread. A job comes as
// messages { id, tempo, part, last } whose parts make the WAV's Base64 text;
// the answer goes back the same way ({ id, part, last }), or as { id, error }.
import * as processor from "./stretchProcessor";
import { STRETCH_SLICE, stretchWav } from "./stretchCore";

const jobs = new Map<number, string[]>();

self.onmessage = (event: MessageEvent<{ id: number; tempo: number; part: string; last: boolean }>) => {
  const { id, tempo, part, last } = event.data;
  const parts = jobs.get(id) ?? [];
  parts.push(part);
  if (!last) {
    jobs.set(id, parts);
    return;
  }
  jobs.delete(id);
  let wav: string;
  try {
    wav = stretchWav(parts.join(""), tempo, processor);
  } catch (error) {
    self.postMessage({ id, error: error instanceof Error ? error.message : String(error) });
    return;
  }
  for (let at = 0; ; at += STRETCH_SLICE) {
    const end = Math.min(wav.length, at + STRETCH_SLICE);
    self.postMessage({ id, part: wav.slice(at, end), last: end === wav.length });
    if (end === wav.length) break;
  }
};
