// The test-build switches against a release build's windows. The display host
// shows a check page that fetches the stand-in over HTTPS and opens a save
// dialog; it runs once on this build's windowed module and once on the module
// compiled as a release build is (no switch code), both with all three
// switches set.
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, startStandin, startApp } from "./lib/app.mjs";
import { Child } from "./lib/processes.mjs";
import { missing, paths } from "./lib/paths.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";

const SWITCHES = ["PARLANTO_WEBDRIVER", "PARLANTO_DEV_TRUSTED_CERT", "PARLANTO_DEV_DIALOG_ANSWERS"];

/**
 * Runs the check page on `host`; answers what it logged and what the stand-in
 * saw, once it has seen `checks` check fetches (or after 30 s).
 */
async function runCheckPage(host, name, checks = 0) {
  const home = makeHome("parlanto-switches-");
  const standin = await startStandin(home.root, {
    scenario: { routes: [{ method: "GET", path: "/v1/check", reply: { status: 200, json: { ok: true } } }] },
  });
  const queue = join(home.root, "answers.ndjson");
  writeFileSync(queue, JSON.stringify({ kind: "save", value: "/tmp/answered-from-queue.txt" }) + "\n");
  const { root, ...dirs } = home;
  const child = new Child(name, host, ["--check-page"], {
    env: {
      ...process.env,
      ...dirs,
      ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1",
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      PARLANTO_CHECK_API_BASE_URL: standin.baseUrl,
      PARLANTO_WEBDRIVER: "1",
      PARLANTO_DEV_TRUSTED_CERT: standin.certFile,
      PARLANTO_DEV_DIALOG_ANSWERS: queue,
    },
  });
  try {
    const fetched = await child.waitForLine("[check] fetch", 60_000);
    // Each window fetches on its own; a loaded machine may bring the last one late.
    const fetches = () => {
      try {
        return standin.requests().filter((q) => q.path === "/v1/check").length;
      } catch {
        return 0; // a record line still being written
      }
    };
    for (const deadline = Date.now() + 30_000; fetches() < checks && Date.now() < deadline;)
      await new Promise((r) => setTimeout(r, 50));
    // A dialog nobody answers stays open: give it time, then look at the screen.
    // Each window opens one and the queue holds one answer: the window whose
    // dialog takes it logs it, the others log a cancel, in whatever order.
    const dialog = await child
      .waitForLine(/\[check\] dialog answered (?!null)/, checks ? 30_000 : 5_000)
      .catch(() => child.lines.find((l) => l.includes("[check] dialog answered")) ?? null);
    const shot = join(paths.artifacts, `switches-${name}.png`);
    const { runToEnd } = await import("./lib/processes.mjs");
    await runToEnd("import", ["-window", "root", shot]);
    return { fetched, dialog, lines: [...child.lines], requests: standin.requests() };
  } finally {
    await child.stop();
    await standin.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

suite("switches", { app: null }, (test) => {
  test("this build's windows honour the three switches", async () => {
    const gone = missing("checkHost");
    if (gone.length) throw new SkipTest(`not built: ${gone.join(", ")}`);
    const r = await runCheckPage(paths.checkHost, "test-build", 3);
    assert.match(r.fetched, /\[check\] fetch ok status=200/);
    // Each of the three windows shows the check page.
    assert.equal(r.requests.filter((q) => q.path === "/v1/check").length, 3);
    assert.match(r.dialog ?? "", /answered "\/tmp\/answered-from-queue.txt"/);
    assert.ok(r.lines.some((l) => l.startsWith("[shell:dialog] ")));
    assert.ok(r.lines.includes("[shell] automation allowed"));
  });

  test("a release build's windows ignore them", async () => {
    const gone = missing("releaseCheckHost");
    if (gone.length) throw new SkipTest(`not built: ${gone.join(", ")}`);
    // None of the switch code is in the release module.
    const module = readFileSync(join(paths.releaseCheckHost, "../parlanto-webkit.so"));
    for (const name of SWITCHES) assert.equal(module.includes(name), false, `${name} in the release module`);
    const r = await runCheckPage(paths.releaseCheckHost, "release-build");
    assert.match(r.fetched, /\[check\] fetch failed/, "the untrusted certificate is refused");
    assert.equal(r.requests.filter((q) => q.path === "/v1/check").length, 0);
    assert.equal(r.dialog, null, "the dialog waits for a person");
    assert.ok(!r.lines.some((l) => l.startsWith("[shell:dialog] ") || l.startsWith("[shell] automation")));
  });

  test("a release build's windows refuse automation", async () => {
    const gone = missing("releaseCheckHost");
    if (gone.length) throw new SkipTest(`not built: ${gone.join(", ")}`);
    const app = await startApp({ name: "switches-release", session: false });
    try {
      await assert.rejects(app.startSession(paths.releaseCheckHost, ["--check-page"], 15_000));
    } finally {
      await app.stop();
    }
  });
});
