// What the main-window notices remember for the life of the page.
import { didPreviousSessionExitAbnormally } from "./report";

export const noticeMemory: { abnormalExit: boolean | null; abnormalDismissed: boolean } = {
  abnormalExit: null,
  abnormalDismissed: false,
};

let previousCheck: Promise<boolean> | null = null;

/** Asks the host once per page whether the previous run ended abnormally; callers share the answer. */
export function previousSessionCheck(): Promise<boolean> {
  previousCheck ??= didPreviousSessionExitAbnormally().then((answer) => {
    noticeMemory.abnormalExit = answer;
    return answer;
  });
  return previousCheck;
}
