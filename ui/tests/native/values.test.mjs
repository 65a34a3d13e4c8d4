// A control's name is its label alone; its value is its value. In the real
// WebKitGTK windows, with the accessibility bus read by a client kept open
// for the test's life (as a screen reader keeps it: what it read once stays
// as it was read until the bus tells it of a change):
//
// - every select and slider a person meets is found in the page (in every
//   page and tab of the main window, the dialogs the pages open, the floating
//   window's "Subtitles & windows" with its colour channels, the recap window
//   and the first launch) and must be on the bus under its label's words
//   alone, never with its value in its name ("File format Markdown",
//   "Subtitle font size 18px 18"); so must every text field met there
//   ("Pack name Launch review"). Each select and slider is then changed by an arrow key
//   through the X server, and the reader that met it must hear the new value
//   (the engine tells a select's choice by its list's selection and a
//   slider's by its value; a name that changes in place is never told) with
//   the same name; the key back puts it as it was;
// - a busy control is busy, never disabled: across one change the bus tells
//   no enabled or sensitive flip of the diagnostics switch, "Check
//   connection" or the history's Refresh, and the retention select and the
//   switch show the person's choice at once, with no value told back and
//   forth (30 → 60 → 30 → 60).
//
//   node ui/tests/native/run.mjs values.test.mjs
import assert from "node:assert/strict";
import { readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { cachingReader, listenOnBus } from "./lib/atspi.mjs";
import { KEY, press } from "./lib/keys.mjs";
import { contextPack, reloadEditingPack, resize } from "./lib/app.mjs";
import { closeDialog, moveToFloating, returnToMain, savedSession, writeTranscripts } from "./lib/history.mjs";
import { paths } from "./lib/paths.mjs";
import { showPage } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";

const js = JSON.stringify;

/**
 * The selects and sliders shown inside `scope` (a selector; the page outside
 * any dialog without one), each marked by data-values-at, with the words of
 * its label alone (what names it by aria-labelledby or aria-label, else its
 * label's text without the controls and hidden parts in it), its value as
 * the page shows it, and the key that changes it (the next choice, else the
 * one before).
 */
const CONTROLS = `
  const scope = arguments[0];
  const words = (t) => (t || "").replace(/\\s+/g, " ").trim();
  const DIALOG = '[role="dialog"], [role="alertdialog"]';
  const shown = (e) => e.getClientRects().length > 0 && e.checkVisibility({ visibilityProperty: true }) && !e.closest('[aria-hidden="true"], [inert]');
  const root = scope ? document.querySelector(scope) : document.body;
  if (!root) return null;
  const labelOf = (c) => {
    const by = c.getAttribute("aria-labelledby");
    if (by && by.trim()) return words(by.trim().split(/\\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" "));
    if (c.getAttribute("aria-label")?.trim()) return words(c.getAttribute("aria-label"));
    const label = c.labels?.[0] ?? c.closest("label");
    if (label) {
      const copy = label.cloneNode(true);
      copy.querySelectorAll('select, input, textarea, output, [aria-hidden="true"]').forEach((x) => x.remove());
      return words(copy.textContent);
    }
    return words(c.title);
  };
  let at = Number(document.documentElement.dataset.valuesNext || 0);
  const TEXT = 'input:is(:not([type]), [type="text"], [type="search"], [type="email"], [type="url"], [type="tel"]), textarea';
  return [...root.querySelectorAll('select, input[type="range"], ' + TEXT)]
    .filter((c) => shown(c) && (scope || !c.closest(DIALOG)))
    .map((c) => {
      if (!c.dataset.valuesAt) c.dataset.valuesAt = String(at++);
      document.documentElement.dataset.valuesNext = String(at);
      const select = c.tagName === "SELECT";
      // A text field: its name is checked, its value is typed, not chosen.
      if (c.matches(TEXT)) return { at: c.dataset.valuesAt, role: "entry", label: labelOf(c), value: c.value, testid: c.dataset.testid || "", key: "", back: "" };
      const options = select ? [...c.options] : [];
      const next = options.findIndex((o, i) => i > c.selectedIndex && !o.disabled) >= 0;
      const before = options.findIndex((o, i) => i < c.selectedIndex && !o.disabled) >= 0;
      const value = select ? words(c.selectedOptions[0]?.textContent) : String(Number(c.value));
      return {
        at: c.dataset.valuesAt,
        role: select ? "combo box" : "slider",
        label: labelOf(c),
        value,
        testid: c.dataset.testid || "",
        busy: c.getAttribute("aria-busy") === "true" || c.getAttribute("aria-disabled") === "true" || c.disabled,
        key: select ? (next ? "down" : before ? "up" : "") : Number(c.value) < Number(c.max || 100) ? "right" : "left",
        back: select ? (next ? "up" : "down") : Number(c.value) < Number(c.max || 100) ? "left" : "right",
      };
    });`;

/** The control marked `at`, read again as CONTROLS reads it (null when it is gone). */
const CONTROL = (at) => `
  const c = document.querySelector('[data-values-at="${at}"]');
  if (!c || !c.isConnected) return null;
  const words = (t) => (t || "").replace(/\\s+/g, " ").trim();
  const by = c.getAttribute("aria-labelledby");
  const label = by && by.trim()
    ? words(by.trim().split(/\\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" "))
    : c.getAttribute("aria-label")?.trim() ? words(c.getAttribute("aria-label"))
    : c.labels?.[0] ?? c.closest("label") ? (() => { const copy = (c.labels?.[0] ?? c.closest("label")).cloneNode(true); copy.querySelectorAll('select, input, textarea, output, [aria-hidden="true"]').forEach((x) => x.remove()); return words(copy.textContent); })()
    : words(c.title);
  return {
    label,
    value: c.tagName === "SELECT" ? words(c.selectedOptions[0]?.textContent) : String(Number(c.value)),
    busy: c.getAttribute("aria-busy") === "true" || c.getAttribute("aria-disabled") === "true" || c.disabled,
  };`;

/** What the bus's windows are called, by the window label of the page. */
const WINDOW_TITLES = { main: "Parlanto", subtitle: "Live Translation" };

class ValueCheck {
  constructor(app, reader, bus) {
    this.app = app;
    this.reader = reader;
    this.bus = bus;
    this.met = new Set();
    this.faults = [];
    this.places = [];
  }

  /** The bus nodes of `role` that the reader now has for window `label` (every window if its title is unknown). */
  async nodes(label, role) {
    const windows = await this.reader.windows();
    const title = WINDOW_TITLES[label];
    const all = title && windows.has(title) ? windows.get(title) : [...windows.values()].flat();
    return all.filter((n) => n.role === role);
  }

  /**
   * The reader's node for control `c` (the nth of its role named by its label
   * in DOM order), or the one named by its label with more after it.
   */
  static pick(nodes, c, nth) {
    const exact = nodes.filter((n) => n.name === c.label);
    if (exact[nth]) return { node: exact[nth], exact: true };
    const wider = nodes.filter((n) => c.label && n.name.startsWith(c.label) && n.name !== c.label);
    return { node: wider[nth - exact.length] ?? wider[0] ?? null, exact: false };
  }

  fault(text) {
    this.faults.push(text);
    console.log(`    ${text}`);
  }

  /** Checks every select and slider shown at `place` in window `label` (inside `scope`, a dialog, if given). */
  async place(label, place, scope = null) {
    const controls = await this.app.run(label, CONTROLS, scope);
    assert.ok(controls, `${place}: no ${scope}`);
    const fresh = controls.filter((c) => !this.met.has(`${label}|${c.role}|${c.testid || c.label}`));
    this.places.push(`${label}\t${place}\t${controls.map((c) => `${c.role} "${c.label}"`).join(", ") || "(none)"}`);
    if (!fresh.length) return;
    // The reader meets them here: one walk, as a reader reads what it comes to.
    for (const c of fresh) {
      this.met.add(`${label}|${c.role}|${c.testid || c.label}`);
      const nth = controls.filter((o) => o.role === c.role && o.label === c.label).indexOf(c);
      await this.named(label, place, c, nth);
      await this.changed(label, place, c, nth);
    }
  }

  /** The reader hears `c` by its label alone, with the value the page shows. */
  async named(label, place, c, nth) {
    if (!c.label) return this.fault(`${place}: a ${c.role} with no label (value "${c.value}")`);
    const { node, exact } = ValueCheck.pick(await this.nodes(label, c.role), c, nth);
    if (!node) return this.fault(`${place}: no ${c.role} "${c.label}" on the bus`);
    if (!exact)
      return this.fault(
        `${place}: the ${c.role} "${c.label}" is named "${node.name}" on the bus, its value "${c.value}" in its name`,
      );
    if (c.role !== "entry" && node.value !== c.value)
      this.fault(
        `${place}: the ${c.role} "${c.label}" is told with the value "${node.value}", the page shows "${c.value}"`,
      );
  }

  /** Waits until the control marked `at` is not busy; answers it as read then. */
  async idle(label, at) {
    await this.app
      .waitFor(label, `const c = (() => { ${CONTROL(at)} })(); return !c || !c.busy;`, {
        what: "the control at rest",
        timeoutMs: 30_000,
      })
      .catch(() => {});
    return this.app.run(label, CONTROL(at));
  }

  /** Presses `key` on the control marked `at` and waits until its value is no longer `from`; answers it then. */
  async pressOn(label, at, key, from) {
    await this.app.run(
      label,
      `const c = document.querySelector('[data-values-at="${at}"]'); c.scrollIntoView({ block: "center" }); c.focus();`,
    );
    await this.app.waitFor(label, `return document.activeElement?.dataset.valuesAt === ${js(at)};`, {
      what: "focus on the control",
    });
    await press(this.app, label, KEY[key]);
    await this.app
      .waitFor(label, `const c = (() => { ${CONTROL(at)} })(); return !c || c.value !== ${js(from)};`, {
        what: "the value changed",
        timeoutMs: 10_000,
      })
      .catch(() => {});
    return this.app.run(label, CONTROL(at));
  }

  /**
   * Changes `c` by its arrow key: the reader that met it must be told the
   * change (its list's selection or its value, or the control read anew) and
   * hear the new value under the same name. The key back puts it as it was.
   */
  async changed(label, place, c, nth) {
    if (!c.key) return; // one choice only
    const before = await this.idle(label, c.at);
    if (!before || before.busy) return this.fault(`${place}: the ${c.role} "${c.label}" stays busy`);
    const mark = this.bus.mark();
    const after = await this.pressOn(label, c.at, c.key, before.value);
    if (!after) return; // a choice that closes its place
    if (after.value === before.value)
      return this.fault(`${place}: ${c.key} does not change the ${c.role} "${c.label}" (${before.value})`);
    const told = (e) =>
      (c.role === "combo box" &&
        ((e.type.startsWith("object:selection-changed") && e.role === "menu") ||
          (e.type.startsWith("object:state-changed:selected") && e.detail1 === 1 && e.name === after.value))) ||
      (c.role === "slider" && e.type === "object:property-change:accessible-value" && e.role === "slider") ||
      (e.type.startsWith("object:children-changed:add") && e.child?.role === c.role);
    await this.bus.event(told, { from: mark, timeoutMs: 15_000, what: "the change" }).catch(() =>
      this.fault(
        `${place}: nothing on the bus tells the ${c.role} "${c.label}" changed to "${after.value}"; told meanwhile: ` +
          js(
            this.bus
              .events(mark)
              .map((e) => `${e.type} ${e.detail1} ${e.role} "${e.name}"`)
              .slice(0, 30),
          ),
      ),
    );
    // The reader that met it hears the new value, by its name alone.
    let heard = null;
    for (const until = Date.now() + 30_000; ;) {
      const now = (await this.app.run(label, CONTROL(c.at))) ?? after;
      const { node, exact } = ValueCheck.pick(await this.nodes(label, c.role), { ...c, label: now.label }, nth);
      heard = node ? `"${node.name}" with the value "${node.value}"` : "nothing";
      if (node && exact && node.value === now.value) break;
      if (Date.now() > until) {
        this.fault(
          `${place}: after ${c.key}, a reader that met the ${c.role} "${now.label}" hears ${heard}; the page shows "${now.value}"`,
        );
        break;
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    const settled = await this.idle(label, c.at);
    if (settled) await this.pressOn(label, c.at, c.back, settled.value);
    await this.idle(label, c.at);
  }

  /** Fails on every fault found; the places and their controls are written to the artifacts. */
  report(name) {
    writeFileSync(
      join(paths.artifacts, `values-${name}.txt`),
      ["# window, place, the selects and sliders found", ...this.places, "", "# faults", ...this.faults, ""].join("\n"),
    );
    assert.deepEqual(this.faults, [], `see values-${name}.txt`);
  }
}

const BUS_EVENTS = [
  "object:state-changed",
  "object:selection-changed",
  "object:property-change:accessible-value",
  "object:children-changed:add",
];

suite("values: first launch", { app: { onboarded: false } }, (test) => {
  test("the first launch's language selects are named by their labels and heard with their new values", async ({
    app,
  }) => {
    await app.waitFor("main", `return !!document.querySelector('[data-testid="disclaimer-dialog"]');`, {
      what: "the disclaimer",
      timeoutMs: 60_000,
    });
    await app.click("main", '[data-testid="disclaimer-checkbox"]');
    await app.click("main", '[data-testid="disclaimer-agree"]');
    await app.waitFor("main", `return !!document.querySelector('[data-testid="first-launch-my-language"]');`, {
      what: "the first launch",
    });
    const reader = await cachingReader();
    const bus = await listenOnBus("com.parlanto.desktop", ...BUS_EVENTS);
    try {
      const check = new ValueCheck(app, reader, bus);
      await check.place("main", "first launch", '[role="dialog"]');
      assert.ok(check.met.size >= 2, check.places.join("\n"));
      await app.screenshot("main", "values-first-launch");
      check.report("first-launch");
    } finally {
      await bus.stop();
      await reader.stop();
    }
  });
});

const PACK = contextPack({ id: "pack-values", languagePair: { a: "zh", b: "en" } });

suite("values", { app: { env: { TZ: "UTC" } } }, (test) => {
  test("every select, slider and text field is named by its label alone; a reader that met one hears its new value", async ({
    app,
    undo,
  }) => {
    writeTranscripts(
      app,
      savedSession([
        { original: "We ship on Friday.", translated: "金曜日に出荷します。" },
        { original: "The budget is fixed.", translated: "予算は確定です。" },
      ]),
    );
    await resize(app, "main", 800, 600);
    await reloadEditingPack(app, PACK);
    await app.waitFor("main", `return !!document.querySelector('.workspace-nav-item[data-page]');`);
    const reader = await cachingReader();
    undo(() => reader.stop());
    const bus = await listenOnBus("com.parlanto.desktop", ...BUS_EVENTS);
    undo(() => bus.stop());
    const check = new ValueCheck(app, reader, bus);
    const dialog = (testid) => `[data-testid="${testid}"]`;
    const opened = async (label, what, css, open) => {
      await open();
      await app.waitFor(label, `return !!document.querySelector(${js(css)})?.getClientRects().length;`, { what });
      await check.place(label, what, css);
    };
    try {
      // Every page of the main window and every tab of a page.
      const pages = await app.run(
        "main",
        `return [...document.querySelectorAll(".workspace-nav-item[data-page]")].map((e) => e.dataset.page);`,
      );
      assert.ok(pages.length >= 5, js(pages));
      for (const page of pages) {
        await showPage(app, page);
        await check.place("main", `the ${page} page`);
        const tabs = await app.run(
          "main",
          `return [...document.querySelectorAll('.workspace-page [role="tab"]')].map((t) => t.id).filter(Boolean);`,
        );
        for (const tab of tabs) {
          await app.run("main", `document.getElementById(${js(tab)}).click();`);
          await app.waitFor(
            "main",
            `return document.getElementById(${js(tab)})?.getAttribute("aria-selected") === "true";`,
          );
          await check.place("main", `the ${page} page, tab ${tab}`);
        }
      }

      // The dialogs the pages open.
      await showPage(app, "session");
      const language = dialog("language-dialog");
      await opened("main", "the language dialog", language, () => app.click("main", dialog("language-summary")));
      // Its other mode shows the other selects.
      await app.run("main", `document.querySelector('${language} input[type=radio]:not(:checked)').click();`);
      await check.place("main", "the language dialog, its other mode", language);
      await closeDialog(app, "main", language, `${language} .panel-actions button:not(.primary)`);

      await showPage(app, "records");
      const exportDialog = dialog("export-dialog");
      await opened("main", "the export dialog", exportDialog, () => app.click("main", ".transcripts-row button.icon"));
      await closeDialog(app, "main", exportDialog, `${exportDialog} .panel-actions button:not(.primary)`);
      const viewer = dialog("record-viewer");
      await opened("main", "the record viewer", viewer, () =>
        app.run(
          "main",
          `[...document.querySelectorAll(".transcripts-row button")].find((b) => b.textContent.trim() === "View original and translation").click();`,
        ),
      );
      await app.run("main", `document.activeElement?.blur();`);
      await press(app, "main", KEY.escape);
      await app.waitFor("main", `return !document.querySelector(${js(viewer)});`, { what: "the viewer closed" });

      await showPage(app, "help");
      const report = '[role="dialog"]:has(#diagnostic-repro)';
      await opened("main", "the diagnostic report dialog", report, () =>
        app.click("main", dialog("open-diagnostic-report")),
      );
      await press(app, "main", KEY.escape);
      await app.waitFor("main", `return !document.querySelector(${js(report)});`, { what: "the report dialog closed" });

      await showPage(app, "settings");
      const prep = dialog("audio-preflight-center");
      await opened("main", "meeting preparation", prep, () =>
        app.run(
          "main",
          `for (const t of document.querySelectorAll('.workspace-page [role="tab"]')) {
             t.click();
             const b = document.querySelector('[data-testid="settings-open-preparation"]');
             if (b) return b.click();
           }`,
        ),
      );
      await press(app, "main", KEY.escape);
      await app.waitFor("main", `return !document.querySelector(${js(prep)});`, { what: "meeting preparation closed" });

      // The context pack editor, on the pack it edits, with its trial open.
      await showPage(app, "resources");
      await app.click("main", dialog("context-pack-manage"));
      const editor = dialog("context-pack-editor");
      await app.waitFor("main", `return !!document.querySelector('${editor} [data-testid="context-pack-item"]');`, {
        what: "the context pack editor",
      });
      await app.click("main", `${editor} [data-testid="context-pack-item"]`);
      await app.waitFor(
        "main",
        `return !!document.querySelector('${editor} [data-testid="context-pack-footer-trial"]');`,
      );
      await app.click("main", `${editor} [data-testid="context-pack-footer-trial"]`);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="context-pack-trial-text"]');`);
      await check.place("main", "the context pack editor", editor);
      // The editor is left by loading the page again (its draft changed and was put back).
      await reloadEditingPack(app, PACK);
      await app.waitFor("main", `return !!document.querySelector('.workspace-nav-item[data-page]');`);

      // The recap window, with the saved session.
      await showPage(app, "records");
      await app.click("main", '[data-testid="meeting-recap-open"]');
      await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length > 0;`, {
        what: "the recap window's session",
      });
      await app.waitVisible("meeting-recap", true);
      await check.place("meeting-recap", "the recap window");
      await app.click("meeting-recap", '[data-testid="recap-close"]');

      // The floating window holding the conversation, and its Subtitles & windows with the colour channels.
      await showPage(app, "session");
      await moveToFloating(app, '[data-testid="subtitle-appearance"]');
      undo(() => returnToMain(app));
      await check.place("subtitle", "the floating window");
      const appearance = dialog("appearance-dialog");
      await app.click("subtitle", dialog("subtitle-appearance"));
      undo(() => closeDialog(app, "subtitle", appearance, dialog("appearance-done")));
      await app.waitFor("subtitle", `return !!document.querySelector(${js(appearance)});`, {
        what: "Subtitles & windows",
      });
      await app.run(
        "subtitle",
        `[...document.querySelectorAll('${appearance} button')].find((b) => b.getAttribute("aria-expanded") === "false" && b.textContent.trim() === "RGB color channels").click();`,
      );
      await app.waitFor(
        "subtitle",
        `return document.querySelectorAll('${appearance} input[type=range]').length >= 5;`,
        {
          what: "the colour channels",
        },
      );
      await check.place("subtitle", "Subtitles & windows", appearance);
      await app.screenshot("subtitle", "values-appearance");
    } finally {
      console.log(`    ${check.met.size} selects, sliders and text fields met in ${check.places.length} places`);
    }
    // The places named by the faults this rule was written for are among those met.
    for (const [label, what] of [
      ["main", "File format"],
      ["main", "Keep transcripts for"],
      ["main", "My language"],
      ["subtitle", "Subtitle font size"],
    ])
      assert.ok(
        [...check.met].some((k) => k.startsWith(`${label}|`) && check.places.some((p) => p.includes(`"${what}"`))),
        `"${what}" met in the ${label} window`,
      );
    check.report("windows");
  });

  test("a busy control is busy, never disabled, and shows the person's choice at once", async ({ app, undo }) => {
    // A reader that meets each control before it is pressed (the engine tells
    // the changes of what a reader has read).
    const reader = await cachingReader();
    undo(() => reader.stop());
    const bus = await listenOnBus("com.parlanto.desktop", ...BUS_EVENTS);
    undo(() => bus.stop());
    /**
     * Presses `key` on `css` in main and records what the bus tells of it until
     * `settled` holds (a page script), then until a focus moved after it is
     * told (everything before it has arrived). Answers the control's state
     * changes ("state value") and every event told meanwhile.
     */
    let syncs = 0;
    /**
     * Returns once everything the bus told before it has arrived: a button
     * added for the purpose is focused, and its focus is told after all that.
     * Answers its name.
     */
    const busSync = async () => {
      const name = `values sync ${++syncs}`;
      const from = bus.mark();
      await app.run(
        "main",
        `const b = document.createElement("button");
         b.type = "button"; b.className = "visually-hidden"; b.dataset.valuesSync = "";
         b.setAttribute("aria-label", ${js(name)});
         document.body.append(b); b.focus();`,
      );
      await bus.event((e) => e.type === "object:state-changed:focused" && e.detail1 === 1 && e.name === name, {
        from,
        what: `the focus on "${name}"`,
      });
      return name;
    };
    const across = async (what, css, key, settled) => {
      // A reader meets the control first, focused (the engine tells the changes of what a reader has read).
      await reader.windows();
      await busSync();
      // Its name as the page gives it: what it is labelled by, its aria-label, else its text.
      const nameOf = `(() => {
        const c = document.querySelector(${js(css)});
        const by = (c.getAttribute("aria-labelledby") || "").trim();
        const label = c.labels?.[0]?.cloneNode(true);
        label?.querySelectorAll("select, input, textarea").forEach((x) => x.remove());
        const text = by ? by.split(/\\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ")
          : c.getAttribute("aria-label") || (label ? label.textContent : c.textContent);
        return text.replace(/\\s+/g, " ").trim();
      })()`;
      const first = await app.run("main", `return ${nameOf};`);
      const focusing = bus.mark();
      await app.run(
        "main",
        `const c = document.querySelector(${js(css)}); c.scrollIntoView({ block: "center" }); c.focus();
         document.querySelectorAll("[data-values-sync]").forEach((b) => b.remove());`,
      );
      // The bus's name may say more than the page's (its value): it is the name that starts so.
      const named = (names) => (e) => names.some((n) => e.name === n || e.name.startsWith(`${n} `));
      await bus.event((e) => e.type === "object:state-changed:focused" && e.detail1 === 1 && named([first])(e), {
        from: focusing,
        what: `focus on ${what} told`,
      });
      // Every name the control has across the change (a button that says it is busy).
      await app.run(
        "main",
        `const c = document.querySelector(${js(css)});
         const name = () => ${nameOf};
         window.__names = new Set([name()]);
         window.__watch?.disconnect();
         window.__watch = new MutationObserver(() => window.__names.add(name()));
         window.__watch.observe(c, { subtree: true, childList: true, characterData: true, attributes: true });`,
      );
      const from = bus.mark();
      await press(app, "main", KEY[key]);
      await app.waitFor("main", settled, { what: `${what} settled`, timeoutMs: 30_000 });
      const names = await app.run("main", `window.__watch.disconnect(); return [...window.__names];`);
      const syncName = await busSync();
      const events = bus.events(from);
      const upTo = events.findIndex((e) => e.type === "object:state-changed:focused" && e.name === syncName);
      const meanwhile = events.slice(0, upTo);
      const own = meanwhile.filter(
        (e) => e.type.startsWith("object:state-changed") && named(names)(e) && !e.type.endsWith(":focused"),
      );
      return { told: own.map((e) => `${e.type.replace("object:state-changed:", "")} ${e.detail1}`), meanwhile };
    };
    const flips = (told) => told.filter((t) => /^(enabled|sensitive) /.test(t));
    const faults = [];
    const expect = (what, ok, told) => {
      if (!ok) faults.push(`${what}: ${told.join(", ") || "(nothing told)"}`);
    };

    // The diagnostics switch: on at once, busy while stored, never unavailable; and off again.
    await showPage(app, "help");
    const toggle = '[data-testid="telemetry-switch"]';
    await app.waitFor("main", `return document.querySelector(${js(toggle)})?.getAttribute("aria-busy") !== "true";`);
    for (const on of [
      await app.run("main", `return document.querySelector(${js(toggle)}).getAttribute("aria-checked") !== "true";`),
    ].flatMap((first) => [first, !first])) {
      const { told, meanwhile: m } = await across(
        `the diagnostics switch turned ${on ? "on" : "off"}`,
        toggle,
        "space",
        `const s = document.querySelector(${js(toggle)}); return s.getAttribute("aria-checked") === ${js(String(on))} && s.getAttribute("aria-busy") !== "true";`,
      );
      const checked = told.filter((t) => t.startsWith("checked "));
      if (process.env.VALUES_DEBUG)
        console.log(
          js(
            m.map(
              (e) =>
                `${e.ms} ${e.type} ${e.detail1} ${e.role} "${e.name}" ${e.child ? e.child.role + ":" + e.child.name.slice(0, 30) : ""}`,
            ),
          ),
        );
      const shownAt = told.indexOf(`checked ${on ? 1 : 0}`);
      const restAt = told.lastIndexOf("busy 0");
      expect(
        `the diagnostics switch turned ${on ? "on" : "off"} (told once, before it is done, never unavailable)`,
        !flips(told).length && checked.length === 1 && shownAt >= 0 && (restAt < 0 || shownAt < restAt),
        told,
      );
    }

    // Check connection: busy while it checks.
    const checkButton = '[data-testid="service-connection-check"]';
    const { told: toldCheck } = await across(
      "Check connection",
      checkButton,
      "enter",
      `return document.querySelector('[data-testid="service-connection-badge"]')?.dataset.status !== "checking" && document.querySelector(${js(checkButton)}).getAttribute("aria-busy") !== "true";`,
    );
    expect("Check connection (never unavailable)", !flips(toldCheck).length, toldCheck);

    // The history's Refresh.
    // One session more than the page lists: the refresh shows it.
    const folder = writeTranscripts(
      app,
      savedSession([{ original: "We ship on Friday.", translated: "金曜日に出荷します。" }], { hoursAgo: 3 }),
    );
    const files = readdirSync(folder).filter((f) => f.endsWith(".md")).length;
    await showPage(app, "records");
    const refresh = ".transcripts-history-header button";
    const { told: toldRefresh } = await across(
      "Refresh",
      refresh,
      "enter",
      `return document.querySelector(${js(refresh)}).getAttribute("aria-busy") !== "true" && document.querySelectorAll(".transcripts-row").length === ${files};`,
    );
    expect("the history's Refresh (never unavailable)", !flips(toldRefresh).length, toldRefresh);

    // The retention select: the next choice at once, stored, and back.
    const retention = '[data-testid="retention-select"]';
    await app.waitFor("main", `return document.querySelector(${js(retention)})?.value === "30";`, {
      what: "the retention read",
    });
    for (const [key, from, to] of [
      ["down", "30 days", "60 days"],
      ["up", "60 days", "30 days"],
    ]) {
      const values = { "30 days": "30", "60 days": "60" };
      const { told, meanwhile } = await across(
        `the retention ${from} → ${to}`,
        retention,
        key,
        `const s = document.querySelector(${js(retention)}); return s.value === ${js(values[to])} && s.getAttribute("aria-busy") !== "true";`,
      );
      // What its list told: the choices' selected states, in order. The new
      // one is chosen once; the old one is never chosen again.
      const chosen = meanwhile
        .filter((e) => e.type === "object:state-changed:selected" && [from, to].includes(e.name))
        .map((e) => `${e.name} ${e.detail1 ? "chosen" : "left"}`);
      expect(
        `the retention select ${from} → ${to} (never unavailable, its value told once)`,
        !flips(told).length &&
          chosen.filter((c) => c === `${to} chosen`).length === 1 &&
          !chosen.includes(`${from} chosen`),
        [...told, ...chosen],
      );
    }
    assert.deepEqual(faults, []);
  });
});
