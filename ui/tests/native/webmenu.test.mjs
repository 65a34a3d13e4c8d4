// The windows are a desktop application's, not a browser's: the web view's
// own menu (Back, Forward, Stop, Reload) never opens, by the context-menu key,
// Shift+F10 or a right click, and no key reloads or navigates a page. An
// editable field keeps its editing items; a menu the page makes itself still
// opens. Keys and clicks go through the X server (x11-keys); a GTK menu is a
// window of its own on the screen, mapped override-redirect, and its items are
// on the accessibility bus.
import assert from "node:assert/strict";
import { moveToFloating, returnToMain } from "./lib/history.mjs";
import { press } from "./lib/keys.mjs";
import { missing, paths } from "./lib/paths.mjs";
import { runToEnd } from "./lib/processes.mjs";
import { sleep } from "./lib/signin.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";

/** The pop-up windows on the screen (mapped, override-redirect), as xwininfo names them. */
async function popups() {
  const tree = await runToEnd("xwininfo", ["-root", "-children"]);
  const ids = tree.lines.map((l) => /^\s+(0x[0-9a-f]+)\s/.exec(l)?.[1]).filter(Boolean);
  const found = [];
  for (const id of ids) {
    const info = (await runToEnd("xwininfo", ["-id", id])).lines.join("\n");
    if (/Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info))
      found.push(/xwininfo: Window id: (.*)/.exec(info)?.[1] ?? id);
  }
  return found;
}

/** Keys or clicks through the X server, without waiting for the page (a menu may take them). */
async function xInput(app, label, ...inputs) {
  const title = (await app.invoke(label, "plugin:window|title", { label })).ok;
  const out = await runToEnd(paths.x11Keys, [title, ...inputs], { name: "x11-keys", env: process.env });
  if (out.code !== 0) throw new Error(`x11-keys ${inputs.join(" ")}: exit ${out.code}: ${out.lines.join(" ")}`);
}

// A mark on the page (a reload or a navigation drops it), a count of the
// "contextmenu" events it gets, and focus on no control, so Down and Return
// reach the page itself.
const MARK = `
  window.__webMenuMark = "kept";
  if (typeof window.__webMenuSeen !== "number") {
    window.__webMenuSeen = 0;
    document.addEventListener("contextmenu", () => (window.__webMenuSeen += 1), true);
    document.addEventListener("keydown", (e) => (window.__webMenuKeyTarget = e.target.outerHTML.slice(0, 80)), true);
  }
  document.activeElement?.blur();
  return true;`;

/** A point of the page on nothing editable (a right click there gets the page's menu, if any). */
const PLAIN_POINT = `
  for (let y = 30; y < innerHeight; y += 20)
    for (let x = 30; x < innerWidth; x += 20) {
      const el = document.elementFromPoint(x, y);
      if (el && !el.closest("input, textarea, select, [contenteditable]")) return [x, y];
    }
  return null;`;

/**
 * After `what`, no pop-up is on the screen and the page is the one marked.
 * Nothing to wait for when nothing appears: the page has the input already;
 * hold a moment for a menu to map, then look.
 */
async function nothingOpened(app, label, what) {
  await sleep(800);
  const open = await popups();
  if (open.length) await xInput(app, label, "Escape");
  const target = await app.run(label, "return window.__webMenuKeyTarget;");
  assert.deepEqual(open, [], `no menu after ${what} in ${label} (the last key went to ${target})`);
  assert.equal(
    await app.run(label, "return window.__webMenuMark ?? 'gone: the page was loaded again';"),
    "kept",
    `the ${label} page after ${what}`,
  );
}

/** Right click at `point` of `label`; returns once the page has had the "contextmenu" event. */
async function rightClick(app, label, [x, y]) {
  const seen = await app.run(label, "return window.__webMenuSeen;");
  await xInput(app, label, `Button3@${Math.round(x)},${Math.round(y)}`);
  await app.waitFor(label, `return window.__webMenuSeen > ${seen};`, { what: "the page's contextmenu event" });
}

/** Every way a browser would offer its menu or leave the page, in window `label`. */
async function noBrowserMenuIn(app, label) {
  await app.run(label, MARK);
  for (const key of ["Menu", "Shift+F10"]) {
    // On no control: the page's own start may have placed focus since.
    await app.run(label, "document.activeElement?.blur(); return true;");
    await press(app, label, key);
    await nothingOpened(app, label, key);
    await press(app, label, "Down");
    await press(app, label, "Return");
    await nothingOpened(app, label, `${key}, Down, Return`);
  }
  for (const key of ["F5", "Control+r", "Control+Shift+r", "Shift+F5", "Alt+Left", "Alt+Right", "BackSpace"]) {
    await press(app, label, key);
    await nothingOpened(app, label, key);
  }
  // Nor does another of the application's pages replace the window's.
  await app.run(label, `setTimeout(() => location.assign("/assets/elsewhere.html"), 0); return true;`);
  await nothingOpened(app, label, "a navigation to another page");
  const point = await app.run(label, PLAIN_POINT);
  assert.ok(point, `a plain point in ${label}`);
  await rightClick(app, label, point);
  await nothingOpened(app, label, "a right click");
  return point;
}

/** A menu of the page's own, opened from its "contextmenu" event, still opens. */
async function pagesOwnMenuIn(app, label, point, undo) {
  await app.run(
    label,
    `window.__ownMenu = (e) => {
       e.preventDefault();
       const menu = document.createElement("div");
       menu.dataset.testid = "own-menu";
       menu.textContent = "The page's own menu";
       document.body.append(menu);
     };
     document.addEventListener("contextmenu", window.__ownMenu);`,
  );
  undo(() =>
    app.run(
      label,
      `document.removeEventListener("contextmenu", window.__ownMenu);
       document.querySelectorAll('[data-testid="own-menu"]').forEach((m) => m.remove());`,
    ),
  );
  const shown = () => app.run(label, `return document.querySelectorAll('[data-testid="own-menu"]').length;`);
  await rightClick(app, label, point);
  assert.equal(await shown(), 1, "the page's own menu after a right click");
  await press(app, label, "Menu");
  await app.waitFor(label, `return document.querySelectorAll('[data-testid="own-menu"]').length === 2;`, {
    what: "the page's own menu after the context-menu key",
  });
  await nothingOpened(app, label, "the page's own menu");
}

/** The items of the GTK menus on the bus that are showing (the page's own lists aside). */
async function shownMenuItems() {
  const out = await runToEnd(paths.atspiTree, ["com.parlanto.desktop"], { env: process.env });
  const items = [];
  let inPopup = false;
  for (const line of out.lines) {
    if (!line.startsWith("{")) continue;
    const node = JSON.parse(line);
    if (node.depth === 1) inPopup = node.role === "window";
    else if (inPopup && node.role === "menu item" && node.states.includes("showing")) items.push(node.name);
  }
  return items;
}

suite("webmenu", { app: {} }, (test) => {
  test("main: no browser menu, reload or navigation by keys or a right click", async ({ app, undo }) => {
    const gaps = missing("x11Keys");
    if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
    const point = await noBrowserMenuIn(app, "main");
    await pagesOwnMenuIn(app, "main", point, undo);
  });

  test("main: an editable field keeps only its editing items", async ({ app }) => {
    const gaps = missing("x11Keys", "atspiTree");
    if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
    await app.run("main", MARK);
    await app.run("main", `document.querySelector('[data-testid="reply-source"]').focus(); return true;`);
    await press(app, "main", "Menu");
    let items = [];
    for (const deadline = Date.now() + 20_000; !items.length; await sleep(150)) {
      items = await shownMenuItems();
      if (Date.now() > deadline) throw new Error("no editing menu on the bus");
    }
    await app.screenshot("main", "editing-menu");
    await xInput(app, "main", "Escape");
    for (const deadline = Date.now() + 20_000; (await popups()).length; await sleep(150))
      if (Date.now() > deadline) throw new Error("the editing menu did not close");
    const editing = new Set(["Cut", "Copy", "Paste", "Paste As Plain Text", "Delete", "Select All"]);
    assert.ok(items.includes("Paste"), `Paste among ${items.join(", ")}`);
    assert.deepEqual(
      items.filter((name) => !editing.has(name)),
      [],
      `only editing items (${items.join(", ")})`,
    );
    assert.equal(await app.run("main", "return window.__webMenuMark;"), "kept");
  });

  test("floating: no browser menu, reload or navigation by keys or a right click", async ({ app, undo }) => {
    const gaps = missing("x11Keys");
    if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
    await moveToFloating(app);
    undo(() => returnToMain(app));
    const point = await noBrowserMenuIn(app, "subtitle");
    await pagesOwnMenuIn(app, "subtitle", point, undo);
    await app.screenshot("subtitle", "floating-after-menu-keys");
  });
});
