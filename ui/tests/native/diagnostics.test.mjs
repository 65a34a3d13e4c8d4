// Diagnostics with the real host: a page error reaches the stand-in's usage
// route once telemetry is on and is acknowledged; a report to technical
// support is uploaded by the host and committed; after the application is
// killed, the next start shows the abnormal-exit notice, whose export keeps
// focus on its button; an export to a folder it cannot write tells the
// reason in the window's language (last: a restarted application takes the
// dialog answers from the first again).
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { KEY, press, settledFocus } from "./lib/keys.mjs";
import { runToEnd } from "./lib/processes.mjs";
import { showPage } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";

const SECRET = "abcdefghijklmnopqrstuvwxyz0123456789";

const usagePosts = (app) => app.standin.requests().filter((r) => r.path === "/v1/usage/events" && r.method === "POST");

suite("diagnostics", { app: { name: "diagnostics", standinArgs: ["--diagnostics"] } }, (test) => {
  test("telemetry on: a page error reaches the usage route without the token and is acknowledged", async ({ app }) => {
    await app.window("main");
    await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`);
    await showPage(app, "help");
    await app.waitFor("main", `return !!document.querySelector('[data-testid="telemetry-switch"]');`);
    await app.run("main", `document.querySelector('[data-testid="telemetry-switch"]').click();`);
    await app.waitFor(
      "main",
      `return document.querySelector('[data-testid="telemetry-switch"]').getAttribute('aria-checked') === 'true';`,
    );
    assert.deepEqual((await app.invoke("main", "get_client_telemetry_enabled")).ok, true);
    await app.screenshot("main", "help-telemetry-on");

    await app.run("main", `setTimeout(() => { throw new Error("native page failure Bearer ${SECRET}"); }, 0);`);
    // Coming online clears the wait and sends at once.
    const deadline = Date.now() + 45_000;
    let record;
    while (!record && Date.now() < deadline) {
      await app.run("main", `window.dispatchEvent(new Event("online"));`);
      await new Promise((r) => setTimeout(r, 500));
      for (const post of usagePosts(app)) {
        const body = JSON.parse(post.body);
        record = body.events.find((e) => e.eventType === "webview_unhandled_error") ?? record;
      }
    }
    assert.ok(record, "a webview_unhandled_error record reached the stand-in");
    for (const post of usagePosts(app)) assert.ok(!post.body.includes(SECRET), "no token in the body");
    // The stand-in here answers no bootstrap, and every "online" above also probes the
    // service: each failed probe is a server_connection failure of its own, which may
    // still wait in the queue. The page error itself was acknowledged and left it.
    const next = (await app.invoke("main", "read_client_telemetry_batch", { limit: 25 })).ok;
    assert.ok(Array.isArray(next), JSON.stringify(next));
    assert.deepEqual(
      next.filter((e) => e.eventId === record.eventId || e.eventType === "webview_unhandled_error"),
      [],
    );
    for (const e of next)
      assert.deepEqual(
        [e.eventType, e.feature, e.metadata?.stage],
        ["remote_pipeline_failure", "server_connection", "server_bootstrap"],
      );
  });

  test("send to technical support: the host uploads the prepared bundle and the dialog shows the report id", async ({
    app,
  }) => {
    await app.run("main", `document.querySelector('[data-testid="open-diagnostic-report"]').click();`);
    await app.waitFor("main", `return !!document.querySelector('[data-testid="diagnostic-report-dialog"]');`);
    await app.run(
      "main",
      `
      const t = document.querySelector('#diagnostic-description');
      t.value = 'Subtitles stopped after ten minutes.';
      t.dispatchEvent(new Event('input', { bubbles: true }));
      document.querySelector('[data-testid="diagnostic-report-send"]').click();`,
    );
    await app.waitFor("main", `return !!document.querySelector('[data-testid="diagnostic-report-success"]');`, {
      timeoutMs: 60_000,
    });
    const line = await app.run(
      "main",
      `return document.querySelector('[data-testid="diagnostic-report-id"]').textContent;`,
    );
    const requests = app.standin.requests();
    const prepare = requests.find((r) => r.path === "/v1/diagnostics/reports/prepare" && r.method === "POST");
    const prepared = JSON.parse(prepare.body);
    assert.match(prepared.bundleSha256, /^[0-9a-f]{64}$/);
    assert.equal(prepared.problemDescription, "Subtitles stopped after ten minutes.");
    const put = requests.find((r) => r.path === "/v1/diagnostics/uploads/bundle" && r.method === "PUT");
    assert.ok(put, "the host's upload reached the stand-in");
    const length = put.headers.find(([k]) => k.toLowerCase() === "content-length")?.[1];
    assert.equal(Number(length), prepared.bundleSizeBytes);
    // The stand-in commits only a report whose upload matched the prepared SHA-256.
    const commit = requests.find(
      (r) => r.method === "POST" && /\/v1\/diagnostics\/reports\/[^/]+\/commit$/.test(r.path),
    );
    const reportId = decodeURIComponent(commit.path.split("/")[4]);
    assert.equal(line, `Anonymous report: ${reportId}`);
    await app.screenshot("main", "report-sent");
    await app.run("main", `document.querySelector('[data-testid="diagnostic-report-success"] button').click();`);
  });

  test("after the application is killed, the next start shows the abnormal-exit notice", async ({ app }) => {
    const pids = app.appPids();
    assert.equal(pids.length, 1, `one parlanto under the driver (found ${pids})`);
    process.kill(pids[0], "SIGKILL");
    const { paths } = await import("./lib/paths.mjs");
    await app.restart(paths.parlanto);
    await app.waitFor("main", `return !!document.querySelector('[data-testid="abnormal-exit-notice"]');`, {
      timeoutMs: 30_000,
    });
    assert.equal((await app.invoke("main", "did_previous_session_exit_abnormally")).ok, true);
    await app.screenshot("main", "abnormal-exit-notice");
    // Exporting the package from the notice by keys: focus stays on its button.
    const out = join(app.home.root, "notice-diagnostics.zip");
    app.answerDialogs({ kind: "save", value: out });
    const exportButton = `[...document.querySelectorAll('[data-testid="abnormal-exit-notice"] button')].find((b) => b.textContent.trim() === "Export diagnostic package")`;
    await app.run("main", `${exportButton}.focus();`);
    await press(app, "main", KEY.enter);
    // Done once its toast shows and the button reads its own name again.
    await app.waitFor("main", `return !!document.querySelector(".toast") && !!${exportButton};`, {
      what: "the export done",
    });
    assert.equal(await settledFocus(app, "main"), "button:Export diagnostic package");
    assert.ok(existsSync(out), "the package was written");
  });

  // A read-only disk (a small tmpfs mounted read-only; without root, a folder
  // without write permission) in the Chinese window: the toast reads the
  // desktop's reason in Chinese before the advice.
  test("an export to a read-only folder reads its reason in the window's language (zh-Hans)", async ({ app }) => {
    const folder = join(app.home.root, "Read only: disk");
    mkdirSync(folder, { recursive: true });
    const root = process.getuid?.() === 0;
    if (root) {
      const mounted = await runToEnd("mount", ["-t", "tmpfs", "-o", "ro,size=64k,mode=0755", "tmpfs", folder]);
      assert.equal(mounted.code, 0, mounted.lines.join(" "));
    } else {
      chmodSync(folder, 0o555);
    }
    const [reason, name, words] = root
      ? ["Read-only file system", "EROFS", "磁盘为只读"]
      : ["Permission denied", "EACCES", "没有权限"];
    try {
      await app.reload("main", `localStorage.setItem("parlanto:app-language", "zh-Hans");`);
      await showPage(app, "help");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="diagnostic-bundle-section"]');`);
      const out = join(folder, "Parlanto-diagnostics.zip");
      app.answerDialogs({ kind: "save", value: out });
      await app.run(
        "main",
        `[...document.querySelectorAll('[data-testid="diagnostic-bundle-section"] button')].at(-1).click();`,
      );
      await app.waitFor("main", `return !!document.querySelector('.toast-error .toast-description');`, {
        what: "the failure's toast",
      });
      const toast = await app.run(
        "main",
        `const t = document.querySelector('.toast-error');
        return [t.querySelector('.toast-title').textContent, t.querySelector('.toast-description').textContent];`,
      );
      assert.deepEqual(toast, ["无法导出诊断包", `无法创建诊断包: ${words} 请换一个保存位置后重新导出。`]);
      await app.screenshot("main", "diagnostics-export-read-only-zh");
      assert.deepEqual(readdirSync(folder), [], "nothing left in the folder");
      // The answer as the page received it: the reason its own detail.
      assert.deepEqual(await app.invoke("main", "export_diagnostic_bundle", { path: out }), {
        err: `create diagnostic bundle: ${reason}`,
        code: "DIAGNOSTIC_BUNDLE_CREATE_FAILED",
        details: [reason],
        reasons: [name],
      });
    } finally {
      if (root) await runToEnd("umount", [folder]);
      else chmodSync(folder, 0o755);
      await app.reload("main", `localStorage.setItem("parlanto:app-language", "en");`);
    }
  });
});
