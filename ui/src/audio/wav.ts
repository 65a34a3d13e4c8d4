// WAV helpers for generated speech: Base64 conversion, reading and writing
// PCM WAVs, and the duration the queue shows. Reading never throws: a damaged
// header gives a zero duration.

export function base64ToBytes(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * Decodes a Base64 WAV for an in-page preview and answers a source node wired
 * to the speakers, not yet started; null when `stillWanted` turns false while
 * decoding. `onEnded` runs when the node finishes by itself or is stopped.
 */
export async function prepareWavPreview(
  context: AudioContext,
  wavBase64: string,
  stillWanted: () => boolean,
  onEnded: (node: AudioBufferSourceNode) => void,
): Promise<AudioBufferSourceNode | null> {
  const bytes = base64ToBytes(wavBase64);
  const buffer = await context.decodeAudioData(
    bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer,
  );
  if (!stillWanted()) return null;
  const node = context.createBufferSource();
  node.buffer = buffer;
  node.connect(context.destination);
  node.onended = () => onEnded(node);
  return node;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, Math.min(bytes.length, i + step)));
  }
  return btoa(binary);
}

const tag = (b: Uint8Array, at: number): string => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);

/** Whole seconds of the first "data" chunk; 0 for anything unreadable. */
export function wavDurationSeconds(wavBase64: string): number {
  try {
    const bytes = base64ToBytes(wavBase64);
    if (bytes.length < 44) return 0;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let channels = 1;
    let rate = 24000;
    let bits = 16;
    let at = 12;
    while (at + 8 <= bytes.length) {
      const id = tag(bytes, at);
      const size = view.getUint32(at + 4, true);
      const body = at + 8;
      if (id === "fmt ") {
        if (body + 2 + 2 <= bytes.length) channels = view.getUint16(body + 2, true);
        if (body + 4 + 4 <= bytes.length) rate = view.getUint32(body + 4, true);
        if (body + 14 + 2 <= bytes.length) bits = view.getUint16(body + 14, true);
      } else if (id === "data") {
        const available = Math.min(size, bytes.length - body);
        if (rate === 0 || available <= 0) return 0;
        const frameBytes = Math.max(1, (channels * bits) / 8);
        return Math.round(available / frameBytes / rate);
      }
      at = body + size + (size % 2);
    }
    return 0;
  } catch {
    return 0;
  }
}

export interface PcmWav {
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
