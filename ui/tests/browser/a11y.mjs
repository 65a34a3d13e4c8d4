// Accessibility in Chromium against the fake shell: axe-core over every page
// state the suite can open in the three windows (English and Chinese, light
// and dark), and keyboard walks through the dialogs of every window, a toast
// that has focus and the context pack editor's add menu.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, seededPage } from "./fixtures.mjs";
import { LAST_CAPTION_SELECTOR, LAYOUT_CAPTIONS } from "../support/layoutCaptions.mjs";
import { SESSIONS, bundleOf, recapFor } from "./transcripts.mjs";
import { PACK } from "./contextPacks.mjs";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

/** Runs in the page once axe is there: the serious and critical violations, one line each. */
export async function axeViolations() {
  const result = await window.axe.run(document, { resultTypes: ["violations"] });
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map(
      (v) =>
        `${v.id} (${v.impact}): ${v.nodes
          .slice(0, 4)
          .map((n) => `${n.target.join(" ")} — ${(n.failureSummary ?? "").split("\n").slice(1).join(" ").trim()}`)
          .join(" | ")}`,
    );
}

const LANGUAGES = ["en", "zh-Hans"];
const HISTORY = { get_transcript_sessions: { value: SESSIONS }, get_transcript_retention_days: { value: 45 } };
const RECAP = {
  get_transcript_sessions: { value: SESSIONS },
  parse_transcript_sessions: { value: bundleOf([SESSIONS[0].file_name]) },
  generate_meeting_recap: { value: recapFor([SESSIONS[0].file_name]) },
};
const SIGNED_IN_STORAGE = {
  "parlanto:language:listen-source": "ja",
  "parlanto:language:listen-target": "en",
  "parlanto:language:speak-source": "en",
  "parlanto:language:speak-target": "ja",
  "parlanto:meeting-context-packs": JSON.stringify({
    activePackId: null,
    activeListenPackId: null,
    activeSpeakPackId: null,
    editingPackId: PACK.id,
    packs: [PACK],
  }),
};

// The states the axe run scans, in the order it reaches them.
const MAIN_STATES = [
  "session with captions",
  "failed start with its error toast",
  "failed start, pointer on the listen switch",
  "language dialog",
  "context dialog",
  "caption appearance dialog",
  "caption history dialog",
  "conversation export dialog",
  "meeting preparation",
  "records",
  "record viewer",
  "resources",
  "context pack editor",
  "context pack editor with the add menu",
  "settings/general",
  "settings/audio",
  "settings/appearance",
  "account",
  "help",
];
const FIRST_START_STATES = ["disclaimer", "first launch", "settings dialog over first launch"];
const FLOATING_STATES = ["floating captions", "floating reply", "floating appearance dialog", "floating export dialog"];
const RECAP_STATES = ["recap", "recap save dialog", "recap delete confirmation"];
const ALL_STATES = [
  ...MAIN_STATES.map((s) => `main: ${s}`),
  ...FIRST_START_STATES.map((s) => `main: ${s}`),
  ...FLOATING_STATES,
  ...RECAP_STATES,
];

export function registerA11ySuite(test, { browser, server }) {
  const emit = (page, event, payload, to = "main") =>
    page.evaluate(([e, p, t]) => window.__FAKE_SHELL__.emit(e, p, t), [event, payload, to]);
  const script = (page, cmd, planned) => page.evaluate(([c, p]) => window.__FAKE_SHELL__.script(c, p), [cmd, planned]);

  /** A scanner for one language and scheme: `scan(page, state)` adds the state's violations to `found`. */
  function scanner(tag, found, scanned) {
    return async (page, state) => {
      // Fonts loaded and transitions over: colours are read as they settle.
      await page.evaluate(async () => {
        await document.fonts.ready;
        await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => undefined)));
      });
      if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
      for (const v of await page.evaluate(axeViolations)) found.push(`${state} ${tag}: ${v}`);
      scanned.add(state);
    };
  }

  async function openMain(context, { uiLang, shell = {}, storage = SIGNED_IN_STORAGE }) {
    await routeIdentity(context);
    await routeService(context);
    const { page, problems } = await seededPage(context, { "parlanto:app-language": uiLang, ...storage });
    await page.addInitScript(fakeShellInitScript({ label: "main", secrets: { refresh_token: "rt" }, ...shell }));
    await page.goto(server.origin + "/");
    return { page, problems };
  }

  async function escape(page, testid) {
    await page.keyboard.press("Escape");
    await page.getByTestId(testid).waitFor({ state: "detached" });
  }

  async function mainStates(uiLang, scheme, scan) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 800, height: 600 } });
    try {
      const { page } = await openMain(context, { uiLang, shell: { answers: HISTORY } });
      await page.getByTestId("listen-switch").waitFor();
      for (const [event, payload] of LAYOUT_CAPTIONS) await emit(page, event, payload);
      await page.locator(LAST_CAPTION_SELECTOR).waitFor({ state: "attached" });
      await scan(page, "main: session with captions");

      await script(page, "start_listen_pipeline", { error: "AUDIO_ROUTE_UNAVAILABLE: Zoom is not running" });
      await page.getByTestId("listen-switch").click();
      await page.locator('[data-testid="listen-switch"][data-transition="startFailed"]').waitFor();
      await page.locator(".toast.toast-error:not(.toast-exiting)").waitFor();
      // The pointer on the toast holds it while it is scanned; then it is closed.
      await page.locator(".toast.toast-error .toast-title").hover();
      await scan(page, "main: failed start with its error toast");
      await page.locator(".toast.toast-error .toast-close").click();
      await page.locator(".toast").waitFor({ state: "detached" });
      await page.getByTestId("listen-switch").hover();
      await scan(page, "main: failed start, pointer on the listen switch");
      await page.mouse.move(0, 0);

      for (const [state, opener, dialog] of [
        ["language dialog", "language-summary", "language-dialog"],
        ["context dialog", "context-button", "context-dialog"],
        ["caption appearance dialog", "caption-appearance", "main-appearance-dialog"],
        ["caption history dialog", "caption-history", "history-dialog"],
        ["conversation export dialog", "conversation-export", "export-dialog"],
      ]) {
        await page.getByTestId(opener).click();
        await page.getByTestId(dialog).waitFor();
        await scan(page, `main: ${state}`);
        await escape(page, dialog);
      }
      await page.locator("#session-window-actions + button").click();
      await page.getByTestId("audio-preflight-center").waitFor();
      await scan(page, "main: meeting preparation");
      await escape(page, "audio-preflight-center");

      await page.locator('.workspace-nav-item[data-page="records"]').click();
      await page.getByTestId("transcripts-list").waitFor();
      await scan(page, "main: records");
      await script(page, "parse_transcript_sessions", { value: bundleOf([SESSIONS[0].file_name]) });
      await page.locator(".transcripts-row").first().locator(".transcripts-row-actions button").first().click();
      await page.getByTestId("record-viewer").waitFor();
      await scan(page, "main: record viewer");
      await escape(page, "record-viewer");

      await page.locator('.workspace-nav-item[data-page="resources"]').click();
      await page.getByTestId("context-pack-manage").waitFor();
      await scan(page, "main: resources");
      await page.getByTestId("context-pack-manage").click();
      await page.getByTestId("context-pack-editor").waitFor();
      await scan(page, "main: context pack editor");
      await page.getByTestId("context-pack-add-menu").click();
      await page.locator('.context-pack-menu[role="menu"]').waitFor();
      await scan(page, "main: context pack editor with the add menu");
      await page.keyboard.press("Escape");
      await escape(page, "context-pack-editor");

      await page.locator('.workspace-nav-item[data-page="settings"]').click();
      for (const tab of ["general", "audio", "appearance"]) {
        await page.getByTestId(`settings-tab-${tab}`).click();
        await page.locator(`[data-testid="settings-tab-${tab}"][aria-selected="true"]`).waitFor();
        await scan(page, `main: settings/${tab}`);
      }
      for (const name of ["account", "help"]) {
        await page.locator(`.workspace-nav-item[data-page="${name}"]`).click();
        await page.locator(`.workspace-page[data-page="${name}"]`).waitFor();
        await scan(page, `main: ${name}`);
      }
    } finally {
      await context.close();
    }
  }

  async function firstStart(uiLang, scheme, scan) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 800, height: 600 } });
    try {
      const { page } = await openMain(context, { uiLang, shell: { consent: false, onboarded: false }, storage: {} });
      await page.getByTestId("disclaimer-dialog").waitFor();
      await scan(page, "main: disclaimer");
      await page.getByTestId("disclaimer-checkbox").check();
      await page.getByTestId("disclaimer-agree").click();
      await page.getByTestId("first-launch-dialog").waitFor();
      await scan(page, "main: first launch");
      await page.waitForFunction(() => window.__FAKE_SHELL__.listenerCount("realtime-error") > 0);
      await emit(page, "realtime-error", {
        direction: "general",
        stage: "server_bootstrap",
        service: "server",
        message: "HTTP 503",
      });
      await page.getByTestId("runtime-error-details-open").evaluate((b) => b.click());
      await page
        .getByTestId("runtime-error-details")
        .locator("button")
        .filter({ hasText: uiLang === "en" ? "Help & Diagnostics" : "帮助与诊断" })
        .evaluate((b) => b.click());
      await page.getByTestId("settings-dialog").getByTestId("help-content").waitFor();
      await scan(page, "main: settings dialog over first launch");
    } finally {
      await context.close();
    }
  }

  async function openPair(context, uiLang) {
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
    await subtitle.setViewportSize({ width: 490, height: 320 });
    await subtitle.getByTestId("subtitle-syncing").waitFor();
    await main.getByTestId("move-to-floating").click();
    await subtitle.locator('[data-testid="subtitle-view"][data-owner="subtitle"]').waitFor();
    for (const [event, payload] of LAYOUT_CAPTIONS) await emit(main, event, payload);
    await subtitle.locator(LAST_CAPTION_SELECTOR).waitFor();
    return { main, subtitle };
  }

  test("floating appearance: the colour swatches are named as a person calls the colour, in the UI language", async () => {
    for (const [uiLang, names] of [
      ["en", ["White", "Grey", "Black", "Red", "Orange", "Yellow"]],
      ["zh-Hans", ["白色", "灰色", "黑色", "红色", "橙色", "黄色"]],
    ]) {
      const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
      try {
        const { subtitle } = await openPair(context, uiLang);
        await subtitle.getByTestId("subtitle-appearance").click();
        const dialog = subtitle.getByTestId("appearance-dialog");
        await dialog.waitFor();
        for (const name of names)
          assert.equal(await dialog.getByRole("button", { name, exact: true }).count(), 1, `a swatch named ${name}`);
      } finally {
        await context.close();
      }
    }
  });

  async function floatingStates(uiLang, scheme, scan) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 800, height: 600 } });
    try {
      const { subtitle } = await openPair(context, uiLang);
      await scan(subtitle, "floating captions");
      await subtitle.getByTestId("subtitle-layout").click();
      await subtitle.getByTestId("reply-source").waitFor();
      await scan(subtitle, "floating reply");
      await subtitle.getByTestId("subtitle-layout").click();
      await subtitle.getByTestId("subtitle-appearance").click();
      await subtitle.getByTestId("appearance-dialog").waitFor();
      await scan(subtitle, "floating appearance dialog");
      await escape(subtitle, "appearance-dialog");
      await subtitle.getByTestId("subtitle-export").click();
      await subtitle.getByTestId("export-dialog").waitFor();
      await scan(subtitle, "floating export dialog");
    } finally {
      await context.close();
    }
  }

  async function openRecap(context, uiLang) {
    await routeService(context);
    const { page } = await seededPage(context, { "parlanto:app-language": uiLang });
    await page.addInitScript(fakeShellInitScript({ label: "meeting-recap", answers: RECAP, resetWindows: true }));
    await page.goto(server.origin + "/");
    await page.locator(".meeting-recap-session").first().waitFor();
    await page.getByTestId("recap-generate").click();
    await page.getByTestId("recap-sections").waitFor();
    return page;
  }

  async function recapStates(uiLang, scheme, scan) {
    const context = await browser.newContext({
      colorScheme: scheme,
      timezoneId: "Asia/Tokyo",
      viewport: { width: 920, height: 720 },
    });
    try {
      const page = await openRecap(context, uiLang);
      await scan(page, "recap");
      await page.getByTestId("recap-save").click();
      await page.getByTestId("recap-save-dialog").waitFor();
      await scan(page, "recap save dialog");
      await page.locator('[data-testid="recap-save-dialog"] button[type=submit]').click();
      await page.getByTestId("recap-save-dialog").waitFor({ state: "detached" });
      await page.getByTestId("recap-drawer-toggle").click();
      await page.getByTestId("recap-drawer").locator("button.danger").click();
      await page.getByTestId("recap-delete-dialog").waitFor();
      await scan(page, "recap delete confirmation");
    } finally {
      await context.close();
    }
  }

  // ---- keyboard ---------------------------------------------------------------

  /** Where focus is: the test id of the nearest marked element and whether it lies in `testid`. */
  const focusIn = (page, testid) =>
    page.evaluate((id) => {
      const a = document.activeElement;
      return !!a && a !== document.body && !!a.closest(`[data-testid="${id}"]`);
    }, testid);
  const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);

  /** Opens a dialog from its opener by key, walks Tab and Shift+Tab round it, closes it with Escape. */
  async function walkDialog(page, opener, dialog, where, problems) {
    await opener.focus();
    await page.keyboard.press("Enter");
    await page.getByTestId(dialog).waitFor();
    await page
      .waitForFunction((id) => document.activeElement?.closest(`[data-testid="${id}"]`), dialog, { timeout: 5000 })
      .catch(() => problems.push(`${where}: focus did not move into the dialog`));
    const stops = await page
      .getByTestId(dialog)
      .evaluate((d) => d.querySelectorAll("button, input, select, textarea, [tabindex]").length);
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let i = 0; i < stops + 2; i++) {
        await page.keyboard.press(key);
        if (!(await focusIn(page, dialog))) {
          problems.push(`${where}: ${key} ${i + 1} left the dialog`);
          break;
        }
      }
    }
    await page.keyboard.press("Escape");
    await page
      .getByTestId(dialog)
      .waitFor({ state: "detached", timeout: 5000 })
      .catch(() => problems.push(`${where}: Escape did not close the dialog`));
    if (!(await isFocused(opener))) problems.push(`${where}: focus did not return to the opener`);
  }

  test("keyboard: every dialog of the main, floating and recap windows takes focus, keeps Tab inside, closes on Escape and gives focus back", async () => {
    const problems = [];
    const main = await browser.newContext({ viewport: { width: 800, height: 600 } });
    try {
      const { page } = await openMain(main, { uiLang: "en", shell: { answers: HISTORY } });
      await page.getByTestId("listen-switch").waitFor();
      for (const [event, payload] of LAYOUT_CAPTIONS) await emit(page, event, payload);
      await page.locator(LAST_CAPTION_SELECTOR).waitFor({ state: "attached" });
      for (const [opener, dialog] of [
        ["language-summary", "language-dialog"],
        ["context-button", "context-dialog"],
        ["caption-appearance", "main-appearance-dialog"],
        ["caption-history", "history-dialog"],
        ["conversation-export", "export-dialog"],
      ])
        await walkDialog(page, page.getByTestId(opener), dialog, `main ${dialog}`, problems);
      await walkDialog(
        page,
        page.locator("#session-window-actions + button"),
        "audio-preflight-center",
        "main meeting preparation",
        problems,
      );
      await page.locator('.workspace-nav-item[data-page="records"]').click();
      await page.getByTestId("transcripts-list").waitFor();
      await script(page, "parse_transcript_sessions", { value: bundleOf([SESSIONS[0].file_name]) });
      await walkDialog(
        page,
        page.locator(".transcripts-row").first().locator(".transcripts-row-actions button").first(),
        "record-viewer",
        "main record viewer",
        problems,
      );
      await page.locator('.workspace-nav-item[data-page="resources"]').click();
      await walkDialog(
        page,
        page.getByTestId("context-pack-manage"),
        "context-pack-editor",
        "main context pack editor",
        problems,
      );
    } finally {
      await main.close();
    }
    const floating = await browser.newContext({ viewport: { width: 800, height: 600 } });
    try {
      const { subtitle } = await openPair(floating, "en");
      await walkDialog(
        subtitle,
        subtitle.getByTestId("subtitle-appearance"),
        "appearance-dialog",
        "floating appearance dialog",
        problems,
      );
      await walkDialog(
        subtitle,
        subtitle.getByTestId("subtitle-export"),
        "export-dialog",
        "floating export dialog",
        problems,
      );
    } finally {
      await floating.close();
    }
    const recap = await browser.newContext({ timezoneId: "Asia/Tokyo", viewport: { width: 920, height: 720 } });
    try {
      const page = await openRecap(recap, "en");
      await walkDialog(page, page.getByTestId("recap-save"), "recap-save-dialog", "recap save dialog", problems);
      // Saved, the drawer offers the delete confirmation.
      await page.getByTestId("recap-save").click();
      await page.locator('[data-testid="recap-save-dialog"] button[type=submit]').click();
      await page.getByTestId("recap-drawer-toggle").click();
      await walkDialog(
        page,
        page.getByTestId("recap-drawer").locator("button.danger"),
        "recap-delete-dialog",
        "recap delete confirmation",
        problems,
      );
      // The save dialog's name field has focus: typing names the recap.
      await page.getByTestId("recap-save").focus();
      await page.keyboard.press("Enter");
      await page.getByTestId("recap-save-dialog").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("type")), "text");
    } finally {
      await recap.close();
    }
    assert.deepEqual(problems, [], `\n${problems.join("\n")}`);
  });

  test("keyboard: a focused toast stays past its lifetime, F6 goes in and back, and closing it gives focus back", async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    try {
      const { page, problems } = await openMain(context, { uiLang: "en" });
      const listen = page.getByTestId("listen-switch");
      await listen.waitFor();
      const failStart = async () => {
        await script(page, "start_listen_pipeline", { error: "AUDIO_ROUTE_UNAVAILABLE: Zoom is not running" });
        await listen.focus();
        await page.keyboard.press("Enter");
        await page.locator(".toast.toast-error:not(.toast-exiting)").waitFor();
      };
      await failStart();
      assert.equal(await isFocused(listen), true);
      // F6 from the page: into the newest toast; its buttons follow one another by Tab.
      await page.keyboard.press("F6");
      assert.equal(await focusIn(page, "toast"), true, "F6 moves focus into the toast");
      await page.keyboard.press("Tab");
      assert.equal(await focusIn(page, "toast"), true, "Tab walks the toast's own buttons");
      // Well past the 4,800 ms lifetime it is still there while it has focus.
      await page.waitForTimeout(6500);
      assert.equal(await page.locator(".toast.toast-error:not(.toast-exiting)").count(), 1, "a focused toast stays");
      // F6 again: back where focus was; the toast then leaves by itself.
      await page.keyboard.press("F6");
      assert.equal(await isFocused(listen), true, "F6 gives focus back");
      await page.locator(".toast").waitFor({ state: "detached", timeout: 20000 });
      // Closed from the keyboard: focus goes back to the switch, not to the page body.
      await failStart();
      await page.keyboard.press("F6");
      await page.locator(".toast .toast-close").focus();
      await page.keyboard.press("Enter");
      await page.locator(".toast").waitFor({ state: "detached" });
      await page.waitForFunction(() => document.activeElement?.dataset.testid === "listen-switch", null, {
        timeout: 5000,
      });
      // Focus that leaves the toast for nothing (a click on the window's title) lets it go its way.
      await failStart();
      await page.keyboard.press("F6");
      assert.equal(await focusIn(page, "toast"), true);
      await page.locator(".workspace-header h1").click();
      assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
      await page.locator(".toast").waitFor({ state: "detached", timeout: 20000 });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("keyboard: F6 stays in an open dialog; a toast's way to another page asks before the editor's unsaved work goes", async () => {
    const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
    try {
      const packs = JSON.stringify({
        activePackId: null,
        activeListenPackId: null,
        activeSpeakPackId: null,
        editingPackId: PACK.id,
        packs: [PACK],
      });
      const { page, problems } = await openMain(context, {
        uiLang: "en",
        storage: { ...SIGNED_IN_STORAGE, "parlanto:meeting-context-packs": packs },
      });
      await page.getByTestId("main-view").waitFor();
      await page.locator('.workspace-nav-item[data-page="resources"]').click();
      await page.getByTestId("context-pack-manage").click();
      const editor = page.getByTestId("context-pack-editor");
      await editor.waitFor();
      const name = page.getByTestId("context-pack-name");
      await name.fill("Board prep");
      // An error toast over the editor (a start that fails, pressed in the page behind it).
      const action = page.locator(".toast:not(.toast-exiting) .toast-action").first();
      const raise = async () => {
        await page.locator(".toast").waitFor({ state: "detached", timeout: 20000 });
        await script(page, "start_listen_pipeline", { error: "AUDIO_ROUTE_UNAVAILABLE: Zoom is not running" });
        await page.evaluate(() => document.querySelector('[data-testid="listen-switch"]').click());
        await action.waitFor();
      };
      await raise();
      await name.focus();
      await page.keyboard.press("F6");
      assert.equal(await isFocused(name), true, "F6 leaves focus in the dialog");
      const confirm = page.getByTestId("context-pack-confirm");
      const pageShown = () => page.evaluate(() => document.querySelector(".workspace-page")?.dataset.page);
      // The scrim lies over the toast: it is pressed as a screen reader's activation presses it.
      const activate = () => action.evaluate((b) => b.click());
      await activate();
      await confirm.waitFor();
      assert.match(await confirm.innerText(), /Unsaved changes/);
      assert.equal(await pageShown(), "resources", "the page waits for the answer");
      await confirm.getByRole("button", { name: "Continue editing" }).click();
      await confirm.waitFor({ state: "detached" });
      assert.equal(await name.inputValue(), "Board prep", "Continue editing keeps the work");
      await raise();
      await activate();
      await confirm.getByRole("button", { name: "Discard changes" }).click();
      await editor.waitFor({ state: "detached" });
      assert.notEqual(await pageShown(), "resources", "the page goes once the work is discarded");
      assert.match(await page.evaluate(() => localStorage.getItem("parlanto:meeting-context-packs")), /"name":"[^"]*"/);
      assert.doesNotMatch(
        await page.evaluate(() => localStorage.getItem("parlanto:meeting-context-packs")),
        /Board prep/,
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("keyboard: the add-rule menu opens, moves and closes by keys without closing the editor; settings tabs and names", async () => {
    const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
    try {
      const { page, problems } = await openMain(context, { uiLang: "en", shell: { answers: HISTORY } });
      await page.getByTestId("main-view").waitFor();
      await page.locator('.workspace-nav-item[data-page="resources"]').click();
      await page.getByTestId("context-pack-manage").click();
      await page.getByTestId("context-pack-editor").waitFor();
      const caret = page.getByTestId("context-pack-add-menu");
      assert.match(
        await caret.getAttribute("aria-label"),
        /^Add rule: Batch paste table, Import CSV \/ TSV, Copy from existing pack$/,
      );
      const focusedItem = () =>
        page.evaluate(() =>
          document.activeElement?.getAttribute("role") === "menuitem"
            ? document.activeElement.textContent.trim()
            : null,
        );
      await caret.focus();
      await page.keyboard.press("Enter");
      await page.locator('[role="menu"]').waitFor();
      assert.equal(await focusedItem(), "Batch paste table");
      await page.keyboard.press("ArrowDown");
      assert.equal(await focusedItem(), "Import CSV / TSV");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("ArrowUp");
      assert.equal(await focusedItem(), "Copy from existing pack", "ArrowUp wraps to the last item");
      await page.keyboard.press("Home");
      assert.equal(await focusedItem(), "Batch paste table");
      await page.keyboard.press("End");
      assert.equal(await focusedItem(), "Copy from existing pack");
      await page.keyboard.press("Escape");
      await page.locator('[role="menu"]').waitFor({ state: "detached" });
      assert.equal(await isFocused(caret), true, "Escape gives focus back to the caret");
      assert.equal(
        await page.getByTestId("context-pack-editor").count(),
        1,
        "Escape in the menu leaves the editor open",
      );
      await page.keyboard.press("ArrowDown");
      assert.equal(await focusedItem(), "Batch paste table", "ArrowDown on the caret opens the menu");
      await page.keyboard.press("Tab");
      await page.locator('[role="menu"]').waitFor({ state: "detached" });
      assert.equal(
        await focusIn(page, "context-pack-editor"),
        true,
        "Tab leaves the menu for the next control of the editor",
      );
      await page.keyboard.press("Escape");
      await page.getByTestId("context-pack-editor").waitFor({ state: "detached" });

      // Settings tabs: one Tab stop; the arrows, Home and End select and focus.
      await page.locator('.workspace-nav-item[data-page="settings"]').click();
      const tab = (id) => page.getByTestId(`settings-tab-${id}`);
      assert.deepEqual(
        await page.locator('.settings-tabs [role="tab"]').evaluateAll((tabs) => tabs.map((t) => t.tabIndex)),
        [0, -1, -1],
      );
      await tab("general").focus();
      for (const [key, id] of [
        ["ArrowRight", "audio"],
        ["ArrowRight", "appearance"],
        ["ArrowRight", "general"],
        ["ArrowLeft", "appearance"],
        ["Home", "general"],
        ["End", "appearance"],
      ]) {
        await page.keyboard.press(key);
        await page.locator(`[data-testid="settings-tab-${id}"][aria-selected="true"]`).waitFor();
        assert.equal(await isFocused(tab(id)), true, `${key} focuses ${id}`);
      }
      // The voice library's tab list holds its two tabs only.
      await tab("audio").click();
      await page.getByTestId("voice-library").waitFor();
      assert.deepEqual(
        await page
          .locator('[data-testid="voice-library"] [role="tablist"] > *')
          .evaluateAll((els) => els.map((e) => e.getAttribute("role"))),
        ["tab", "tab"],
      );

      // History rows: each checkbox is named by the date and languages its row shows.
      await page.locator('.workspace-nav-item[data-page="records"]').click();
      await page.getByTestId("transcripts-list").waitFor();
      const row = page.locator(".transcripts-row").first();
      const shown = `${(await row.locator(".transcripts-row-time").textContent()).trim()}, ${(await row.locator(".transcripts-row-langs").textContent()).trim()}`;
      assert.equal(await row.locator("input[type=checkbox]").getAttribute("aria-label"), shown);
      assert.doesNotMatch(shown, /session-/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  for (const scheme of ["light", "dark"]) {
    test(`axe-core: no serious or critical violation in ${ALL_STATES.length} states of the main, floating and recap windows, ${LANGUAGES.join(" and ")} (${scheme})`, async () => {
      const found = [];
      const runs = [];
      const scannedBy = [];
      for (const uiLang of LANGUAGES) {
        const scanned = new Set();
        scannedBy.push([uiLang, scanned]);
        const scan = scanner(`(${uiLang}, ${scheme})`, found, scanned);
        runs.push(
          mainStates(uiLang, scheme, scan),
          firstStart(uiLang, scheme, scan),
          floatingStates(uiLang, scheme, scan),
          recapStates(uiLang, scheme, scan),
        );
      }
      await Promise.all(runs);
      console.log(`    scanned (${scheme}): ${ALL_STATES.join("; ")}`);
      for (const [uiLang, scanned] of scannedBy)
        assert.deepEqual([...scanned].sort(), [...ALL_STATES].sort(), `states scanned in ${uiLang}`);
      assert.deepEqual(found, [], `\n${found.join("\n")}`);
    });
  }
}
