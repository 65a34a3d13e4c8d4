// The floating conversation: the main and subtitle pages of one browser context,
// joined by the fake shell's event relay.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";

export function registerConversationSyncSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name, options = {}) => page.screenshot({ path: join(artifactsDir, `${name}.png`), ...options });

  async function openPair(scheme = "light") {
    const context = await browser.newContext({ colorScheme: scheme, locale: "en-US", viewport: { width: 900, height: 760 } });
    await context.route("https://api.parlanto.test/**", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", headers: { "access-control-allow-origin": "*" }, body: '{"result":{}}' }),
    );
    const problems = [];
    const openPage = async (label, viewport, reset) => {
      const page = await context.newPage();
      if (viewport) await page.setViewportSize(viewport);
      page.on("pageerror", (error) => problems.push(`${label}: ${error}`));
      page.on("dialog", (d) => {
        problems.push(`${label}: dialog ${d.message()}`);
        void d.dismiss();
      });
      await page.addInitScript(() => {
        if (sessionStorage.getItem("__seeded")) return;
        sessionStorage.setItem("__seeded", "1");
        localStorage.setItem("parlanto:app-language", "en");
      });
      await page.addInitScript(fakeShellInitScript({ label, resetWindows: reset }));
      await page.goto(server.origin + "/");
      return page;
    };
    const main = await openPage("main", null, true);
    await main.getByTestId("main-view").waitFor();
    const subtitle = await openPage("subtitle", { width: 490, height: 700 }, false);
    await subtitle.getByTestId("subtitle-syncing").waitFor();
    return { context, main, subtitle, problems, openPage };
  }

  const emitTo = (page, event, payload, to) => page.evaluate(([e, p, t]) => window.__FAKE_SHELL__.emit(e, p, t), [event, payload, to]);

  async function moveToSubtitle(main, subtitle) {
    await main.getByTestId("move-to-floating").click();
    await main.getByTestId("conversation-moved").waitFor();
    await subtitle.locator('[data-testid="subtitle-view"][data-owner="subtitle"]').waitFor();
  }

  for (const scheme of ["light", "dark"]) {
    test(`conversation sync: move, type, forged hello ignored, return keeps the draft (${scheme})`, async () => {
      const { context, main, subtitle, problems, openPage } = await openPair(scheme);
      try {
        await emitTo(main, "realtime-caption-drafts", { segments: [{ id: "s1", original: "<img src=x onerror=alert(1)>", revision: 1 }], sourceLang: "en", targetLang: "en" }, "main");
        await emitTo(main, "realtime-segment", { id: "s1", original: "<img src=x onerror=alert(1)>", translated: "Quarterly numbers look good.", revision: 1 }, "main");
        await main.locator('.caption-entry[data-id="s1"]').waitFor();
        // The appearance controls in the main window's caption pane.
        await main.getByTestId("caption-appearance").click();
        await main.getByTestId("main-appearance-dialog").waitFor();
        await main.getByRole("button", { name: "Caption-only layout" }).click();
        await main.getByRole("button", { name: "#facc15" }).click();
        await shot(main, `sync-main-appearance-${scheme}`);
        await main.getByTestId("appearance-done").click();
        assert.equal(await main.evaluate(() => localStorage.getItem("subtitle:compact:text-color")), '"#facc15"');

        await moveToSubtitle(main, subtitle);

        // The caption arrives as text; nothing from it becomes markup.
        await subtitle.locator('.caption-entry[data-id="s1"]').waitFor();
        assert.equal(await subtitle.locator(".caption-view img").count(), 0);
        assert.match(await subtitle.locator('.caption-entry[data-id="s1"]').textContent(), /<img src=x onerror=alert\(1\)>/);
        const bg = await subtitle.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
        assert.deepEqual(bg, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"], "the page itself is transparent");
        await shot(subtitle, `sync-subtitle-captions-${scheme}`, { omitBackground: true });

        // The export dialog opens on the received conversation.
        await subtitle.getByTestId("subtitle-export").click();
        await subtitle.getByTestId("export-dialog").waitFor();
        assert.equal(await subtitle.locator(".transcript-export-row").count(), 1);
        assert.match(await subtitle.locator(".transcript-export-row").first().textContent(), /Quarterly numbers look good\./);
        await subtitle.keyboard.press("Escape");
        await subtitle.getByTestId("export-dialog").waitFor({ state: "detached" });

        await subtitle.getByTestId("subtitle-layout").click();
        const source = subtitle.getByTestId("subtitle-source");
        await source.waitFor();
        await source.pressSequentially("hel");

        // A recap window forges a hello to the host: nothing changes.
        const recap = await openPage("meeting-recap", null, false);
        await recap.evaluate(() =>
          window.__PARLANTO__.emitTo("main", "parlanto-conversation-host", { kind: "hello", clientId: "forged" }).catch(() => undefined),
        );
        await source.pressSequentially("lo");
        await shot(subtitle, `sync-subtitle-reply-${scheme}`, { omitBackground: true });
        assert.equal(await subtitle.locator('[data-testid="sync-error"]').count(), 0);

        // The appearance dialog, on the reply layout.
        await subtitle.getByTestId("subtitle-appearance").click();
        await subtitle.getByTestId("appearance-dialog").waitFor();
        await subtitle.getByRole("button", { name: "#ef4444" }).click();
        await shot(subtitle, `sync-subtitle-appearance-${scheme}`, { omitBackground: true });
        // Closing the dialog places the window again; let that finish before the return.
        const sized = () => subtitle.evaluate(() => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "plugin:window|set_size").length);
        const before = await sized();
        await subtitle.getByTestId("appearance-done").click();
        await subtitle.waitForFunction((n) => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "plugin:window|set_size").length > n, before);
        await main.waitForFunction(() => localStorage.getItem("subtitle:full:text-color") === '"#ef4444"');

        await subtitle.getByTestId("subtitle-return").click();
        await main.getByTestId("reply-source").waitFor();
        assert.equal(await main.getByTestId("reply-source").inputValue(), "hello");
        await subtitle.getByTestId("subtitle-syncing").waitFor();
        // The subtitle window is hidden again.
        await main.waitForFunction(() => window.__FAKE_SHELL__.windows().subtitle.visible === false, null, { timeout: 5000 }).catch(async (error) => {
          const m = await main.evaluate(() => window.__FAKE_SHELL__.calls.filter((c) => c.cmd.startsWith("plugin:window")).slice(-8).map((c) => `${c.cmd} ${JSON.stringify(c.args)} ${c.error ?? ""}`));
          const sub = await subtitle.evaluate(() => window.__FAKE_SHELL__.calls.filter((c) => c.cmd.startsWith("plugin:window")).slice(-8).map((c) => `${c.cmd} ${JSON.stringify(c.args)}`));
          throw new Error(`${error.message}\nmain: ${m.join("\n")}\nsubtitle: ${sub.join("\n")}`);
        });
        await shot(main, `sync-main-returned-${scheme}`);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test("conversation sync: closing main while the floating window owns the conversation hides it; a close request of the subtitle window returns the conversation", async () => {
    const { context, main, subtitle, problems } = await openPair();
    try {
      await moveToSubtitle(main, subtitle);
      await shot(main, "sync-main-moved");
      // Main is only hidden: the conversation stays in the floating window.
      await main.evaluate(() => window.__FAKE_SHELL__.requestClose());
      await main.waitForFunction(() => window.__FAKE_SHELL__.windows().main.visible === false);
      const mainCalls = await main.evaluate(() => window.__FAKE_SHELL__.calls.map((c) => c.cmd));
      assert.ok(!mainCalls.includes("plugin:window|destroy"), "main stays");
      assert.equal(await subtitle.locator('[data-testid="subtitle-view"][data-owner="subtitle"]').count(), 1);
      await subtitle.evaluate(() => window.__FAKE_SHELL__.requestClose());
      await main.getByTestId("reply-source").waitFor();
      await subtitle.getByTestId("subtitle-syncing").waitFor();
      const calls = await subtitle.evaluate(() => window.__FAKE_SHELL__.calls.map((c) => c.cmd));
      assert.ok(!calls.includes("plugin:window|destroy"), "the window stays");
      assert.equal(await main.evaluate(() => window.__FAKE_SHELL__.windows().main.visible), true, "main is shown again");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  for (const scheme of ["light", "dark"]) {
    test(`conversation sync: the sync error line (${scheme})`, async () => {
      const { context, main, subtitle } = await openPair(scheme);
      try {
        await moveToSubtitle(main, subtitle);
        // The main page goes away: the next command has no answer in time and fails at send.
        await main.close();
        await subtitle.evaluate(() => {
          const reg = JSON.parse(localStorage.getItem("__fake-shell:windows"));
          delete reg.main;
          localStorage.setItem("__fake-shell:windows", JSON.stringify(reg));
        });
        await subtitle.getByTestId("subtitle-layout").click();
        await subtitle.getByTestId("sync-error").waitFor();
        assert.match(await subtitle.getByTestId("sync-error").textContent(), /Your draft is retained/);
        await shot(subtitle, `sync-error-line-${scheme}`, { omitBackground: true });
      } finally {
        await context.close();
      }
    });
  }
}
