import { describe, expect, it } from "vitest";
import { catalogueText, humanError, pageError } from "../../../src/diagnostics/nativeErrors";
import { PAGE_PERSON_TEXTS, PERSON_TEXTS, type PersonTextCode } from "../../../src/i18n/features/personTexts";
import { UI_LANGUAGES, type UiLanguage } from "../../../src/languages/languages";
import { CodedError, type ErrorRecord } from "../../../src/shell/errorCodes";
import { errorMessage, invokeCommand } from "../../../src/shell/bridge";
import { NATIVE_PERSON_TEXTS } from "../../../src/shell/personTexts.generated";
import { createToastStore } from "../../../src/stores/toast";

// A text as the desktop answers it: with the code of the row it was made from.
const coded = (text: string, code: string, details: string[] = [], reasons?: string[]) =>
  new CodedError(text, reasons ? { code, details, reasons } : { code, details });

describe("native error texts as people read them", () => {
  it.each([
    // known native texts follow the UI language; Chinese keeps the native text
    [
      coded("语音录音已在进行中", "VOICE_RECORDING_ALREADY_ACTIVE"),
      "en",
      { text: "A voice recording is already in progress." },
    ],
    [coded("语音录音已在进行中", "VOICE_RECORDING_ALREADY_ACTIVE"), "ja", { text: "音声の録音はすでに進行中です。" }],
    [coded("语音录音已在进行中", "VOICE_RECORDING_ALREADY_ACTIVE"), "zh-Hans", { text: "语音录音已在进行中" }],
    [
      coded("语音录音已在进行中", "VOICE_RECORDING_ALREADY_ACTIVE"),
      "fr",
      { text: "Un enregistrement vocal est déjà en cours." },
    ],
    [
      coded("没有可用的默认输入设备", "NO_DEFAULT_INPUT"),
      "pt",
      { text: "Nenhum dispositivo de entrada padrão está disponível." },
    ],
    // the page's own texts shown the same way
    [pageError("PHRASE_AUDIO_MISSING"), "es", { text: "No se pudo generar el audio." }],
    [pageError("PHRASE_DELETED"), "en", { text: "The phrase has been deleted." }],
    [pageError("TRANSLATION_MISSING"), "de", { text: "Die Übersetzung fehlt." }],
    // a detail inside a known text is carried over
    [
      coded("找不到输入设备: USB Mic", "INPUT_DEVICE_NOT_FOUND", ["USB Mic"]),
      "de",
      { text: "Eingabegerät nicht gefunden: USB Mic" },
    ],
    [
      coded("导出路径必须是 .md 文件", "EXPORT_EXTENSION_MISMATCH", ["md"]),
      "en",
      { text: "The export must be saved as a .md file." },
    ],
    // the words of a catalogued text that came without its code are not read for one
    ["导出路径必须是 .txt 文件", "en", { text: "导出路径必须是 .txt 文件" }],
    ["找不到输入设备: Headset", "fr", { text: "找不到输入设备: Headset" }],
    // a capture failure: the catalogue text of its code, whatever leads its native text
    [
      new CodedError("AUDIO_CAPTURE_ERROR: target_exited: 所选软件已退出，请重新选择并启动听译", {
        code: "MEETING_APP_EXITED",
        details: [],
        kind: "target_exited",
      }),
      "ko",
      { text: "선택한 앱이 종료되었습니다. 다시 선택하고 듣기를 시작하세요." },
    ],
    // a text without a code, from a road the caller names: that road's runtime problem, the text behind "Details"
    [
      "process tap unavailable",
      "de",
      {
        text: expect.not.stringMatching(/process tap/),
        title: expect.any(String),
        code: "AUDIO_ROUTE_UNAVAILABLE",
        details: "process tap unavailable",
      },
      "audio",
    ],
    [
      "AUDIO_DEVICE_ENUM_TIMEOUT",
      "en",
      {
        text: expect.stringMatching(/^Open audio setup/),
        title: "Could not use the selected microphone or speaker",
        code: "AUDIO_ROUTE_UNAVAILABLE",
        details: "AUDIO_DEVICE_ENUM_TIMEOUT",
      },
      "audio",
    ],
    // a token inside it never reaches the details
    [
      "request failed: Bearer abcdefghijklmnopqrstuvwxyz0123",
      "en",
      {
        text: expect.any(String),
        title: expect.any(String),
        code: "AUDIO_ROUTE_UNAVAILABLE",
        details: "request failed: Bearer [REDACTED]",
      },
      "audio",
    ],
    // elsewhere it is shown as it came: no code is read from its words, nor a language
    ["AUDIO_ROUTE_UNAVAILABLE: Zoom is not running", "en", { text: "AUDIO_ROUTE_UNAVAILABLE: Zoom is not running" }],
    ["LLM_RATE_LIMITED: upstream said 429", "en", { text: "LLM_RATE_LIMITED: upstream said 429" }],
    ["Parlanto Microphone renderer is not running", "zh-Hans", { text: "Parlanto Microphone renderer is not running" }],
    // a person's text the UI does not know passes through unchanged
    ["Parlanto Microphone ist nicht bereit.", "de", { text: "Parlanto Microphone ist nicht bereit." }],
    ["需要先同意保存会议记录", "zh-Hans", { text: "需要先同意保存会议记录" }],
  ] as const)("%s (%s)", (message, language, expected, area?: "audio") => {
    expect(humanError(message, language, area)).toEqual(expected);
  });
});

describe("an error's detail shown as it is", () => {
  it("reads in the UI language when it came with a code, and stands as it came otherwise", () => {
    const mic = coded("找不到输入设备: Desk Mic", "INPUT_DEVICE_NOT_FOUND", ["Desk Mic"]);
    expect(catalogueText(mic, "en")).toBe("Input device not found: Desk Mic");
    expect(catalogueText(mic, "zh-Hans")).toBe("找不到输入设备: Desk Mic");
    expect(catalogueText("找不到输入设备: Desk Mic", "en")).toBe("找不到输入设备: Desk Mic");
    expect(catalogueText("process tap unavailable", "de")).toBe("process tap unavailable");
  });
});

// An error whose details hold the row's own words (a folder named "Notes: Q3")
// and whose reason is the system's, as the shell rejects a call with it.
describe("an error answered with its code, details and reasons", () => {
  const path = "/home/u/Notes: Q3/export.md";
  const answer = (code: string, details: string[], reasons?: string[]) => {
    const rejection = Object.assign(new Error(`${code} as the desktop wrote it`), {
      name: "CommandError",
      code,
      details,
    });
    return reasons ? Object.assign(rejection, { reasons }) : rejection;
  };
  const shown = async (rejection: unknown, language: UiLanguage) => {
    window.__PARLANTO__ = {
      label: "main",
      invoke: () => Promise.reject(rejection),
      listen: () => Promise.resolve(() => undefined),
    };
    try {
      await invokeCommand("get_system_locale");
    } catch (error) {
      return humanError(errorMessage(error), language).text;
    } finally {
      delete window.__PARLANTO__;
    }
    throw new Error("the call did not fail");
  };

  it.each([
    [
      "EXPORT_FAILED",
      [path, "Permission denied"],
      ["", "EACCES"],
      "en",
      `Could not export the file ${path}: permission denied`,
    ],
    [
      "EXPORT_FAILED",
      [path, "Permission denied"],
      ["", "EACCES"],
      "ja",
      `ファイルを書き出せませんでした ${path}: アクセス権がありません`,
    ],
    [
      "EXPORT_FAILED",
      [path, "No space left on device"],
      ["", "ENOSPC"],
      "zh-Hans",
      `导出文件失败 ${path}: 磁盘空间不足`,
    ],
    // the slots in another order: the path stays whole where the language puts it
    [
      "TRANSCRIPT_CREATE_FAILED",
      [`/home/u/Notes: Q3/session.md`, "No such file or directory"],
      ["", "ENOENT"],
      "ja",
      "記録ファイル /home/u/Notes: Q3/session.md を作成できませんでした: ファイルまたはフォルダーがありません",
    ],
    [
      "TRANSCRIPT_CREATE_FAILED",
      [`/home/u/Notes: Q3/session.md`, "No such file or directory"],
      ["", "ENOENT"],
      "en",
      "Could not create the transcript file /home/u/Notes: Q3/session.md: no such file or folder",
    ],
    // a reason without a text of its own, or none named, reads as the system words it
    [
      "EXPORT_FAILED",
      [path, "Is a directory"],
      ["", "EISDIR"],
      "ja",
      `ファイルを書き出せませんでした ${path}: Is a directory`,
    ],
    [
      "EXPORT_FAILED",
      [path, "Too many levels of symbolic links"],
      undefined,
      "de",
      `Die Datei konnte nicht exportiert werden ${path}: Too many levels of symbolic links`,
    ],
  ] as const)("%s %j %j (%s)", async (code, details, reasons, language, expected) => {
    expect(await shown(answer(code, [...details], reasons ? [...reasons] : undefined), language)).toBe(expected);
  });

  // A disk quota used up reads in each language's own words.
  it.each([
    ["en", `Could not export the file ${path}: the disk quota is full`],
    ["zh-Hans", `导出文件失败 ${path}: 磁盘配额已满`],
    ["ja", `ファイルを書き出せませんでした ${path}: ディスクのクォータを超えました`],
    ["ko", `파일을 내보내지 못했습니다 ${path}: 디스크 할당량을 초과했습니다`],
    ["es", `No se pudo exportar el archivo ${path}: se ha superado la cuota de disco`],
    ["de", `Die Datei konnte nicht exportiert werden ${path}: das Kontingent des Datenträgers ist ausgeschöpft`],
    ["fr", `Impossible d’exporter le fichier ${path} : le quota de disque est dépassé`],
    ["pt", `Não foi possível exportar o arquivo ${path}: a cota de disco foi excedida`],
  ] as const)("EDQUOT (%s)", async (language, expected) => {
    const quota = answer("EXPORT_FAILED", [path, "Disk quota exceeded"], ["", "EDQUOT"]);
    expect(await shown(quota, language)).toBe(expected);
  });

  it("keeps the code with the error a view holds, and a plain rejection stays its text", () => {
    const kept = errorMessage(answer("EXPORT_FAILED", [path, "Permission denied"], ["", "EACCES"]));
    expect(kept).toBeInstanceOf(CodedError);
    expect(String(kept)).toBe("EXPORT_FAILED as the desktop wrote it");
    expect((kept as CodedError).coded).toEqual<ErrorRecord>({
      code: "EXPORT_FAILED",
      details: [path, "Permission denied"],
      reasons: ["", "EACCES"],
    });
    expect(errorMessage("Command x not allowed by ACL")).toBe("Command x not allowed by ACL");
  });
});

describe("a code carried with a toast to another window", () => {
  it("is kept with the toast where the error came in, and read there in the window's language", () => {
    const error = coded("导出路径必须是 .docx 文件", "EXPORT_EXTENSION_MISMATCH", ["docx"]);
    const toasts = createToastStore();
    toasts.showToast("Export failed", error, "error");
    const [shown] = toasts.get().messages;
    expect(shown.description).toBe("导出路径必须是 .docx 文件");
    expect(shown.descriptionCode).toEqual({ code: "EXPORT_EXTENSION_MISMATCH", details: ["docx"] });
    // the other window receives the toast as plain data
    const mirrored = JSON.parse(JSON.stringify(shown));
    expect(humanError(mirrored.description, "fr")).toEqual({ text: "导出路径必须是 .docx 文件" });
    expect(humanError(mirrored.description, "fr", undefined, mirrored.descriptionCode)).toEqual({
      text: "L’export doit être enregistré comme fichier .docx.",
    });
  });
});

describe("the catalogue of texts that reach a person", () => {
  const catalogue: Record<PersonTextCode, string> = { ...NATIVE_PERSON_TEXTS, ...PAGE_PERSON_TEXTS };
  const codes = Object.keys(catalogue) as PersonTextCode[];
  const slots = (text: string) => text.split("{}").length - 1;

  it("every language has each text with the details of the native one, in its own words", () => {
    for (const language of UI_LANGUAGES) {
      const texts = PERSON_TEXTS[language];
      expect(Object.keys(texts).sort(), language).toEqual([...codes].sort());
      for (const code of codes) {
        expect(slots(texts[code]), `${language} ${code}`).toBe(slots(catalogue[code]));
        if (language !== "en" && language !== "zh-Hans")
          expect(texts[code], `${language} ${code}`).not.toBe(PERSON_TEXTS.en[code]);
      }
    }
  });
});
