// The browser tests. Each test opens its own browser context, so local storage
// and the fake shell's window registry start empty.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeShellInitScript } from "./fake-shell.mjs";

export { SkipTest } from "../support/outcome.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const WINDOW_SIZES = {
  main: { width: 800, height: 600 },
  subtitle: { width: 490, height: 220 },
  "meeting-recap": { width: 920, height: 720 },
};

export function registerSuite(test, { browser, origin, artifactsDir }) {
  async function newContext({
    colorScheme = "light",
    reducedMotion = "no-preference",
    locale = "en-US",
    viewport,
  } = {}) {
    const context = await browser.newContext({
      colorScheme,
      reducedMotion,
      locale,
      viewport: viewport ?? WINDOW_SIZES.main,
    });
    // The fake shell's service address has no server: the main window's start-up
    // check gets an empty bootstrap instead of a name-resolution failure.
    await context.route("https://api.parlanto.test/**", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        headers: { "access-control-allow-origin": "*" },
        body: '{"result":{}}',
      }),
    );
    return context;
  }

  /** Opens one window page in a context; collects console errors and CSP violations. */
  async function openWindow(context, label, shellOptions = {}, { storage, path = "/" } = {}) {
    const page = await context.newPage();
    const problems = [];
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(msg.text());
    });
    page.on("pageerror", (error) => problems.push(String(error)));
    if (storage) {
      await page.addInitScript((entries) => {
        if (sessionStorage.getItem("__seeded")) return;
        sessionStorage.setItem("__seeded", "1");
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }, storage);
    }
    await page.addInitScript(fakeShellInitScript({ label, ...shellOptions }));
    await page.addInitScript(() => {
      window.__cspViolations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    if (WINDOW_SIZES[label]) await page.setViewportSize(WINDOW_SIZES[label]);
    await page.goto(origin + path);
    return { page, problems };
  }

  /** The records page's "Generate meeting recap" button. */
  async function recapButton(page) {
    await page.locator('.workspace-nav-item[data-page="records"]').click();
    const button = page.getByTestId("meeting-recap-open");
    await button.waitFor();
    return button;
  }

  const calls = (page, cmd) => page.evaluate((c) => window.__FAKE_SHELL__.calls.filter((x) => !c || x.cmd === c), cmd);
  const shot = (page, name, options = {}) => page.screenshot({ path: join(artifactsDir, `${name}.png`), ...options });

  // ---- each window label, light and dark ----------------------------------------

  for (const scheme of ["light", "dark"]) {
    test(`main window renders the workspace frame (${scheme})`, async () => {
      const context = await newContext({ colorScheme: scheme });
      const { page, problems } = await openWindow(context, "main");
      await page.getByTestId("main-view").waitFor();
      assert.equal(await page.locator("h1").first().textContent(), "Parlanto");
      assert.equal(await page.title(), "Parlanto");
      const titleCalls = await calls(page, "plugin:window|set_title");
      assert.ok(titleCalls.some((c) => c.args.value === "Parlanto" && c.args.label === "main"));
      const noScroll = await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight);
      assert.ok(noScroll, "the main window does not scroll as a page");
      // At the default size the sidebar is a rail of icons; wider windows show its words.
      const sidebarWidth = () =>
        page.locator(".workspace-sidebar").evaluate((el) => Math.round(el.getBoundingClientRect().width));
      assert.equal(await sidebarWidth(), 52);
      assert.equal(
        await page.locator('.workspace-nav-item[data-page="records"]').getAttribute("title"),
        "Session history",
      );
      await page.setViewportSize({ width: 1200, height: 800 });
      assert.equal(await sidebarWidth(), 156);
      await page.setViewportSize({ width: 800, height: 600 });
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
      assert.deepEqual(problems, []);
      await shot(page, `main-${scheme}`);
      await context.close();
    });

    test(`subtitle window renders its transparent frame (${scheme})`, async () => {
      const context = await newContext({ colorScheme: scheme });
      const { page, problems } = await openWindow(context, "subtitle");
      await page.getByTestId("subtitle-view").waitFor();
      const backgrounds = await page.evaluate(() =>
        [document.documentElement, document.body, document.getElementById("root")].map(
          (el) => getComputedStyle(el).backgroundColor,
        ),
      );
      assert.deepEqual(backgrounds, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
      const panel = await page.getByTestId("subtitle-view").evaluate((el) => {
        const s = getComputedStyle(el);
        return { radius: s.borderTopLeftRadius, border: s.borderTopColor, color: s.color, size: s.fontSize };
      });
      assert.deepEqual(panel, {
        radius: "12px",
        border: "rgb(97, 114, 106)",
        color: "rgb(255, 255, 255)",
        size: "13px",
      });
      assert.deepEqual(problems, []);
      await shot(page, `subtitle-${scheme}`, { omitBackground: true });
      await context.close();
    });

    test(`meeting-recap window renders its frame (${scheme})`, async () => {
      const context = await newContext({ colorScheme: scheme });
      const { page, problems } = await openWindow(context, "meeting-recap");
      await page.getByTestId("meeting-recap-view").waitFor();
      assert.equal(await page.locator("h1").textContent(), "Professional Meeting Recap");
      assert.deepEqual(problems, []);
      await shot(page, `meeting-recap-${scheme}`);
      await context.close();
    });
  }

  // ---- the build output is self-contained ------------------------------------

  test("ui/dist is self-contained: relative asset URLs, no inline script", async () => {
    const dist = join(here, "../../dist");
    const html = readFileSync(join(dist, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.match(scripts[0][1], /type="module"/);
    assert.match(scripts[0][1], /crossorigin/);
    assert.equal(scripts[0][2].trim(), "", "no inline script");
    for (const [, url] of html.matchAll(/(?:src|href)="([^"]+)"/g)) {
      assert.ok(url.startsWith("./"), `relative asset URL: ${url}`);
      assert.ok(existsSync(join(dist, url)), `asset exists: ${url}`);
    }
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<div id="root"><\/div>/);
    const assets = readdirSync(join(dist, "assets"));
    assert.ok(assets.some((a) => /^index-[\w-]+\.js$/.test(a)));
    assert.ok(assets.some((a) => /^index-[\w-]+\.css$/.test(a)));
    for (const a of assets.filter((f) => f.endsWith(".css"))) {
      const css = readFileSync(join(dist, "assets", a), "utf8");
      assert.doesNotMatch(css, /@import|url\(\s*["']?https?:/, "no remote style resources");
    }
  });

  test("an unknown window label renders nothing", async () => {
    const context = await newContext();
    const { page } = await openWindow(context, "settings-popup");
    await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "get_deployment_config"));
    await page.waitForTimeout(100);
    assert.equal(await page.locator("#root").innerHTML(), "");
    await context.close();
  });

  // ---- start-up ----------------------------------------------------------------

  test("start-up without a deployment configuration still renders, with one config call", async () => {
    const context = await newContext();
    const { page } = await openWindow(context, "main", { deploymentConfig: null });
    await page.getByTestId("main-view").waitFor();
    assert.equal((await calls(page, "get_deployment_config")).length, 1);
    await context.close();
  });

  test("a failing deployment configuration leaves the window blank and logs the failure", async () => {
    const context = await newContext();
    const { page, problems } = await openWindow(context, "main", {
      answers: { get_deployment_config: { error: "boom" } },
    });
    await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "get_deployment_config"));
    await page.waitForTimeout(100);
    assert.equal(await page.locator("#root").innerHTML(), "");
    assert.ok(
      problems.some((p) => p.includes("[deployment-config] startup failed")),
      problems.join("\n"),
    );
    await context.close();
  });

  test("the subtitle and recap windows call no main-only command at start", async () => {
    for (const label of ["subtitle", "meeting-recap"]) {
      const context = await newContext();
      const { page } = await openWindow(context, label);
      await page.waitForTimeout(200);
      const refused = (await calls(page)).filter((c) => c.error);
      assert.deepEqual(refused, [], `${label}: ${JSON.stringify(refused)}`);
      await context.close();
    }
  });

  // ---- UI language -------------------------------------------------------------

  test("the UI language follows the system locale, and a stored choice wins", async () => {
    const context = await newContext();
    const { page } = await openWindow(context, "main", { systemLocale: "de_DE.UTF-8" });
    await page.getByText("Sitzung").first().waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
    await context.close();

    const stored = await newContext();
    const second = await openWindow(
      stored,
      "main",
      { systemLocale: "de_DE.UTF-8" },
      { storage: { "parlanto:app-language": "ja" } },
    );
    await second.page.getByText("セッション").first().waitFor();
    await shot(second.page, "main-light-ja");
    await stored.close();
  });

  test("choosing a language in settings stores it; system default removes it", async () => {
    const context = await newContext();
    const { page } = await openWindow(context, "main", { systemLocale: "fr-FR" });
    await page.getByText("Réglages").first().click();
    const select = page.locator("#app-language-select");
    await select.selectOption("zh-Hans");
    await page.getByText("设置").first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("parlanto:app-language")), "zh-Hans");
    await shot(page, "main-light-zh-settings");
    await select.selectOption("system");
    await page.getByText("Réglages").first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("parlanto:app-language")), null);
    await context.close();
  });

  // ---- meeting recap window ----------------------------------------------------

  test("two quick recap clicks create one recap window and bring it up in order", async () => {
    const context = await newContext();
    const windows = {
      main: {
        title: "Parlanto",
        visible: true,
        minimized: false,
        focused: true,
        fullscreen: false,
        simpleFullscreen: false,
        alwaysOnTop: false,
        width: 800,
        height: 600,
        x: 0,
        y: 0,
      },
    };
    const { page } = await openWindow(context, "main", { windows, resetWindows: true, createDelayMs: 80 });
    await page.getByTestId("main-view").waitFor();
    await recapButton(page);
    await page.evaluate(() => {
      const button = document.querySelector('[data-testid="meeting-recap-open"]');
      button.click();
      button.click();
    });
    await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "plugin:window|set_focus"));
    const sequence = (await calls(page))
      .map((c) => c.cmd)
      .filter((c) =>
        /create_webview_window|window\|(set_fullscreen|set_simple_fullscreen|show|unminimize|set_focus)$/.test(c),
      );
    assert.deepEqual(sequence, [
      "plugin:webview|create_webview_window",
      "plugin:window|set_fullscreen",
      "plugin:window|set_simple_fullscreen",
      "plugin:window|show",
      "plugin:window|unminimize",
      "plugin:window|set_focus",
    ]);
    const create = (await calls(page, "plugin:webview|create_webview_window"))[0];
    assert.deepEqual(create.args.options, {
      label: "meeting-recap",
      title: "Professional Meeting Recap",
      url: "/",
      width: 920,
      height: 720,
      minWidth: 720,
      minHeight: 560,
      visible: false,
      resizable: true,
    });
    const registry = await page.evaluate(() => window.__FAKE_SHELL__.windows());
    assert.equal(registry["meeting-recap"].visible, true);
    assert.equal(registry["meeting-recap"].focused, true);
    await context.close();
  });

  test("a failed recap window shows the error toast with a help action", async () => {
    const context = await newContext();
    const windows = { main: { title: "Parlanto", visible: true, width: 800, height: 600, x: 0, y: 0 } };
    const { page } = await openWindow(context, "main", { windows, resetWindows: true, createWindowFails: true });
    await (await recapButton(page)).click();
    const toast = page.locator(".toast.toast-error");
    await toast.waitFor();
    assert.equal(await toast.locator(".toast-title").textContent(), "Professional recap window is not ready");
    // The error's message as it came: it carries no catalogue code to read it by.
    assert.equal(await toast.locator(".toast-description").textContent(), "failed to create meeting recap window");
    assert.equal(await toast.locator(".toast-details").count(), 0);
    assert.equal(await toast.locator(".toast-action").textContent(), "Help & Diagnostics");
    await page.waitForTimeout(300);
    await shot(page, "main-light-toast");
    await toast.locator(".toast-action").click();
    await page.locator('[data-toast-destination="help"]').waitFor();
    await context.close();
  });

  test("a recap window that is full screen leaves full screen before it is shown", async () => {
    const context = await newContext();
    const { page } = await openWindow(context, "main", {
      resetWindows: true,
      windows: {
        main: { title: "Parlanto", visible: true, width: 800, height: 600, x: 0, y: 0 },
        "meeting-recap": {
          title: "Professional Meeting Recap",
          visible: true,
          fullscreen: true,
          simpleFullscreen: true,
          minimized: true,
          width: 920,
          height: 720,
          x: 0,
          y: 0,
        },
      },
    });
    await (await recapButton(page)).click();
    await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "plugin:window|set_focus"));
    const w = (await page.evaluate(() => window.__FAKE_SHELL__.windows()))["meeting-recap"];
    assert.equal(w.fullscreen, false);
    assert.equal(w.simpleFullscreen, false);
    assert.equal(w.minimized, false);
    assert.equal((await calls(page, "plugin:webview|create_webview_window")).length, 0);
    await context.close();
  });

  // ---- toasts and destinations -------------------------------------------------

  test("a toast hides its action while the destination is on screen and shows it after blur", async () => {
    const context = await newContext();
    const { page } = await openWindow(context, "main", {
      windows: { main: { title: "Parlanto", visible: true, width: 800, height: 600, x: 0, y: 0 } },
      resetWindows: true,
      createWindowFails: "boom",
    });
    await page.bringToFront();
    await page.evaluate(() => window.focus());
    await (await recapButton(page)).click();
    const toast = page.locator(".toast.toast-error");
    await toast.waitFor();
    await toast.locator(".toast-action").waitFor();
    await page.getByRole("button", { name: "Help & diagnostics", exact: true }).click();
    await page.locator('[data-toast-destination="help"]').waitFor();
    await toast.locator(".toast-action").waitFor({ state: "detached", timeout: 2000 });
    await page.evaluate(() => window.__FAKE_SHELL__.setFocused(false));
    await toast.locator(".toast-action").waitFor({ timeout: 2000 });
    await context.close();
  });

  // ---- security policy ---------------------------------------------------------

  test("the security policy blocks inline scripts and foreign origins but keeps inline styles", async () => {
    const context = await newContext();
    const { page } = await openWindow(context, "main");
    await page.getByTestId("main-view").waitFor();
    const result = await page.evaluate(async () => {
      window.__inlineRan = false;
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.body.appendChild(s);
      const div = document.createElement("div");
      div.setAttribute("style", "width: 37px");
      document.body.appendChild(div);
      let fetchBlocked = false;
      try {
        await fetch("https://storage.example.invalid/upload");
      } catch {
        fetchBlocked = true;
      }
      await new Promise((r) => setTimeout(r, 50));
      return {
        inlineRan: window.__inlineRan,
        width: getComputedStyle(div).width,
        fetchBlocked,
        violations: window.__cspViolations,
      };
    });
    assert.equal(result.inlineRan, false);
    assert.equal(result.width, "37px");
    assert.equal(result.fetchBlocked, true);
    assert.ok(
      result.violations.some((v) => v.startsWith("script-src")),
      JSON.stringify(result.violations),
    );
    assert.ok(
      result.violations.some((v) => v.startsWith("connect-src")),
      JSON.stringify(result.violations),
    );
    await context.close();
  });

  // ---- visual style ------------------------------------------------------------

  test("buttons use the light and dark tokens; disabled primary uses disabled colours", async () => {
    for (const [scheme, bg, primary] of [
      ["light", "rgb(234, 244, 238)", "rgb(36, 103, 79)"],
      ["dark", "rgb(41, 63, 52)", "rgb(36, 103, 79)"],
    ]) {
      const context = await newContext({ colorScheme: scheme });
      const { page } = await openWindow(context, "main");
      await page.getByTestId("main-view").waitFor();
      const styles = await page.evaluate(() => {
        const root = document.getElementById("root");
        const make = (cls, disabled) => {
          const b = document.createElement("button");
          b.className = cls;
          b.disabled = disabled;
          b.textContent = "x";
          root.appendChild(b);
          const s = getComputedStyle(b);
          return { bg: s.backgroundColor, radius: s.borderTopLeftRadius, weight: s.fontWeight, cursor: s.cursor };
        };
        return {
          plain: make("", false),
          primary: make("primary", false),
          disabledPrimary: make("primary", true),
          danger: make("danger", false),
        };
      });
      assert.equal(styles.plain.bg, bg, scheme);
      assert.equal(styles.plain.radius, "8px");
      assert.equal(styles.plain.weight, "550");
      assert.equal(styles.primary.bg, primary);
      assert.equal(styles.disabledPrimary.bg, scheme === "light" ? "rgb(242, 244, 243)" : "rgb(44, 52, 48)");
      assert.equal(styles.disabledPrimary.cursor, "not-allowed");
      assert.equal(styles.danger.bg, scheme === "light" ? "rgb(255, 249, 248)" : "rgb(65, 45, 43)");
      await context.close();
    }
  });

  test("with reduced motion, buttons do not animate", async () => {
    const context = await newContext({ reducedMotion: "reduce" });
    const { page } = await openWindow(context, "main");
    await page.getByTestId("main-view").waitFor();
    const transition = await page
      .locator(".workspace-header-actions button")
      .first()
      .evaluate((b) => getComputedStyle(b).transitionDuration);
    assert.ok(
      transition.split(",").every((d) => parseFloat(d) < 0.01),
      transition,
    );
    await context.close();
  });

  // ---- events between windows --------------------------------------------------

  test("events emitted to one window reach it across pages, and not the others", async () => {
    const context = await newContext();
    const main = await openWindow(context, "main");
    const subtitle = await openWindow(context, "subtitle");
    await main.page.getByTestId("main-view").waitFor();
    await subtitle.page.getByTestId("subtitle-view").waitFor();
    const register = (page) =>
      page.evaluate(async () => {
        window.__got = [];
        await window.__PARLANTO__.listen("parlanto-conversation-view", (e) => window.__got.push([e.payload, e.source]));
      });
    await register(main.page);
    await register(subtitle.page);
    await main.page.evaluate(() => window.__PARLANTO__.emitTo("subtitle", "parlanto-conversation-view", { n: 1 }));
    await subtitle.page.waitForFunction(() => window.__got.length === 1);
    await main.page.waitForTimeout(50);
    assert.deepEqual(await subtitle.page.evaluate(() => window.__got), [[{ n: 1 }, "main"]]);
    assert.deepEqual(await main.page.evaluate(() => window.__got), []);
    await context.close();
  });

  test("the fake shell applies the window grants", async () => {
    const context = await newContext();
    const { page } = await openWindow(context, "subtitle");
    await page.getByTestId("subtitle-view").waitFor();
    const out = await page.evaluate(async () => {
      const host = window.__PARLANTO__;
      const tryCall = (cmd, args = {}) =>
        host.invoke(cmd, args).then(
          (v) => ({ ok: v }),
          (e) => ({ err: e }),
        );
      return {
        locale: await tryCall("get_system_locale"),
        consent: await tryCall("check_consent"),
        stop: await tryCall("stop_listen_pipeline"),
        unknown: await tryCall("no_such_command"),
        minimize: await tryCall("plugin:window|minimize", { label: "subtitle" }),
        unminimizeMain: await tryCall("plugin:window|unminimize", { label: "main" }),
        minSize: await tryCall("plugin:window|set_min_size", { label: "subtitle" }),
      };
    });
    assert.deepEqual(out.locale, { ok: "en-US" });
    assert.deepEqual(out.consent, { err: "Command check_consent not allowed by ACL" });
    assert.deepEqual(out.stop, { err: "Command stop_listen_pipeline not allowed by ACL" });
    assert.deepEqual(out.unknown, { err: "Command no_such_command not found" });
    assert.deepEqual(out.minimize, { err: "Command plugin:window|minimize not allowed by ACL" });
    assert.deepEqual(out.unminimizeMain, { ok: null });
    assert.deepEqual(out.minSize, { err: "Command plugin:window|set_min_size not allowed by ACL" });
    await context.close();
  });
}
