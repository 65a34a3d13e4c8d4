// Parlanto installed on a desktop: `cmake --install` into a private prefix
// that is also the private XDG_DATA_HOME's parent refreshes the desktop's MIME
// and icon caches, so with no handler chosen anywhere (no `xdg-mime default`,
// no mimeapps.list) the identity provider's redirect opened with xdg-open, and
// again with gio open, reaches the running installed program and completes the
// sign-in; a staged (DESTDIR) install leaves the caches alone, and an install
// without the tools still succeeds. Later plain launches and the desktop's
// activation (org.freedesktop.Application.Activate on the private session bus)
// bring a closed or minimised main window back.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeHome, startApp } from "./lib/app.mjs";
import { Child, runToEnd } from "./lib/processes.mjs";
import { missing, paths } from "./lib/paths.mjs";
import { recordingOpener, showPage, sleep, startSignIn, websiteCallback } from "./lib/signin.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";

const APP_ID = "com.parlanto.desktop";
const ENTRY = `${APP_ID}.desktop`;

/** The installed tree and a home whose XDG_DATA_HOME is the prefix's share/. */
async function installInto() {
  const home = makeHome("parlanto-desktop-");
  const prefix = join(home.root, "local");
  const install = await cmakeInstall(prefix);
  assert.equal(install.code, 0, install.lines.join("\n"));
  home.XDG_DATA_HOME = join(prefix, "share");
  mkdirSync(home.XDG_DATA_HOME, { recursive: true, mode: 0o700 });
  return { home, prefix, lines: install.lines };
}

const CMAKE = process.env.PARLANTO_CMAKE || "cmake";
function cmakeInstall(prefix, env = {}) {
  const { DESTDIR, ...rest } = process.env;
  return runToEnd(CMAKE, ["--install", paths.build, "--prefix", prefix], { env: { ...rest, ...env } });
}

/** The handler lines of a mimeinfo.cache for the "parlanto" scheme. */
const schemeLines = (cache) =>
  readFileSync(cache, "utf8")
    .split("\n")
    .filter((l) => l.startsWith("x-scheme-handler/parlanto="));

/** Environment of a desktop tool run as the session would: no desktop named, the private XDG directories. */
function desktopEnv(app) {
  const env = { ...app.env };
  for (const k of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER"])
    delete env[k];
  return env;
}

/** The top-level X window titled "Parlanto": { id, wmClass: [instance, class], viewable } or null. */
async function mainXWindow() {
  const tree = await runToEnd("xwininfo", ["-root", "-children"]);
  const line = tree.lines.find((l) => /^\s+0x[0-9a-f]+ "Parlanto": \(/.test(l));
  if (!line) return null;
  const [, id, instance, klass] = line.match(/^\s+(0x[0-9a-f]+) "Parlanto": \("([^"]*)" "([^"]*)"\)/);
  const info = await runToEnd("xwininfo", ["-id", id]);
  return { id, wmClass: [instance, klass], viewable: info.lines.some((l) => /Map State: IsViewable/.test(l)) };
}

async function waitForMainXWindow(what, predicate, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await mainXWindow();
    if (predicate(last)) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(150);
  }
}

/** A plain launch of the installed program: it hands over to the running instance and ends. */
async function plainLaunch(app, binary) {
  const child = new Child("plain-launch", binary, [], { env: app.env });
  const exit = await Promise.race([child.exited, sleep(30_000).then(() => null)]);
  if (!exit) {
    await child.stop();
    throw new Error("the plain launch did not end:\n" + child.lines.join("\n"));
  }
  assert.equal(exit.code, 0, child.lines.join("\n"));
}

/** The main page is back and the window is shown, not minimised. */
async function mainIsBack(app) {
  await waitForMainXWindow("the main window shown", (w) => w?.viewable);
  await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`, {
    what: "the main view",
    timeoutMs: 60_000,
  });
  assert.deepEqual(await app.invoke("main", "plugin:window|is_minimized", { label: "main" }), { ok: false });
  assert.deepEqual(await app.invoke("main", "plugin:window|is_visible", { label: "main" }), { ok: true });
}

async function closeMain(app) {
  const closed = await runToEnd(paths.x11Close, ["Parlanto"]);
  assert.equal(closed.code, 0, closed.lines.join("\n"));
  await waitForMainXWindow("the main window gone", (w) => !w?.viewable);
  app.handles.delete("main");
}

const opener = recordingOpener("desktop");

suite("desktop", { app: null }, (test) => {
  let installed;
  let app;

  test("cmake --install gives the program, one valid desktop entry for the scheme and the icon set", async () => {
    const gone = missing("parlanto", "standin", "x11Close");
    if (gone.length) throw new SkipTest(`not built: ${gone.join(", ")}`);
    installed = await installInto();
    const { prefix } = installed;
    assert.ok(existsSync(join(prefix, "bin/parlanto")));
    assert.ok(existsSync(join(prefix, "lib/parlanto/parlanto-webkit.so")));
    assert.deepEqual(readdirSync(join(prefix, "share/applications")).sort(), [ENTRY, "mimeinfo.cache"]);
    // The desktop's caches, refreshed by the install itself.
    assert.deepEqual(schemeLines(join(prefix, "share/applications/mimeinfo.cache")), [
      `x-scheme-handler/parlanto=${ENTRY};`,
    ]);
    assert.ok(existsSync(join(prefix, "share/icons/hicolor/icon-theme.cache")), "the icon cache");
    assert.ok(
      installed.lines.some((l) => l.includes("Refreshed the MIME cache")),
      installed.lines.join("\n"),
    );
    const entryFile = join(prefix, "share/applications", ENTRY);
    const entry = readFileSync(entryFile, "utf8");
    assert.match(entry, new RegExp(`^Exec=${join(prefix, "bin/parlanto")} %u$`, "m"));
    assert.match(entry, /^MimeType=x-scheme-handler\/parlanto;$/m);
    assert.match(entry, new RegExp(`^Icon=${APP_ID}$`, "m"));
    const valid = await runToEnd("desktop-file-validate", [entryFile]);
    assert.equal(valid.code, 0, valid.lines.join("\n"));
    assert.deepEqual(
      valid.lines.filter((l) => l.trim()),
      [],
      "desktop-file-validate has nothing to say",
    );
    const sizes = readdirSync(join(prefix, "share/icons/hicolor")).filter((d) =>
      existsSync(join(prefix, "share/icons/hicolor", d, "apps", d === "scalable" ? `${APP_ID}.svg` : `${APP_ID}.png`)),
    );
    assert.ok(sizes.filter((d) => /^\d+x\d+$/.test(d)).length >= 3, `icon sizes: ${sizes}`);
    assert.ok(sizes.includes("scalable"));
    // Each PNG is the size its folder names.
    for (const d of sizes.filter((s) => s !== "scalable")) {
      const png = readFileSync(join(prefix, "share/icons/hicolor", d, "apps", `${APP_ID}.png`));
      assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, d);
    }
    assert.ok(existsSync(join(prefix, "share/metainfo", `${APP_ID}.metainfo.xml`)));
  });

  test("a staged (DESTDIR) install writes no caches; an install without the tools still succeeds", async () => {
    if (!installed) throw new SkipTest("nothing installed");
    const scratch = mkdtempSync(join(tmpdir(), "parlanto-install-"));
    try {
      const stage = join(scratch, "stage");
      const staged = await cmakeInstall("/opt/parlanto", { DESTDIR: stage });
      assert.equal(staged.code, 0, staged.lines.join("\n"));
      assert.ok(existsSync(join(stage, "opt/parlanto/share/applications", ENTRY)));
      assert.equal(existsSync(join(stage, "opt/parlanto/share/applications/mimeinfo.cache")), false);
      assert.equal(existsSync(join(stage, "opt/parlanto/share/icons/hicolor/icon-theme.cache")), false);
      assert.ok(
        staged.lines.some((l) => l.includes("left to the packager")),
        staged.lines.join("\n"),
      );

      // A PATH with cmake alone: neither cache tool is found.
      const bin = join(scratch, "bin");
      mkdirSync(bin);
      const cmakePath = (await runToEnd("sh", ["-c", `command -v ${CMAKE}`])).lines[0];
      symlinkSync(cmakePath, join(bin, "cmake"));
      const prefix = join(scratch, "bare");
      const bare = await runToEnd(join(bin, "cmake"), ["--install", paths.build, "--prefix", prefix], {
        env: { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== "DESTDIR")), PATH: bin },
      });
      assert.equal(bare.code, 0, bare.lines.join("\n"));
      assert.ok(existsSync(join(prefix, "share/applications", ENTRY)));
      assert.ok(
        bare.lines.some((l) => l.includes("update-desktop-database not found")),
        bare.lines.join("\n"),
      );
      assert.ok(
        bare.lines.some((l) => l.includes("gtk-update-icon-cache not found")),
        bare.lines.join("\n"),
      );
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  });

  test("with no handler chosen anywhere, xdg-open and gio open of the callback complete the sign-in in the running instance", async () => {
    if (!installed) throw new SkipTest("nothing installed");
    const binary = join(installed.prefix, "bin/parlanto");
    app = await startApp({
      name: "desktop",
      home: installed.home,
      binary,
      account: true,
      env: { PARLANTO_OPENER: opener.script },
    });
    const env = desktopEnv(app);
    // Nobody chose a default: the desktop has only the install's own caches to go by.
    const { HOME, XDG_CONFIG_HOME, XDG_DATA_HOME } = installed.home;
    for (const dir of [
      XDG_CONFIG_HOME,
      join(XDG_DATA_HOME, "applications"),
      join(HOME, ".config"),
      join(HOME, ".local/share/applications"),
    ]) {
      for (const name of ["mimeapps.list", "defaults.list"])
        assert.equal(existsSync(join(dir, name)), false, join(dir, name));
    }
    const query = await runToEnd("xdg-mime", ["query", "default", "x-scheme-handler/parlanto"], { env });
    assert.deepEqual(query.lines, [ENTRY]);

    // The window the desktop matches with the entry's StartupWMClass.
    const entry = readFileSync(join(XDG_DATA_HOME, "applications", ENTRY), "utf8");
    const wmClass = entry.match(/^StartupWMClass=(.*)$/m)[1];
    const main = await waitForMainXWindow("the main window", (w) => w?.viewable);
    assert.equal(main.wmClass[1], wmClass);

    await showPage(app, "Account");
    for (const [tool, args] of [
      ["xdg-open", []],
      ["gio", ["open"]],
    ]) {
      const handedOver = app.output.filter((l) =>
        l.includes("[desktop-auth] second app instance received argument_count=2"),
      ).length;
      const signInUrl = await startSignIn(app, opener);
      const callback = await websiteCallback(app, signInUrl);
      const opened = await runToEnd(tool, [...args, callback], { env });
      assert.equal(opened.code, 0, `${tool}: ${opened.lines.join("\n")}`);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-email"]');`, {
        what: `signed in through ${tool}`,
      });
      assert.equal(
        app.output.filter((l) => l.includes("[desktop-auth] second app instance received argument_count=2")).length,
        handedOver + 1,
        `${tool} started the installed program, which handed the link over`,
      );
      // The hint to finish in the browser goes with the end of the sign-in.
      await app.waitFor(
        "main",
        `return ![...document.querySelectorAll(".toast")].some((t) => t.innerText.includes("Continue in your browser"));`,
        { what: "the sign-in hint gone" },
      );
      await app.screenshot("main", `signed-in-through-${tool}`);
      if (tool === "xdg-open") {
        await app.click("main", '[data-testid="account-sign-out"]');
        await app.waitFor(
          "main",
          `return !!document.querySelector('[data-testid="account-sign-in"]:not([disabled])');`,
          { what: "signed out" },
        );
      }
    }
    const exchanges = app.standin
      .requests()
      .filter((r) => r.method === "POST" && r.path === "/v1/auth/desktop/exchange");
    assert.equal(exchanges.length, 2);
  });

  test("a plain launch rebuilds a closed main window and ends", async () => {
    if (!app) throw new SkipTest("not running");
    await closeMain(app);
    await plainLaunch(app, join(installed.prefix, "bin/parlanto"));
    await mainIsBack(app);
    await app.screenshotScreen("rebuilt-by-second-launch");
  });

  test("a plain launch brings a minimised main window back", async () => {
    if (!app) throw new SkipTest("not running");
    const iconified = await runToEnd(paths.x11Close, ["--iconify", "Parlanto"]);
    assert.equal(iconified.code, 0, iconified.lines.join("\n"));
    await waitForMainXWindow("the main window minimised", (w) => w && !w.viewable);
    const deadline = Date.now() + 10_000;
    while ((await app.invoke("main", "plugin:window|is_minimized", { label: "main" })).ok !== true) {
      if (Date.now() > deadline) throw new Error("the main window never reported minimised");
      await sleep(100);
    }
    await plainLaunch(app, join(installed.prefix, "bin/parlanto"));
    await mainIsBack(app);
  });

  test("the desktop's activation of the running application rebuilds a closed main window", async () => {
    if (!app) throw new SkipTest("not running");
    if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new SkipTest("no session bus");
    await closeMain(app);
    const activated = await runToEnd(
      "gdbus",
      [
        "call",
        "--session",
        "--dest",
        APP_ID,
        "--object-path",
        "/com/parlanto/desktop",
        "--method",
        "org.freedesktop.Application.Activate",
        "{}",
      ],
      { env: app.env },
    );
    assert.equal(activated.code, 0, activated.lines.join("\n"));
    await mainIsBack(app);
    await app.stop();
    app = null;
  });
});
