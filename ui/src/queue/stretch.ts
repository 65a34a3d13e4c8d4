// Slower pace for typed speech: a tempo change without a pitch change, done
// by a WSOLA processor in a worker, so decoding, stretching and encoding a
// long phrase never holds up the page. Where no worker can run, the stretch
// runs in the page with the processor loaded on first use.
import { STRETCH_SLICE, STRETCH_TEMPO, stretchWav, type Processor, type TtsSpeed } from "./stretchCore";

export { STRETCH_TEMPO, type TtsSpeed } from "./stretchCore";

interface Reply {
  id: number;
  part?: string;
  last?: boolean;
  error?: string;
}

// A macrotask boundary without timer clamping: the page may paint and run
// input between two slices it sends.
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/** The worker could not load: the job that waited on it runs in the page. */
class WorkerUnavailable extends Error {
  constructor() {
    super("STRETCH_WORKER_UNAVAILABLE");
  }
}

let worker: Worker | null = null;
let workerBroken = false;
let nextId = 1;
const pending = new Map<number, { parts: string[]; resolve: (wav: string) => void; reject: (error: Error) => void }>();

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
    if (event.data.error !== undefined) {
      pending.delete(event.data.id);
      job.reject(new Error(event.data.error));
      return;
    }
    job.parts.push(event.data.part ?? "");
    if (!event.data.last) return;
    pending.delete(event.data.id);
    // Concatenated, not joined: the text is copied once, where it is used,
    // not in this task.
    job.resolve(job.parts.reduce((text, part) => text + part, ""));
  };
  // A worker that cannot load: every waiting job falls back to the page.
  worker.onerror = (event) => {
    event.preventDefault?.();
    workerBroken = true;
    worker?.terminate();
    worker = null;
    const jobs = [...pending.values()];
    pending.clear();
    for (const job of jobs) job.reject(new WorkerUnavailable());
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
    const answer = new Promise<string>((resolve, reject) => pending.set(id, { parts: [], resolve, reject }));
    for (let at = 0; ;) {
      const end = Math.min(wavBase64.length, at + STRETCH_SLICE);
      w.postMessage({ id, tempo, part: wavBase64.slice(at, end), last: end === wavBase64.length });
      at = end;
      if (at === wavBase64.length || !pending.has(id)) break;
      await nextTask();
    }
    return await answer;
  } catch (error) {
    if (error instanceof WorkerUnavailable) return stretchInPage(wavBase64, tempo);
    throw error;
  }
}
