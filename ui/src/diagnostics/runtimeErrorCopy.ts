// The texts of a runtime entry in the window's language.
import type { MainTexts, TextKey } from "../i18n/texts";
import { isTargetExitEntry, type RuntimeErrorEntry } from "./runtimeErrors";

export interface RuntimeErrorTexts {
  title: string;
  message: string;
  action: string;
}

/** What the texts say of one runtime problem; a language may leave a part out. */
export interface RuntimeProblemCopy {
  title?: string;
  message?: string;
  action?: string;
}

/** The runtime problems' texts keyed by any code, so a code the texts lack reads as undefined. */
export function runtimeProblemCopies(t: MainTexts): Readonly<Record<string, RuntimeProblemCopy | undefined>> {
  return (t.runtimeErrorCopy ?? {}) as Record<string, RuntimeProblemCopy | undefined>;
}

export function runtimeErrorTexts(entry: RuntimeErrorEntry, t: MainTexts): RuntimeErrorTexts {
  const copy = runtimeProblemCopies(t);
  const own = copy[entry.code] ?? copy.UNKNOWN_REMOTE_ERROR ?? {};
  if (isTargetExitEntry(entry)) {
    const reselect = typeof t.windowsListenReselect === "string" ? t.windowsListenReselect : (own.message ?? "");
    return { title: reselect, message: reselect, action: own.action ?? "" };
  }
  return { title: own.title ?? entry.code, message: own.message ?? "", action: own.action ?? "" };
}

export function featureLabel(entry: RuntimeErrorEntry, t: MainTexts): string {
  const labels = (t.runtimeErrorAffectedFeature ?? {}) as Record<string, string>;
  return labels[entry.affectedFeature] ?? entry.affectedFeature;
}

export function severityLabel(entry: RuntimeErrorEntry, text: (key: TextKey) => string): string {
  if (entry.severity === "warning") return text("runtimeErrorSeverityWarning");
  if (entry.severity === "critical") return text("runtimeErrorSeverityCritical");
  return text("runtimeErrorSeverityError");
}

/** The JSON text the details dialog copies for support. */
export function supportDetailsText(entry: RuntimeErrorEntry, shownMessage: string): string {
  return JSON.stringify(
    {
      severity: entry.severity,
      affectedFeature: entry.affectedFeature,
      retryable: entry.retryable,
      count: entry.count,
      message: shownMessage,
      requestId: entry.diagnostic.requestId ?? null,
    },
    null,
    2,
  );
}
