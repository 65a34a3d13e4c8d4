// Where the built programs and the artifacts are: from the environment (ctest
// sets it), else the sanitizer build of scripts/test.
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");
const build = process.env.PARLANTO_BINARY_DIR || join(root, "build/test");

export const paths = {
  root,
  build,
  parlanto: process.env.PARLANTO_EXE || join(build, "parlanto"),
  standin: process.env.PARLANTO_STANDIN || join(build, "tools/parlanto-service-standin/parlanto-service-standin"),
  checkHost: process.env.PARLANTO_CHECK_HOST || join(build, "tests/platform/shell/shell_webkit_host"),
  releaseCheckHost: process.env.PARLANTO_RELEASE_CHECK_HOST || join(build, "release-shell/shell_webkit_host"),
  x11Close: process.env.PARLANTO_X11_CLOSE || join(build, "tests/platform/shell/x11-close-request"),
  x11Keys: process.env.PARLANTO_X11_KEYS || join(build, "tests/platform/shell/x11-keys"),
  atspiTree: process.env.PARLANTO_ATSPI_TREE || join(build, "tests/platform/shell/atspi-tree"),
  atspiListen: process.env.PARLANTO_ATSPI_LISTEN || join(build, "tests/platform/shell/atspi-listen"),
  webdriver: process.env.PARLANTO_WEBKIT_WEBDRIVER || "/usr/bin/WebKitWebDriver",
  artifacts: resolve(process.env.PARLANTO_ARTIFACTS_DIR || join(build, "artifacts")),
};

mkdirSync(paths.artifacts, { recursive: true });

/** The programs a suite needs that are missing. */
export function missing(...keys) {
  return keys.filter((k) => !existsSync(paths[k])).map((k) => `${k} (${paths[k]})`);
}
