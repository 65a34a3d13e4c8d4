// Slower pace for typed speech: a tempo change without a pitch change, done
// by a WSOLA processor in a worker, so decoding, stretching and encoding a
// long phrase never holds up the page. Where no worker can run, the stretch
// runs in the page with the processor loaded on first use.
import { STRETCH_TEMPO, stretchWav, type Processor, type TtsSpeed } from "./stretchCore";

export { encodePcm16Wav, readPcmWav, STRETCH_TEMPO, type TtsSpeed } from "./stretchCore";

interface Reply {
  id: number;
  wav?: string;
  error?: string;
}

let worker: Worker | null = null;
let workerBroken = false;
let nextId = 1;
const pending = new Map<number, { resolve: (wav: string) => void; reject: (error: Error) => void }>();

function startWorker(): Worker | null {
  if (worker || workerBroken) return worker;
  if (typeof Worker !== "function") {
    workerBroken = true;
    return null;
  }
  try {
    worker = new Worker(new URL("./stretchWorker.ts", import.meta.url), { type: "module" });
  } catch {
    workerBroken = true;
    return null;
  }
  worker.onmessage = (event: MessageEvent<Reply>) => {
    const job = pending.get(event.data.id);
    if (!job) return;
    pending.delete(event.data.id);
    if (event.data.error !== undefined) job.reject(new Error(event.data.error));
    else job.resolve(event.data.wav ?? "");
  };
  // A worker that cannot load: every waiting job falls back to the page.
  worker.onerror = (event) => {
    event.preventDefault?.();
    workerBroken = true;
    worker?.terminate();
    worker = null;
    const jobs = [...pending.values()];
    pending.clear();
    for (const job of jobs) job.reject(new Error("STRETCH_WORKER_UNAVAILABLE"));
  };
  return worker;
}

let processorModule: Promise<Processor> | null = null;

function loadProcessor(): Promise<Processor> {
  if (!processorModule) {
    processorModule = import("./stretchProcessor").catch((error) => {
      processorModule = null;
      throw error;
    });
  }
  return processorModule;
}

async function stretchInPage(wavBase64: string, tempo: number): Promise<string> {
  return stretchWav(wavBase64, tempo, await loadProcessor());
}

/**
 * Slows a synthesised WAV to the tempo of `speed`. Tempo 1 and unusable input
 * give the input back unchanged; a short result is an error.
 */
export async function stretchTypedSpeech(wavBase64: string, speed: TtsSpeed): Promise<string> {
  const tempo = STRETCH_TEMPO[speed] ?? 1;
  if (tempo === 1) return wavBase64;
  const w = startWorker();
  if (!w) return stretchInPage(wavBase64, tempo);
  const id = nextId++;
  try {
    return await new Promise<string>((resolve, reject) => {
      pending.set(id, { resolve, reject });
      w.postMessage({ id, wav: wavBase64, tempo });
    });
  } catch (error) {
    if (error instanceof Error && error.message === "STRETCH_WORKER_UNAVAILABLE") return stretchInPage(wavBase64, tempo);
    throw error;
  }
}
