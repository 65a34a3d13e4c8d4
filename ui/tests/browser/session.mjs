// The session page against the fake shell: captions from scripted host events,
// the listen switch and its transition states, the language dialog.
import assert from "node:assert/strict";
import { settledToasts } from "./layoutChecks.mjs";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, seededPage } from "./fixtures.mjs";

/** An identity token for the fake shell's deployment configuration. */

export function registerSessionSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`) });

  /** The main window, signed in through a stored refresh token; the identity provider and service answer in the browser. */
  async function openSession(context, shellOptions = {}, storage = {}) {
    await routeIdentity(context);
    await routeService(context);
    const { page, problems } = await seededPage(context, {
      "parlanto:language:listen-source": "ja",
      "parlanto:language:listen-target": "en",
      "parlanto:language:speak-source": "en",
      "parlanto:language:speak-target": "ja",
      ...storage,
    });
    await page.addInitScript(fakeShellInitScript({ label: "main", secrets: { refresh_token: "rt" }, ...shellOptions }));
    await page.goto(server.origin + "/");
    await page.getByTestId("listen-switch").waitFor();
    await page.waitForFunction(() =>
      window.__FAKE_SHELL__.calls.some((c) => c.cmd === "set_server_auth_token" && c.args.token),
    );
    return { page, problems };
  }

  const emit = (page, event, payload) =>
    page.evaluate(([e, p]) => window.__FAKE_SHELL__.emit(e, p, "main"), [event, payload]);

  for (const uiLang of ["en", "zh-Hans"]) {
    for (const scheme of ["light", "dark"]) {
      test(`session panel: captions, listen transitions, language dialog (${uiLang}, ${scheme})`, async () => {
        const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 800, height: 600 } });
        const { page, problems } = await openSession(context, {}, { "parlanto:app-language": uiLang });
        const tag = `${uiLang}-${scheme}`;

        // As the host does after a full stop, resuming needs a running pipeline.
        await page.evaluate(() =>
          window.__FAKE_SHELL__.script("resume_listen_processing", {
            error: "听管道未运行，请先启动",
            code: "LISTEN_NOT_RUNNING",
          }),
        );
        // Start: the recorded configuration.
        await page.evaluate(() => window.__FAKE_SHELL__.script("start_listen_pipeline", { value: null, delayMs: 400 }));
        await page.getByTestId("listen-switch").click();
        await page.locator('[data-testid="listen-switch"][data-transition="starting"]').waitFor();
        await shot(page, `listen-starting-${tag}`);
        await page.locator('[data-testid="listen-switch"][aria-checked="true"]').waitFor();
        const config = await page.evaluate(
          () => window.__FAKE_SHELL__.calls.find((c) => c.cmd === "start_listen_pipeline").args.config,
        );
        assert.deepEqual(config, {
          source_lang: "ja",
          target_lang: "en",
          capture_device: null,
          backend: "processTap",
          transcript_header_lang: uiLang === "zh-Hans" ? "zh" : "en",
          start_processing: true,
          asr_keyterms: [],
        });

        // Captions of every state.
        await emit(page, "realtime-caption-drafts", {
          segments: [
            { id: "c1", original: "今日はよろしくお願いします", revision: 1 },
            { id: "c2", original: "<img src=x onerror=window.__pwned=1>", revision: 1 },
            { id: "c3", original: "予算について", revision: 1 },
            { id: "c4", original: "来週の予定は", revision: 2 },
            { id: "c5", original: "まだ話している", revision: 1 },
          ],
          sourceLang: "ja",
          targetLang: "en",
        });
        await page.locator('.caption-entry[data-id="c5"]').waitFor();
        await emit(page, "realtime-draft-translation", {
          id: "c1",
          original: "今日はよろしくお願いします",
          translated: "Thank you for today",
          revision: 1,
        });
        await emit(page, "realtime-segment", {
          id: "c1",
          original: "今日はよろしくお願いします",
          translated: "Thank you for joining today.",
          revision: 1,
          sourceLang: "ja",
          targetLang: "en",
        });
        await emit(page, "realtime-segment", {
          id: "c2",
          original: "<img src=x onerror=window.__pwned=1>",
          translated: "<b>markup</b>",
          revision: 1,
        });
        await emit(page, "realtime-segment-pending", { id: "c3", original: "予算について", revision: 1 });
        await emit(page, "realtime-segment-failed", {
          id: "c4",
          original: "来週の予定は",
          revision: 2,
          stage: "translate",
          message: "timeout",
        });
        await emit(page, "realtime-draft-translation", {
          id: "c5",
          original: "まだ話している",
          translated: "Still speaking",
          revision: 1,
        });
        await page.locator('.caption-entry[data-id="c4"][data-status="failed"]').waitFor();
        await page.locator('.caption-entry[data-id="c3"][data-status="pending"]').waitFor();
        assert.equal(
          await page.locator('.caption-entry[data-id="c2"] .caption-primary').textContent(),
          "<b>markup</b>",
        );
        assert.equal(
          await page.locator('.caption-entry[data-id="c2"] .caption-secondary').textContent(),
          "<img src=x onerror=window.__pwned=1>",
        );
        assert.equal(await page.locator(".caption-view img, .caption-view b").count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        await shot(page, `session-captions-${tag}`);

        // Stop: open drafts become unconfirmed.
        await page.evaluate(() =>
          window.__FAKE_SHELL__.script("pause_listen_processing", { value: null, delayMs: 300 }),
        );
        await page.getByTestId("listen-switch").click();
        // While stopping the switch is busy, neither disabled nor marked unavailable: it keeps
        // focus, and its enabled state does not flip around the change it tells.
        await page.waitForFunction(() => {
          const s = document.querySelector('[data-testid="listen-switch"]');
          return (
            s.dataset.transition === "stopping" &&
            s.getAttribute("aria-busy") === "true" &&
            !s.hasAttribute("aria-disabled") &&
            !s.disabled
          );
        });
        await shot(page, `listen-stopping-${tag}`);
        await emit(page, "realtime-stopped", {
          direction: "listen",
          unfinished: [{ id: "c5", original: "まだ話している", revision: 1 }],
        });
        await page.locator('.caption-entry[data-id="c5"][data-status="incomplete"]').waitFor();
        await page.locator('.caption-entry[data-id="c3"][data-status="incomplete"]').waitFor();
        await page.locator('[data-testid="listen-switch"][data-transition="idle"]').waitFor();
        await shot(page, `session-stopped-${tag}`);

        // A failing start and a failing stop.
        await page.evaluate(() =>
          window.__FAKE_SHELL__.script("start_listen_pipeline", {
            error: "AUDIO_ROUTE_UNAVAILABLE: Zoom is not running",
          }),
        );
        await page.getByTestId("listen-switch").click();
        await page.locator('[data-testid="listen-switch"][data-transition="startFailed"]').waitFor();
        // The toast shows the host's text as it came: it carries no catalogue code, and no
        // code is read from its words. It is opaque from the start and clear of the device bar
        // and the language summary.
        const failed = page.locator(".toast.toast-error:not(.toast-exiting)").last();
        await failed.waitFor();
        await settledToasts(page);
        assert.equal(
          await failed.locator(".toast-description").textContent(),
          "AUDIO_ROUTE_UNAVAILABLE: Zoom is not running",
        );
        await shot(page, `listen-start-failed-${tag}`);
        await page.evaluate(() => window.__FAKE_SHELL__.script("start_listen_pipeline", { value: null }));
        await page.getByTestId("listen-switch").click();
        await page.locator('[data-testid="listen-switch"][aria-checked="true"]').waitFor();
        await page.evaluate(() =>
          window.__FAKE_SHELL__.script("pause_listen_processing", { error: "state lock error: poisoned" }),
        );
        await page.getByTestId("listen-switch").click();
        await page.locator('[data-testid="listen-switch"][data-transition="stopFailed"]').waitFor();
        await shot(page, `listen-stop-failed-${tag}`);

        // The whole conversation in the history dialog, with a filter of its own.
        await page.getByTestId("caption-history").click();
        await page.getByTestId("history-dialog").waitFor();
        assert.equal(await page.locator('[data-testid="history-dialog"] .caption-entry').count(), 5);
        await page.locator('[data-testid="history-dialog"] select').selectOption("speak");
        assert.equal(await page.locator('[data-testid="history-dialog"] .caption-entry').count(), 0);
        assert.equal(
          await page.evaluate(() => localStorage.getItem("subtitle:timeline-filter")),
          null,
          "the dialog's filter is not stored",
        );
        await page.locator('[data-testid="history-dialog"] select').selectOption("all");
        await shot(page, `history-dialog-${tag}`);
        await page.keyboard.press("Escape");
        await page.getByTestId("history-dialog").waitFor({ state: "detached" });

        // The splitter: arrows move it by 2, a double click resets it.
        const splitter = page.getByTestId("session-splitter");
        const share = async () => Number(await splitter.getAttribute("aria-valuenow"));
        const start = await share();
        await splitter.focus();
        const forward = (await splitter.getAttribute("aria-orientation")) === "horizontal" ? "ArrowDown" : "ArrowRight";
        await page.keyboard.press(forward);
        assert.equal(await share(), start + 2);
        await splitter.dblclick();
        assert.equal(await share(), 38);

        // Auto-save refused by the host: the switch shows the host's state and the toast explains.
        await page.evaluate(() => {
          window.__FAKE_SHELL__.script("set_auto_save", { error: "写入字幕文件失败" });
          window.__FAKE_SHELL__.script("get_auto_save_status", { value: { enabled: false } });
        });
        await page.getByTestId("auto-save-switch").click();
        await page.locator(".toast-error").last().waitFor();
        await page.locator('[data-testid="auto-save-switch"][aria-busy="false"]').waitFor();
        assert.equal(await page.getByTestId("auto-save-switch").isChecked(), false);

        // The language dialog.
        await page.getByTestId("language-summary").click();
        await page.getByTestId("language-dialog").waitFor();
        await page.getByTestId("language-other").selectOption("en");
        await page.getByTestId("language-adjusted").waitFor();
        await shot(page, `language-dialog-${tag}`);
        await page.getByTestId("language-apply").click();
        await page.locator('[data-testid="session-notice"][data-tone="info"]').waitFor();
        assert.deepEqual(problems, []);
        await context.close();
      });
    }
  }

  for (const uiLang of ["en", "zh-Hans"]) {
    for (const scheme of ["light", "dark"]) {
      test(`session panel: context dialog, mode switch and the pack editor of a slot (${uiLang}, ${scheme})`, async () => {
        const tag = `${uiLang}-${scheme}`;
        const pack = (id, name, scope, a, b, terms = 0) => ({
          id,
          name,
          version: 4,
          topic: "",
          scope,
          languagePair: { a, b },
          languagePairLocked: true,
          terms: Array.from({ length: terms }, (_, i) => ({
            id: `t${i}`,
            concept: { label: `用语${i}`, language: "zh" },
            scope: "both",
            variants: { zh: { text: `用语${i}` }, en: { text: `term ${i}` } },
            avoid: {},
          })),
          selectedTemplateModuleIds: [],
          updatedAt: "2026-12-01T00:00:00.000Z",
        });
        const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 900, height: 760 } });
        const { page, problems } = await openSession(
          context,
          {},
          {
            "parlanto:app-language": uiLang,
            "parlanto:meeting-context-packs": JSON.stringify({
              activePackId: "p1",
              activeListenPackId: "p2",
              activeSpeakPackId: "p1",
              editingPackId: "p1",
              packs: [
                pack("p1", "Quarterly budget review", "both", "ja", "en", 3),
                pack("p2", "Launch briefing", "speak", "ja", "en"),
              ],
            }),
          },
        );
        await page
          .locator(".session-settings-strip")
          .screenshot({ path: join(artifactsDir, `session-settings-strip-${tag}.png`) });
        await page.getByTestId("context-button").click();
        const dialog = page.getByTestId("context-dialog");
        await dialog.waitFor();
        assert.equal(await dialog.getAttribute("data-mode"), "linked");
        assert.equal(await page.getByTestId("context-chip-linked").textContent(), "Quarterly budget review");
        if (uiLang === "en") {
          assert.equal(
            await page.getByTestId("context-slot-meta").textContent(),
            "Applies to: English ↔ Japanese · v4 · 3 custom rules · 0 Industry modules",
          );
          assert.equal(
            await page.getByTestId("context-slot-status").textContent(),
            "Applied to listen/speak directions",
          );
        }
        await shot(page, `context-dialog-linked-${tag}`);

        // Separate directions: each slot with its own pack; the listen slot's pack speaks only.
        await page.getByTestId("context-mode-independent").click();
        await page.locator('[data-testid="context-dialog"][data-mode="independent"]').waitFor();
        await page.locator(".toast").last().waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem("parlanto:language:mode")), "independent");
        assert.equal(await page.getByTestId("context-chip-listen").textContent(), "Launch briefing");
        await page.getByTestId("context-warning-listen").waitFor();
        assert.equal(await page.getByTestId("context-warning-speak").count(), 0);
        // The strip behind the dialog follows the mode.
        assert.equal(await page.locator(".context-status-part").count(), 2);
        await shot(page, `context-dialog-independent-${tag}`);

        // Edit on the listen slot: the editor opens on that slot's pack, over the dialog.
        await page.getByTestId("context-edit-listen").click();
        const editor = page.getByTestId("context-pack-editor");
        await editor.waitFor();
        assert.equal(
          await page.evaluate(() => JSON.parse(localStorage.getItem("parlanto:meeting-context-packs")).editingPackId),
          "p2",
        );
        await shot(page, `context-dialog-editor-${tag}`);
        await page.keyboard.press("Escape");
        await editor.waitFor({ state: "detached" });
        await dialog.waitFor();

        // Back to linked: one slot again.
        await page.getByTestId("context-mode-linked").click();
        await page.locator('[data-testid="context-dialog"][data-mode="linked"]').waitFor();
        await page.getByTestId("context-dialog-close").click();
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(problems, []);
        await context.close();
      });
    }
  }

  test("session panel: the current context pack and the directions it applies to", async () => {
    const pack = (id, name, scope) => ({
      id,
      name,
      version: 3,
      topic: "",
      scope,
      languagePair: { a: "ja", b: "en" },
      languagePairLocked: true,
      terms: [],
      selectedTemplateModuleIds: [],
      updatedAt: "2026-12-01T00:00:00.000Z",
    });
    const stored = (extra) =>
      JSON.stringify({
        editingPackId: "p1",
        packs: [pack("p1", "Budget review", "listen"), pack("p2", "<i>Launch</i>", "both")],
        ...extra,
      });
    const context = await browser.newContext({ viewport: { width: 900, height: 720 } });
    const { page, problems } = await openSession(
      context,
      {},
      {
        "parlanto:meeting-context-packs": stored({
          activePackId: "p1",
          activeListenPackId: "p1",
          activeSpeakPackId: "p1",
        }),
      },
    );
    const parts = (p) =>
      p
        .locator(".context-status-part")
        .evaluateAll((els) =>
          els.map((e) => [
            e.querySelector("strong").textContent,
            e.querySelector(".context-status-note")?.textContent ?? "",
          ]),
        );
    assert.equal(await page.locator(".context-status-title").textContent(), "Current context pack:");
    assert.deepEqual(await parts(page), [["Budget review", "Applied to listening only"]]);
    await page.screenshot({ path: join(artifactsDir, "session-context-status.png") });
    await context.close();

    const independent = await browser.newContext({ viewport: { width: 900, height: 720 } });
    const second = await openSession(
      independent,
      {},
      {
        "parlanto:meeting-context-packs": stored({
          activePackId: null,
          activeListenPackId: "p2",
          activeSpeakPackId: "p1",
        }),
        "parlanto:language:mode": "independent",
      },
    );
    assert.deepEqual(await parts(second.page), [
      ["<i>Launch</i>", ""],
      ["Budget review", "Not applied"],
    ]);
    assert.match(await second.page.locator(".context-status-part").nth(1).textContent(), /^Speak: /);
    assert.equal(await second.page.locator('[data-testid="context-status"] i').count(), 0);
    assert.deepEqual([...problems, ...second.problems], []);
    await independent.close();
  });

  test("session panel: appearance changes show in the caption pane at once", async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    const { page, problems } = await openSession(context, {}, { "parlanto:app-language": "en" });
    await emit(page, "realtime-segment", {
      id: "a1",
      original: "予算について",
      translated: "About the budget.",
      revision: 1,
    });
    // A completed caption with no draft is ignored; one without an id is appended.
    await emit(page, "realtime-segment", { original: "予算について", translated: "About the budget." });
    const entry = page.locator(".caption-pane .caption-entry").last();
    await entry.waitFor();
    const look = () =>
      entry.evaluate((e) => ({
        size: getComputedStyle(e.querySelector(".caption-primary")).fontSize,
        color: getComputedStyle(e.querySelector(".caption-primary")).color,
        secondary: !!e.querySelector(".caption-secondary"),
      }));
    const before = await look();
    assert.equal(before.secondary, true);

    await page.getByTestId("caption-appearance").click();
    const dialog = page.getByTestId("main-appearance-dialog");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Main window & expanded replies" }).click();
    await dialog.getByRole("button", { name: "Red", exact: true }).click();
    await dialog.locator('input[type="range"][min="14"]').fill("24");
    await dialog.getByLabel("Show secondary language").uncheck();
    // No reload and no closing of the dialog: the pane behind it has changed.
    const after = await look();
    assert.equal(after.color, "rgb(239, 68, 68)");
    assert.notEqual(after.size, before.size);
    assert.equal(after.secondary, false);
    await dialog.getByLabel("Show secondary language").check();
    assert.equal((await look()).secondary, true);
    await page.getByTestId("appearance-done").click();
    assert.deepEqual(problems, []);
    await context.close();
  });
}
