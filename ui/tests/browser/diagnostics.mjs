// Diagnostics in Chromium: the runtime error centre fed by host events, its
// details dialog, the main-window notices, and telemetry and a diagnostics
// report against the service stand-in (the fake shell stands in for the host;
// the test performs the host's bundle upload).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeService, seededPage } from "./fixtures.mjs";
import { deploymentFor, startStandin } from "./account.mjs";

const MARKUP = "<img src=x onerror=window.__pwned=1>";

export function registerDiagnosticsSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`) });

  async function openMain({
    scheme = "light",
    shellOptions = {},
    storage = {},
    routeService: answerService = true,
  } = {}) {
    const context = await browser.newContext({
      ignoreHTTPSErrors: true,
      colorScheme: scheme,
      viewport: { width: 800, height: 600 },
    });
    if (answerService) {
      await routeService(context);
    }
    const { page, problems } = await seededPage(context, storage);
    await page.addInitScript(fakeShellInitScript({ label: "main", ...shellOptions }));
    await page.goto(server.origin + "/");
    await page.getByTestId("main-view").waitFor();
    return { context, page, problems };
  }

  const calls = (page, cmd) => page.evaluate((c) => window.__FAKE_SHELL__.calls.filter((x) => x.cmd === c), cmd);

  for (const scheme of ["light", "dark"]) {
    test(`runtime error centre: three realtime-error events, details dialog, markup as text (${scheme})`, async () => {
      const { context, page, problems } = await openMain({ scheme });
      try {
        const payload = {
          direction: "listen",
          stage: "asr",
          service: "asr",
          message: "provider answered HTTP 429",
          httpStatus: 429,
          requestId: MARKUP,
        };
        await page.waitForFunction(() => window.__FAKE_SHELL__.listenerCount("realtime-error") > 0);
        await page.evaluate((p) => {
          for (let i = 0; i < 3; i++) window.__FAKE_SHELL__.emit("realtime-error", p);
        }, payload);
        await page.getByTestId("runtime-error-count").filter({ hasText: "Seen 3 times" }).waitFor();
        assert.equal(await page.getByTestId("runtime-error-card").count(), 1);
        assert.match(
          await page.getByTestId("runtime-error-card").textContent(),
          /Speech recognition is temporarily busy/,
        );
        await page.evaluate(() =>
          window.__FAKE_SHELL__.emit("realtime-error", {
            direction: "general",
            stage: "server_bootstrap",
            service: "server",
            message: "HTTP 503",
            httpStatus: 503,
          }),
        );
        await page.locator('[data-code="SERVER_5XX"]').waitFor();
        await shot(page, `runtime-error-centre-${scheme}`);

        await page.locator('[data-code="ASR_RATE_LIMITED"]').getByTestId("runtime-error-details-open").click();
        const dialog = page.getByTestId("runtime-error-details");
        await dialog.waitFor();
        assert.equal(await page.getByTestId("runtime-error-request-id").textContent(), MARKUP);
        assert.equal(await page.locator("[data-testid=runtime-error-details] img").count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        await shot(page, `runtime-error-details-${scheme}`);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });

        const recorded = (await calls(page, "record_client_diagnostic_event")).map((c) => c.args.event);
        assert.equal(recorded.filter((e) => e.code === "ASR_RATE_LIMITED").length, 3);
        assert.ok(recorded.some((e) => e.eventType === "remote_pipeline_failure" && e.code === "SERVER_5XX"));

        await page.locator('[data-code="ASR_RATE_LIMITED"]').getByTestId("runtime-error-dismiss").click();
        await page.evaluate((p) => window.__FAKE_SHELL__.emit("realtime-error", p), payload);
        await page.locator('[data-code="ASR_RATE_LIMITED"]').waitFor();
        assert.equal(await page.locator('[data-code="ASR_RATE_LIMITED"] [data-testid=runtime-error-count]').count(), 0);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });

    test(`abnormal-exit notice and telemetry invitation (${scheme})`, async () => {
      const first = await openMain({
        scheme,
        shellOptions: { answers: { did_previous_session_exit_abnormally: { value: true } } },
      });
      try {
        await first.page.getByTestId("abnormal-exit-notice").waitFor();
        assert.equal(await first.page.getByTestId("telemetry-invite").count(), 0);
        await shot(first.page, `notice-abnormal-exit-${scheme}`);
        await first.page
          .getByTestId("abnormal-exit-notice")
          .getByRole("button", { name: "Open Help & Diagnostics" })
          .click();
        await first.page.getByTestId("abnormal-exit-notice").waitFor({ state: "detached" });
        await first.page.getByTestId("telemetry-section").waitFor();
        assert.equal(await first.page.evaluate(() => document.activeElement?.dataset.testid), "telemetry-section");
      } finally {
        await first.context.close();
      }
      const second = await openMain({
        scheme,
        storage: { "parlanto:main-tour-done": "1" },
        shellOptions: {
          answers: {
            did_previous_session_exit_abnormally: { value: false },
            get_client_telemetry_enabled: { value: false },
            set_client_telemetry_enabled: { value: null },
          },
        },
      });
      try {
        await second.page.getByTestId("telemetry-invite").waitFor();
        await shot(second.page, `notice-telemetry-invite-${scheme}`);
        await second.page.getByRole("button", { name: "Enable sharing" }).click();
        await second.page.getByTestId("telemetry-invite").waitFor({ state: "detached" });
        const set = await calls(second.page, "set_client_telemetry_enabled");
        assert.deepEqual(
          set.map((c) => c.args),
          [{ enabled: true }],
        );
        assert.equal(
          await second.page.evaluate(() => localStorage.getItem("parlanto:client-telemetry-prompted-v1")),
          "1",
        );
        assert.equal(
          await second.page.evaluate(() => localStorage.getItem("parlanto:client-telemetry-consent-v1")),
          "true",
        );
      } finally {
        await second.context.close();
      }
    });
  }

  // The host's answer that the disk ran full reaches the person as a notice
  // in their language, beside the abnormal-exit one, until dismissed.
  for (const [uiLang, title] of [
    ["en", "The disk is full"],
    ["de", "Der Datenträger ist voll"],
    ["zh-Hans", "磁盘已满"],
  ]) {
    test(`disk-full notice (${uiLang})`, async () => {
      const { context, page, problems } = await openMain({
        storage: { "parlanto:app-language": uiLang },
        shellOptions: {
          answers: { is_disk_full: { value: true }, did_previous_session_exit_abnormally: { value: true } },
        },
      });
      try {
        const notice = page.getByTestId("disk-full-notice");
        await notice.waitFor();
        assert.equal(await notice.locator("strong").textContent(), title);
        await page.getByTestId("abnormal-exit-notice").waitFor();
        await shot(page, `notice-disk-full-${uiLang}`);
        await notice.getByRole("button").click();
        await notice.waitFor({ state: "detached" });
        assert.equal(await page.getByTestId("abnormal-exit-notice").count(), 1);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  for (const [uiLang, help] of [
    ["en", "Help"],
    ["ja", "ヘルプ"],
    ["zh-Hans", "帮助"],
  ]) {
    test(`help page: diagnostic sharing, diagnostic package and the industry usage notice (${uiLang})`, async () => {
      const { context, page, problems } = await openMain({
        storage: { "parlanto:app-language": uiLang },
        shellOptions: { answers: { get_client_telemetry_enabled: { value: true } } },
      });
      try {
        await page.locator(".workspace-nav-item", { hasText: help }).first().click();
        await page.getByTestId("industry-usage-notice").waitFor();
        await page.locator('[data-testid="telemetry-switch"][aria-checked="true"]').waitFor();
        await page.getByTestId("industry-usage-more").click();
        await page.getByTestId("industry-usage-notice").scrollIntoViewIfNeeded();
        await shot(page, `help-diagnostics-${uiLang}`);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test("help page: the sharing switch shows the choice at once, busy, and turns back when it is refused", async () => {
    const { context, page, problems } = await openMain({
      shellOptions: {
        answers: {
          get_client_telemetry_enabled: { value: false },
          set_client_telemetry_enabled: { delayMs: 3000, error: "写入失败" },
        },
      },
    });
    try {
      await page.locator('.workspace-nav-item[data-page="help"]').click();
      const toggle = page.locator('[data-testid="telemetry-switch"]');
      await page.locator('[data-testid="telemetry-switch"][aria-checked="false"]').waitFor();
      await toggle.click();
      const state = () =>
        toggle.evaluate((b) => [
          b.getAttribute("aria-checked"),
          b.getAttribute("aria-busy"),
          b.getAttribute("aria-disabled"),
        ]);
      assert.deepEqual(await state(), ["true", "true", null], "on at once, busy, never disabled");
      await page.locator('[data-testid="toast"]').waitFor();
      assert.deepEqual(await state(), ["false", null, null], "back off once refused");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("telemetry and a diagnostics report against the stand-in", async () => {
    const standin = await startStandin(server.origin);
    server.allowConnect(standin.base_url);
    const bundleBytes = Buffer.from("PK\u0003\u0004 a small diagnostics bundle for the stand-in");
    const bundle = {
      bundleId: "bundle-1",
      bundleSha256: createHash("sha256").update(bundleBytes).digest("hex"),
      bundleSizeBytes: bundleBytes.length,
      occurrenceId: "occ-1",
      appVersion: "1.0.1",
      os: "linux",
      architecture: "x86_64",
    };
    const events = [
      { eventId: "ev-1", eventType: "webview_unhandled_error" },
      { eventId: "ev-2", eventType: "runtime_error" },
    ];
    const { context, page, problems } = await openMain({
      routeService: false,
      shellOptions: {
        deploymentConfig: deploymentFor(standin),
        answers: {
          get_client_telemetry_enabled: { value: true },
          read_client_telemetry_batch: [{ value: events }, { value: [] }],
          prepare_diagnostic_upload_bundle: { value: bundle },
          upload_diagnostic_bundle: { delayMs: 3000, value: null },
        },
      },
    });
    try {
      // Telemetry: sent at start, acknowledged with the stand-in's ids.
      await page.waitForFunction(() =>
        window.__FAKE_SHELL__.calls.some((c) => c.cmd === "ack_client_telemetry_events"),
      );
      const acks = await calls(page, "ack_client_telemetry_events");
      assert.deepEqual(acks[0].args.eventIds, ["ev-1", "ev-2"]);
      const usage = (await standin.requests()).filter((r) => r.path === "/v1/usage/events" && r.method === "POST");
      assert.equal(usage.length, 1);
      assert.deepEqual(JSON.parse(usage[0].body).events, events);

      // Report: prepare, the host's upload (done here), commit.
      await page.locator(".workspace-nav-item", { hasText: "Help" }).first().click();
      await page.getByTestId("open-diagnostic-report").click();
      await page.getByTestId("diagnostic-report-dialog").waitFor();
      await page.locator("#diagnostic-description").fill("Subtitles stopped after ten minutes.");
      await page.locator("#diagnostic-repro").selectOption("sometimes");
      await shot(page, "diagnostic-report-form");
      await page.getByTestId("diagnostic-report-send").click();
      await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "upload_diagnostic_bundle"));
      const [upload] = await calls(page, "upload_diagnostic_bundle");
      assert.equal(upload.args.method, "PUT");
      const status = await put(upload.args.url, upload.args.headers, bundleBytes, standin.ca_file);
      assert.equal(status, 200);
      await page.getByTestId("diagnostic-report-success").waitFor();
      const line = await page.getByTestId("diagnostic-report-id").textContent();
      assert.match(line, /^Anonymous report: rep_[0-9a-f]{16}$/);
      await shot(page, "diagnostic-report-success");
      const prepare = (await standin.requests()).find(
        (r) => r.path === "/v1/diagnostics/reports/prepare" && r.method === "POST",
      );
      assert.deepEqual(JSON.parse(prepare.body), {
        occurrenceId: "occ-1",
        bundleSha256: bundle.bundleSha256,
        bundleSizeBytes: bundle.bundleSizeBytes,
        appVersion: "1.0.1",
        os: "linux",
        architecture: "x86_64",
        problemDescription: "Subtitles stopped after ten minutes.",
        reproducibility: "sometimes",
      });
      assert.deepEqual(
        (await calls(page, "delete_diagnostic_upload_bundle")).map((c) => c.args),
        [{ bundleId: "bundle-1" }],
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await standin.stop();
    }
  });
}

function put(url, headers, body, caFile) {
  const u = new URL(url);
  const request = u.protocol === "https:" ? httpsRequest : httpRequest;
  return new Promise((resolve, reject) => {
    const req = request(
      u,
      {
        method: "PUT",
        headers: { ...headers, "content-length": body.length },
        ca: caFile ? readFileSync(caFile) : undefined,
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}
