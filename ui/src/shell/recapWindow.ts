// Brings the meeting-recap window to the front, creating it when it is missing.
import { createWindow, getWindowByLabel, type WindowHandle } from "./window";

export const MEETING_RECAP_LABEL = "meeting-recap";

export const MEETING_RECAP_WINDOW = {
  title: "Professional Meeting Recap",
  url: "/",
  width: 920,
  height: 720,
  minWidth: 720,
  minHeight: 560,
  visible: false,
  resizable: true,
} as const;

let inFlight: Promise<void> | null = null;

async function bringUp(): Promise<void> {
  let handle: WindowHandle | null = await getWindowByLabel(MEETING_RECAP_LABEL);
  if (!handle) {
    handle = await createWindow(
      MEETING_RECAP_LABEL,
      { ...MEETING_RECAP_WINDOW },
      "failed to create meeting recap window",
    );
  }
  await handle.setFullscreen(false).catch(() => undefined);
  await handle.setSimpleFullscreen(false).catch(() => undefined);
  await handle.show();
  await handle.unminimize();
  await handle.setFocus();
}

/** Single-flight: callers while one runs share its promise. */
export function openMeetingRecapWindow(): Promise<void> {
  if (!inFlight) {
    inFlight = bringUp().finally(() => {
      inFlight = null;
    });
  }
  return inFlight;
}
