// The floating conversation: the main and subtitle pages of one browser context,
// joined by the fake shell's event relay.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, seededPage, toneWavBase64 } from "./fixtures.mjs";

export function registerConversationSyncSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name, options = {}) => page.screenshot({ path: join(artifactsDir, `${name}.png`), ...options });

  async function openPair(scheme = "light") {
    const context = await browser.newContext({
      colorScheme: scheme,
      locale: "en-US",
      viewport: { width: 900, height: 760 },
    });
    await context.route("https://api.parlanto.test/**", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        headers: { "access-control-allow-origin": "*" },
        body: '{"result":{}}',
      }),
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

  const emitTo = (page, event, payload, to) =>
    page.evaluate(([e, p, t]) => window.__FAKE_SHELL__.emit(e, p, t), [event, payload, to]);

  async function moveToSubtitle(main, subtitle) {
    await main.getByTestId("move-to-floating").click();
    await main.getByTestId("conversation-moved").waitFor();
    await subtitle.locator('[data-testid="subtitle-view"][data-owner="subtitle"]').waitFor();
  }

  for (const scheme of ["light", "dark"]) {
    test(`conversation sync: move, type, forged hello ignored, return keeps the draft (${scheme})`, async () => {
      const { context, main, subtitle, problems, openPage } = await openPair(scheme);
      try {
        await emitTo(
          main,
          "realtime-caption-drafts",
          {
            segments: [{ id: "s1", original: "<img src=x onerror=alert(1)>", revision: 1 }],
            sourceLang: "en",
            targetLang: "en",
          },
          "main",
        );
        await emitTo(
          main,
          "realtime-segment",
          {
            id: "s1",
            original: "<img src=x onerror=alert(1)>",
            translated: "Quarterly numbers look good.",
            revision: 1,
          },
          "main",
        );
        await main.locator('.caption-entry[data-id="s1"]').waitFor();
        // The appearance controls in the main window's caption pane.
        await main.getByTestId("caption-appearance").click();
        await main.getByTestId("main-appearance-dialog").waitFor();
        await main.getByRole("button", { name: "Caption-only layout" }).click();
        await main.getByRole("button", { name: "Yellow", exact: true }).click();
        await shot(main, `sync-main-appearance-${scheme}`);
        await main.getByTestId("appearance-done").click();
        assert.equal(await main.evaluate(() => localStorage.getItem("subtitle:compact:text-color")), '"#facc15"');

        await moveToSubtitle(main, subtitle);

        // The caption arrives as text; nothing from it becomes markup.
        await subtitle.locator('.caption-entry[data-id="s1"]').waitFor();
        assert.equal(await subtitle.locator(".caption-view img").count(), 0);
        assert.match(
          await subtitle.locator('.caption-entry[data-id="s1"]').textContent(),
          /<img src=x onerror=alert\(1\)>/,
        );
        const bg = await subtitle.evaluate(() => [
          getComputedStyle(document.documentElement).backgroundColor,
          getComputedStyle(document.body).backgroundColor,
        ]);
        assert.deepEqual(bg, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"], "the page itself is transparent");
        await shot(subtitle, `sync-subtitle-captions-${scheme}`, { omitBackground: true });

        // The export dialog opens on the received conversation.
        await subtitle.getByTestId("subtitle-export").click();
        await subtitle.getByTestId("export-dialog").waitFor();
        assert.equal(await subtitle.locator(".transcript-export-row").count(), 1);
        assert.match(
          await subtitle.locator(".transcript-export-row").first().textContent(),
          /Quarterly numbers look good\./,
        );
        await subtitle.keyboard.press("Escape");
        await subtitle.getByTestId("export-dialog").waitFor({ state: "detached" });

        await subtitle.getByTestId("subtitle-layout").click();
        const source = subtitle.getByTestId("reply-source");
        await source.waitFor();
        await source.pressSequentially("hel");

        // A recap window forges a hello to the host: nothing changes.
        const recap = await openPage("meeting-recap", null, false);
        await recap.evaluate(() =>
          window.__PARLANTO__
            .emitTo("main", "parlanto-conversation-host", { kind: "hello", clientId: "forged" })
            .catch(() => undefined),
        );
        await source.pressSequentially("lo");
        await shot(subtitle, `sync-subtitle-reply-${scheme}`, { omitBackground: true });
        assert.equal(await subtitle.locator('[data-testid="sync-error"]').count(), 0);

        // The appearance dialog, on the reply layout.
        await subtitle.getByTestId("subtitle-appearance").click();
        await subtitle.getByTestId("appearance-dialog").waitFor();
        await subtitle.getByRole("button", { name: "Red", exact: true }).click();
        await shot(subtitle, `sync-subtitle-appearance-${scheme}`, { omitBackground: true });
        // Closing the dialog places the window again; let that finish before the return.
        const sized = () =>
          subtitle.evaluate(() => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "plugin:window|set_size").length);
        const before = await sized();
        await subtitle.getByTestId("appearance-done").click();
        await subtitle.waitForFunction(
          (n) => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "plugin:window|set_size").length > n,
          before,
        );
        await main.waitForFunction(() => localStorage.getItem("subtitle:full:text-color") === '"#ef4444"');

        await subtitle.getByTestId("subtitle-return").click();
        await main.getByTestId("reply-source").waitFor();
        assert.equal(await main.getByTestId("reply-source").inputValue(), "hello");
        await subtitle.getByTestId("subtitle-syncing").waitFor();
        // The subtitle window is hidden again.
        await main
          .waitForFunction(() => window.__FAKE_SHELL__.windows().subtitle.visible === false, null, { timeout: 5000 })
          .catch(async (error) => {
            const m = await main.evaluate(() =>
              window.__FAKE_SHELL__.calls
                .filter((c) => c.cmd.startsWith("plugin:window"))
                .slice(-8)
                .map((c) => `${c.cmd} ${JSON.stringify(c.args)} ${c.error ?? ""}`),
            );
            const sub = await subtitle.evaluate(() =>
              window.__FAKE_SHELL__.calls
                .filter((c) => c.cmd.startsWith("plugin:window"))
                .slice(-8)
                .map((c) => `${c.cmd} ${JSON.stringify(c.args)}`),
            );
            throw new Error(`${error.message}\nmain: ${m.join("\n")}\nsubtitle: ${sub.join("\n")}`);
          });
        await shot(main, `sync-main-returned-${scheme}`);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test("captions for a screen reader: each settled caption is read once through a polite live region in main and in the floating window, drafts never; caption text carries its language", async () => {
    const { context, main, subtitle, problems } = await openPair();
    try {
      const spoken = (page) =>
        page.evaluate(() => {
          const region = document.querySelector('[data-testid="caption-announcer"]');
          if (!region) return null;
          return {
            live: region.getAttribute("aria-live"),
            // A region inside a hidden page is not read: it counts as silent.
            shown: region.checkVisibility(),
            lines: [...region.querySelectorAll("p")].map((p) => `${p.getAttribute("lang") ?? "-"}:${p.textContent}`),
          };
        });
      const emit = (event, payload) => emitTo(main, event, payload, "main");
      await emit("realtime-caption-drafts", {
        segments: [
          { id: "a1", original: "予算は五百万円です", revision: 1 },
          { id: "a2", original: "来週の", revision: 1 },
        ],
        sourceLang: "ja",
        targetLang: "en",
      });
      await emit("realtime-draft-translation", {
        id: "a1",
        original: "予算は五百万円です",
        translated: "The budget is",
        revision: 1,
      });
      await emit("realtime-draft-translation", {
        id: "a2",
        original: "来週の",
        translated: "Next week's",
        revision: 1,
      });
      await main.locator('.caption-entry[data-id="a2"]').waitFor();
      assert.deepEqual(await spoken(main), { live: "polite", shown: true, lines: [] }, "drafts are not read");

      await emit("realtime-segment", {
        id: "a1",
        original: "予算は五百万円です",
        translated: "The budget is five million yen.",
        revision: 1,
      });
      await main.locator('.caption-entry[data-id="a1"][data-status="final"]').waitFor();
      // More draft changes and a pending entry: still the one settled caption, once.
      await emit("realtime-draft-translation", {
        id: "a2",
        original: "来週の",
        translated: "Next week's plan",
        revision: 1,
      });
      await emit("realtime-segment-pending", { id: "a2", original: "来週の", revision: 1 });
      await main.locator('.caption-entry[data-id="a2"][data-status="pending"]').waitFor();
      // A sentence committed before any draft translation came: pending, shown in its original, not read.
      await emit("realtime-caption-drafts", {
        segments: [{ id: "a3", original: "今日は", revision: 1 }],
        sourceLang: "ja",
        targetLang: "en",
      });
      await emit("realtime-segment-pending", { id: "a3", original: "今日は", revision: 1 });
      await main.locator('.caption-entry[data-id="a3"][data-status="pending"]').waitFor();
      assert.deepEqual((await spoken(main)).lines, ["en:The budget is five million yen."]);
      // Each line of the caption says its language: the translation English, the original Japanese.
      const langs = await main.evaluate(() =>
        [...document.querySelectorAll('.caption-entry[data-id="a1"] :is(.caption-primary, .caption-secondary)')].map(
          (e) => `${e.className}:${e.getAttribute("lang")}`,
        ),
      );
      assert.deepEqual(langs, ["caption-primary:en", "caption-secondary:ja"]);

      await moveToSubtitle(main, subtitle);
      await subtitle.locator('.caption-entry[data-id="a2"]').waitFor();
      // What was read in main is not read again; main, hidden now, reads nothing.
      assert.deepEqual(
        (await spoken(subtitle)).lines,
        [],
        "the floating window does not read the conversation it was handed",
      );
      assert.equal((await spoken(main)).shown, false);
      // The floating window's caption layout has no status line: the pending entry carries its mark.
      assert.equal(
        await subtitle.locator('.caption-entry[data-id="a2"] [data-testid="caption-pending-mark"]').textContent(),
        "Translating",
      );
      await emit("realtime-segment", { id: "a2", original: "来週の", translated: "Next week's plan.", revision: 1 });
      await subtitle.locator('.caption-entry[data-id="a2"][data-status="final"]').waitFor();
      assert.equal(
        await subtitle.locator('.caption-entry[data-id="a2"] [data-testid="caption-pending-mark"]').count(),
        0,
      );
      await emit("realtime-caption-drafts", {
        segments: [{ id: "a4", original: "もう一つ", revision: 1 }],
        sourceLang: "ja",
        targetLang: "en",
      });
      await subtitle.locator('.caption-entry[data-id="a4"]').waitFor();
      const floating = await spoken(subtitle);
      // The settled caption is read; the pending one without a translation (a3) is not.
      assert.deepEqual(floating, { live: "polite", shown: true, lines: ["en:Next week's plan."] });
      assert.equal(
        await subtitle.locator('.caption-entry[data-id="a4"] .caption-primary').getAttribute("lang"),
        "ja",
        "a draft without a translation shows its original, in Japanese",
      );
      // Listening pauses: the pending sentence and the open draft are kept unconfirmed, and
      // each is read with the word the history marks it with, in the UI's language.
      await emit("realtime-stopped", {
        direction: "listen",
        unfinished: [{ id: "a4", original: "もう一つ", revision: 1 }],
      });
      await subtitle.locator('.caption-entry[data-id="a3"][data-status="incomplete"]').waitFor();
      await subtitle.locator('.caption-entry[data-id="a4"][data-status="incomplete"]').waitFor();
      await subtitle.waitForFunction(
        () => document.querySelectorAll('[data-testid="caption-announcer"] p').length === 3,
      );
      assert.deepEqual((await spoken(subtitle)).lines, [
        "en:Next week's plan.",
        "ja:[Unconfirmed] 今日は",
        "ja:[Unconfirmed] もう一つ",
      ]);
      assert.deepEqual(
        await subtitle.evaluate(() =>
          [...document.querySelectorAll('[data-testid="caption-announcer"] p span')].map((e) => e.getAttribute("lang")),
        ),
        ["en", "en"],
        "the label is read in the UI's language",
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the main window's toasts in the floating window stay while focus is on them and go once it leaves", async () => {
    const { context, main, subtitle, problems } = await openPair();
    try {
      await moveToSubtitle(main, subtitle);
      await main.evaluate(() =>
        window.__FAKE_SHELL__.script("start_listen_pipeline", {
          error: "AUDIO_ROUTE_UNAVAILABLE: Zoom is not running",
        }),
      );
      await subtitle.getByTestId("subtitle-listen-switch").click();
      const mirrored = subtitle.locator('[data-testid="subtitle-toast"][data-from="main"][data-type="error"]');
      await mirrored.waitFor();
      await mirrored.locator("button").last().focus();
      // Well past the 4,800 ms lifetime it is still there, in both windows, while it has focus.
      await subtitle.waitForTimeout(6500);
      assert.equal(await mirrored.count(), 1, "a focused toast stays");
      assert.equal(await main.locator(".toast.toast-error:not(.toast-exiting)").count(), 1);
      // Focus leaves it for nothing: it goes its way.
      await subtitle.evaluate(() => document.activeElement.blur());
      await mirrored.waitFor({ state: "detached", timeout: 20000 });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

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
      assert.equal(
        await main.evaluate(() => window.__FAKE_SHELL__.windows().main.visible),
        true,
        "main is shown again",
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  /** Main signed in with a speak pair and review off, so typed replies go straight to the queue. */
  async function openSignedInPair(scheme) {
    const context = await browser.newContext({
      colorScheme: scheme,
      locale: "en-US",
      viewport: { width: 900, height: 760 },
    });
    await routeIdentity(context);
    await routeService(context);
    const { page: main, problems } = await seededPage(context, {
      "parlanto:app-language": "en",
      "parlanto:language:mode": "linked",
      "parlanto:language:listen-source": "ja",
      "parlanto:language:listen-target": "en",
      "parlanto:language:speak-source": "en",
      "parlanto:language:speak-target": "ja",
      "parlanto:confirm-mode": "0",
    });
    await main.addInitScript(
      fakeShellInitScript({ label: "main", resetWindows: true, secrets: { refresh_token: "rt" } }),
    );
    await main.goto(server.origin + "/");
    await main.getByTestId("main-view").waitFor();
    await main.waitForFunction(() =>
      window.__FAKE_SHELL__.calls.some((c) => c.cmd === "set_server_auth_token" && c.args.token),
    );
    const subtitle = await context.newPage();
    await subtitle.setViewportSize({ width: 490, height: 760 });
    subtitle.on("pageerror", (error) => problems.push(`subtitle: ${error}`));
    await subtitle.addInitScript(fakeShellInitScript({ label: "subtitle", resetWindows: false }));
    await subtitle.goto(server.origin + "/");
    await subtitle.getByTestId("subtitle-syncing").waitFor();
    return { context, main, subtitle, problems };
  }

  for (const scheme of ["light", "dark"]) {
    test(`conversation sync: the floating queue reorders main's queue by drag and keys; a phrase from the floating pane reaches main (${scheme})`, async () => {
      const { context, main, subtitle, problems } = await openSignedInPair(scheme);
      const script = (cmd, planned) => main.evaluate(([c, p]) => window.__FAKE_SHELL__.script(c, p), [cmd, planned]);
      try {
        await script("translate", [{ value: "一" }, { value: "二" }, { value: "三" }]);
        await script("text_to_speech", { value: toneWavBase64() });
        await script("play_wav_dual", { value: 41 });
        await script("save_audio_file", { value: "/cache/audio/phrase.wav" });
        await script("play_wav_dual_from_path", { value: 42 });
        // Three typed replies: the first plays (and stays current), two wait.
        for (const text of ["one", "two", "three"]) {
          await main.getByTestId("reply-source").fill(text);
          await main.getByTestId("composer-main").click();
          await main.waitForFunction(
            (t) => document.querySelector('[data-testid="reply-source"]').value === "" || t === "",
            text,
          );
        }
        await main.getByTestId("toggle-queue").click();
        const mainOrder = () => main.locator('[data-testid="queue-drawer"] li[data-id] .src').allTextContents();
        await main.waitForFunction(
          () => document.querySelectorAll('[data-testid="queue-drawer"] li[data-id]').length === 3,
        );
        assert.deepEqual(await mainOrder(), ["one", "two", "three"]);

        await moveToSubtitle(main, subtitle);
        await subtitle.getByTestId("subtitle-layout").click();
        await subtitle.getByTestId("subtitle-queue-toggle").click();
        const rows = subtitle.locator('[data-testid="subtitle-queue"] li[data-id]');
        const order = () => subtitle.locator('[data-testid="subtitle-queue"] li[data-id] .src').allTextContents();
        await rows.nth(2).waitFor();
        assert.deepEqual(await order(), ["one", "two", "three"]);

        // Drag "three" above "two": one move, sent on release.
        const handle = rows.nth(2).getByTestId("queue-handle");
        const from = await handle.boundingBox();
        const over = await rows.nth(1).boundingBox();
        await subtitle.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
        await subtitle.mouse.down();
        await subtitle.mouse.move(from.x + from.width / 2, over.y + 4, { steps: 8 });
        assert.equal(
          await subtitle.locator('[data-testid="subtitle-queue"] li[data-drop="before"]').count(),
          1,
          "the drop target is marked",
        );
        assert.deepEqual(await order(), ["one", "two", "three"], "nothing moves before the release");
        await subtitle.mouse.up();
        await subtitle.waitForFunction(
          () =>
            [...document.querySelectorAll('[data-testid="subtitle-queue"] li[data-id] .src')]
              .map((e) => e.textContent)
              .join() === "one,three,two",
        );
        assert.deepEqual(await mainOrder(), ["one", "three", "two"], "main's queue moved");
        await shot(subtitle, `sync-subtitle-queue-${scheme}`, { omitBackground: true });

        // Keys on a focused handle: "two" up before "three"; then not above the playing "one".
        await rows.nth(2).getByTestId("queue-handle").focus();
        await subtitle.keyboard.press("ArrowUp");
        await subtitle.waitForFunction(
          () =>
            [...document.querySelectorAll('[data-testid="subtitle-queue"] li[data-id] .src')]
              .map((e) => e.textContent)
              .join() === "one,two,three",
        );
        assert.deepEqual(await mainOrder(), ["one", "two", "three"]);
        await subtitle.locator('[data-testid="subtitle-queue"] li[data-id]').nth(1).getByTestId("queue-handle").focus();
        const moves = () =>
          subtitle.evaluate(
            () => window.__FAKE_SHELL__.calls.filter((c) => JSON.stringify(c.args).includes('"queueMove"')).length,
          );
        const sent = await moves();
        assert.equal(sent, 2, "one move per drag and per key");
        await subtitle.keyboard.press("ArrowUp");
        await subtitle.waitForTimeout(300);
        assert.deepEqual(await order(), ["one", "two", "three"], "the playing item keeps its place");
        assert.equal(await moves(), sent, "an invalid move is not sent");

        // A phrase: added to main's playback list, and filled into the draft.
        const card = subtitle.getByTestId("phrase-card").first();
        await card.getByTestId("phrase-append").click();
        await subtitle.waitForFunction(
          () => document.querySelectorAll('[data-testid="subtitle-queue"] li[data-id]').length === 4,
        );
        await main.waitForFunction(
          () => document.querySelectorAll('[data-testid="queue-drawer"] li[data-id]').length === 4,
        );
        const phraseText = (await card.locator(".phrase-display").textContent()).trim();
        await card.getByRole("button", { name: "Fill draft" }).click();
        await subtitle.waitForFunction(
          (t) => document.querySelector('[data-testid="reply-source"]').value === t,
          phraseText,
        );
        await subtitle.getByTestId("phrase-panel").scrollIntoViewIfNeeded();
        await shot(subtitle, `sync-subtitle-phrases-${scheme}`, { omitBackground: true });

        // A runtime error in main shows as the floating window's notice; its details open in main.
        await main.evaluate(() => {
          for (let i = 0; i < 2; i++)
            window.__FAKE_SHELL__.emit(
              "realtime-error",
              {
                direction: "listen",
                stage: "asr",
                service: "asr",
                message: "provider answered HTTP 429",
                httpStatus: 429,
              },
              "main",
            );
        });
        const notice = subtitle.getByTestId("subtitle-issue");
        await notice.waitFor();
        assert.match(await notice.textContent(), /Speech recognition is temporarily busy/);
        await subtitle.evaluate(() => document.querySelector(".floating-reply").scrollTo(0, 0));
        await shot(subtitle, `sync-subtitle-issue-${scheme}`, { omitBackground: true });

        await subtitle.getByTestId("subtitle-return").click();
        await main.getByTestId("reply-source").waitFor({ state: "visible" });
        assert.equal(await main.getByTestId("reply-source").inputValue(), phraseText);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  for (const scheme of ["light", "dark"]) {
    test(`conversation sync: the floating reply pane sends, previews, confirms, records, goes live and stops in main (${scheme})`, async () => {
      const { context, main, subtitle, problems } = await openSignedInPair(scheme);
      const script = (cmd, planned) => main.evaluate(([c, p]) => window.__FAKE_SHELL__.script(c, p), [cmd, planned]);
      const mainCalls = (cmd) =>
        main.evaluate((c) => window.__FAKE_SHELL__.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
      const waitMainCall = (cmd, n = 1) =>
        main.waitForFunction(([c, k]) => window.__FAKE_SHELL__.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
      const pane = subtitle.locator(".floating-reply");
      try {
        await script("translate", { value: "おはようございます" });
        await script("text_to_speech", { value: toneWavBase64() });
        await script("play_wav_dual", { value: 41 });
        await script("preview_speak_voice_translation", {
          value: { translated_text: "私たちは200ドルを5月5日に払います", safety_items: [] },
        });
        await script("start_speak_voice_capture", { value: null });
        await script("finish_speak_voice_capture", { value: { original_text: "recorded words" } });
        await script("start_speak_pipeline", { value: null });
        await script("stop_speak_pipeline", { value: null });

        await moveToSubtitle(main, subtitle);
        await subtitle.getByTestId("subtitle-layout").click();
        const source = pane.getByTestId("reply-source");
        await source.waitFor();

        // Typed and sent at once (review off): translated and queued in main, the draft emptied in both windows.
        await source.fill("Good morning");
        await main.waitForFunction(
          () => document.querySelector('[data-testid="reply-source"]').value === "Good morning",
        );
        await pane.getByTestId("composer-main").click();
        await waitMainCall("text_to_speech");
        assert.equal((await mainCalls("translate"))[0].text, "Good morning");
        await subtitle.waitForFunction(
          () => document.querySelector('.floating-reply [data-testid="reply-source"]').value === "",
        );
        await pane.getByTestId("subtitle-queue-toggle").click();
        await pane.locator('[data-testid="subtitle-queue"] li[data-id]').first().waitFor();
        assert.match(
          await pane.locator('[data-testid="subtitle-queue"] li[data-id] .src').first().textContent(),
          /Good morning/,
        );
        await pane.getByTestId("subtitle-queue-toggle").click();

        // Review on: preview, the safety review of main's section, then confirm.
        await pane.getByTestId("review-option").check();
        await main.waitForFunction(() => localStorage.getItem("parlanto:confirm-mode") !== "0");
        const safetySwitch = pane.getByTestId("safety-switch");
        await source.fill("We pay 300 dollars on May 5");
        await pane.getByTestId("composer-main").click();
        await waitMainCall("preview_speak_voice_translation");
        await pane.getByTestId("translation-editor").waitFor();
        assert.equal(await pane.getByTestId("reply-translation").inputValue(), "私たちは200ドルを5月5日に払います");
        if (!(await safetySwitch.isChecked())) await safetySwitch.check();
        const item = pane.locator('[data-testid="safety-item"][data-kind="number"]');
        await item.waitFor();
        assert.match(await item.textContent(), /300/);
        await subtitle.setViewportSize({ width: 490, height: 700 });
        await pane.getByTestId("safety-review").scrollIntoViewIfNeeded();
        await shot(subtitle, `sync-subtitle-reply-pane-${scheme}`, { omitBackground: true });
        await subtitle.setViewportSize({ width: 440, height: 520 });
        await pane.getByTestId("safety-review").scrollIntoViewIfNeeded();
        await shot(subtitle, `sync-subtitle-reply-pane-min-${scheme}`, { omitBackground: true });
        await subtitle.setViewportSize({ width: 490, height: 760 });
        const ttsBefore = (await mainCalls("text_to_speech")).length;
        await pane.getByTestId("confirm-send").click();
        await waitMainCall("text_to_speech", ttsBefore + 1);
        assert.equal((await mainCalls("text_to_speech")).at(-1).text, "私たちは200ドルを5月5日に払います");
        await subtitle.waitForFunction(
          () => document.querySelector('.floating-reply [data-testid="reply-source"]').value === "",
        );

        // "Stop" during a typed send: main's composer stops waiting.
        await pane.getByTestId("review-option").uncheck();
        await script("translate", { value: "遅い", delayMs: 60000 });
        await source.fill("Slow one");
        await pane.getByTestId("composer-main").click();
        await pane.getByTestId("stop-waiting").waitFor();
        await subtitle.getByTestId("subtitle-stop").click();
        await pane.getByTestId("stop-waiting").waitFor({ state: "detached" });
        assert.equal(await source.inputValue(), "Slow one", "the stopped draft stays");

        // Voice input: start, cancel, start again and finish into the composer.
        await pane.getByTestId("input-mode").getByRole("button", { name: "Voice input" }).click();
        await pane.getByTestId("send-mode").waitFor();
        await source.fill("");
        const record = pane.getByTestId("record-toggle");
        await record.click();
        await waitMainCall("start_speak_voice_capture");
        await subtitle.waitForFunction(() =>
          document.querySelector('[data-testid="record-toggle"]').textContent.includes("Finish recording"),
        );
        assert.match(await pane.getByTestId("record-hint").textContent(), /Finish recording to fill the original text/);
        await main.evaluate(() => window.__FAKE_SHELL__.emit("speak-voice-level", { level: 0.37 }, "main"));
        await subtitle.waitForFunction(
          () => document.querySelector('[data-testid="meter-percent"]')?.textContent === "37%",
        );
        await subtitle.evaluate(() => document.querySelector(".floating-reply").scrollTo(0, 0));
        await shot(subtitle, `sync-subtitle-recording-${scheme}`, { omitBackground: true });
        await pane.getByTestId("cancel-voice").click();
        await waitMainCall("cancel_speak_voice_capture");
        await subtitle.waitForFunction(() =>
          document.querySelector('[data-testid="record-toggle"]').textContent.includes("Start recording"),
        );
        await record.click();
        await waitMainCall("start_speak_voice_capture", 2);
        await subtitle.waitForFunction(() =>
          document.querySelector('[data-testid="record-toggle"]').textContent.includes("Finish recording"),
        );
        await record.click();
        await waitMainCall("finish_speak_voice_capture");
        await subtitle.waitForFunction(
          () => document.querySelector('.floating-reply [data-testid="reply-source"]').value === "recorded words",
        );

        // Live voice: the live button starts main's pipeline, its level follows main's, and "Stop" ends it.
        await pane.getByTestId("send-mode").getByRole("button", { name: "Live voice" }).click();
        const live = pane.getByTestId("live-button");
        await live.waitFor();
        await live.click();
        await waitMainCall("start_speak_pipeline");
        await subtitle.waitForFunction(() =>
          document.querySelector('[data-testid="live-button"]').textContent.includes("Stop live send"),
        );
        await main.evaluate(() => window.__FAKE_SHELL__.emit("speak-voice-level", { level: 0.62 }, "main"));
        await subtitle.waitForFunction(
          () => document.querySelector('[data-testid="live-level"]').textContent === "62%",
        );
        await shot(subtitle, `sync-subtitle-live-${scheme}`, { omitBackground: true });
        await subtitle.getByTestId("subtitle-stop").click();
        await waitMainCall("stop_speak_pipeline");
        await subtitle.waitForFunction(() =>
          document.querySelector('[data-testid="live-button"]').textContent.includes("Start live send"),
        );
        assert.equal(await subtitle.getByTestId("live-level").textContent(), "0%");
        assert.equal(await subtitle.locator('[data-testid="sync-error"]').count(), 0);

        // While main takes the draft back (a flush), every control of the reply pane is
        // unavailable: disabled, or busy where a control keeps its focus (the mode tabs).
        const last = await main.evaluate(() => {
          const sent = window.__FAKE_SHELL__.calls.filter(
            (c) => c.cmd === "plugin:event|emit_to" && c.args.payload?.kind === "snapshot" && c.args.payload.data?.ui,
          );
          const p = sent.at(-1).args.payload;
          return { clientId: p.clientId, epoch: p.data.ui.ownerEpoch };
        });
        await main.evaluate(
          (m) =>
            window.__PARLANTO__.emitTo("subtitle", "parlanto-conversation-view", {
              kind: "flush",
              clientId: m.clientId,
              id: "probe",
              epoch: m.epoch,
            }),
          last,
        );
        await subtitle.waitForFunction(() => {
          const controls = [
            ...document.querySelectorAll(
              ".floating-speak button, .floating-speak textarea, .floating-speak input, .floating-speak select",
            ),
          ];
          return controls.length > 3 && controls.every((c) => c.disabled || c.getAttribute("aria-disabled") === "true");
        });
        assert.equal(await subtitle.getByTestId("subtitle-stop").isDisabled(), true);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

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
