// Export of the diagnostics bundle with the toasts every caller shows.
import type { LanguageState } from "../i18n/languageState.svelte";
import { toastStore } from "../stores/toast";
import { exportDiagnosticPackage } from "./report";

export async function exportWithToasts(lang: Pick<LanguageState, "text">): Promise<void> {
  try {
    if (await exportDiagnosticPackage())
      toastStore.showToast(
        lang.text("diagnosticBundleExportedTitle"),
        lang.text("diagnosticBundleExportedBody"),
        "info",
      );
  } catch (error) {
    console.warn("[client-diagnostics] export failed:", error);
    toastStore.showToast(
      lang.text("diagnosticBundleExportFailedTitle"),
      lang.text("diagnosticBundleExportFailedBody"),
      "error",
    );
  }
}
