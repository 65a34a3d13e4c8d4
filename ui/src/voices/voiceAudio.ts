// Sound checks of the voice library: whether a recording is good enough to
// make a voice from, and the level a clone voice's preview is played at.
import { base64ToBytes, bytesToBase64, encodePcm16Wav, readPcmWav } from "../audio/wav";

export const RECORD_BLOCK = 2048;
export const RECORD_MAX_SECONDS = 12;
export const RECORD_AUTO_STOP_SECONDS = 10.3;
export const RECORD_MIN_SECONDS = 10;

/** Whether a recording can be sent: long enough, loud enough and hardly clipped. */
export function acceptRecording(samples: Float32Array, sampleRate: number): boolean {
  if (sampleRate <= 0 || samples.length < RECORD_MIN_SECONDS * sampleRate) return false;
  let peak = 0;
  let sum = 0;
  let clipped = 0;
  for (const s of samples) {
    const a = Math.abs(s);
    if (a > peak) peak = a;
    sum += s * s;
    if (a >= 0.99) clipped++;
  }
  const rms = Math.sqrt(sum / samples.length);
  return peak >= 0.02 && rms >= 0.003 && clipped <= 0.02 * samples.length;
}

/** The meter level of one block: min(1, 5 × RMS). */
export function blockLevel(block: Float32Array): number {
  if (block.length === 0) return 0;
  let sum = 0;
  for (const s of block) sum += s * s;
  return Math.min(1, 5 * Math.sqrt(sum / block.length));
}

/** A 16-bit mono WAV of the recording. */
export function recordingWav(samples: Float32Array, sampleRate: number): Uint8Array {
  return encodePcm16Wav(samples, 1, sampleRate);
}

/** A clone preview raised towards a common loudness; anything unreadable plays as it is. */
export function normalizePreviewLoudness(wavBase64: string): string {
  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(wavBase64);
  } catch {
    return wavBase64;
  }
  const wav = readPcmWav(bytes);
  if (!wav) return wavBase64;
  const count = wav.frames * wav.channels;
  const read = (i: number) =>
    wav.format === 1 ? wav.data.getInt16(i * 2, true) / 32768 : wav.data.getFloat32(i * 4, true);
  let sum = 0;
  let peak = 0;
  for (let i = 0; i < count; i++) {
    const v = read(i);
    sum += v * v;
    peak = Math.max(peak, Math.abs(v));
  }
  const rms = Math.sqrt(sum / count);
  if (!(rms > 0.001 && peak > 0)) return wavBase64;
  const gain = Math.min(4, 0.1 / rms, 0.89 / peak);
  if (!(gain > 1)) return wavBase64;
  const out = new Float32Array(count);
  for (let i = 0; i < count; i++) out[i] = read(i) * gain;
  return bytesToBase64(encodePcm16Wav(out, wav.channels, wav.rate));
}
