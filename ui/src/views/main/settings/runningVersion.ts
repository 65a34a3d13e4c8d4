// The running application's version, asked of the shell once per page.
import { getAppVersion } from "../../../shell/app";

let asked: Promise<string | null> | null = null;

export function runningVersion(): Promise<string | null> {
  asked ??= getAppVersion().then(
    (v) => (typeof v === "string" && v ? v : null),
    () => null,
  );
  return asked;
}
