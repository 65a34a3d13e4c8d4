import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as keys from "../../../src/storage/keys";
import { readPlain, writePlain, writePlainStrict } from "../../../src/storage/storage";

const set = (k: string, v: string) => localStorage.setItem(k, v);
const get = (k: string) => localStorage.getItem(k);

beforeEach(() => localStorage.clear());

describe("plain readers validate to their defaults", () => {
  // [key, stored (null = absent), read, expected]
  const cases: Array<[string, string | null, () => unknown, unknown]> = [
    ["parlanto:tts-speed", "fast", keys.ttsSpeed.read, "fast"],
    ["parlanto:tts-speed", "FAST", keys.ttsSpeed.read, "normal"],
    ["parlanto:confirm-mode", null, keys.confirmMode.read, true],
    ["parlanto:confirm-mode", "1", keys.confirmMode.read, true],
    ["parlanto:confirm-mode", "0", keys.confirmMode.read, false],
    ["parlanto:confirm-mode", "yes", keys.confirmMode.read, false],
    ["parlanto:monitor-speaker", "no", keys.monitorSpeaker.read, true],
    ["parlanto:monitor-speaker", "0", keys.monitorSpeaker.read, false],
    ["parlanto:speak-send-mode", "safe", keys.speakSendMode.read, "safe"],
    ["parlanto:speak-send-mode", "Live", keys.speakSendMode.read, "confirm"],
    ["parlanto:safety-review-enabled", "False", keys.safetyReviewEnabled.read, true],
    ["parlanto:safety-review-enabled", "false", keys.safetyReviewEnabled.read, false],
    ["parlanto:voice:tts-gender", "MALE", keys.ttsGender.read, "female"],
    ["parlanto:voice:tts-gender", "male", keys.ttsGender.read, "male"],
    ["parlanto:preset-next-id", "8", keys.presetsStorage.readNextId, 9],
    ["parlanto:preset-next-id", "12", keys.presetsStorage.readNextId, 12],
    ["parlanto:preset-next-id", "12.5", keys.presetsStorage.readNextId, 9],
    ["parlanto:preset-next-id", "1e3", keys.presetsStorage.readNextId, 9],
    ["parlanto:first-launch-done", "true", keys.firstLaunchDone.read, false],
    ["parlanto:first-launch-done", "1", keys.firstLaunchDone.read, true],
    ["parlanto:client-telemetry-consent-v1", "TRUE", keys.telemetryConsentCopy.read, false],
    ["parlanto:native-lang", "fil", keys.nativeLanguage.read, "fil"],
    ["parlanto:native-lang", "xx", keys.nativeLanguage.read, "en"],
    ["parlanto:first-launch-draft-my-language", "ar", keys.firstLaunchDrafts.readMyLanguage, "en"],
    ["parlanto:first-launch-draft-counterparty-language", "ar", keys.firstLaunchDrafts.readCounterpartyLanguage, "zh"],
    ["parlanto:app-language", "zh", keys.appLanguageSetting.read, null],
    ["parlanto:app-language", "zh-Hans", keys.appLanguageSetting.read, "zh-Hans"],
    ["parlanto:workspace:sidebar-visible", "0", keys.sidebarVisible.read, true],
    ["meeting-recap:hide-empty-sessions", "false", keys.recapStorage.readHideEmptySessions, false],
  ];
  it.each(cases)("%s = %s", (key, stored, read, expected) => {
    if (stored !== null) set(key, stored);
    expect(read()).toEqual(expected);
  });
});

describe("subtitle display values", () => {
  it.each([
    ['"lg"', 24],
    ['"sm"', 14],
    ["20.4", 20],
    ["13", 14],
    ["27", 26],
    ['"22"', 22],
    ['"big"', 18],
    ['"toString"', 18],
    ["not json", 18],
  ])("font size %s reads as %d", (stored, expected) => {
    set("subtitle:font-size", stored);
    expect(keys.subtitleSettings.readFontSize("shared")).toBe(expected);
  });

  it("rewrites a word font size as a number", () => {
    set("subtitle:full:font-size", '"lg"');
    keys.subtitleSettings.writeFontSize("full", keys.subtitleSettings.readFontSize("full"));
    expect(get("subtitle:full:font-size")).toBe("24");
  });

  it("reads opacity, colours and the translucent switch", () => {
    set("subtitle:compact:background-opacity", "55.6");
    set("subtitle:full:background-opacity", "140");
    expect(keys.subtitleSettings.readOpacity("compact")).toBe(56);
    expect(keys.subtitleSettings.readOpacity("full")).toBe(100);
    set("subtitle:full:background-opacity", '"-5"');
    expect(keys.subtitleSettings.readOpacity("full")).toBe(0);
    set("subtitle:full:background-opacity", '"half"');
    expect(keys.subtitleSettings.readOpacity("full")).toBe(100);
    set("subtitle:text-color", '"#A0B1C2"');
    set("subtitle:compact:text-color", '"red"');
    expect(keys.subtitleSettings.readTextColor("shared")).toBe("#a0b1c2");
    expect(keys.subtitleSettings.readTextColor("compact")).toBe("#ffffff");
    expect(keys.subtitleSettings.readUsesDefaultTextColor("compact")).toBe(true);
    expect(keys.subtitleSettings.readInitialOpacityFromTranslucent()).toBe(94);
    set("subtitle:translucent", "true");
    expect(keys.subtitleSettings.readInitialOpacityFromTranslucent()).toBe(80);
    expect(keys.subtitleSettings.readAlwaysOnTop()).toBe(true);
    set("subtitle:timeline-filter", '"speak"');
    expect(keys.subtitleSettings.readTimelineFilter()).toBe("speak");
    set("subtitle:size", '{"width":0,"height":10}');
    expect(keys.subtitleSettings.readSize("shared")).toBeNull();
  });

  it("replaces the old default text colour once", () => {
    set("subtitle:text-color", '"#1A1A1A"');
    keys.subtitleSettings.migrateDefaultTextColor();
    expect(get("subtitle:text-color")).toBe('"#ffffff"');
    expect(get("subtitle:text-color-default-v2")).toBe("true");
    set("subtitle:text-color", '"#1a1a1a"');
    keys.subtitleSettings.migrateDefaultTextColor();
    expect(get("subtitle:text-color")).toBe('"#1a1a1a"');
  });
});

describe("language directions", () => {
  it("falls back through the subtitle copies and the own language", () => {
    set("parlanto:native-lang", "ja");
    set("subtitle:source-lang", '"ko"');
    set("subtitle:target-lang", '"ar"');
    const d = keys.readStoredDirections();
    expect(d).toMatchObject({
      listenSource: "ko",
      listenTarget: "ja",
      speakSource: "ja",
      speakTarget: "en",
      mode: null,
    });
  });

  it("maps bad stored values to their defaults", () => {
    set("parlanto:native-lang", "en");
    set("parlanto:language:listen-source", "klingon");
    set("parlanto:language:speak-target", "ar");
    set("parlanto:language:mode", "LINKED");
    const d = keys.readStoredDirections();
    expect(d).toMatchObject({
      listenSource: "auto",
      listenTarget: "en",
      speakSource: "en",
      speakTarget: "unknown",
      mode: null,
    });
    expect(d.present).toEqual({ listenSource: true, listenTarget: false, speakSource: false, speakTarget: true });
  });
});

describe("voices", () => {
  it("keeps the signed-out and per-user choices apart and drops bad entries", () => {
    keys.userVoices.write(null, { en: { id: "v-anon", version: 1 } });
    keys.userVoices.write("u1", { en: { id: "v-user", version: 2 } });
    expect(get("parlanto:voices:v1:anonymous")).not.toBeNull();
    expect(keys.userVoices.read(undefined).en.id).toBe("v-anon");
    expect(keys.userVoices.read("u1").en.id).toBe("v-user");
    set(
      "parlanto:voice:initial-presets",
      JSON.stringify({
        en: { id: "preset.a", version: 1 },
        de: { id: "x", version: 1 },
        fr: { id: "preset.b", version: 1.5 },
        eng: { id: "preset.c", version: 1 },
      }),
    );
    expect(keys.voiceInitialPresets.read()).toEqual({ en: { id: "preset.a", version: 1 } });
  });

  it("ignores blank and per-run voice models", () => {
    keys.voiceModel.write("u", "https://a", "session:123");
    expect(keys.voiceModel.read("u", "https://a")).toBeNull();
    keys.voiceModel.write("u", "https://a", "model-7");
    expect(keys.voiceModel.read("u", "https://a")).toBe("model-7");
    expect(get('parlanto:voice-model:v1:["u","https://a"]')).toBe("model-7");
  });
});

describe("glossary cache", () => {
  it("does not read a value above the read limit", () => {
    set(
      "parlanto:glossary-cache-v2",
      JSON.stringify([["k", { savedAt: 1, value: "x".repeat(keys.GLOSSARY_CACHE_READ_LIMIT) }]]),
    );
    expect(keys.glossaryCacheStorage.read()).toEqual([]);
  });

  it("drops healthcare entries on read and rewrites the list", () => {
    const pairs = [
      ['["u","b"]/catalog', { savedAt: 1, value: { categories: [{ id: "legal" }] } }],
      ['["u","b"]/modules/healthcare/x', { savedAt: 2, value: {} }],
      ['["u","b"]/catalog2', { savedAt: 3, value: { modules: [{ id: "healthcare/cardio" }] } }],
    ];
    set("parlanto:glossary-cache-v2", JSON.stringify(pairs));
    expect(keys.glossaryCacheStorage.read().map(([k]) => k)).toEqual(['["u","b"]/catalog']);
    expect(JSON.parse(get("parlanto:glossary-cache-v2")!)).toHaveLength(1);
  });

  it("drops the oldest entries over the write limit but keeps one", () => {
    const big = "y".repeat(400_000);
    keys.glossaryCacheStorage.write([
      ["a", { savedAt: 1, value: big }],
      ["b", { savedAt: 2, value: big }],
      ["c", { savedAt: 3, value: big }],
    ]);
    expect(JSON.parse(get("parlanto:glossary-cache-v2")!).map((p: [string]) => p[0])).toEqual(["b", "c"]);
    keys.glossaryCacheStorage.write([["huge", { savedAt: 1, value: "z".repeat(1_100_000) }]]);
    expect(JSON.parse(get("parlanto:glossary-cache-v2")!)).toHaveLength(1);
  });
});

describe("records with a lifetime", () => {
  it("accepts an update-recovery snapshot for 24 hours only", () => {
    const now = 1_700_000_000_000;
    keys.updateRecoveryStorage.write({ schema: 1, createdAt: now - 1000 });
    expect(keys.updateRecoveryStorage.read(now)).not.toBeNull();
    expect(keys.updateRecoveryStorage.read(now + keys.UPDATE_RECOVERY_TTL_MS)).toBeNull();
    set("parlanto:update-recovery-v1", JSON.stringify({ schema: 2, createdAt: now }));
    expect(keys.updateRecoveryStorage.read(now)).toBeNull();
  });

  it("keeps at most 20 saved recap records of the right form", () => {
    const records = Array.from({ length: 25 }, (_, i) => ({ id: `r${i}` }));
    set("meeting-recap:saved-records", JSON.stringify([42, ...records]));
    const read = keys.recapStorage.readSavedRecords(
      (v): v is { id: string } => typeof v === "object" && v !== null && "id" in v,
    );
    expect(read).toHaveLength(20);
    expect(read[0].id).toBe("r0");
  });

  it("reads a pending sign-in only in its full form", () => {
    set("parlanto:desktop-oauth-pending-v1", '{"state":"s","codeVerifier":"v"}');
    expect(keys.oauthPendingSetting.read()).toBeNull();
    keys.oauthPendingSetting.write({ state: "s", codeVerifier: "v", createdAt: 5 });
    expect(keys.oauthPendingSetting.read()).toEqual({ state: "s", codeVerifier: "v", createdAt: 5 });
  });
});

describe("failing storage", () => {
  let original: PropertyDescriptor | undefined;
  beforeEach(() => {
    original = Object.getOwnPropertyDescriptor(window, "localStorage");
  });
  afterEach(() => {
    if (original) Object.defineProperty(window, "localStorage", original);
    vi.restoreAllMocks();
  });

  function breakStorage() {
    const fail = () => {
      throw new Error("storage is failing");
    };
    const broken = { getItem: fail, setItem: fail, removeItem: fail, clear: fail, key: fail, length: 0 };
    Object.defineProperty(window, "localStorage", { configurable: true, get: () => broken });
  }

  it("reads give defaults, plain writes are dropped, strict writes throw", () => {
    breakStorage();
    expect(readPlain("parlanto:tts-speed")).toBeNull();
    expect(keys.ttsSpeed.read()).toBe("normal");
    expect(keys.confirmMode.read()).toBe(true);
    expect(keys.subtitleSettings.readFontSize("shared")).toBe(18);
    expect(writePlain("parlanto:tts-speed", "fast")).toBe(false);
    expect(() => keys.ttsSpeed.write("fast")).not.toThrow();
    expect(() => keys.appLanguageSetting.clear()).not.toThrow();
    expect(() => writePlainStrict("x", "y")).toThrow();
    expect(() => keys.oauthPendingSetting.write({ state: "s", codeVerifier: "v", createdAt: 1 })).toThrow();
    expect(() => keys.updateRecoveryStorage.write({ schema: 1, createdAt: 1 })).toThrow();
    expect(() => keys.recapStorage.writeSavedRecords([])).toThrow();
  });

  it("a storage that cannot even be reached reads as empty", () => {
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get: () => {
        throw new Error("SecurityError");
      },
    });
    expect(keys.sidebarVisible.read()).toBe(true);
    expect(keys.glossaryCacheStorage.read()).toEqual([]);
    expect(keys.glossaryCacheStorage.write([["k", { savedAt: 1, value: 1 }]])).toBe(false);
  });

  it("a blank value removes keys that say so", () => {
    keys.routeSettings.speakInputDevice.write("USB Mic");
    expect(keys.routeSettings.speakInputDevice.read()).toBe("USB Mic");
    keys.routeSettings.speakInputDevice.write("  ");
    expect(get("parlanto:route:speak-input-device")).toBeNull();
  });
});
