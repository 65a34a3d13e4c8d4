// Every main-window page, the first-launch dialog and the floating window at
// their default sizes, in five UI languages, light and dark: screenshots, and
// no cut text, no overlapping controls, no text or control below the contrast
// floors, no toast left over.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, seededPage } from "./fixtures.mjs";
import { layoutProblems } from "./layoutChecks.mjs";
import { LAST_CAPTION_SELECTOR, LAYOUT_CAPTIONS } from "../support/layoutCaptions.mjs";

const LANGUAGES = ["en", "zh-Hans", "ja", "de", "ko"];
const MAIN = { width: 800, height: 600 };
const NARROW = { width: 780, height: 600 };
const PAGES = ["records", "resources", "settings", "account", "help"];
const SETTINGS_TABS = ["general", "audio", "appearance"];

export function registerLayoutSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`) });
  const emit = (page, event, payload, to = "main") =>
    page.evaluate(([e, p, t]) => window.__FAKE_SHELL__.emit(e, p, t), [event, payload, to]);

  async function check(page, where, found, scope) {
    // Fonts and layout settle before the boxes are measured.
    await page.evaluate(() => document.fonts.ready);
    for (const problem of await page.evaluate(layoutProblems, scope)) found.push(`${where}: ${problem}`);
  }

  async function captions(page) {
    for (const [event, payload] of LAYOUT_CAPTIONS) await emit(page, event, payload);
    await page.locator(LAST_CAPTION_SELECTOR).waitFor({ state: "attached" });
  }

  async function mainPages(uiLang, scheme, found) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: MAIN });
    try {
      await routeIdentity(context);
      await routeService(context);
      const { page, problems } = await seededPage(context, {
        "parlanto:app-language": uiLang,
        "parlanto:language:listen-source": "ja",
        "parlanto:language:listen-target": "en",
        "parlanto:language:speak-source": "en",
        "parlanto:language:speak-target": "ja",
      });
      await page.addInitScript(fakeShellInitScript({ label: "main", secrets: { refresh_token: "rt" } }));
      await page.goto(server.origin + "/");
      await page.getByTestId("listen-switch").waitFor();
      const tag = `${uiLang}-${scheme}`;

      await captions(page);
      await shot(page, `layout-session-${tag}`);
      await check(page, `session ${tag}`, found);
      // The session page's composer field is in view without scrolling.
      const field = await page.locator('[data-testid="speak-pane"] textarea').first().boundingBox();
      if (!field || field.y + 24 > MAIN.height) found.push(`session ${tag}: the composer field is out of view`);
      const captionsBox = await page.locator(".session-panes .caption-scroll").boundingBox();
      if (!captionsBox || captionsBox.height < 200)
        found.push(`session ${tag}: the caption list is ${captionsBox?.height ?? 0} px high`);

      await page.setViewportSize(NARROW);
      await check(page, `session 780 ${tag}`, found);
      await page.setViewportSize(MAIN);

      for (const name of PAGES) {
        await page.locator(`.workspace-nav-item[data-page="${name}"]`).click();
        await page.locator(`.workspace-page[data-page="${name}"]`).waitFor();
        if (name === "settings") {
          for (const tab of SETTINGS_TABS) {
            await page.getByTestId(`settings-tab-${tab}`).click();
            await page.locator(`[data-testid="settings-tab-${tab}"][aria-selected="true"]`).waitFor();
            await shot(page, `layout-settings-${tab}-${tag}`);
            await check(page, `settings/${tab} ${tag}`, found);
          }
          continue;
        }
        await shot(page, `layout-${name}-${tag}`);
        await check(page, `${name} ${tag}`, found);
      }
      // Nothing raised a toast that outlived its flow.
      const toasts = await page.locator('[data-testid="toast"], .toast').count();
      if (toasts) found.push(`${tag}: ${toasts} toast(s) left after the pages were visited`);
      // A critical problem: the error centre takes focus, and the ring it draws is measured.
      await page.locator('.workspace-nav-item[data-page="session"]').click();
      await emit(page, "realtime-error", {
        direction: "listen",
        stage: "asr",
        service: "asr",
        message: "HTTP 401",
        httpStatus: 401,
      });
      await page.waitForFunction(() => document.activeElement?.dataset.testid === "runtime-error-center");
      await shot(page, `layout-session-critical-${tag}`);
      await check(page, `session with a critical problem ${tag}`, found, '[data-testid="runtime-error-center"]');
      for (const p of problems) found.push(`${tag}: page error ${p}`);
    } finally {
      await context.close();
    }
  }

  async function firstLaunch(uiLang, scheme, found) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: MAIN });
    try {
      await routeService(context);
      const { page } = await seededPage(context, { "parlanto:app-language": uiLang });
      await page.addInitScript(fakeShellInitScript({ label: "main", consent: true, onboarded: false }));
      await page.goto(server.origin + "/");
      const dialog = page.locator('[data-testid="first-launch-dialog"]');
      await dialog.waitFor();
      const tag = `${uiLang}-${scheme}`;
      await shot(page, `layout-first-launch-${tag}`);
      await check(page, `first launch ${tag}`, found);
      const start = await page.getByTestId("first-launch-start").boundingBox();
      if (!start || start.y + start.height > MAIN.height)
        found.push(`first launch ${tag}: the start button is out of view`);
    } finally {
      await context.close();
    }
  }

  async function floating(uiLang, scheme, found) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: MAIN });
    try {
      await routeService(context);
      const open = async (label, reset) => {
        const { page } = await seededPage(context, { "parlanto:app-language": uiLang });
        await page.addInitScript(fakeShellInitScript({ label, resetWindows: reset }));
        await page.goto(server.origin + "/");
        return page;
      };
      const main = await open("main", true);
      await main.getByTestId("main-view").waitFor();
      const subtitle = await open("subtitle", false);
      await subtitle.setViewportSize({ width: 490, height: 220 });
      await subtitle.getByTestId("subtitle-syncing").waitFor();
      await main.getByTestId("move-to-floating").click();
      await subtitle.locator('[data-testid="subtitle-view"][data-owner="subtitle"]').waitFor();
      await captions(main);
      await subtitle.locator(LAST_CAPTION_SELECTOR).waitFor();
      const tag = `${uiLang}-${scheme}`;
      for (const layout of ["captions", "reply"]) {
        if (layout === "reply") {
          await subtitle.getByTestId("subtitle-layout").click();
          await subtitle.getByTestId("reply-source").waitFor();
        }
        for (const size of [
          { width: 490, height: 220 },
          { width: 440, height: 180 },
        ]) {
          await subtitle.setViewportSize(size);
          const where = `floating ${layout} ${size.width}×${size.height} ${tag}`;
          if (await subtitle.getByTestId("subtitle-syncing").count())
            found.push(`${where}: the connecting text is still shown`);
          await subtitle.screenshot({
            path: join(artifactsDir, `layout-floating-${layout}-${size.width}x${size.height}-${tag}.png`),
            omitBackground: true,
          });
          await check(subtitle, where, found);
        }
      }
    } finally {
      await context.close();
    }
  }

  for (const scheme of ["light", "dark"]) {
    test(`layout: floating window, captions and reply, 490×220 and 440×180, five languages (${scheme})`, async () => {
      const found = [];
      await Promise.all(LANGUAGES.map((uiLang) => floating(uiLang, scheme, found)));
      assert.deepEqual(found, [], `\n${found.join("\n")}`);
    });
  }

  for (const scheme of ["light", "dark"]) {
    test(`layout: main-window pages and first launch at 800×600, five languages (${scheme})`, async () => {
      const found = [];
      await Promise.all(LANGUAGES.map((uiLang) => mainPages(uiLang, scheme, found)));
      await Promise.all(LANGUAGES.map((uiLang) => firstLaunch(uiLang, scheme, found)));
      assert.deepEqual(found, [], `\n${found.join("\n")}`);
    });
  }
}
