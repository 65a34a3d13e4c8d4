// What the main-window notices remember for the life of the page.
import { didPreviousSessionExitAbnormally, isDiskFull } from "./report";

export const noticeMemory: {
  abnormalExit: boolean | null;
  abnormalDismissed: boolean;
  diskFull: boolean | null;
  diskFullDismissed: boolean;
} = {
  abnormalExit: null,
  abnormalDismissed: false,
  diskFull: null,
  diskFullDismissed: false,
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

let diskCheck: Promise<boolean> | null = null;

/** Asks the host once per page whether the disk ran full for the application's data. */
export function diskFullCheck(): Promise<boolean> {
  diskCheck ??= isDiskFull().then((answer) => {
    noticeMemory.diskFull = answer;
    return answer;
  });
  return diskCheck;
}
