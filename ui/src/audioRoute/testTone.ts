// The local test tone: 0.45 s of a 660 Hz sine, 24 kHz mono 16-bit PCM,
// amplitude 0.22, faded in and out over 800 samples.
export const TONE_SAMPLE_RATE = 24000;
export const TONE_FREQUENCY = 660;
export const TONE_SECONDS = 0.45;
export const TONE_AMPLITUDE = 0.22;
export const TONE_FADE_SAMPLES = 800;

export function testToneSamples(): Int16Array {
  const count = Math.round(TONE_SAMPLE_RATE * TONE_SECONDS);
  const out = new Int16Array(count);
  for (let i = 0; i < count; i++) {
    const fade = Math.min(1, i / TONE_FADE_SAMPLES, (count - 1 - i) / TONE_FADE_SAMPLES);
    const v = Math.sin((2 * Math.PI * TONE_FREQUENCY * i) / TONE_SAMPLE_RATE) * TONE_AMPLITUDE * fade;
    out[i] = Math.round(v * 32767);
  }
  return out;
}

/** A RIFF/WAVE file of 16-bit mono PCM samples. */
export function pcm16Wav(samples: Int16Array, sampleRate: number): Uint8Array {
  const dataBytes = samples.length * 2;
  const bytes = new Uint8Array(44 + dataBytes);
  const view = new DataView(bytes.buffer);
  const ascii = (offset: number, text: string) => {
    for (let i = 0; i < text.length; i++) bytes[offset + i] = text.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(44 + i * 2, samples[i], true);
  return bytes;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function testToneWavBase64(): string {
  return bytesToBase64(pcm16Wav(testToneSamples(), TONE_SAMPLE_RATE));
}
