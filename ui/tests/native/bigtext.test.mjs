// The main window at 800×600 with its text at twice the size (GDK_DPI_SCALE=2:
// WebKitGTK zooms the page with the font DPI, so the page lays out in a
// 400×300 viewport): focus moved by keys leaves the window where it is, the
// header keeps every control inside the window and off the logo, every
// shown control's label lies inside the control on every page and settings
// tab, phrases keep lines of words, and the listen switch shows its whole
// state. Shots:
// $PARLANTO_ARTIFACTS_DIR/bigtext-main-<page>.png.
//
//   node ui/tests/native/run.mjs bigtext.test.mjs
import assert from "node:assert/strict";
import { focused, press as pressKeys } from "./lib/keys.mjs";
import { suite } from "./lib/suite.mjs";

const MAIN = { width: 800, height: 600 };
const SCALE = 2;
const VIEWPORT = { width: MAIN.width / SCALE, height: MAIN.height / SCALE };
const js = JSON.stringify;

/** Fonts loaded and two frames drawn: what is measured is what is on screen. */
async function settled(app) {
  await app.window("main");
  await app.wd.executeAsync(`const done = arguments[arguments.length - 1];
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
}

async function showPage(app, page) {
  await app.run("main", `document.querySelector('.workspace-nav-item[data-page="${page}"]').click();`);
  await app.waitFor("main", `return !!document.querySelector('.workspace-page[data-page="${page}"]');`, {
    what: `the ${page} page`,
  });
  await settled(app);
}

/** Every element scrolled sideways, and every frame element wider inside than its box, as lines. */
const sidewaysScript = `
  const found = [];
  const name = (e) => e === document.documentElement ? "html" : e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\\s+/).join(".") : "");
  if (scrollX !== 0) found.push("the document is scrolled to x=" + scrollX);
  for (const e of [document.documentElement, ...document.querySelectorAll("body, body *")])
    if (e.scrollLeft !== 0) found.push(name(e) + " is scrolled sideways by " + e.scrollLeft);
  const frame = [document.documentElement, document.body, document.getElementById("root"),
    document.querySelector(".workspace-shell"), document.querySelector(".workspace-header"),
    document.querySelector(".workspace-header-actions"), document.querySelector(".workspace")];
  for (const e of frame)
    if (e && e.scrollWidth > e.clientWidth + 0.5)
      found.push(name(e) + " holds " + e.scrollWidth + " px in " + e.clientWidth);
  for (const b of document.querySelectorAll(".workspace-header button")) {
    const r = b.getBoundingClientRect();
    if (r.width > 0 && (r.left < -0.5 || r.right > innerWidth + 0.5))
      found.push('"' + (b.getAttribute("aria-label") || b.textContent.trim()) + '" at x ' + Math.round(r.left) + "–" + Math.round(r.right) + " of " + innerWidth);
  }
  return found;`;

/**
 * Every shown control whose label, the text it shows, reaches outside the
 * control's own box (its border), as lines: a rule over every control of the
 * page, so a label that overflows its button anywhere is found, whatever
 * scrolls or clips around it. Text a control keeps for readers only (clipped
 * to a pixel) is no label on screen.
 */
const labelsOutsideScript = `
  const CONTROLS = "button, a[href], summary, select, [role=button], [role=tab], [role=switch], [role=checkbox], [role=radio], [role=menuitem], [role=option], [role=link]";
  const offScreen = (el, control) => {
    for (let e = el; e && e !== control.parentElement; e = e.parentElement) {
      const cs = getComputedStyle(e), r = e.getBoundingClientRect();
      if ((cs.position === "absolute" && cs.clip !== "auto") || (r.width <= 1 && r.height <= 1)) return true;
    }
    return false;
  };
  const found = [];
  for (const c of document.querySelectorAll(CONTROLS)) {
    if (!c.checkVisibility({ visibilityProperty: true })) continue;
    const box = c.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    const cs = getComputedStyle(c);
    const inner = {
      left: box.left + parseFloat(cs.borderLeftWidth), right: box.right - parseFloat(cs.borderRightWidth),
      top: box.top + parseFloat(cs.borderTopWidth), bottom: box.bottom - parseFloat(cs.borderBottomWidth),
    };
    let label = null;
    const walker = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.data.trim() || offScreen(n.parentElement, c)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.width === 0) continue;
        label = label
          ? { left: Math.min(label.left, r.left), right: Math.max(label.right, r.right), top: Math.min(label.top, r.top), bottom: Math.max(label.bottom, r.bottom) }
          : { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }
    }
    if (!label) continue;
    const over = [
      ["left", inner.left - label.left], ["right", label.right - inner.right],
      ["top", inner.top - label.top], ["bottom", label.bottom - inner.bottom],
    ].filter(([, by]) => by > 0.5);
    if (over.length === 0) continue;
    const name = (c.getAttribute("aria-label") || c.textContent).replace(/\\s+/g, " ").trim();
    found.push('"' + name + '" (' + (c.dataset.testid || c.tagName.toLowerCase()) + ") past its " +
      over.map(([side, by]) => side + " edge by " + Math.round(by * 10) / 10 + " px").join(", "));
  }
  return found;`;

/** The labels of the shown controls inside their controls, or what reaches out, named after `where`. */
async function labelsFit(app, where) {
  assert.deepEqual(await app.run("main", labelsOutsideScript), [], `labels outside their controls: ${where}`);
}

/** The window's frame back at its origin, whatever an earlier step scrolled. */
const resetFrameScript = `
  for (const s of ["html", "body", "#root", ".workspace-shell", ".workspace-header", ".workspace"]) {
    const e = document.querySelector(s);
    if (e) { e.scrollLeft = 0; e.scrollTop = 0; }
  }`;

/** The window's frame (the page up to the workspace's own scrolled parts) scrolled down, as lines. */
const frameScrolledScript = `
  const frame = { html: document.documentElement, body: document.body, root: document.getElementById("root"),
    shell: document.querySelector(".workspace-shell"), workspace: document.querySelector(".workspace") };
  return Object.entries(frame).filter(([, e]) => e && e.scrollTop !== 0).map(([n, e]) => n + " is scrolled down by " + e.scrollTop);`;

/**
 * The phrase texts under `scope` squeezed to the width of a letter or two:
 * more than one line, and no more than two letters a line on average.
 */
const phraseLinesScript = `
  const found = [];
  const texts = document.querySelectorAll(arguments[0] + " .phrase-card :is(.phrase-display, .phrase-version)");
  for (const e of texts) {
    const text = e.textContent;
    const letters = [...text].filter((c) => c.trim()).length;
    if (letters < 2) continue;
    const lines = new Map();
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        if (!node.data[i].trim()) continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        if (r.height === 0) continue;
        const top = Math.round(r.top + r.height / 2);
        const line = [...lines.keys()].find((t) => Math.abs(t - top) < r.height / 2) ?? top;
        lines.set(line, (lines.get(line) ?? 0) + 1);
      }
    }
    if (lines.size > 1 && letters / lines.size <= 2)
      found.push('"' + text + '" in ' + lines.size + " lines of " + [...lines.values()].join(", ") + " letters (" + Math.round(e.getBoundingClientRect().width) + " px wide)");
  }
  return { count: texts.length, found };`;

suite("bigtext", { app: { name: "bigtext", env: { GDK_DPI_SCALE: String(SCALE) } } }, (test) => {
  test("the main window at 800×600 lays its page out at twice the text size", async ({ app }) => {
    const r = await app.invoke("main", "plugin:window|set_size", { label: "main", value: { Logical: MAIN } });
    assert.equal(r.err, undefined, `set_size: ${r.err}`);
    await app.waitFor(
      "main",
      `return innerWidth === ${VIEWPORT.width} && innerHeight === ${VIEWPORT.height} && !!document.querySelector('[data-testid="listen-switch"]');`,
      { what: `a ${VIEWPORT.width}×${VIEWPORT.height} page with the session panel` },
    );
    await settled(app);
    await app.screenshot("main", "session");
  });

  test("every shown control's label lies inside its control, on every page and settings tab", async ({ app }) => {
    await app.run("main", resetFrameScript);
    const found = [];
    const check = async (where) => {
      await settled(app);
      for (const line of await app.run("main", labelsOutsideScript)) found.push(`${where}: ${line}`);
    };
    for (const page of ["session", "records", "resources", "account", "help"]) {
      await showPage(app, page);
      await check(page);
    }
    await showPage(app, "settings");
    for (const tab of await app.run(
      "main",
      `return [...document.querySelectorAll('[data-testid^="settings-tab-"][role=tab]')].map((t) => t.dataset.testid);`,
    )) {
      await app.run("main", `document.querySelector('[data-testid="${tab}"]').click();`);
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="${tab}"]').getAttribute("aria-selected") === "true";`,
        {
          what: tab,
        },
      );
      await check(tab);
      await app.screenshot("main", tab);
    }
    await showPage(app, "session");
    await app.run(
      "main",
      `document.querySelector('[data-testid="language-summary"]').scrollIntoView({ block: "nearest", inline: "nearest" });`,
    );
    await settled(app);
    await app.screenshot("main", "session-settings-strip");
    await app.run("main", resetFrameScript);
    assert.deepEqual(found, []);
  });

  test("focusing Minimize main window by keys scrolls nothing sideways", async ({ app }) => {
    await app.run("main", `document.querySelector('[data-testid="session-layout-toggle"]').focus();`);
    const before = await app.run("main", sidewaysScript);
    for (let presses = 0; (await focused(app, "main")) !== "minimize-main"; presses++) {
      assert.ok(presses < 8, `Tab from the layout toggle reached ${await focused(app, "main")}`);
      await pressKeys(app, "main", "\uE004");
    }
    await settled(app);
    await app.screenshot("main", "minimize-focused");
    const after = await app.run("main", sidewaysScript);
    assert.deepEqual({ before, after }, { before: [], after: [] });
  });

  test('"Open meeting preparation" lies inside the window, in the header and on the Audio settings', async ({
    app,
  }) => {
    await app.run("main", resetFrameScript);
    // The header's button where it is; the page's once brought into view, as Tab would.
    const inside = `
      const found = [];
      for (const b of document.querySelectorAll("button")) {
        const name = b.getAttribute("aria-label") || b.textContent.trim();
        if (name !== "Open meeting preparation") continue;
        const header = !!b.closest(".workspace-header");
        if (!header) b.scrollIntoView({ block: "nearest", inline: "nearest" });
        const r = b.getBoundingClientRect();
        found.push({ where: header ? "header" : "page", left: r.left, right: r.right, top: r.top, bottom: r.bottom });
      }
      return found;`;
    const outside = (list) =>
      list.filter(
        (b) => b.left < -0.5 || b.top < -0.5 || b.right > VIEWPORT.width + 0.5 || b.bottom > VIEWPORT.height + 0.5,
      );
    const header = await app.run("main", inside);
    await showPage(app, "settings");
    await app.run("main", `document.querySelector('[data-testid="settings-tab-audio"]').click();`);
    await app.waitFor("main", `return !!document.querySelector('[data-testid="settings-open-preparation"]');`, {
      what: "the Audio settings",
    });
    const both = await app.run("main", inside);
    await settled(app);
    await app.screenshot("main", "settings-audio");
    assert.equal(header.length, 1, `the header's button: ${js(header)}`);
    assert.deepEqual(outside(header), [], `the header's button inside ${VIEWPORT.width}×${VIEWPORT.height}`);
    assert.equal(both.length, 2, `the header's and the page's button: ${js(both)}`);
    assert.deepEqual(outside(both), [], `inside ${VIEWPORT.width}×${VIEWPORT.height}`);
    assert.deepEqual(await app.run("main", sidewaysScript), [], "after bringing the page's into view");
  });

  test("the layout toggle and the logo do not overlap", async ({ app }) => {
    await app.run("main", resetFrameScript);
    const boxes = await app.run(
      "main",
      `const box = (s) => { const r = document.querySelector(s).getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
       return { toggle: box('[data-testid="session-layout-toggle"]'), logo: box(".workspace-brand img"), title: box(".workspace-brand h1") };`,
    );
    const overlap = (a, b) =>
      a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    assert.ok(!overlap(boxes.toggle, boxes.logo), `toggle ${js(boxes.toggle)} over logo ${js(boxes.logo)}`);
    assert.ok(!overlap(boxes.toggle, boxes.title), `toggle ${js(boxes.toggle)} over title ${js(boxes.title)}`);
  });

  test("phrase texts keep lines of words, on the Resources page and in the speak pane", async ({ app }) => {
    await app.run("main", resetFrameScript);
    await showPage(app, "resources");
    await app.run(
      "main",
      `document.querySelector('[data-testid="phrase-list-builtin"] .phrase-card').scrollIntoView({ block: "nearest" });`,
    );
    await settled(app);
    await app.screenshot("main", "resources-phrases");
    const resources = await app.run("main", phraseLinesScript, '.workspace-page[data-page="resources"]');
    const resourcesFrame = await app.run("main", frameScrolledScript);
    await app.run("main", resetFrameScript);
    await showPage(app, "session");
    await app.run(
      "main",
      `document.querySelector('[data-testid="speak-pane"] .phrase-card').scrollIntoView({ block: "start" });`,
    );
    await settled(app);
    await app.screenshot("main", "session-phrases");
    const pane = await app.run("main", phraseLinesScript, '[data-testid="speak-pane"]');
    assert.ok(resources.count > 0, "the Resources page lists phrases");
    assert.deepEqual(resources.found, [], "Resources page");
    assert.deepEqual(resourcesFrame, [], "the phrases brought into view");
    assert.ok(pane.count > 0, "the speak pane lists phrases");
    assert.deepEqual(pane.found, [], "speak pane");
    assert.deepEqual(await app.run("main", frameScrolledScript), [], "the speak pane's phrases brought into view");
  });

  test('the listen switch shows "Listening stopped" whole', async ({ app }) => {
    await app.run("main", resetFrameScript);
    await showPage(app, "session");
    await app.run(
      "main",
      `document.querySelector('[data-testid="listen-switch"]').scrollIntoView({ block: "nearest", inline: "nearest" });`,
    );
    await settled(app);
    await app.screenshot("main", "listen-switch");
    const chip = await app.run(
      "main",
      `const s = document.querySelector('[data-testid="listen-switch"]');
       const h = s.querySelector(".listen-switch-heading");
       const pane = s.closest(".caption-pane").getBoundingClientRect();
       const r = s.getBoundingClientRect(), t = h.getBoundingClientRect();
       return { text: h.textContent, scrollWidth: s.scrollWidth, clientWidth: s.clientWidth,
                heading: [t.left, t.right], chip: [r.left, r.right], pane: [pane.left, pane.right] };`,
    );
    assert.equal(chip.text, "Listening stopped");
    assert.ok(chip.scrollWidth <= chip.clientWidth, `the switch holds ${chip.scrollWidth} px in ${chip.clientWidth}`);
    assert.ok(
      chip.heading[0] >= chip.chip[0] - 0.5 && chip.heading[1] <= chip.chip[1] + 0.5,
      `heading ${js(chip.heading)} inside the switch ${js(chip.chip)}`,
    );
    assert.ok(
      chip.chip[0] >= chip.pane[0] - 0.5 && chip.chip[1] <= chip.pane[1] + 0.5,
      `switch ${js(chip.chip)} inside its pane ${js(chip.pane)}`,
    );
  });
});
