import { afterEach, describe, expect, it, vi } from "vitest";
import { exportWithToasts } from "../../../src/diagnostics/exportAction";
import { buildUiTexts } from "../../../src/i18n/texts";
import type { UiLanguage } from "../../../src/languages/languages";
import { toastStore } from "../../../src/stores/toast";

// The desktop's answer to an export it could not write, as the bridge
// rejects with it: the text, and the row's code and details beside it.
const refused = (text: string, code: string, details: string[], reasons?: string[]) =>
  Object.assign(new Error(text), { name: "CommandError", code, details }, reasons ? { reasons } : {});

async function exportIn(language: UiLanguage, rejection: unknown) {
  window.__PARLANTO__ = {
    label: "main",
    invoke: (cmd: string) =>
      cmd === "plugin:dialog|save" ? Promise.resolve("/media/ro/Parlanto.zip") : Promise.reject(rejection),
    listen: () => Promise.resolve(() => undefined),
  };
  const texts = buildUiTexts(language);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  await exportWithToasts({ language, text: (key) => String(texts[key]) });
  return toastStore.get().messages.at(-1);
}

describe("exporting the diagnostic package", () => {
  afterEach(() => {
    delete window.__PARLANTO__;
    vi.restoreAllMocks();
  });

  it.each([
    [
      "zh-Hans",
      refused(
        "create diagnostic bundle: Read-only file system",
        "DIAGNOSTIC_BUNDLE_CREATE_FAILED",
        ["Read-only file system"],
        ["EROFS"],
      ),
      "无法创建诊断包: 磁盘为只读 请换一个保存位置后重新导出。",
    ],
    [
      "en",
      refused(
        "create diagnostic bundle: Disk quota exceeded",
        "DIAGNOSTIC_BUNDLE_CREATE_FAILED",
        ["Disk quota exceeded"],
        ["EDQUOT"],
      ),
      "Could not create the diagnostic package: the disk quota is full Try another save location and export again.",
    ],
    // a reason without a text of its own reads as the system words it
    [
      "de",
      refused(
        "create diagnostic bundle directory: Not a directory",
        "DIAGNOSTIC_BUNDLE_FOLDER_FAILED",
        ["Not a directory"],
        ["ENOTDIR"],
      ),
      "Der Ordner für das Diagnosepaket konnte nicht erstellt werden: Not a directory " +
        "Wählen Sie einen anderen Speicherort und exportieren Sie erneut.",
    ],
    // an error without a code is for the log: the advice alone
    ["ja", new Error("lock poisoned"), buildUiTexts("ja").diagnosticBundleExportFailedBody],
  ] as const)("%s: %s", async (language, rejection, body) => {
    const toast = await exportIn(language, rejection);
    expect(toast?.type).toBe("error");
    expect(toast?.title).toBe(buildUiTexts(language).diagnosticBundleExportFailedTitle);
    expect(toast?.description).toBe(body);
  });
});
