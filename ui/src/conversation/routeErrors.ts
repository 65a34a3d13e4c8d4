// Listen route errors that a working listen session clears by itself. While
// listening, the route errors the runtime error centre holds at the moment
// listening turned on are remembered; the first settled caption with both
// texts shows the route works again and dismisses those still active. A fault
// of listening's speech recognition goes the same way once a caption begun
// after it settles.
import { runtimeErrorStore } from "../diagnostics/runtimeErrors";
import { ERROR_KIND, type ErrorKind } from "../shell/errorKinds.generated";
import type { ConversationSegment } from "./captions";

/** What this needs of an error centre: its active entries and a dismissal. */
export interface RouteErrorCentre {
  activeErrors(): readonly RouteErrorEntry[];
  dismiss(id: string): void;
}

export interface RouteErrorEntry {
  id: string;
  code?: string | null;
  direction?: string | null;
  stage?: string | null;
  service?: string | null;
  /** The kind the native error carried, if any. */
  kind?: ErrorKind | null;
  /** When the problem was last reported (the window's clock). */
  lastSeenAt?: number;
}

const ROUTE_ERROR_KINDS = [ERROR_KIND.targetExited, ERROR_KIND.teamsRenderSilent] as const;

export type ListenRouteErrorKind = (typeof ROUTE_ERROR_KINDS)[number];

/** The kind of a listen route error, or null for any other entry. */
export function listenRouteErrorKind(e: RouteErrorEntry): ListenRouteErrorKind | null {
  if (
    e.code !== "AUDIO_ROUTE_UNAVAILABLE" ||
    e.direction !== "listen" ||
    e.stage !== "capture" ||
    e.service !== "audio"
  )
    return null;
  return ROUTE_ERROR_KINDS.find((kind) => kind === e.kind) ?? null;
}

/** A fault of listening's speech recognition: it is over once captions flow again. */
export function isListenRecognitionFault(e: RouteErrorEntry): boolean {
  return e.direction === "listen" && e.service === "asr";
}

/** A caption that shows the route delivers: both texts, and neither pending, incomplete nor failed. */
export function isWorkingCaption(s: ConversationSegment | undefined): boolean {
  return !!s && !!s.original && !!s.translated && !s.pending && !s.incomplete && !s.failed;
}

/** The main window's runtime error centre, as this needs it. */
export const runtimeErrorCentre: RouteErrorCentre = {
  activeErrors: () =>
    runtimeErrorStore.get().activeErrors.map((e) => ({
      id: e.id,
      code: e.code,
      direction: e.diagnostic.direction,
      stage: e.diagnostic.stage,
      service: e.diagnostic.service,
      kind: e.personText?.kind ?? null,
      lastSeenAt: e.lastSeenAt,
    })),
  dismiss: (id) => runtimeErrorStore.dismissRuntimeError(id),
};

export function createRouteErrorDismissal(getCentre: () => RouteErrorCentre | null = () => runtimeErrorCentre) {
  const remembered = new Set<string>();
  return {
    /** Listening turned on (true) or off (false). */
    listenActiveChanged(active: boolean): void {
      remembered.clear();
      if (!active) return;
      for (const e of getCentre()?.activeErrors() ?? []) if (listenRouteErrorKind(e)) remembered.add(e.id);
    },
    /** A completed caption changed the timeline; `entry` is the resulting one. */
    captionCompleted(entry: ConversationSegment | undefined): void {
      const c = getCentre();
      if (!c || !entry || !isWorkingCaption(entry)) return;
      const active = c.activeErrors();
      // A recognition fault last reported before this caption's speech began
      // is over: listening recovered (a caption begun before it proves nothing).
      for (const e of active) {
        if (isListenRecognitionFault(e) && e.lastSeenAt !== undefined && entry.timestamp > e.lastSeenAt)
          c.dismiss(e.id);
      }
      if (remembered.size === 0) return;
      const ids = new Set(active.map((e) => e.id));
      for (const id of remembered) if (ids.has(id)) c.dismiss(id);
      remembered.clear();
    },
    remembered: (): ReadonlySet<string> => remembered,
  };
}
