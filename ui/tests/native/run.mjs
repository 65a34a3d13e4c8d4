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
//   PARLANTO_NATIVE_JOBS=N                      # files run side by side (below)
//
// Outside a display it starts itself again under xvfb-run and
// dbus-run-session; the program paths come from the environment ctest sets,
// else from build/test. With more than one file and four cores or more (two
// runs at once, three from six cores; PARLANTO_NATIVE_JOBS says otherwise)
// the files run side by side, each in a run of its own with its
// own X server and session bus, the longest first; each run's output is
// shown whole when it ends, and the counts are summed at the end.
import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { availableParallelism } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// The files that take longest, longest first: started first when files run side by side.
const LONGEST = [
  "sweep.test.mjs",
  "announce.test.mjs",
  "session.test.mjs",
  "walk.test.mjs",
  "floating.test.mjs",
  "names.test.mjs",
  "transcripts.test.mjs",
  "keyboard.test.mjs",
];

function chosenFiles() {
  const named = process.argv.slice(2);
  return named.length
    ? named
    : readdirSync(here)
        .filter((f) => f.endsWith(".test.mjs"))
        .sort();
}

function jobCount(files) {
  const asked = Number.parseInt(process.env.PARLANTO_NATIVE_JOBS ?? "", 10);
  // The runs wait on the windows far more than they compute, but two runs on two cores
  // beside the other suites starve the windows: one at a time below four cores, two from
  // four, three from six.
  const cores = availableParallelism();
  const jobs =
    Number.isInteger(asked) && asked > 0 ? asked : cores < 4 ? 1 : Math.min(3, Math.max(2, Math.floor(cores / 2)));
  return Math.max(1, Math.min(jobs, files.length));
}

/** An X server of its own: it picks a free display itself (no race with other servers starting). */
function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let told = "";
    let said = "";
    x.stderr.on("data", (d) => (said = (said + d).slice(-2000)));
    x.stdio[3].on("data", (d) => {
      told += d;
      const m = /^(\d+)\n/.exec(told);
      if (m) resolve({ x, display: `:${m[1]}` });
    });
    x.on("error", reject);
    x.on("exit", (code, signal) => reject(new Error(`Xvfb ended (${code ?? signal}) before it served: ${said}`)));
  });
}

/** Runs one file in a run of its own (its own X server and bus); answers its counts and output. */
async function runAlone(file) {
  const started = Date.now();
  const { x, display } = await startXvfb();
  const env = { ...process.env, DISPLAY: display, PARLANTO_NATIVE_CHILD: "1" };
  delete env.XAUTHORITY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn("dbus-run-session", ["--", process.execPath, fileURLToPath(import.meta.url), file], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  running.add(child);
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const code = await new Promise((resolve) => child.on("exit", (c, signal) => resolve(c ?? (signal ? 1 : 0))));
  running.delete(child);
  x.kill("SIGTERM");
  const counts = /^(\d+) passed, (\d+) failed(?:, (\d+) skipped)?/m.exec(output);
  return {
    file,
    code,
    output,
    seconds: Math.round((Date.now() - started) / 1000),
    passed: counts ? Number(counts[1]) : 0,
    failed: counts ? Number(counts[2]) : 1,
    skipped: counts && counts[3] ? Number(counts[3]) : 0,
  };
}

const running = new Set();

async function sideBySide(files, jobs) {
  const started = Date.now();
  const rank = (f) => (LONGEST.includes(f) ? LONGEST.indexOf(f) : LONGEST.length);
  const queue = [...files].sort((a, b) => rank(a) - rank(b));
  const end = () => {
    for (const child of running)
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
    process.exit(1);
  };
  process.on("SIGINT", end);
  process.on("SIGTERM", end);
  console.log(`[native] ${files.length} files, ${jobs} side by side`);
  const results = [];
  const worker = async () => {
    for (let file; (file = queue.shift());) {
      let result;
      try {
        result = await runAlone(file);
      } catch (error) {
        result = { file, code: 1, output: `${error.stack ?? error}\n`, seconds: 0, passed: 0, failed: 1, skipped: 0 };
      }
      results.push(result);
      console.log(`[native] ---- ${file} (${result.seconds} s, exit ${result.code}) ----`);
      process.stdout.write(result.output.endsWith("\n") ? result.output : `${result.output}\n`);
    }
  };
  await Promise.all(Array.from({ length: jobs }, worker));
  const sum = (k) => results.reduce((n, r) => n + r[k], 0);
  const bad = results.filter((r) => r.code !== 0).map((r) => r.file);
  console.log(`[native] times: ${results.map((r) => `${r.file} ${r.seconds} s`).join(", ")}`);
  if (bad.length) console.log(`[native] failed files: ${bad.join(", ")}`);
  console.log(
    `${sum("passed")} passed, ${sum("failed")} failed` +
      (sum("skipped") ? `, ${sum("skipped")} skipped` : "") +
      ` (${Math.round((Date.now() - started) / 1000)} s)`,
  );
  process.exit(bad.length === 0 && sum("failed") === 0 ? 0 : 1);
}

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
  const files = chosenFiles();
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
  const files = chosenFiles();
  const jobs = jobCount(files);
  if (jobs > 1) sideBySide(files, jobs);
  else underDisplay();
}
