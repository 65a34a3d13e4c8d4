// The update notice against the fake shell's scripted updater: the notice in
// the session page with its release notes as text, the download progress, the
// countdown, the restart into the installed version with the typed composer
// text restored; and the blocking gate that keeps focus inside.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, seededPage } from "./fixtures.mjs";

const NOTES = '<img src=x onerror="window.__pwned=1"> <b>Faster captions</b>\nSecond line & more';

export function registerUpdateSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`) });

  async function openMain(context, shellOptions, serviceResult = {}) {
    await routeIdentity(context);
    await routeService(context, serviceResult);
    const { page, problems } = await seededPage(context, {});
    await page.addInitScript(fakeShellInitScript({ label: "main", secrets: { refresh_token: "rt" }, ...shellOptions }));
    await page.goto(server.origin + "/");
    await page.getByTestId("reply-composer").waitFor();
    return { page, problems };
  }

  for (const scheme of ["light", "dark"]) {
    test(`update notice: notes as text, progress, countdown, restart restores the composer (${scheme})`, async () => {
      const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 900, height: 760 } });
      const updater = {
        offer: { version: "1.0.2", notes: NOTES },
        contentLength: 1000,
        chunks: [250, 250, 250, 250],
        held: true,
        reloadOnRestart: true,
      };
      const { page, problems } = await openMain(context, { updater });

      const notice = page.locator("#app-update-notice-slot [data-testid=update-notice]");
      await notice.waitFor();
      assert.equal(await page.getByTestId("update-notice-notes").textContent(), NOTES);
      assert.equal(await notice.locator("img, b").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.match(
        await notice.locator(".update-notice-heading").textContent(),
        /A Parlanto update is available\. · 1\.0\.2/,
      );
      await shot(page, `update-notice-available-${scheme}`);

      await page.getByTestId("reply-source").fill("Typed before the update");
      const restarted = page.waitForEvent("framenavigated", { timeout: 30000 });
      // Each download chunk and the restart wait until the test lets them go.
      const release = (n) => page.evaluate((k) => window.__FAKE_SHELL__.releaseUpdater(k), n);
      await notice.locator("[data-update-action=upgrade]").click();
      await release(2);
      await notice.locator(".update-notice-progress span", { hasText: /^50%$/ }).waitFor();
      assert.equal(await notice.locator("progress").evaluate((p) => [p.max, p.value].join("/")), "100/50");
      await shot(page, `update-notice-downloading-${scheme}`);
      await release(2);
      await page
        .getByTestId("update-notice-detail")
        .filter({ hasText: /^Restarting in [0-5] seconds\./ })
        .waitFor();
      await shot(page, `update-notice-countdown-${scheme}`);
      await release(1);

      // The restart reloads the page, which now runs 1.0.2 and restores the draft.
      await restarted;
      await page.waitForLoadState("load");
      await page.waitForFunction(
        () => window.__FAKE_SHELL__ && window.__FAKE_SHELL__.updaterState().restarts === 1,
        null,
        { timeout: 15000 },
      );
      await page.waitForFunction(
        () => document.querySelector("[data-testid=reply-source]")?.value === "Typed before the update",
        null,
        { timeout: 15000 },
      );
      assert.equal(await page.evaluate(() => localStorage.getItem("parlanto:update-recovery-v1")), null);
      assert.equal(await page.evaluate(() => window.__FAKE_SHELL__.updaterState().installedVersion), "1.0.2");
      assert.equal(await page.locator("[data-testid=update-notice], [data-testid=update-gate]").count(), 0);
      await shot(page, `update-restored-${scheme}`);

      // The settings row names the running version and where the update stands.
      await page.locator(".workspace-nav-item", { hasText: "Settings" }).click();
      const row = page.getByTestId("update-settings-row");
      await row.getByTestId("update-settings-version").filter({ hasText: "Parlanto 1.0.2" }).waitFor();
      await row
        .getByTestId("update-settings-status")
        .filter({ hasText: "You are using the latest available version." })
        .waitFor();
      await row.getByTestId("update-settings-check").click();
      await page.waitForFunction(
        () => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "plugin:updater|check").length >= 2,
      );
      await row.scrollIntoViewIfNeeded();
      await shot(page, `update-settings-row-${scheme}`);
      assert.deepEqual(problems, []);
      await context.close();
    });

    test(`update gate: a blocked version covers the window and Tab stays inside (${scheme})`, async () => {
      const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 900, height: 760 } });
      const { page, problems } = await openMain(
        context,
        { updater: { offer: null } },
        { clientReleasePolicy: { blocked: true, updateHelpUrl: "https://parlanto.test/help/update" } },
      );
      const gate = page.getByTestId("update-gate");
      await gate.waitFor();
      assert.equal(await page.evaluate(() => document.getElementById("root").hasAttribute("inert")), true);
      assert.equal(await gate.locator("[role=alertdialog]").getAttribute("aria-modal"), "true");
      assert.match(await gate.textContent(), /This version must stop running\. Update to continue\./);
      assert.match(await gate.textContent(), /No compatible update is available yet\./);
      const labels = [];
      for (let i = 0; i < 5; i++) {
        labels.push(
          await page.evaluate(() =>
            document.querySelector("[data-testid=update-gate]").contains(document.activeElement)
              ? document.activeElement.textContent.trim()
              : `outside: ${document.activeElement?.tagName}`,
          ),
        );
        await page.keyboard.press("Tab");
      }
      assert.deepEqual(labels, [
        "Check for updates",
        "Manual installation",
        "Check for updates",
        "Manual installation",
        "Check for updates",
      ]);
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Manual installation");
      await shot(page, `update-gate-blocked-${scheme}`);

      await gate.locator("[data-update-action=help]").click();
      await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "plugin:opener|open_url"));
      assert.equal(
        await page.evaluate(() => window.__FAKE_SHELL__.calls.find((c) => c.cmd === "plugin:opener|open_url").args.url),
        "https://parlanto.test/help/update",
      );
      // Listening refuses to start while the gate stands.
      await page.evaluate(() => document.querySelector("[data-testid=listen-switch]").click());
      await page.waitForTimeout(300);
      assert.equal(
        await page.evaluate(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "start_listen_pipeline")),
        false,
      );
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
}
