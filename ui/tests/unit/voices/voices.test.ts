import { beforeEach, describe, expect, it } from "vitest";
import { clearServerAuth, setServerAuth } from "../../../src/service/accountState";
import { serverConnection } from "../../../src/service/serverConnection";
import { acceptRecording, normalizePreviewLoudness } from "../../../src/voices/voiceAudio";
import { createVoiceChoiceStore, startVoiceSelectionSync } from "../../../src/voices/voiceChoice";
import {
  checkVoiceFile,
  createVoice,
  listVoices,
  previewVoice,
  VoiceServiceError,
} from "../../../src/voices/voiceClient";
import {
  builtinCatalogVoices,
  PRESET_VOICES,
  PREVIEW_SENTENCES,
  voiceDisplayName,
  type CatalogVoice,
} from "../../../src/voices/presetVoices";
import { base64ToBytes, bytesToBase64, encodePcm16Wav, readPcmWav } from "../../../src/audio/wav";
import { installFakeShell } from "../support/fakeShell";
import { scriptService } from "../support/serviceFixture";
import { toneWav } from "../support/wavFixture";

const BASE = "http://127.0.0.1:9911";
const code = async (p: Promise<unknown>) => {
  try {
    await p;
    return "ok";
  } catch (error) {
    expect(error).toBeInstanceOf(VoiceServiceError);
    return (error as VoiceServiceError).code;
  }
};
const clone = (over: Partial<CatalogVoice> = {}): CatalogVoice => ({
  id: "clone-1",
  name: "My voice",
  language: "en",
  kind: "clone",
  origin: "app",
  status: "ready",
  version: 3,
  ...over,
});

beforeEach(() => {
  localStorage.clear();
  installFakeShell({ label: "main" });
  serverConnection.set({ serverBaseUrl: BASE });
  setServerAuth("tok-1", "u1");
});

describe("preset voices", () => {
  it("holds 63 voices with both defaults in every language and a preview sentence each", () => {
    expect(PRESET_VOICES).toHaveLength(63);
    for (const lang of Object.keys(PREVIEW_SENTENCES)) {
      expect(PRESET_VOICES.some((v) => v.id === `preset.${lang}.female`)).toBe(true);
      expect(PRESET_VOICES.some((v) => v.id === `preset.${lang}.male`)).toBe(true);
    }
    expect(Object.keys(PREVIEW_SENTENCES)).toHaveLength(12);
    expect(PRESET_VOICES.find((v) => v.id === "preset.de.male")!.gender).toBe("female");
    const def = builtinCatalogVoices().find((v) => v.id === "preset.en.female")!;
    expect(voiceDisplayName({ ...def, name: "female" })).toBe("Charlotte - Heiress");
    expect(voiceDisplayName({ ...def, id: "preset.en.x", name: "Custom" })).toBe("Custom");
  });
});

describe("voice client", () => {
  it("sends the service headers and reads the envelope", async () => {
    const svc = scriptService();
    svc.on("GET /v1/voices", { body: { result: { voices: [clone()], model: "m-1" } } });
    expect((await listVoices()).model).toBe("m-1");
    expect(svc.seen[0].headers).toMatchObject({
      authorization: "Bearer tok-1",
      "x-parlanto-user-id": "u1",
      "x-client-protocol-version": "2026-09-14.phase1",
      "x-client-version": "1.0.1",
      "content-type": "application/json",
    });
  });

  it.each([
    ["404 with the same account", { status: 404, body: {} }, false, "VOICE_CATALOG_UNAVAILABLE"],
    ["404 after sign-out", { status: 404, body: {} }, true, "AUTH_REQUIRED"],
    ["error member", { status: 200, body: { error: { code: "VOICE_LIMIT" } } }, false, "VOICE_LIMIT"],
    ["no result", { status: 200, body: {} }, false, "VOICE_UNAVAILABLE"],
    ["500 without a code", { status: 500, body: { error: { message: "x" } } }, false, "VOICE_UNAVAILABLE"],
    ["answer after sign-out", { status: 200, body: { result: { voices: [], model: "m" } } }, true, "AUTH_REQUIRED"],
  ])("%s", async (_name, answer, signOut, want) => {
    const svc = scriptService();
    svc.on("GET /v1/voices", () => {
      if (signOut) clearServerAuth();
      return answer;
    });
    expect(await code(listVoices())).toBe(want);
  });

  it("no service address: VOICE_UNAVAILABLE before any request", async () => {
    const svc = scriptService();
    serverConnection.set({ serverBaseUrl: "" });
    expect(await code(listVoices())).toBe("VOICE_UNAVAILABLE");
    expect(svc.seen).toHaveLength(0);
  });

  it.each([
    ["voice.wav", 16 * 1024 * 1024, "ok"],
    ["voice.wav", 16 * 1024 * 1024 + 1, "VOICE_FILE_SIZE"],
    ["voice.wav", 0, "VOICE_FILE_SIZE"],
    ["voice.FLAC", 10, "ok"],
    ["voice.m4a", 10, "VOICE_FILE_FORMAT"],
    ["wav", 10, "VOICE_FILE_FORMAT"],
  ])("file %s of %i bytes: %s", async (name, size, want) => {
    expect(await code(Promise.resolve().then(() => checkVoiceFile(name, size)))).toBe(want);
  });

  it("create: a transport failure is uncertain; the body carries the audio in Base64", async () => {
    const svc = scriptService();
    const file = new File([new Uint8Array([1, 2, 3])], "recording.wav");
    expect(await code(createVoice({ operationId: "op-1", name: "Me", language: "en", consent: true, file }))).toBe(
      "VOICE_CREATE_UNCERTAIN",
    );
    svc.on("POST /v1/voices", { body: { result: clone({ status: "creating" }) } });
    expect(await code(createVoice({ operationId: "op-2", name: "Me", language: "en", consent: true, file }))).toBe(
      "ok",
    );
    expect(svc.seen.at(-1)!.body).toEqual({
      operationId: "op-2",
      name: "Me",
      language: "en",
      filename: "recording.wav",
      consent: true,
      audio: "AQID",
    });
  });

  it("preview needs a language of the voice", async () => {
    const svc = scriptService();
    svc.on("POST /v1/tts/synthesize", { body: { result: { audio: "UklGRg==" } } });
    expect(await code(previewVoice(clone(), "ja"))).toBe("VOICE_LANGUAGE_UNSUPPORTED");
    expect(await previewVoice(clone({ availableLanguages: ["en", "ja"] }), "ja")).toBe("UklGRg==");
    expect(svc.seen[0].body).toMatchObject({
      role: "speak",
      targetLanguage: "ja",
      language: "ja",
      voiceId: "clone-1",
      speed: "normal",
      format: "wav",
      sampleRate: 24000,
    });
  });
});

describe("voice choices", () => {
  it("drops bad stored choices and overlays the user's on the initial presets", () => {
    localStorage.setItem(
      "parlanto:voice:initial-presets",
      JSON.stringify({
        en: { id: "preset.en.male", version: 1 },
        de: { id: "clone-x", version: 1 },
        fr: { id: "preset.fr.female", version: 1 },
      }),
    );
    localStorage.setItem(
      "parlanto:voices:v1:u1",
      JSON.stringify({
        eng: { id: "a", version: 1 },
        es: { id: "b", version: 1.5 },
        fr: { id: "clone-1", version: 2 },
        ja: { id: 5, version: 1 },
      }),
    );
    const store = createVoiceChoiceStore();
    expect(store.get().choices).toEqual({
      en: { id: "preset.en.male", version: 1 },
      fr: { id: "clone-1", version: 2 },
    });
    expect(store.get().catalogModel).toMatch(/^session:/);
  });

  it("a catalogue version bump updates the choice; a voice not ready or not in the language keeps it", () => {
    const store = createVoiceChoiceStore();
    store.select("en", { id: "clone-1", version: 3 });
    store.select("ja", { id: "clone-1", version: 3 });
    store.select("de", { id: "clone-2", version: 1 });
    store.setCatalog({
      voices: [clone({ version: 4 }), clone({ id: "clone-2", status: "creating", version: 9, language: "de" })],
      model: "m-2",
    });
    expect(store.get().choices).toEqual({
      en: { id: "clone-1", version: 4 },
      ja: { id: "clone-1", version: 3 },
      de: { id: "clone-2", version: 1 },
    });
    expect(localStorage.getItem(`parlanto:voice-model:v1:${JSON.stringify(["u1", BASE])}`)).toBe("m-2");
    expect(JSON.parse(localStorage.getItem("parlanto:voices:v1:u1")!).en.version).toBe(4);
    expect(() => store.setCatalog({ voices: [], model: "session:x" })).toThrow(VoiceServiceError);
  });

  it("ensureVoiceCatalog loads once per scope and shares a running load", async () => {
    const svc = scriptService();
    svc.on("GET /v1/voices", { body: { result: { voices: [], model: "m-3" } } });
    const store = createVoiceChoiceStore();
    await Promise.all([store.ensureVoiceCatalog(), store.ensureVoiceCatalog()]);
    await store.ensureVoiceCatalog();
    expect(svc.seen).toHaveLength(1);
    expect(store.get().catalogModel).toBe("m-3");
    setServerAuth("tok-2", "u2");
    await store.ensureVoiceCatalog();
    expect(svc.seen).toHaveLength(2);
  });

  it("pushes the selection to the host at start, on changes and on account changes", async () => {
    const shell = installFakeShell({ label: "main" });
    const store = createVoiceChoiceStore();
    const off = startVoiceSelectionSync(store);
    store.select("en", { id: "clone-1", version: 3 });
    setServerAuth("tok-9", "u9");
    off();
    const sent = shell.calls.filter((c) => c.cmd === "set_voice_selection").map((c) => c.args);
    expect(sent[0]).toEqual({ userId: "u1", gender: "female", voices: {} });
    expect(sent[1]).toEqual({ userId: "u1", gender: "female", voices: { en: "clone-1" } });
    expect(sent.at(-1)).toEqual({ userId: "u9", gender: "female", voices: {} });
  });
});

describe("recording and preview level", () => {
  const rate = 16000;
  const speech = (seconds: number, amp = 0.3, clipEvery = 0) => {
    const a = new Float32Array(Math.round(seconds * rate));
    for (let i = 0; i < a.length; i++) a[i] = clipEvery && i % clipEvery === 0 ? 1 : amp * Math.sin(i / 7);
    return a;
  };
  it.each([
    ["10.5 s of speech", speech(10.5), true],
    ["9.8 s", speech(9.8), false],
    ["silence", speech(10.5, 0), false],
    ["very quiet", speech(10.5, 0.002), false],
    ["3 % clipped", speech(10.5, 0.3, 33), false],
    ["1 % clipped", speech(10.5, 0.3, 100), true],
  ])("%s", (_name, samples, ok) => {
    expect(acceptRecording(samples, rate)).toBe(ok);
  });

  it("quiet clone previews are raised, capped by the peak; others play unchanged", () => {
    const samples = new Float32Array(24000).map((_, i) => 0.02 * Math.sin(i / 9));
    const quiet = bytesToBase64(encodePcm16Wav(samples, 1, 24000));
    const loud = toneWav(1, 24000);
    expect(normalizePreviewLoudness(loud)).toBe(loud);
    const raised = readPcmWav(base64ToBytes(normalizePreviewLoudness(quiet)))!;
    const before = readPcmWav(base64ToBytes(quiet))!;
    const peak = (w: typeof before) => {
      let p = 0;
      for (let i = 0; i < w.frames; i++) p = Math.max(p, Math.abs(w.data.getInt16(i * 2, true)));
      return p / 32768;
    };
    expect(peak(raised)).toBeCloseTo(4 * peak(before), 2); // gain capped at 4
    expect(normalizePreviewLoudness("not a wav")).toBe("not a wav");
  });
});
