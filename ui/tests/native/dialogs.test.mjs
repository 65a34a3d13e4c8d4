// Every modal dialog of the real windows keeps focus inside itself for the
// Tab keys a desktop sends: the keys go through the X server, so Shift+Tab
// arrives as ISO_Left_Tab (key "Unidentified", code "Tab"), as from a
// person's keyboard. From each dialog's first control Shift+Tab lands on its
// last, and Tab from there comes back to the first, each drawing the focus
// ring though the first control was focused as after a click. The context
// pack editor with unsaved work is left by keys only through its "Unsaved
// changes" question.
//
//   node ui/tests/native/run.mjs dialogs.test.mjs
import assert from "node:assert/strict";
import { contextPack, reloadEditingPack } from "./lib/app.mjs";
import { suite } from "./lib/suite.mjs";
import { moveToFloating, savedSession, writeTranscripts } from "./lib/history.mjs";
import { KEY, lastKey, press, settledFocus, typeText } from "./lib/keys.mjs";

const js = JSON.stringify;
const byId = (id) => `[data-testid="${id}"]`;

/**
 * The Tab stops of the dialog `css` in document order, as a keyboard reaches
 * them: shown, enabled, not inert or hidden from the accessibility tree, in
 * the tab order; a radio group counts at each of its radios.
 */
const stops = (css) => `
  const dialog = document.querySelector(${js(css)});
  if (!dialog) return null;
  const visible = (e) => {
    for (let n = e; n; n = n.parentElement) {
      if (n.hidden || n.inert || n.getAttribute("aria-hidden") === "true") return false;
      const s = getComputedStyle(n);
      if (s.display === "none" || s.visibility === "hidden") return false;
      if (n !== e && n.tagName === "DETAILS" && !n.open && !(e.tagName === "SUMMARY" && e.parentElement === n)) return false;
    }
    return e.getClientRects().length > 0;
  };
  return [...dialog.querySelectorAll("a[href], button, input, select, textarea, summary, [contenteditable], [tabindex]")]
    .filter((e) => e.tabIndex >= 0 && !e.disabled && e.type !== "hidden" && !e.closest("fieldset:disabled") && visible(e));`;
const STOPS_OF = (css) => `(() => {${stops(css)}})()`;

/** A short name of an element, for the messages. */
const NAME = `const name = (e) => e
  ? (e.dataset.testid || e.tagName.toLowerCase()) + ":" + (e.getAttribute("aria-label") || e.textContent || e.value || "").trim().replace(/\\s+/g, " ").slice(0, 40)
  : "nothing";`;

/**
 * From the first control of the dialog `css` in window `label`, Shift+Tab
 * must land on its last control and Tab from there on the first again.
 */
async function backwardTab(app, label, css, what) {
  await app.waitFor(label, `const s = ${STOPS_OF(css)}; return !!s && s.length > 1;`, {
    what: `${what}: its controls`,
  });
  const ends = await app.run(
    label,
    `const s = ${STOPS_OF(css)}; s[0].focus();
     ${NAME}
     return { first: name(s[0]), last: name(s.at(-1)), focused: document.activeElement === s[0] };`,
    css,
  );
  assert.ok(ends.focused, `${what}: its first control (${ends.first}) takes focus`);
  const where = `const d = document.querySelector(arguments[0]); const s = ${STOPS_OF(css)};
    const a = document.activeElement; ${NAME}
    return { inside: !!d && d.contains(a), first: a === s[0], last: a === s.at(-1), ring: a.matches(":focus-visible"),
      at: name(a === document.body ? null : a) };`;
  await press(app, label, KEY.shiftTab);
  // As a desktop's keyboard sends it: not the "Tab" key value WebDriver gives.
  const sent = await lastKey(app, label);
  assert.ok(sent.code === "Tab" && sent.shiftKey, `Shift+Tab arrived as ${js(sent)}`);
  await settledFocus(app, label);
  await app.screenshot(label, `shift-tab-${what.replace(/[^a-z]+/gi, "-")}`).catch(() => {});
  const back = await app.run(label, where, css);
  assert.ok(back.inside, `${what}: Shift+Tab from ${ends.first} left the dialog (focus on ${back.at})`);
  assert.ok(
    back.last,
    `${what}: Shift+Tab from ${ends.first} landed on ${back.at}, not on the last control ${ends.last}`,
  );
  // The first control was focused by script, as after a click: the key's move must still be seen.
  assert.ok(back.ring, `${what}: Shift+Tab landed on ${back.at} without the focus ring`);
  await press(app, label, KEY.tab);
  await settledFocus(app, label);
  const on = await app.run(label, where, css);
  assert.ok(on.inside && on.first, `${what}: Tab from ${ends.last} landed on ${on.at}, not on ${ends.first}`);
  assert.ok(on.ring, `${what}: Tab landed on ${on.at} without the focus ring`);
}

/** Closes the dialog `css` with Escape (by script when a failed check left focus elsewhere). */
async function closeDialog(app, label, css, escape = true) {
  const open = () => app.run(label, `return !!document.querySelector(${js(css)});`);
  if (!(await open())) return;
  if (escape) {
    await app.run(
      label,
      `const d = document.querySelector(arguments[0]); if (!d.contains(document.activeElement)) (d.querySelector("button, input, select, textarea, [tabindex]") ?? d).focus();`,
      css,
    );
    await press(app, label, KEY.escape);
  }
  await app.waitFor(label, `return !document.querySelector(${js(css)});`, { what: `${css} closed` });
}

async function showPage(app, page) {
  const item = `.workspace-nav-item[data-page="${page}"]`;
  await app.waitFor("main", `return !!document.querySelector(${js(item)});`, {
    what: "the sidebar",
    timeoutMs: 60_000,
  });
  await app.click("main", `.workspace-nav-item[data-page="${page}"]`);
  await app.waitFor("main", `return !!document.querySelector('.workspace-page[data-page="${page}"]');`, {
    what: `the ${page} page`,
  });
}

suite("dialogs: first run", { app: { onboarded: false } }, (test) => {
  test("the disclaimer and the first-launch dialog: Shift+Tab from the first control lands on the last", async ({
    app,
  }) => {
    await app.waitFor("main", `return !!document.querySelector('${byId("disclaimer-dialog")}');`, {
      what: "the disclaimer",
    });
    const failed = [];
    const check = (css, what) => backwardTab(app, "main", css, what).catch((error) => failed.push(error.message));
    await check(byId("disclaimer-dialog"), "the disclaimer");
    await app.click("main", byId("disclaimer-checkbox"));
    await app.waitFor("main", `return !document.querySelector('${byId("disclaimer-agree")}').disabled;`, {
      what: "Agree enabled",
    });
    await app.click("main", byId("disclaimer-agree"));
    await app.waitFor("main", `return !!document.querySelector('${byId("first-launch-dialog")}');`, {
      what: "the first-launch dialog",
    });
    await check(byId("first-launch-dialog"), "the first-launch dialog");
    assert.deepEqual(failed, [], failed.join("\n"));
  });
});

const PACK = contextPack({ id: "pack-dialogs" });

suite("dialogs", { app: {} }, (test) => {
  test("each dialog of the main window: Shift+Tab from the first control lands on the last", async ({ app }) => {
    // A saved session, so the history page has a record to export.
    writeTranscripts(app, savedSession([{ original: "We ship on Friday.", translated: "金曜日に出荷します。" }]));
    const dialogs = [
      { what: "meeting settings", page: "session", opener: byId("context-button"), dialog: byId("context-dialog") },
      {
        what: "the full conversation",
        page: "session",
        opener: byId("caption-history"),
        dialog: byId("history-dialog"),
      },
      { what: "languages", page: "session", opener: byId("language-summary"), dialog: byId("language-dialog") },
      {
        what: "Subtitles & windows",
        page: "session",
        opener: byId("caption-appearance"),
        dialog: byId("main-appearance-dialog"),
      },
      {
        what: "meeting preparation",
        page: "session",
        opener: ".workspace-header-actions > button[aria-pressed]:not([data-testid])",
        dialog: byId("audio-preflight-center"),
      },
      { what: "export", page: "records", opener: ".transcripts-row button.icon", dialog: byId("export-dialog") },
    ];
    const failed = [];
    for (const d of dialogs) {
      await showPage(app, d.page);
      await app.waitFor("main", `const b = document.querySelector(${js(d.opener)}); return !!b && !b.disabled;`, {
        what: `the opener of ${d.what}`,
      });
      await app.click("main", d.opener);
      await app.waitFor("main", `return !!document.querySelector(${js(d.dialog)});`, { what: d.what });
      try {
        await backwardTab(app, "main", d.dialog, d.what);
      } catch (error) {
        failed.push(error.message);
      } finally {
        await closeDialog(app, "main", d.dialog);
      }
    }
    assert.deepEqual(failed, [], failed.join("\n"));
  });

  test("the floating window's Subtitles & windows: Shift+Tab from the first control lands on the last", async ({
    app,
  }) => {
    await showPage(app, "session");
    await moveToFloating(app);
    try {
      await app.click("subtitle", byId("subtitle-appearance"));
      await app.waitFor("subtitle", `return !!document.querySelector('${byId("appearance-dialog")}');`, {
        what: "the floating window's Subtitles & windows",
      });
      try {
        await backwardTab(app, "subtitle", byId("appearance-dialog"), "the floating window's Subtitles & windows");
      } finally {
        await closeDialog(app, "subtitle", byId("appearance-dialog"));
      }
    } finally {
      await app.click("subtitle", byId("subtitle-return"));
      await app.waitFor("main", `return !document.querySelector('${byId("conversation-moved")}');`, {
        what: "the conversation back in the main window",
        timeoutMs: 30_000,
      });
    }
  });

  test("the context pack editor with unsaved work: Shift+Tab stays in it, and every way out by keys asks first", async ({
    app,
  }) => {
    const editor = byId("context-pack-editor");
    const confirm = byId("context-pack-confirm");
    await reloadEditingPack(app, PACK);
    await showPage(app, "resources");
    await app.click("main", byId("context-pack-manage"));
    await app.waitFor("main", `return !!document.querySelector(${js(editor)});`, { what: "the context pack editor" });
    try {
      await backwardTab(app, "main", editor, "the context pack editor");
      // Unsaved work, typed: the pack's name changed.
      await app.waitFor("main", `return !!document.querySelector('${byId("context-pack-name")}');`, {
        what: "the pack's name field",
      });
      await app.run("main", `const n = document.querySelector('${byId("context-pack-name")}'); n.focus(); n.select();`);
      await typeText(app, "main", "Board prep");
      await app.waitFor(
        "main",
        `return document.querySelector('${byId("context-pack-name")}').value === "Board prep";`,
        {
          what: "the new name typed",
        },
      );
      const unsavedShown = `const c = document.querySelector(${js(confirm)});
        return !!c && c.innerText.includes("Unsaved changes") && c.contains(document.activeElement);`;
      const workKept = `return !!document.querySelector(${js(editor)}) && document.querySelector('${byId("context-pack-name")}')?.value === "Board prep";`;
      // Each way out by keys: Escape, the header's Close and the footer's Cancel.
      const ways = [
        { what: "Escape", keys: [KEY.escape] },
        { what: "the header's Close", focus: "close", keys: [KEY.enter] },
        { what: "Cancel", focus: "Cancel", keys: [KEY.space] },
      ];
      for (const way of ways) {
        if (way.focus) {
          const button =
            way.focus === "close"
              ? `document.querySelector('${editor} .context-pack-close')`
              : `[...document.querySelectorAll('${editor} .context-pack-footer-buttons button')].find((b) => b.textContent.trim() === ${js(way.focus)})`;
          assert.ok(
            await app.run("main", `const b = ${button}; b.focus(); return document.activeElement === b;`),
            `${way.what} takes focus`,
          );
        } else await app.run("main", `document.querySelector('${byId("context-pack-name")}').focus();`);
        await press(app, "main", ...way.keys);
        await settledFocus(app, "main");
        const state = await app.run(
          "main",
          `return { confirm: (() => {${unsavedShown}})(), kept: (() => {${workKept}})() };`,
        );
        assert.ok(state.kept, `${way.what}: the unsaved work was dropped`);
        assert.ok(state.confirm, `${way.what}: no "Unsaved changes" question`);
        if (way.what === "Escape") await backwardTab(app, "main", confirm, `"Unsaved changes"`);
        // "Continue editing": back in the editor, the work kept.
        await press(app, "main", KEY.escape);
        await app.waitFor("main", `return !document.querySelector(${js(confirm)});`, { what: "the question closed" });
        assert.ok(await app.run("main", workKept), `${way.what}: the work is kept after Continue editing`);
      }
      // Discarding by keys closes the editor; the stored pack keeps its name.
      await app.run("main", `document.querySelector('${byId("context-pack-name")}').focus();`);
      await press(app, "main", KEY.escape);
      await app.waitFor("main", `return !!document.querySelector(${js(confirm)});`, { what: "the question" });
      await app.run("main", `document.querySelector('${byId("context-pack-confirm-action")}').focus();`);
      await press(app, "main", KEY.enter);
      await app.waitFor("main", `return !document.querySelector(${js(editor)});`, { what: "the editor closed" });
      assert.match(
        await app.run("main", `return localStorage.getItem("parlanto:meeting-context-packs");`),
        /"name":"Launch review"/,
      );
    } finally {
      await app.run(
        "main",
        `const c = document.querySelector('${byId("context-pack-confirm-action")}'); if (c) c.click();
         document.querySelector('${editor} .context-pack-close')?.click();`,
      );
      await app.run("main", `document.querySelector('${byId("context-pack-confirm-action")}')?.click();`);
      await closeDialog(app, "main", editor, false);
    }
  });
});
