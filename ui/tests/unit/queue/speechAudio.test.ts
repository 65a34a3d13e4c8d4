import { createHash } from "node:crypto";
import { beforeEach, describe, expect, it } from "vitest";
import { stretchTypedSpeech } from "../../../src/queue/stretch";
import { base64ToBytes, bytesToBase64, encodePcm16Wav, readPcmWav, wavDurationSeconds } from "../../../src/audio/wav";
import { toneWav } from "../support/wavFixture";
import {
  audioCacheKey,
  detectOriginLanguage,
  loadCustomPresets,
  takeNextPresetId,
  voiceKey,
} from "../../../src/queue/presets";

function header(chunks: Array<[string, Uint8Array | number[], number?]>): string {
  const parts: number[] = [..."RIFF"]
    .map((c) => c.charCodeAt(0))
    .concat(
      [0, 0, 0, 0],
      [..."WAVE"].map((c) => c.charCodeAt(0)),
    );
  for (const [id, body, declared] of chunks) {
    const size = declared ?? body.length;
    parts.push(
      ...[...id].map((c) => c.charCodeAt(0)),
      size & 255,
      (size >> 8) & 255,
      (size >> 16) & 255,
      (size >>> 24) & 255,
      ...body,
    );
    if (body.length % 2 === 1 && declared === undefined) parts.push(0);
  }
  return bytesToBase64(new Uint8Array(parts));
}
const fmt = (channels: number, rate: number, bits: number, format = 1) => {
  const b = new Uint8Array(16);
  const v = new DataView(b.buffer);
  v.setUint16(0, format, true);
  v.setUint16(2, channels, true);
  v.setUint32(4, rate, true);
  v.setUint16(14, bits, true);
  return b;
};

describe("WAV duration", () => {
  const cases: Array<[string, string, number]> = [
    ["3 s of 24 kHz mono", toneWav(3), 3],
    ["2.6 s rounds to 3", toneWav(2.6), 3],
    ["stereo 16 kHz", toneWav(2, 16000, 2), 2],
    ["fewer than 44 bytes", bytesToBase64(new Uint8Array(40)), 0],
    ["not Base64", "%%%not base64%%%", 0],
    [
      "rate 0",
      header([
        ["fmt ", fmt(1, 0, 16)],
        ["data", new Uint8Array(48000)],
      ]),
      0,
    ],
    [
      "data size larger than the file uses what is there",
      header([
        ["fmt ", fmt(1, 8000, 16)],
        ["data", new Uint8Array(16000), 0xffffffff],
      ]),
      1,
    ],
    [
      "odd chunk padded before fmt",
      header([
        ["LIST", [1, 2, 3]],
        ["fmt ", fmt(1, 8000, 8)],
        ["data", new Uint8Array(16000)],
      ]),
      2,
    ],
    ["no fmt chunk: 24 kHz mono 16-bit defaults", header([["data", new Uint8Array(96000)]]), 2],
    [
      "huge chunk size ends the walk",
      header([
        ["JUNK", new Uint8Array(4), 0x7ffffff0],
        ["data", new Uint8Array(96000)],
      ]),
      0,
    ],
    [
      "zero channels and bits count one byte a frame",
      header([
        ["fmt ", fmt(0, 8000, 0)],
        ["data", new Uint8Array(8000)],
      ]),
      1,
    ],
  ];
  it.each(cases)("%s", (_name, wav, seconds) => {
    expect(wavDurationSeconds(wav)).toBe(seconds);
  });
});

describe("typed speech pace", () => {
  it("fast keeps the synthesised bytes; unusable input passes unchanged", async () => {
    const wav = toneWav(1);
    expect(await stretchTypedSpeech(wav, "fast")).toBe(wav);
    const unusable = [
      "not base64!!",
      header([
        ["fmt ", fmt(1, 24000, 8)],
        ["data", new Uint8Array(100)],
      ]),
      header([
        ["fmt ", fmt(3, 24000, 16)],
        ["data", new Uint8Array(100)],
      ]),
      header([
        ["fmt ", fmt(1, 24000, 16)],
        ["data", new Uint8Array(0)],
      ]),
      header([
        ["fmt ", fmt(1, 0, 16)],
        ["data", new Uint8Array(100)],
      ]),
      header([
        ["fmt ", fmt(1, 24000, 16)],
        ["data", new Uint8Array(100), 5000],
      ]),
    ];
    for (const bad of unusable) expect(await stretchTypedSpeech(bad, "slow")).toBe(bad);
  });

  const frames = (b64: string) => readPcmWav(base64ToBytes(b64))!;
  it.each([
    ["slow", 0.8, 1],
    ["normal", 0.85, 1],
    ["slow", 0.8, 2],
  ] as const)("%s lengthens to frames / %s (%s channel)", async (speed, tempo, channels) => {
    const input = toneWav(3.2, 24000, channels);
    const out = frames(await stretchTypedSpeech(input, speed));
    const expected = Math.ceil(Math.round(3.2 * 24000) / tempo);
    expect(Math.abs(out.frames - expected)).toBeLessThanOrEqual(1);
    expect(out.channels).toBe(channels);
    expect(out.rate).toBe(24000);
    expect(out.bits).toBe(16);
    // the tone is still there: pitch is kept, so the level stays comparable
    let peak = 0;
    for (let i = 0; i < out.frames; i++) peak = Math.max(peak, Math.abs(out.data.getInt16(i * 2 * channels, true)));
    expect(peak).toBeGreaterThan(0.25 * 32767);
  });

  it("reads 32-bit float input and writes 16-bit PCM", async () => {
    const rate = 16000;
    const n = rate;
    const body = new Uint8Array(n * 4);
    const v = new DataView(body.buffer);
    for (let i = 0; i < n; i++) v.setFloat32(i * 4, 1.5 * Math.sin(i / 5), true);
    const out = frames(
      await stretchTypedSpeech(
        header([
          ["fmt ", fmt(1, rate, 32, 3)],
          ["data", body],
        ]),
        "slow",
      ),
    );
    expect(out.format).toBe(1);
    expect(out.frames).toBe(Math.ceil(n / 0.8));
  });
});

describe("stored phrases", () => {
  beforeEach(() => localStorage.clear());

  it("renumbers entries at or below the built-in ids and writes the list back", () => {
    localStorage.setItem(
      "parlanto:custom-presets",
      JSON.stringify([
        { id: 3, sourceText: "Ich komme gleich", sourceLanguage: "de", custom: true, translations: {} },
        {
          id: 12,
          text: "请稍等，我马上回来",
          translations: { en: { text: "One moment", audioPath: "/a/12-en.wav", durationSec: 1, voiceKey: "k" } },
        },
        { sourceText: "" },
        { id: "x", sourceText: "Bonjour", sourceLanguage: "xx" },
      ]),
    );
    localStorage.setItem("parlanto:preset-next-id", "10");
    const list = loadCustomPresets();
    expect(list.map((p) => [p.id, p.sourceText, p.sourceLanguage])).toEqual([
      [13, "Ich komme gleich", "de"],
      [12, "请稍等，我马上回来", "zh"],
      [14, "Bonjour", "unknown"],
    ]);
    expect(JSON.parse(localStorage.getItem("parlanto:custom-presets")!)).toEqual(list);
    expect(localStorage.getItem("parlanto:preset-next-id")).toBe("15");
    expect(takeNextPresetId(list)).toBe(15);
    expect(localStorage.getItem("parlanto:preset-next-id")).toBe("16");
    // a list already in order is not rewritten
    localStorage.setItem("parlanto:custom-presets", JSON.stringify(list));
    loadCustomPresets();
    expect(localStorage.getItem("parlanto:custom-presets")).toBe(JSON.stringify(list));
  });

  it.each([
    ["Thank you", "en"],
    ["  thank YOU!! ", "en"],
    ["谢谢", "zh"],
    ["No", null], // English and Spanish share it
    ["hello 你好", null],
    ["ありがとう", "ja"],
    ["감사합니다", "ko"],
    ["请稍等", "zh"],
    ["会议", null],
    ["!!!", null],
    ["Danke", "de"],
  ])("origin of %j is %s", (text, lang) => {
    expect(detectOriginLanguage(text)).toBe(lang);
  });

  it("cache key of a fixed input", async () => {
    const key = voiceKey({
      userId: "u1",
      language: "en",
      voiceId: null,
      voiceVersion: null,
      gender: "female",
      speed: "normal",
      model: "m1",
      baseUrl: "http://127.0.0.1:9",
    });
    expect(key).toBe('["u1","en","female",0,"normal","m1","http://127.0.0.1:9"]');
    const digest = createHash("sha256")
      .update(JSON.stringify([key, "Thank you"]), "utf8")
      .digest("hex");
    expect(await audioCacheKey(4, "en", key, "Thank you")).toBe(`4-en-${digest}`);
    expect(digest).toMatch(/^[0-9a-f]{64}$/);
  });
});
