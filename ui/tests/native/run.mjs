#!/usr/bin/env node
// Native-window runner: the real `parlanto` under Xvfb, driven through
// WebKitWebDriver (the build's PARLANTO_WEBDRIVER switch), with the service
// stand-in over TLS, a private home and an unlocked gnome-keyring on a
// private session bus. Every *.test.mjs file beside this one registers
// suites (lib/suite.mjs); screenshots go to $PARLANTO_ARTIFACTS_DIR.
//
//   node ui/tests/native/run.mjs                # all suites
//   PARLANTO_NATIVE_TEST_FILTER=close node ...  # suites/tests whose name contains "close"
//   PARLANTO_NATIVE_ECHO=1                      # echo the programs' output
//   node ui/tests/native/run.mjs meeting.e2e.mjs  # these files (beside this one) instead
//
// Outside a display it starts itself again under xvfb-run and
// dbus-run-session; the program paths come from the environment ctest sets,
// else from build/test.
import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

async function underDisplay() {
  const child = spawn(
    "xvfb-run",
    [
      "-a",
      "-s",
      "-screen 0 1280x1024x24",
      "dbus-run-session",
      "--",
      process.execPath,
      fileURLToPath(import.meta.url),
      ...process.argv.slice(2),
    ],
    { stdio: "inherit", env: { ...process.env, PARLANTO_NATIVE_CHILD: "1" }, detached: true },
  );
  const end = () => {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {}
  };
  process.on("SIGINT", end);
  process.on("SIGTERM", end);
  child.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
}

async function main() {
  const { missing, paths } = await import("./lib/paths.mjs");
  const { runSuites } = await import("./lib/suite.mjs");
  const { stopAll } = await import("./lib/processes.mjs");
  const absent = missing("parlanto", "standin", "webdriver");
  if (absent.length) {
    console.error(`[native] missing programs: ${absent.join(", ")} (build first: cmake --build build/test)`);
    process.exit(1);
  }
  const named = process.argv.slice(2);
  const files = named.length
    ? named
    : readdirSync(here)
        .filter((f) => f.endsWith(".test.mjs"))
        .sort();
  for (const f of files) await import(pathToFileURL(join(here, f)).href);
  const started = Date.now();
  let result;
  try {
    result = await runSuites(process.env.PARLANTO_NATIVE_TEST_FILTER);
  } finally {
    await stopAll();
  }
  console.log(`[native] screenshots in ${paths.artifacts}`);
  console.log(
    `${result.passed} passed, ${result.failed} failed` +
      (result.skipped ? `, ${result.skipped} skipped` : "") +
      ` (${Math.round((Date.now() - started) / 1000)} s)`,
  );
  process.exit(result.failed === 0 ? 0 : 1);
}

if (process.env.PARLANTO_NATIVE_CHILD === "1") {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  underDisplay();
}
