// The texts of a runtime entry in the window's language.
import type { MainTexts, TextKey } from "../i18n/texts";
import type { UiLanguage } from "../languages/languages";
import { personText } from "./personText";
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

/**
 * The texts of an entry: the runtime problem's own, with the message of the
 * native error's catalogue text when the report carried one. A meeting
 * application that quit is told by that text alone, as title and message.
 */
export function runtimeErrorTexts(entry: RuntimeErrorEntry, t: MainTexts, language: UiLanguage): RuntimeErrorTexts {
  const copy = runtimeProblemCopies(t);
  const own = copy[entry.code] ?? copy.UNKNOWN_REMOTE_ERROR ?? {};
  const shown = entry.personText ? personText(entry.personText, language) : null;
  const title = own.title ?? entry.code;
  if (shown !== null) {
    return { title: isTargetExitEntry(entry) ? shown : title, message: shown, action: own.action ?? "" };
  }
  return { title, message: own.message ?? "", action: own.action ?? "" };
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
