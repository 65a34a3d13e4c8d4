// The typed-speech pace stretch itself: WAV in, WAV out, no page or worker
// of its own (the worker runs it; a page without workers runs it in place).
import { base64ToBytes, bytesToBase64 } from "../audio/wav";

export type TtsSpeed = "slow" | "normal" | "fast";

export const STRETCH_TEMPO: Record<TtsSpeed, number> = { slow: 0.8, normal: 0.85, fast: 1 };

// The page and its worker hand a WAV's Base64 text over in slices of this many
// characters, one message each, so that no single task of the page copies a
// whole phrase (a long one is megabytes of text).
export const STRETCH_SLICE = 1 << 18;

const BLOCK_FRAMES = 4096;

interface PcmWav {
  format: 1 | 3;
  channels: 1 | 2;
  rate: number;
  bits: number;
  data: DataView;
  frames: number;
}

/** The PCM body of a 16-bit integer or 32-bit float WAV, or null for anything else. */
export function readPcmWav(bytes: Uint8Array): PcmWav | null {
  if (bytes.length < 44) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (at: number) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (text(0) !== "RIFF" || text(8) !== "WAVE") return null;
  let fmt: { format: number; channels: number; rate: number; bits: number } | null = null;
  let data: { at: number; size: number } | null = null;
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = text(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (body + size > bytes.length) return null;
    if (id === "fmt ") {
      if (size < 16) return null;
      let format = view.getUint16(body, true);
      if (format === 65534 && size >= 40) format = view.getUint16(body + 24, true);
      fmt = {
        format,
        channels: view.getUint16(body + 2, true),
        rate: view.getUint32(body + 4, true),
        bits: view.getUint16(body + 14, true),
      };
    } else if (id === "data" && !data) {
      data = { at: body, size };
    }
    at = body + size + (size % 2);
  }
  if (!fmt || !data) return null;
  const pcm16 = fmt.format === 1 && fmt.bits === 16;
  const float32 = fmt.format === 3 && fmt.bits === 32;
  if (!pcm16 && !float32) return null;
  if (fmt.channels !== 1 && fmt.channels !== 2) return null;
  if (fmt.rate === 0 || data.size === 0) return null;
  const frameBytes = (fmt.channels * fmt.bits) / 8;
  const frames = Math.floor(data.size / frameBytes);
  if (frames === 0) return null;
  return {
    format: pcm16 ? 1 : 3,
    channels: fmt.channels as 1 | 2,
    rate: fmt.rate,
    bits: fmt.bits,
    data: new DataView(bytes.buffer, bytes.byteOffset + data.at, frames * frameBytes),
    frames,
  };
}

/** A 44-byte-header 16-bit PCM WAV from interleaved float samples. */
export function encodePcm16Wav(samples: Float32Array, channels: number, rate: number): Uint8Array {
  const out = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(out.buffer);
  const put = (at: number, s: string) => {
    for (let i = 0; i < 4; i++) out[at + i] = s.charCodeAt(i);
  };
  put(0, "RIFF");
  view.setUint32(4, 36 + samples.length * 2, true);
  put(8, "WAVE");
  put(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * channels * 2, true);
  view.setUint16(32, channels * 2, true);
  view.setUint16(34, 16, true);
  put(36, "data");
  view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(44 + i * 2, s < 0 ? Math.round(s * 32768) : Math.round(s * 32767), true);
  }
  return out;
}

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
