// The self-updater in the real application, run from a temporary prefix:
// the stand-in's channel offers 1.0.2, the page checks, downloads (with the
// download events) and installs; the package's files land in the prefix,
// executable last. A package signed with another key is refused at download
// and changes nothing.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeHome, startApp } from "./lib/app.mjs";
import { missing, paths } from "./lib/paths.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";

function haveMinisign() {
  try {
    execFileSync("minisign", ["-v"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

/**
 * A prefix with the built application, and a signed package for 1.0.2.
 * `launcher` replaces the package's bin/parlanto script; `flip` changes one
 * byte of the package after it was signed.
 */
function preparePrefix(signingKey, { launcher, flip = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), "parlanto-update-"));
  const prefix = join(root, "prefix");
  mkdirSync(join(prefix, "bin"), { recursive: true });
  mkdirSync(join(prefix, "lib/parlanto"), { recursive: true });
  copyFileSync(paths.parlanto, join(prefix, "bin/parlanto"));
  chmodSync(join(prefix, "bin/parlanto"), 0o755);
  copyFileSync(join(paths.build, "parlanto-webkit.so"), join(prefix, "lib/parlanto/parlanto-webkit.so"));

  // The new tree: a launcher for the built program and a data file.
  const tree = join(root, "tree");
  mkdirSync(join(tree, "bin"), { recursive: true });
  mkdirSync(join(tree, "lib/parlanto"), { recursive: true });
  writeFileSync(join(tree, "bin/parlanto"), launcher ?? `#!/bin/sh\nexec ${paths.parlanto} "$@"\n`, { mode: 0o755 });
  writeFileSync(join(tree, "lib/parlanto/release.txt"), "1.0.2\n");
  const pkg = join(root, "parlanto-1.0.2.zip");
  execFileSync("zip", ["-q", "-r", pkg, "bin", "lib"], { cwd: tree });

  const keys = {};
  for (const name of ["test", "other"]) {
    execFileSync("minisign", ["-G", "-W", "-p", join(root, `${name}.pub`), "-s", join(root, `${name}.key`)], {
      stdio: "ignore",
    });
    keys[name] = Buffer.from(readFileSync(join(root, `${name}.pub`))).toString("base64");
  }
  execFileSync(
    "minisign",
    [
      "-S",
      "-s",
      join(root, `${signingKey}.key`),
      "-m",
      pkg,
      "-t",
      "timestamp:1765000000 file:parlanto-1.0.2.zip version:1.0.2",
    ],
    {
      stdio: "ignore",
    },
  );
  if (flip) {
    const bytes = readFileSync(pkg);
    bytes[Math.floor(bytes.length / 2)] ^= 0x01;
    writeFileSync(pkg, bytes);
  }
  return { root, prefix, pkg, pubkey: keys.test };
}

const listing = (dir) => readdirSync(dir, { recursive: true }).map(String).sort();

suite("updater", { app: null }, (test) => {
  test("an update from the channel installs into the prefix; another key's package changes nothing", async () => {
    const gaps = missing("parlanto", "standin");
    if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
    if (!haveMinisign()) throw new SkipTest("minisign is not installed");

    for (const signer of ["test", "other"]) {
      const p = preparePrefix(signer);
      const before = listing(p.prefix);
      const app = await startApp({
        name: `updater-${signer}`,
        binary: join(p.prefix, "bin/parlanto"),
        standinArgs: ["--update-package", p.pkg, "--update-version", "1.0.2"],
        env: (standin) => ({
          PARLANTO_UPDATER_ENDPOINT: `${standin.baseUrl}/channels/stable/latest.json`,
          PARLANTO_UPDATER_PUBKEY: p.pubkey,
        }),
      });
      try {
        await app.window("main");
        // The page checks by itself at start; a check of our own comes after it.
        await app.waitFor("main", "return !!document.querySelector('[data-testid=update-notice]');", {
          timeoutMs: 40_000,
          what: "the page's own check",
        });
        const info = await app.invoke("main", "plugin:updater|check", {});
        assert.equal(info.ok.version, "1.0.2");
        assert.equal(info.ok.currentVersion, "1.0.1");
        assert.equal(info.ok.rawJson.version, "1.0.2");
        await app.run(
          "main",
          `window.__updateEvents = [];
           return window.__PARLANTO__.listen("updater://download", (e) => window.__updateEvents.push(e.payload), { target: { kind: "AnyLabel", label: "main" } }).then(() => true);`,
        );
        const download = await app.invoke("main", "plugin:updater|download", { rid: info.ok.rid, onEvent: 7 });
        if (signer === "other") {
          assert.match(download.err, /signed with another key/);
          assert.deepEqual(listing(p.prefix), before);
          assert.deepEqual(
            readdirSync(p.root).filter((n) => n.startsWith(".parlanto-update-")),
            [],
          );
          continue;
        }
        assert.equal(download.ok, null, JSON.stringify(download));
        await app.waitFor("main", "return (window.__updateEvents || []).some((e) => e.event === 'Finished');");
        const events = await app.run("main", "return window.__updateEvents;");
        assert.deepEqual(
          events.map((e) => e.event),
          ["Started", "Progress", "Finished"],
        );
        assert.ok(events.every((e) => e.id === 7));
        assert.equal(events[0].data.contentLength, null); // the channel's first download has no length
        assert.equal(events[1].data.chunkLength, readFileSync(p.pkg).length);
        const install = await app.invoke("main", "plugin:updater|install", { rid: info.ok.rid });
        assert.equal(install.ok, null, JSON.stringify(install));
        assert.equal(readFileSync(join(p.prefix, "lib/parlanto/release.txt"), "utf8"), "1.0.2\n");
        assert.match(readFileSync(join(p.prefix, "bin/parlanto"), "utf8"), /^#!\/bin\/sh\nexec /);
        assert.ok(listing(p.prefix).includes("lib/parlanto/parlanto-webkit.so"));
        assert.deepEqual(
          readdirSync(p.root).filter((n) => n.startsWith(".parlanto-update-")),
          [],
        );
      } finally {
        await app.stop();
        rmSync(p.root, { recursive: true, force: true });
      }
    }
  });

  // Through the page: the notice offers 1.0.2, Upgrade downloads with progress,
  // the countdown runs out, the application restarts into the installed files
  // (their launcher notes the restart), and the next run of the installation
  // gets back the text typed before the update. A package with one flipped
  // byte shows the failure and changes nothing.
  test("the update notice installs 1.0.2 and the next run restores the composer; a flipped byte fails", async () => {
    const gaps = missing("parlanto", "standin");
    if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
    if (!haveMinisign()) throw new SkipTest("minisign is not installed");

    const typed = "Draft typed before the update";
    for (const flip of [false, true]) {
      const marker = join(tmpdir(), `parlanto-restart-${process.pid}-${flip ? "flip" : "ok"}`);
      rmSync(marker, { force: true });
      // The installed launcher: the restart only notes its arguments; later runs start the program.
      const launcher = `#!/bin/sh\nif [ ! -e "${marker}" ]; then echo "$$ $*" > "${marker}"; exit 0; fi\nexec ${paths.parlanto} "$@"\n`;
      const p = preparePrefix("test", { launcher, flip });
      const before = listing(p.prefix);
      const binary = join(p.prefix, "bin/parlanto");
      const home = makeHome();
      const options = (name) => ({
        name,
        home,
        binary,
        standinArgs: ["--update-package", p.pkg, "--update-version", "1.0.2"],
        env: (standin) => ({
          PARLANTO_UPDATER_ENDPOINT: `${standin.baseUrl}/channels/stable/latest.json`,
          PARLANTO_UPDATER_PUBKEY: p.pubkey,
        }),
      });
      try {
        let app = await startApp(options(flip ? "update-flipped" : "update-notice"));
        try {
          await app.window("main");
          await app.waitFor(
            "main",
            "return !!document.querySelector('#app-update-notice-slot [data-testid=update-notice] [data-update-action=upgrade]');",
            { timeoutMs: 40_000, what: "the update notice" },
          );
          await app.run(
            "main",
            `window.__details = [];
             new MutationObserver(() => {
               const d = document.querySelector("[data-testid=update-notice-detail]");
               const t = d ? d.textContent : null;
               if (t && window.__details[window.__details.length - 1] !== t) window.__details.push(t);
             }).observe(document.body, { subtree: true, childList: true, characterData: true });
             return true;`,
          );
          await app.type("main", "[data-testid=reply-source]", typed);
          await app.screenshot("main", "notice");
          await app.click("main", "[data-update-action=upgrade]");
          if (flip) {
            await app.waitForText("main", "The update failed. Retry or use the official installer.", 60_000);
            await app.screenshot("main", "failed");
            assert.deepEqual(listing(p.prefix), before);
            assert.deepEqual(
              readdirSync(p.root).filter((n) => n.startsWith(".parlanto-update-")),
              [],
            );
            assert.equal(existsSync(marker), false);
            continue;
          }
          await app.waitFor(
            "main",
            "return (window.__details || []).some((t) => /^Restarting in [0-5] seconds\\./.test(t));",
            { timeoutMs: 60_000, what: "the countdown" },
          );
          await app.screenshot("main", "countdown");
          const details = await app.run("main", "return window.__details;");
          assert.ok(
            details.some((t) => t === "Downloading update…" || t === "Verifying update…"),
            JSON.stringify(details),
          );
          // The restart runs the installed launcher with the program's arguments.
          const deadline = Date.now() + 30_000;
          while (!existsSync(marker) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
          assert.ok(existsSync(marker), "the installed launcher did not run");
          assert.equal(readFileSync(join(p.prefix, "lib/parlanto/release.txt"), "utf8"), "1.0.2\n");
          assert.ok((statSync(binary).mode & 0o111) !== 0);
        } finally {
          await app.stop();
        }
        if (!flip) {
          // The next run of the installation gets the typed draft back.
          app = await startApp(options("update-restored"));
          try {
            await app.window("main");
            await app.waitFor(
              "main",
              `return document.querySelector("[data-testid=reply-source]")?.value === ${JSON.stringify(typed)};`,
              { timeoutMs: 40_000, what: "the restored draft" },
            );
            assert.equal(await app.run("main", "return localStorage.getItem('parlanto:update-recovery-v1');"), null);
            await app.screenshot("main", "restored");
          } finally {
            await app.stop();
          }
        }
      } finally {
        rmSync(home.root, { recursive: true, force: true });
        rmSync(p.root, { recursive: true, force: true });
        rmSync(marker, { force: true });
      }
    }
  });
});
