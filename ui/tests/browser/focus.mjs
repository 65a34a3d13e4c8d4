// Where focus lands in the main window when the control a person pressed by
// key goes away, is replaced or becomes unavailable: in the page or region the
// press was in (the next row, the new item, the opener of what closed, the
// page's own first control), never the navigation beside it. And a busy
// control, pressed by Enter or Space, does nothing.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, seededPage, toneWavBase64 } from "./fixtures.mjs";
import { SESSIONS } from "./transcripts.mjs";
import { accessibleName, sharedNames, tabRound } from "../support/tabStops.mjs";

/** Where focus is, as a person would name it. Runs in the page. */
function focusedPlace() {
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement) return { body: true };
  const text = (s) => (s || "").trim().replace(/\s+/g, " ");
  return {
    body: false,
    testid: a.dataset.testid ?? "",
    name: text(a.getAttribute("aria-label") || a.textContent),
    inSidebar: !!a.closest(".workspace-sidebar"),
    inHeader: !!a.closest(".workspace-header"),
    inPage: !!a.closest(".workspace-page"),
    within: a.parentElement?.closest("[data-testid]")?.dataset.testid ?? "",
  };
}

export function registerFocusSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`) });
  const script = (page, cmd, planned) => page.evaluate(([c, p]) => window.__FAKE_SHELL__.script(c, p), [cmd, planned]);
  const callCount = (page, cmd) =>
    page.evaluate((c) => window.__FAKE_SHELL__.calls.filter((x) => x.cmd === c).length, cmd);

  async function openMain({ answers = {}, storage = {}, secrets = { refresh_token: "rt" }, updater } = {}) {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    await routeIdentity(context);
    await routeService(context, { voices: [], model: "m-1" });
    const { page, problems } = await seededPage(context, {
      "parlanto:language:speak-source": "en",
      "parlanto:language:speak-target": "ja",
      "parlanto:native-lang": "en",
      ...storage,
    });
    await page.addInitScript(fakeShellInitScript({ label: "main", secrets, answers, updater }));
    await page.goto(server.origin + "/");
    await page.getByTestId("main-view").waitFor();
    return { context, page, problems };
  }

  const goTo = (page, name) => page.locator(".workspace-nav-item", { hasText: name }).first().click();

  /** Focuses `locator` and presses `key` on it, as a keyboard user would; answers the element pressed. */
  async function pressOn(locator, key = "Enter") {
    const pressed = await locator.elementHandle();
    await locator.focus();
    await locator.press(key);
    return pressed;
  }

  /**
   * Where focus rests once it has left `pressed` (a control gone, replaced or
   * unavailable): waits until a usable element other than it holds focus.
   */
  async function landing(page, pressed) {
    await page.waitForFunction((gone) => {
      const a = document.activeElement;
      if (!a || a === document.body || a === gone) return false;
      return !a.disabled && a.getClientRects().length > 0;
    }, pressed);
    return page.evaluate(focusedPlace);
  }

  const where = (place) => JSON.stringify(place);

  /** One round by Tab from the element `css` answers: its stops, named (tests/support/tabStops.mjs). */
  async function roundFrom(page, css) {
    await page.locator(css).first().focus();
    return tabRound(
      (body, ...args) => page.evaluate(`(function () { ${body} }).apply(null, ${JSON.stringify(args)})`),
      () => page.keyboard.press("Tab"),
    );
  }
  const focusedName = (page) => page.evaluate(`(${accessibleName.toString()})(document.activeElement)`);

  test("keyboard: the pages' lists are one Tab stop each, no two stops share a name, the arrows move inside", async () => {
    const { context, page, problems } = await openMain({
      answers: { get_transcript_sessions: { value: SESSIONS }, get_transcript_retention_days: { value: 45 } },
    });
    try {
      // The session page with a meeting's captions.
      await goTo(page, "Current session");
      for (const n of [1, 2, 3, 4, 5])
        await page.evaluate(
          (i) => window.__FAKE_SHELL__.emit("realtime-segment", { original: `Line ${i}.`, translated: `第${i}行。` }),
          n,
        );
      await page.locator('[data-testid="session-panel"] .caption-entry').nth(4).waitFor();
      const lists = {
        "Current session": ["caption-items", "phrase-list"],
        "Session history": ["transcripts-list"],
        "Saved content": ["phrase-list"],
      };
      for (const [name, expected] of Object.entries(lists)) {
        await goTo(page, name);
        await page.locator(".workspace-page").waitFor();
        if (name === "Session history") await page.locator(".transcripts-row").nth(1).waitFor();
        if (name === "Saved content") await page.locator('[data-testid="phrase-card"]').nth(1).waitFor();
        const stops = await roundFrom(page, ".workspace-nav-item[aria-current=page]");
        assert.deepEqual(sharedNames(stops), [], `${name}: Tab stops sharing a name`);
        for (const list of expected) {
          const inList = stops.filter((s) => s.list === list);
          assert.ok(inList.length >= 1, `${name}: Tab reaches ${list}`);
          // One stop per list of that kind (the phrases come in two lists: mine and the built-in ones).
          const lists = await page.locator(`.${list}[data-roving]`).count();
          assert.equal(inList.length, lists, `${name}: ${list}: ${inList.map((s) => s.name).join(" | ")}`);
        }
      }

      // Session history's rows by the arrows: each button named with its session.
      await goTo(page, "Session history");
      const row = page.locator(".transcripts-row");
      await row.first().locator("input[type=checkbox]").focus();
      const time = async (n) => (await row.nth(n).locator(".transcripts-row-time").textContent()).trim();
      await page.keyboard.press("ArrowDown");
      assert.match(await focusedName(page), new RegExp(await time(1)));
      await page.keyboard.press("ArrowRight");
      assert.equal(
        await focusedName(page),
        `View original and translation ${await time(1)} ${(await row.nth(1).locator(".transcripts-row-langs").textContent()).trim()}`,
      );
      await page.keyboard.press("ArrowUp");
      assert.match(await focusedName(page), new RegExp(`^View original and translation ${await time(0)}`));
      await page.keyboard.press("End");
      assert.match(
        await focusedName(page),
        new RegExp(`^View original and translation ${await time((await row.count()) - 1)}`),
      );
      // Tab leaves the list from wherever the arrows left focus; Shift+Tab comes back to that control.
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => !!document.activeElement.closest(".transcripts-list")), false);
      await page.keyboard.press("Shift+Tab");
      assert.match(
        await focusedName(page),
        new RegExp(`^View original and translation ${await time((await row.count()) - 1)}`),
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("focus: Session history's Clear selection lands on Select all, in the page", async () => {
    const { context, page, problems } = await openMain({
      answers: { get_transcript_sessions: { value: SESSIONS }, get_transcript_retention_days: { value: 45 } },
    });
    try {
      await goTo(page, "Session history");
      await page.locator(".transcripts-row input[type=checkbox]").first().check();
      const clear = await pressOn(page.getByRole("button", { name: "Clear selection" }));
      const place = await landing(page, clear);
      assert.equal(place.name, "Select all", where(place));
      assert.equal(place.inPage, true, where(place));
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("focus: deleting a record lands on the next record, then the one before, then the empty list", async () => {
    const [first, second] = SESSIONS.filter((s) => s.segment_count > 0);
    const more = { ...second, file_name: "session-20260301080000.md", created_at: "2026-03-01T08:00:00+09:00" };
    const { context, page, problems } = await openMain({
      answers: {
        get_transcript_sessions: { value: [first, second, more] },
        get_transcript_retention_days: { value: 45 },
        "plugin:dialog|message": { value: "Delete" },
        delete_transcript_file: { value: null },
      },
    });
    const row = (file) => page.locator(`.transcripts-row[data-file="${file}"]`);
    const rowLabel = (file) => row(file).locator("input[type=checkbox]").getAttribute("aria-label");
    try {
      await goTo(page, "Session history");
      await row(more.file_name).waitFor();
      // [row deleted, rows the host lists after it, the row whose box takes focus]
      const steps = [
        [first, [second, more], second],
        [more, [second], second],
        [second, [], null],
      ];
      for (const [gone, left, next] of steps) {
        const expected = next ? await rowLabel(next.file_name) : null;
        await script(page, "get_transcript_sessions", { value: left });
        const del = await pressOn(row(gone.file_name).getByRole("button", { name: "Delete" }));
        await row(gone.file_name).waitFor({ state: "detached" });
        const place = await landing(page, del);
        if (next === second && left.length === 2) await shot(page, "focus-after-deleting-a-record");
        if (next) assert.equal(place.name, expected, `after deleting ${gone.file_name}: ${where(place)}`);
        else assert.equal(place.testid, "transcripts-empty", `after deleting the last record: ${where(place)}`);
        assert.equal(place.inPage, true, where(place));
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("focus: Save and generate speech for a new phrase lands on the new phrase", async () => {
    const { context, page, problems } = await openMain({
      answers: {
        text_to_speech: { value: toneWavBase64() },
        audio_file_exists: { value: false },
        save_audio_file: { value: "/home/u/.cache/com.parlanto.desktop/audio/phrase.wav" },
        translate: { value: "すぐ行きます" },
      },
    });
    try {
      await page.waitForFunction(() =>
        window.__FAKE_SHELL__.calls.some((c) => c.cmd === "set_server_auth_token" && c.args.token),
      );
      await goTo(page, "Saved content");
      await pressOn(page.getByTestId("phrase-add"));
      await page.getByTestId("phrase-original").fill("I'll be right there");
      await page.getByTestId("phrase-origin").selectOption("en");
      await pressOn(page.getByTestId("phrase-translate"));
      await page.waitForFunction(
        () => document.querySelector('[data-testid="phrase-translation"]')?.value === "すぐ行きます",
      );
      const save = await pressOn(page.getByTestId("phrase-save"));
      await page.getByTestId("phrase-editor").waitFor({ state: "detached" });
      const place = await landing(page, save);
      const card = page.getByTestId("phrase-list-custom").getByTestId("phrase-card").first();
      assert.equal(place.within, "phrase-card", where(place));
      assert.equal(
        await card.evaluate((c) => c.contains(document.activeElement)),
        true,
        `focus is in the new phrase's card: ${where(place)}`,
      );
      assert.match(await card.textContent(), /I'll be right there/);
      await shot(page, "focus-new-phrase");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("focus: the update notice's Retry stays in the notice; Close and Later land in the page", async () => {
    const { context, page, problems } = await openMain({
      updater: { offer: null, checkError: "network down" },
    });
    const notice = page.getByTestId("update-notice");
    try {
      // A check the person asked for fails: Retry, then Close.
      await goTo(page, "Settings");
      await pressOn(page.getByTestId("update-settings-check"));
      await notice.locator("[data-update-action=retry]").waitFor();
      const retry = await pressOn(notice.locator("[data-update-action=retry]"));
      let place = await landing(page, retry);
      assert.equal(place.within, "update-notice", `Retry: ${where(place)}`);
      await notice.locator("[data-update-action=retry]").waitFor();
      const close = await pressOn(notice.locator("[data-update-action=close]"));
      await notice.waitFor({ state: "detached" });
      place = await landing(page, close);
      assert.equal(place.inPage, true, `Close: ${where(place)}`);
      assert.equal(place.inSidebar, false, `Close: ${where(place)}`);

      // An offer on the session page: Later.
      await page.evaluate(() => window.__FAKE_SHELL__.setUpdater({ offer: { version: "9.9.9", notes: "n" } }));
      await goTo(page, "Settings");
      await pressOn(page.getByTestId("update-settings-check"));
      await goTo(page, "Current session");
      await page.locator("#app-update-notice-slot [data-update-action=later]").waitFor();
      const later = await pressOn(page.locator("#app-update-notice-slot [data-update-action=later]"));
      await notice.waitFor({ state: "detached" });
      place = await landing(page, later);
      assert.equal(place.inPage, true, `Later: ${where(place)}`);
      assert.equal(place.testid, "language-summary", `Later: ${where(place)}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("focus: Discard changes in the context pack editor gives focus back to Manage context packs", async () => {
    const { context, page, problems } = await openMain();
    try {
      await goTo(page, "Saved content");
      await pressOn(page.getByTestId("context-pack-manage"));
      await page.getByTestId("context-pack-editor").waitFor();
      await page.getByTestId("context-pack-new").click();
      await page.getByTestId("context-pack-create-name").fill("Board meeting");
      await page.getByTestId("context-pack-create-next").click();
      await pressOn(page.locator(".context-pack-close"));
      const discard = await pressOn(page.getByTestId("context-pack-confirm-action"));
      await page.getByTestId("context-pack-editor").waitFor({ state: "detached" });
      const place = await landing(page, discard);
      assert.equal(place.testid, "context-pack-manage", where(place));
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("focus: the listen switch pressed while signed out lands on the Account page's Sign in", async () => {
    const { context, page, problems } = await openMain({ secrets: {} });
    try {
      const listen = await pressOn(page.getByTestId("listen-switch"));
      await page.getByTestId("account-page").waitFor();
      const place = await landing(page, listen);
      await shot(page, "focus-listen-switch-signed-out");
      assert.equal(place.testid, "account-sign-in", where(place));
      assert.deepEqual(
        problems.filter((p) => !/AUTH_REQUIRED/.test(p)),
        [],
      );
    } finally {
      await context.close();
    }
  });

  test("focus: moving the conversation stays where it was pressed: the header, the session page", async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    await routeIdentity(context);
    await routeService(context, { voices: [], model: "m-1" });
    const open = async (label) => {
      const { page, problems } = await seededPage(context, { "parlanto:native-lang": "en" });
      await page.addInitScript(fakeShellInitScript({ label, resetWindows: label === "main" }));
      await page.goto(server.origin + "/");
      return { page, problems };
    };
    try {
      const { page: main, problems } = await open("main");
      await main.getByTestId("main-view").waitFor();
      const { page: subtitle, problems: subtitleProblems } = await open("subtitle");
      await subtitle.getByTestId("subtitle-syncing").waitFor();
      const owned = (owner) => subtitle.locator(`[data-testid="subtitle-view"][data-owner="${owner}"]`).waitFor();

      // Pressed in the header, it goes away with the conversation: the header's next control.
      const move = await pressOn(main.getByTestId("move-to-floating"));
      await main.getByTestId("conversation-moved").waitFor();
      await owned("subtitle");
      let place = await landing(main, move);
      await shot(main, "focus-after-move-to-floating");
      assert.equal(place.name, "Open meeting preparation", where(place));
      assert.equal(place.inHeader, true, where(place));

      // Pressed in the session page: the page's own landing, not the header.
      const back = await pressOn(main.getByTestId("move-back"));
      await main.getByTestId("move-to-floating").waitFor();
      await owned("main");
      place = await landing(main, back);
      await shot(main, "focus-after-move-back");
      assert.equal(place.testid, "language-summary", where(place));
      assert.equal(place.inPage, true, where(place));

      // Back from the floating window while main's focus was on "Move back": the control that moves it out again.
      await main.getByTestId("move-to-floating").click();
      await owned("subtitle");
      const gone = await main.getByTestId("move-back").elementHandle();
      await main.getByTestId("move-back").focus();
      await subtitle.getByTestId("subtitle-return").click();
      await owned("main");
      place = await landing(main, gone);
      assert.equal(place.testid, "move-to-floating", where(place));
      assert.deepEqual([...problems, ...subtitleProblems], []);
    } finally {
      await context.close();
    }
  });

  test("busy control: Enter and Space on a busy button run nothing and keep focus", async () => {
    const { context, page, problems } = await openMain({
      answers: {
        get_transcript_sessions: { value: SESSIONS },
        get_transcript_retention_days: { value: 45 },
      },
    });
    try {
      await goTo(page, "Session history");
      await page.getByTestId("session-total").filter({ hasText: /3/ }).waitFor();
      // The refresh is held by the host: the button reads as busy until it answers.
      await script(page, "get_transcript_sessions", { delayMs: 60_000, value: SESSIONS });
      const refresh = page.locator(".transcripts-history-header button");
      await pressOn(refresh);
      await page.locator('.transcripts-history-header button[aria-busy="true"]').waitFor();
      const before = await callCount(page, "get_transcript_sessions");
      // Every key a person activates a button with, pressed and released apart.
      const seen = await refresh.evaluate((el) => {
        const log = [];
        for (const type of ["keydown", "keypress", "keyup", "click"])
          el.ownerDocument.addEventListener(type, (e) => log.push(`${e.type}:${e.key ?? ""}`));
        window.__busySeen = log;
        return true;
      });
      assert.equal(seen, true);
      for (const key of ["Enter", "Space"]) {
        await page.keyboard.down(key);
        await page.keyboard.up(key);
      }
      assert.equal(await refresh.evaluate((el) => el === document.activeElement), true, "the busy button keeps focus");
      // Then a key that does act, so that anything the presses queued has run.
      await page.keyboard.press("Tab");
      await page.waitForFunction(() => window.__busySeen.some((e) => e.startsWith("keyup:Tab")));
      assert.equal(await callCount(page, "get_transcript_sessions"), before, "no refresh ran");
      assert.deepEqual(
        await page.evaluate(() =>
          window.__busySeen.filter((e) => /^(keydown|keypress|keyup):( |Enter)$|^click:/.test(e)),
        ),
        [],
        "the busy button let no Enter or Space reach the page",
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}
