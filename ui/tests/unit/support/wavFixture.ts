// Small synthetic speech-like WAVs for the queue and stretch tests.
import { bytesToBase64, encodePcm16Wav } from "../../../src/audio/wav";

export function toneWav(seconds: number, rate = 24000, channels = 1): string {
  const frames = Math.round(seconds * rate);
  const samples = new Float32Array(frames * channels);
  for (let f = 0; f < frames; f++) {
    const v = 0.4 * Math.sin((2 * Math.PI * 220 * f) / rate) * (0.6 + 0.4 * Math.sin((2 * Math.PI * 3 * f) / rate));
    for (let c = 0; c < channels; c++) samples[f * channels + c] = v;
  }
  return bytesToBase64(encodePcm16Wav(samples, channels, rate));
}
