// What the update notice shows for an update state: whether it is shown, its
// heading, detail line, notes, progress and buttons.
import { fillText } from "../i18n/texts";
import type { UpdateState, UpdateUrgency } from "./updateStore";
import type { UpdateNoticeKey, UpdateNoticeTexts } from "../i18n/features/update";

/** What the notice reads of the updater's state (the floating window's section has no urgency while idle). */
export type NoticeState = Pick<
  UpdateState,
  | "status"
  | "backgroundCheck"
  | "checkErrorDismissed"
  | "version"
  | "notes"
  | "progress"
  | "dismissed"
  | "preparing"
  | "waitingForIdle"
  | "restartAt"
  | "errorStage"
  | "requiredByServer"
  | "maintenance"
  | "message"
> & { urgency: UpdateUrgency | null };

/**
 * The updater's state as the floating window receives it, with `busy` (a
 * session activity is running) and `blocking` (the update blocks the UI).
 */
export interface UpdateSection extends NoticeState {
  startup: boolean;
  helpUrl: string | null;
  busy: boolean;
  blocking: boolean;
}

export type NoticeAction = "upgrade" | "later" | "install" | "retry" | "check" | "help" | "close";

export interface NoticeButton {
  action: NoticeAction;
  label: string;
  disabled: boolean;
  spinner?: boolean;
}

export interface NoticeModel {
  visible: boolean;
  blocking: boolean;
  heading: string;
  detail: string | null;
  notes: string | null;
  /** Whole percentage while downloading; null for an unknown size. */
  progress: { value: number | null } | null;
  buttons: NoticeButton[];
}

/** The whole seconds left before the automatic restart, between 0 and 5. */
export function countdownSeconds(restartAt: number, now: number): number {
  return Math.min(5, Math.max(0, Math.ceil((restartAt - now) / 1000)));
}

function errorDetailKey(stage: UpdateState["errorStage"]): UpdateNoticeKey {
  if (stage === "prepare") return "prepareFailed";
  if (stage === "restart") return "restartFailed";
  if (stage === "check") return "checkFailed";
  return "failed";
}

export function noticeModel(
  s: NoticeState,
  flags: { blocking: boolean; busy: boolean; now: number },
  t: UpdateNoticeTexts,
): NoticeModel {
  const { blocking, busy, now } = flags;
  const failedCheck = s.status === "error" && s.errorStage === "check";
  const visible =
    blocking ||
    (["checking", "available", "downloading", "ready", "installing", "error"].includes(s.status) &&
      !s.dismissed &&
      !(failedCheck && s.checkErrorDismissed) &&
      !(s.backgroundCheck && (s.status === "checking" || failedCheck)));

  let heading: string = s.requiredByServer
    ? t.required
    : s.urgency === "critical"
      ? t.critical
      : s.urgency === "urgent"
        ? t.urgent
        : t.available;
  if (!blocking && s.status === "checking") heading = t.checking;
  else if (!blocking && failedCheck) heading = t.checkFailedTitle;
  if (s.maintenance) heading = t.maintenance;
  else if (s.requiredByServer && s.message && heading === t.required) heading = s.message;
  const title = heading;
  if (s.version) heading = `${heading} · ${s.version}`;

  let detail: string;
  if (s.preparing) detail = t.preparing;
  else if (s.status === "checking") detail = t.checking;
  else if (s.status === "downloading") detail = s.progress === 100 ? t.verifying : t.downloading;
  else if (s.status === "ready" && (busy || s.waitingForIdle)) detail = t.waiting;
  else if (s.status === "ready" && s.restartAt !== null)
    detail = fillText(t.countdown, { seconds: countdownSeconds(s.restartAt, now) });
  else if (s.status === "ready") detail = t.restartHint;
  else if (s.status === "installing") detail = t.installing;
  else if (s.status === "error") detail = t[errorDetailKey(s.errorStage)];
  else if (blocking && s.status === "current") detail = t.unavailable;
  else detail = t.restartHint;
  if (s.maintenance) detail = s.message ?? t.maintenanceDetail;

  const buttons: NoticeButton[] = [];
  if (s.status === "checking") buttons.push({ action: "check", label: t.check, disabled: true, spinner: true });
  if (s.status === "available" && !s.preparing && !s.maintenance) {
    buttons.push({ action: "upgrade", label: t.upgrade, disabled: false });
    if (s.urgency === "normal" && !s.requiredByServer)
      buttons.push({ action: "later", label: t.later, disabled: false });
  }
  if (s.status === "ready" && !s.maintenance)
    buttons.push({ action: "install", label: t.install, disabled: busy || s.preparing });
  if (s.status === "error" || s.maintenance || (blocking && s.status === "current")) {
    const retry = s.status === "error" && !s.maintenance;
    buttons.push({ action: retry ? "retry" : "check", label: retry ? t.retry : t.check, disabled: false });
  }
  if (blocking || s.status === "error") buttons.push({ action: "help", label: t.help, disabled: false });
  if (!blocking && !s.requiredByServer && failedCheck)
    buttons.push({ action: "close", label: t.close, disabled: false });

  return {
    visible,
    blocking,
    heading,
    detail: detail === title ? null : detail,
    notes: s.status === "available" && s.notes ? s.notes : null,
    progress: s.status === "downloading" ? { value: s.progress === null ? null : Math.round(s.progress) } : null,
    buttons,
  };
}
