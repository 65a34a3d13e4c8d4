import { describe, expect, it } from "vitest";
import { humanError } from "../../../src/i18n/nativeErrors";

describe("native error texts as people read them", () => {
  it.each([
    // known native texts follow the UI language; Chinese keeps the native text
    ["语音录音已在进行中", "en", { text: "A voice recording is already in progress." }],
    ["语音录音已在进行中", "ja", { text: "音声の録音はすでに進行中です。" }],
    ["语音录音已在进行中", "zh-Hans", { text: "语音录音已在进行中" }],
    ["语音录音已在进行中", "fr", { text: "A voice recording is already in progress." }],
    // a detail inside a known text is carried over
    ["找不到输入设备: USB Mic", "de", { text: "Eingabegerät nicht gefunden: USB Mic" }],
    // a leading code goes behind the details, with or without a sub-code
    ["AUDIO_ROUTE_UNAVAILABLE: Zoom is not running", "en", { text: "Zoom is not running", details: "AUDIO_ROUTE_UNAVAILABLE" }],
    ["AUDIO_CAPTURE_ERROR: target_exited: 所选软件已退出，请重新选择并启动听译", "ko", { text: "선택한 앱이 종료되었습니다. 다시 선택하고 듣기를 시작하세요.", details: "AUDIO_CAPTURE_ERROR: target_exited" }],
    // developer texts and bare codes read as the generic sentence
    ["state lock error: poisoned", "en", { text: expect.stringMatching(/^Something went wrong/), details: "state lock error: poisoned" }],
    ["AUDIO_LEVEL_BUSY", "en", { text: expect.stringMatching(/^Something went wrong/), details: "AUDIO_LEVEL_BUSY" }],
    // anything else passes through unchanged
    ["disk on fire", "ja", { text: "disk on fire" }],
  ] as const)("%s (%s)", (message, language, expected) => {
    expect(humanError(message, language)).toEqual(expected);
  });
});
