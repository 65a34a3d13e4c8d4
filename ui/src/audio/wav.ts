// WAV helpers for generated speech: Base64 conversion and the duration the
// queue shows. Reading never throws: a damaged header gives a zero duration.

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
  const buffer = await context.decodeAudioData(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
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
