// The first start of the main window from empty storage: the disclaimer, the
// first-launch setup, the eight-step guided tour, the replay from the settings
// page, and the settings dialog over the setup. Screenshots of each, light and dark.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";

const TOUR = [
  ["audio-route", "session"],
  ["listen", "session"],
  ["speak", "session"],
  ["session-layout", "session"],
  ["session-floating", "session"],
  ["resources", "resources"],
  ["meeting-recap", "records"],
  ["settings", "settings"],
];

export function registerOnboardingSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`) });

  async function openFresh(scheme, shellOptions = {}) {
    const context = await browser.newContext({
      colorScheme: scheme,
      locale: "en-US",
      viewport: { width: 1000, height: 720 },
    });
    await context.route("https://api.parlanto.test/**", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        headers: { "access-control-allow-origin": "*" },
        body: '{"result":{}}',
      }),
    );
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(msg.text());
    });
    await page.addInitScript(fakeShellInitScript({ label: "main", consent: false, onboarded: false, ...shellOptions }));
    await page.goto(server.origin + "/");
    return { context, page, problems };
  }

  const calls = (page, cmd) => page.evaluate((c) => window.__FAKE_SHELL__.calls.filter((x) => x.cmd === c), cmd);
  const pageShown = (page) => page.evaluate(() => document.querySelector(".workspace-page")?.dataset.page ?? null);

  /** Walks the tour from the step shown; answers the pages each step was on. */
  async function walkTour(page, scheme, prefix) {
    const pages = [];
    for (let i = 1; i <= TOUR.length; i++) {
      const card = page.locator(`[data-testid="tour-card"][data-step="${i}"]`);
      await card.waitFor();
      // The card has been placed beside its anchor (or in the corner without one).
      await page.waitForFunction(() => {
        const c = document.querySelector('[data-testid="tour-card"]');
        return c && document.activeElement && c.contains(document.activeElement);
      });
      pages.push(await pageShown(page));
      const anchor = TOUR[i - 1][0];
      const highlighted = await page.evaluate((a) => {
        const el = document.querySelector(`[data-tour="${a}"]`);
        const hl = document.querySelector(".tour-highlight");
        if (!el || !hl) return false;
        const r = el.getBoundingClientRect();
        const h = hl.getBoundingClientRect();
        return Math.abs(h.left - (r.left - 6)) < 2 && Math.abs(h.width - (r.width + 12)) < 2;
      }, anchor);
      assert.ok(highlighted, `step ${i} highlights "${anchor}"`);
      if (prefix) await shot(page, `${prefix}-step${i}-${scheme}`);
      // The first step has no way back; a later one goes back one step and its page.
      assert.equal(await page.getByTestId("tour-back").count(), i === 1 ? 0 : 1, `step ${i} back button`);
      if (i === 7) {
        await page.getByTestId("tour-back").click();
        await page.locator('[data-testid="tour-card"][data-step="6"]').waitFor();
        await page.waitForFunction((p) => document.querySelector(".workspace-page")?.dataset.page === p, TOUR[5][1]);
      }
      await page.getByTestId("tour-next").click();
      if (i === 7) {
        await page.locator('[data-testid="tour-card"][data-step="7"]').waitFor();
        await page.getByTestId("tour-next").click();
      }
    }
    await page.getByTestId("tour-card").waitFor({ state: "detached" });
    return pages;
  }

  for (const scheme of ["light", "dark"]) {
    test(`first start: disclaimer, first launch, eight tour steps, then the session page (${scheme})`, async () => {
      const { context, page, problems } = await openFresh(scheme);
      try {
        // Disclaimer: Agree needs the box; Escape does not close it.
        const disclaimer = page.getByTestId("disclaimer-dialog");
        await disclaimer.waitFor();
        assert.equal(
          await page.getByTestId("main-view").locator(".workspace").count(),
          0,
          "no workspace behind the gates",
        );
        assert.equal(await page.getByTestId("disclaimer-agree").isDisabled(), true);
        await page.keyboard.press("Escape");
        await shot(page, `onboarding-disclaimer-${scheme}`);
        assert.equal(await disclaimer.count(), 1);
        await page.getByTestId("disclaimer-checkbox").check();
        await page.getByTestId("disclaimer-agree").click();
        await disclaimer.waitFor({ state: "detached" });
        assert.equal((await calls(page, "give_consent")).length, 1, "give_consent recorded");

        // First launch: the system locale en-US gives en / zh; the picker lists Chinese voices.
        const dialog = page.getByTestId("first-launch-dialog");
        await dialog.waitFor();
        assert.equal(await page.getByTestId("first-launch-my-language").inputValue(), "en");
        await page.waitForFunction(
          () => document.querySelector('[data-testid="first-launch-counterparty-language"]')?.value === "zh",
        );
        const voiceIds = await page
          .getByTestId("first-launch-voice")
          .locator('[data-testid="voice-row"]')
          .evaluateAll((rows) => rows.map((r) => r.dataset.voiceId));
        assert.ok(
          voiceIds.length > 0 && voiceIds.every((id) => id.startsWith("preset.zh.")),
          `Chinese presets: ${voiceIds}`,
        );
        const log = await calls(page, "plugin:log|log");
        assert.ok(
          log.some(
            (c) =>
              c.args.message ===
              "[first-launch] app_language=en, my_language=en, counterparty_language=zh, os_language=en-US",
          ),
        );
        await shot(page, `onboarding-first-launch-${scheme}`);
        // Choosing Japanese for the other party lists Japanese voices; pick one.
        await page.getByTestId("first-launch-counterparty-language").selectOption("ja");
        await page.locator('[data-testid="first-launch-voice"] [data-voice-id="preset.ja.male"] input').check();
        await page.getByTestId("first-launch-start").click();
        await dialog.waitFor({ state: "detached" });
        const stored = await page.evaluate(() => ({
          done: localStorage.getItem("parlanto:first-launch-done"),
          native: localStorage.getItem("parlanto:native-lang"),
          voices: JSON.parse(localStorage.getItem("parlanto:voice:initial-presets") ?? "{}"),
        }));
        assert.equal(stored.done, "1");
        assert.equal(stored.native, "en");
        assert.deepEqual(stored.voices.ja, { id: "preset.ja.male", version: 1 });

        // The tour over the workspace, each step on its page; then back to the session page.
        const pages = await walkTour(page, scheme, "onboarding-tour");
        assert.deepEqual(
          pages,
          TOUR.map(([, p]) => p),
        );
        assert.equal(await pageShown(page), "session");
        assert.equal(await page.evaluate(() => localStorage.getItem("parlanto:main-tour-done")), "1");
        assert.match(await page.getByTestId("language-summary").textContent(), /Japanese.*English|日本語/);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });

    test(`tour replay from the settings page ends there with focus on View guide again (${scheme})`, async () => {
      const { context, page, problems } = await openFresh(scheme, { consent: true, onboarded: true });
      try {
        await page.getByTestId("main-view").locator(".workspace").waitFor();
        await page.locator('.workspace-nav-item[data-page="settings"]').click();
        await page.getByTestId("settings-general").waitFor();
        await shot(page, `settings-page-${scheme}`);
        await page.getByTestId("settings-replay-guide").click();
        // The replay starts at step 1, with Close.
        await page.locator('[data-testid="tour-card"][data-step="1"]').waitFor();
        assert.equal(await page.getByTestId("tour-close").count(), 1);
        await page.getByTestId("tour-next").click();
        await page.locator('[data-testid="tour-card"][data-step="2"]').waitFor();
        // Tab stays on the card's buttons.
        for (let i = 0; i < 3; i++) {
          await page.keyboard.press("Tab");
          assert.ok(
            await page.evaluate(() =>
              document.querySelector('[data-testid="tour-card"]').contains(document.activeElement),
            ),
          );
        }
        await page.keyboard.press("Escape");
        await page.getByTestId("tour-card").waitFor({ state: "detached" });
        assert.equal(await pageShown(page), "settings");
        await page.waitForFunction(() => document.activeElement?.id === "view-guide-again");
        assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "View guide again");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });

    test(`settings dialog over the first-launch setup, with the running version (${scheme})`, async () => {
      const { context, page, problems } = await openFresh(scheme, { consent: true, version: "1.0.1" });
      try {
        await page.getByTestId("first-launch-dialog").waitFor();
        // A running problem's details lead to Help & Diagnostics while the setup is open.
        await page.waitForFunction(() => window.__FAKE_SHELL__.listenerCount("realtime-error") > 0);
        await page.evaluate(() =>
          window.__FAKE_SHELL__.emit("realtime-error", {
            direction: "general",
            stage: "server_bootstrap",
            service: "server",
            message: "HTTP 503",
          }),
        );
        await page.getByTestId("runtime-error-details-open").evaluate((b) => b.click());
        await page
          .getByTestId("runtime-error-details")
          .getByRole("button", { name: "Help & Diagnostics" })
          .evaluate((b) => b.click());
        const dialog = page.getByTestId("settings-dialog");
        await dialog.waitFor();
        assert.equal(await page.getByTestId("settings-dialog-version").textContent(), "Parlanto 1.0.1");
        await dialog.getByTestId("help-content").waitFor();
        await shot(page, `settings-dialog-help-${scheme}`);
        await page.getByTestId("settings-dialog-tab-general").click();
        await dialog.getByTestId("settings-general").waitFor();
        await shot(page, `settings-dialog-general-${scheme}`);
        const box = await dialog.boundingBox();
        assert.ok(box.width <= 896 && box.height <= 640, `panel ${box.width}×${box.height}`);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        await page.getByTestId("first-launch-dialog").waitFor();
        assert.deepEqual(
          problems.filter((p) => !p.includes("HTTP 503")),
          [],
        );
      } finally {
        await context.close();
      }
    });
  }

  test("minimize floats the conversation first, then minimizes main; a failure shows the error toast", async () => {
    const { context, page, problems } = await openFresh("light", {
      consent: true,
      onboarded: true,
      resetWindows: true,
    });
    try {
      await page.getByTestId("main-view").locator(".workspace").waitFor();
      // The floating window's page, as the shell would load it.
      const subtitle = await context.newPage();
      await subtitle.setViewportSize({ width: 490, height: 700 });
      await subtitle.addInitScript(fakeShellInitScript({ label: "subtitle" }));
      await subtitle.goto(server.origin + "/");
      await subtitle.getByTestId("subtitle-syncing").waitFor();
      await page.bringToFront();
      await page.getByTestId("minimize-main").click();
      await page.waitForFunction(() =>
        window.__FAKE_SHELL__.calls.some(
          (c) => c.cmd === "plugin:window|minimize" && c.args.label === "main" && !c.error,
        ),
      );
      const order = (await page.evaluate(() => window.__FAKE_SHELL__.calls.map((c) => c.cmd))).filter((c) =>
        ["plugin:window|set_focus", "plugin:window|minimize"].includes(c),
      );
      // The floating window is shown and focused before main goes.
      assert.deepEqual(order, ["plugin:window|set_focus", "plugin:window|minimize"]);
      await page.getByTestId("conversation-moved").waitFor();

      await page.evaluate(() =>
        window.__FAKE_SHELL__.script("plugin:window|minimize", { error: "window manager refused" }),
      );
      await page.getByTestId("minimize-main").click();
      const toast = page.locator(".toast.toast-error");
      await toast.waitFor();
      assert.equal(await toast.locator(".toast-title").textContent(), "Could not minimize the main window");
      // The host's text as received: it carries no catalogue code to read it by.
      assert.equal(await toast.locator(".toast-description").textContent(), "window manager refused");
      assert.equal(await toast.locator(".toast-details").count(), 0);
      assert.equal(await page.getByTestId("minimize-main").isDisabled(), false);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("overlay sizing: meeting preparation grows a 600 window to 720 on a 900 work area and restores it", async () => {
    const { context, page, problems } = await openFresh("light", {
      consent: true,
      onboarded: true,
      scaleFactor: 1,
      monitor: { width: 1440, height: 900, workTop: 0, workHeight: 900 },
      resetWindows: true,
      windows: { main: { title: "Parlanto", visible: true, width: 800, height: 600, x: 80, y: 250 } },
    });
    try {
      await page.getByTestId("main-view").locator(".workspace").waitFor();
      const main = () => page.evaluate(() => window.__FAKE_SHELL__.windows().main);
      await page.getByRole("button", { name: "Open meeting preparation" }).click();
      await page.waitForFunction(() => window.__FAKE_SHELL__.windows().main.height === 720);
      assert.deepEqual((({ width, height, x, y }) => ({ width, height, x, y }))(await main()), {
        width: 800,
        height: 720,
        x: 80,
        y: 164,
      });
      await page
        .getByTestId("audio-preflight-center")
        .getByRole("button", { name: "Close meeting preparation" })
        .click();
      await page.waitForFunction(() => window.__FAKE_SHELL__.windows().main.height === 600);
      assert.deepEqual((({ width, height, x, y }) => ({ width, height, x, y }))(await main()), {
        width: 800,
        height: 600,
        x: 80,
        y: 250,
      });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}
