// Export of the diagnostics bundle with the toasts every caller shows.
import type { LanguageState } from "../i18n/languageState.svelte";
import { rejectionCode } from "../shell/errorCodes";
import { toastStore } from "../stores/toast";
import { personText } from "./personText";
import { exportDiagnosticPackage } from "./report";

export async function exportWithToasts(lang: Pick<LanguageState, "text" | "language">): Promise<void> {
  try {
    if (await exportDiagnosticPackage())
      toastStore.showToast(
        lang.text("diagnosticBundleExportedTitle"),
        lang.text("diagnosticBundleExportedBody"),
        "info",
      );
  } catch (error) {
    console.warn("[client-diagnostics] export failed:", error);
    // The desktop's reason, from its code in the window's language, before
    // the advice; an error without a code is for the log only.
    const code = rejectionCode(error);
    const reason = code ? personText(code, lang.language) : null;
    const advice = lang.text("diagnosticBundleExportFailedBody");
    toastStore.showToast(
      lang.text("diagnosticBundleExportFailedTitle"),
      reason ? `${reason} ${advice}` : advice,
      "error",
    );
  }
}
