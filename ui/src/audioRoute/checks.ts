// The five checks of the meeting-preparation panel, derived from the panel
// state on every render. Only the service check and the test send keep their
// own results.
import type { ErrorMessage } from "../shell/errorCodes";
import type { TextKey } from "../i18n/texts";

export type CheckStatus = "checking" | "passed" | "confirmed" | "waiting" | "manual" | "failed" | "stale";

export interface CheckResult {
  status: CheckStatus;
  detail: ErrorMessage;
}

export interface SourceEntry {
  id: string;
  name: string;
  available: boolean;
  runningOutput: boolean;
}

export interface PreflightInputs {
  devicesLoading: boolean;
  deviceError: ErrorMessage | null;
  microphones: ReadonlyArray<{ name: string }>;
  chosenMicrophone: string | null;

  meetingAudioBusy: boolean;
  switchError: ErrorMessage | null;
  sourceError: ErrorMessage | null;
  listenSupported: boolean;
  storedListenBackend: string;
  reportedListenBackend: string;
  storedSourceId: string | null;
  sources: readonly SourceEntry[];

  meetingMicBusy: boolean;
  meetingMicError: string | null;
  speakSupported: boolean;
  speakRouteUsable: boolean;
  meetingMicReady: boolean;
  meetingMicConfirmed: boolean;

  toneBusy: boolean;
  monitorError: ErrorMessage | null;
  monitorOn: boolean;
  effectiveOutput: string | null;
  localMonitorConfirmed: boolean;

  routeBusy: boolean;
  routeError: string | null;
  recommendedActive: boolean;
  isolationConfirmed: boolean;

  remoteAudioConfirmed: boolean;
  serviceCheck: CheckResult;
  testSend: CheckResult;
}

export type TextFn = (key: TextKey, values?: Record<string, string>) => string;

export interface PreflightChecks {
  microphone: CheckResult;
  meetingAudio: CheckResult;
  meetingMic: CheckResult;
  localMonitor: CheckResult;
  isolation: CheckResult;
  remote: CheckResult;
  serviceCheck: CheckResult;
  testSend: CheckResult;
  /** The test-send section's summary of echo, service check and remote. */
  testSection: CheckResult;
}

const r = (status: CheckStatus, detail: ErrorMessage): CheckResult => ({ status, detail });

export function derivePreflightChecks(s: PreflightInputs, t: TextFn): PreflightChecks {
  const unsupported = t("preflightPlatformUnsupported");

  const microphone = s.devicesLoading
    ? r("checking", t("preflightReadingDevices"))
    : s.deviceError
      ? r("failed", s.deviceError)
      : s.microphones.length > 0
        ? r("passed", s.chosenMicrophone ?? t("systemDefaultMic"))
        : r("failed", t("preflightNoMicrophone"));

  const stored = s.storedSourceId ? s.sources.find((x) => x.id === s.storedSourceId) : undefined;
  const meetingAudio = s.meetingAudioBusy
    ? r("checking", t("preflightCheckingMeetingAudio"))
    : s.switchError || s.sourceError
      ? r("failed", (s.switchError ?? s.sourceError) as string)
      : !s.listenSupported
        ? r("failed", unsupported)
        : s.storedListenBackend !== s.reportedListenBackend
          ? r("failed", t("preflightProcessTapInactive"))
          : stored
            ? stored.available && stored.runningOutput
              ? r("passed", t("preflightMeetingAudioActive", { app: stored.name }))
              : stored.available
                ? r("waiting", t("preflightWaitingMeetingAudio", { app: stored.name }))
                : r("waiting", t("preflightSelectedAppUnavailable", { app: stored.name }))
            : r("waiting", t("preflightWaitingMeetingApp"));

  const meetingMic = s.meetingMicBusy
    ? r("checking", t("preflightStatus_checking"))
    : s.meetingMicError
      ? r("failed", s.meetingMicError)
      : !s.speakSupported
        ? r("failed", unsupported)
        : !s.speakRouteUsable || !s.meetingMicReady
          ? r("failed", t("preflightVirtualMicNotReady"))
          : s.meetingMicConfirmed
            ? r("confirmed", t("preflightMeetingMicConfirmed"))
            : r("manual", t("preflightSelectMeetingMic"));

  const localMonitor = s.toneBusy
    ? r("checking", t("preflightPlayingLocalTone"))
    : s.monitorError
      ? r("failed", s.monitorError)
      : s.monitorOn && s.effectiveOutput
        ? s.localMonitorConfirmed
          ? r("confirmed", t("preflightLocalHeardConfirmed"))
          : r("manual", t("preflightListenForTone"))
        : s.monitorOn
          ? r("failed", t("preflightNoPhysicalOutput"))
          : r("passed", t("preflightMonitorDisabled"));

  const isolation = s.routeBusy
    ? r("checking", t("preflightCheckingIsolation"))
    : s.routeError
      ? r("failed", s.routeError)
      : s.recommendedActive
        ? s.isolationConfirmed
          ? r("confirmed", t("preflightIsolationConfirmed"))
          : r("manual", t("preflightIsolationManual"))
        : r("failed", t("preflightIsolationNeedsProcess"));

  // Without a speak route there is nothing to send the test through.
  const testSend = !s.speakSupported ? r("failed", unsupported) : s.testSend;
  const remote = s.remoteAudioConfirmed ? r("confirmed", t("preflightRemoteHeardConfirmed")) : testSend;

  const trio = [isolation, s.serviceCheck, remote];
  const testSection =
    trio.find((c) => c.status === "checking") ??
    trio.find((c) => c.status === "failed") ??
    (s.isolationConfirmed && s.remoteAudioConfirmed
      ? r("confirmed", t("preflightRemoteHeardConfirmed"))
      : testSend.status === "manual"
        ? r("manual", testSend.detail)
        : r("stale", t("preflightRunWhenReady")));

  return {
    microphone,
    meetingAudio,
    meetingMic,
    localMonitor,
    isolation,
    remote,
    serviceCheck: s.serviceCheck,
    testSend,
    testSection,
  };
}

/** The stored output when it is physical, else the default when physical, else the first physical one. */
export function effectiveMonitorOutput(
  physical: ReadonlyArray<{ name: string }>,
  stored: string | null,
  defaultOutput: string | null,
): string | null {
  if (stored && physical.some((d) => d.name === stored)) return stored;
  if (defaultOutput && physical.some((d) => d.name === defaultOutput)) return defaultOutput;
  return physical[0]?.name ?? null;
}
