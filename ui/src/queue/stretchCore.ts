// The typed-speech pace stretch itself: WAV in, WAV out, no page or worker
// of its own (the worker runs it; a page without workers runs it in place).
import { base64ToBytes, bytesToBase64, encodePcm16Wav, readPcmWav, type PcmWav } from "../audio/wav";
import type { TtsSpeed } from "../storage/keys";

export type { TtsSpeed };

export const STRETCH_TEMPO: Record<TtsSpeed, number> = { slow: 0.8, normal: 0.85, fast: 1 };

// The page and its worker hand a WAV's Base64 text over in slices of this many
// characters, one message each, so that no single task of the page copies a
// whole phrase (a long one is megabytes of text).
export const STRETCH_SLICE = 1 << 18;

const BLOCK_FRAMES = 4096;

/** What the stretch needs of the time-stretch processor. */
export type Processor = typeof import("./stretchProcessor");

/**
 * Slows a base64 WAV to `tempo` with `processor`. Unusable input gives the
 * input back unchanged; a short result throws "TYPED_SPEECH_PACE_INCOMPLETE".
 */
export function stretchWav(wavBase64: string, tempo: number, processor: Processor): string {
  let wav: PcmWav | null;
  try {
    wav = readPcmWav(base64ToBytes(wavBase64));
  } catch {
    return wavBase64;
  }
  if (!wav) return wavBase64;

  // The processor's own tempo stage, wired to circular buffers that this
  // function fills and drains directly.
  const { SoundTouch, CircularSampleBuffer } = processor;
  const stretch = new SoundTouch({ sampleRate: wav.rate, sampleBufferType: "circular" }).stretch;
  const input = new CircularSampleBuffer();
  const output = new CircularSampleBuffer();
  stretch.inputBuffer = input;
  stretch.outputBuffer = output;
  stretch.tempo = tempo;

  const wanted = Math.ceil(wav.frames / tempo);
  const collected = new Float32Array(wanted * 2 + BLOCK_FRAMES * 4);
  let have = 0;
  const drain = () => {
    const n = output.frameCount;
    if (n === 0) return;
    if ((have + n) * 2 > collected.length) {
      const take = Math.max(0, collected.length / 2 - have);
      if (take > 0) output.extract(collected.subarray(have * 2), 0, take);
      have += take;
      output.receive(n);
      return;
    }
    output.extract(collected.subarray(have * 2), 0, n);
    output.receive(n);
    have += n;
  };

  const block = new Float32Array(BLOCK_FRAMES * 2);
  const { data, channels, format } = wav;
  const bytesPerSample = wav.bits / 8;
  for (let start = 0; start < wav.frames; start += BLOCK_FRAMES) {
    const count = Math.min(BLOCK_FRAMES, wav.frames - start);
    for (let f = 0; f < count; f++) {
      for (let c = 0; c < 2; c++) {
        const ch = channels === 1 ? 0 : c;
        const offset = ((start + f) * channels + ch) * bytesPerSample;
        block[f * 2 + c] = format === 1 ? data.getInt16(offset, true) / 32768 : data.getFloat32(offset, true);
      }
    }
    input.putSamples(block, 0, count);
    stretch.process();
    drain();
  }
  block.fill(0);
  const silence = Math.round(wav.rate / 2);
  for (let done = 0; done < silence; done += BLOCK_FRAMES) {
    input.putSamples(block, 0, Math.min(BLOCK_FRAMES, silence - done));
    stretch.process();
    drain();
  }
  if (have < wanted) throw new Error("TYPED_SPEECH_PACE_INCOMPLETE");

  const samples = new Float32Array(wanted * channels);
  for (let f = 0; f < wanted; f++) {
    if (channels === 1) samples[f] = collected[f * 2];
    else {
      samples[f * 2] = collected[f * 2];
      samples[f * 2 + 1] = collected[f * 2 + 1];
    }
  }
  return bytesToBase64(encodePcm16Wav(samples, channels, wav.rate));
}
