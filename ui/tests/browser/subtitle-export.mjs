// A WebVTT export as a browser reads it: the real application (headless
// shell, temporary HOME) writes the file through `export_transcript` from the
// subtitle window, and Chromium loads it as the <track> of a <video>.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { SkipTest } from "./suite.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../..");

function appBinary() {
  for (const candidate of [
    process.env.PARLANTO_BINARY_DIR && join(process.env.PARLANTO_BINARY_DIR, "parlanto"),
    join(repo, "build/test/parlanto"),
  ]) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  return null;
}

/** The application on its headless socket; `call` sends one command and resolves with its reply. */
async function startApp(root) {
  const binary = appBinary();
  if (!binary) throw new SkipTest("the application is not built (set PARLANTO_BINARY_DIR)");
  for (const d of ["home", "config", "cache", "data", "run"])
    mkdirSync(join(root, d), { recursive: true, mode: 0o700 });
  const socketPath = join(root, "headless.sock");
  const child = spawn(binary, [], {
    env: {
      HOME: join(root, "home"),
      XDG_CONFIG_HOME: join(root, "config"),
      XDG_CACHE_HOME: join(root, "cache"),
      XDG_DATA_HOME: join(root, "data"),
      XDG_RUNTIME_DIR: join(root, "run"),
      PATH: "/usr/bin:/bin",
      TZ: "UTC",
      PARLANTO_HEADLESS_SOCKET: socketPath,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));

  let socket = null;
  for (let i = 0; i < 400 && !socket; i++) {
    socket = await new Promise((done) => {
      const s = connect(socketPath);
      s.once("connect", () => done(s));
      s.once("error", () => done(null));
    });
    if (!socket) await new Promise((r) => setTimeout(r, 25));
  }
  if (!socket) {
    child.kill("SIGKILL");
    throw new Error(`no headless socket; stderr:\n${stderr}`);
  }
  let buffer = "";
  const waiting = new Map();
  socket.on("data", (d) => {
    buffer += d;
    for (let nl = buffer.indexOf("\n"); nl >= 0; nl = buffer.indexOf("\n")) {
      const reply = JSON.parse(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      waiting.get(reply.id)?.(reply);
    }
  });
  let nextId = 1;
  return {
    call(window, cmd, args) {
      const id = nextId++;
      return new Promise((done) => {
        waiting.set(id, done);
        socket.write(JSON.stringify({ id, window, cmd, args }) + "\n");
      });
    },
    stop() {
      socket.destroy();
      child.kill("SIGKILL");
    },
  };
}

export function registerSubtitleExportSuite(test, { browser }) {
  test("a WebVTT export loads as a video track with its cue times and literal text", async () => {
    const root = mkdtempSync(join(tmpdir(), "parlanto-vtt-"));
    const app = await startApp(root);
    try {
      const t0 = 1740817800000;
      const path = join(root, "captions.vtt");
      const reply = await app.call("subtitle", "export_transcript", {
        path,
        format: "vtt",
        headerLang: "en",
        sourceLang: "en",
        targetLang: "zh",
        meetingSource: "subtitle_window",
        segments: [
          { original: "Good morning", translated: "早上好", direction: "listen", timestamp: t0 },
          { original: "a<b & c --> d", translated: "第二句", direction: "speak", mode: "live", timestamp: t0 + 2500 },
        ],
      });
      assert.deepEqual(reply.ok, null, JSON.stringify(reply));
      const vtt = readFileSync(path);

      const origin = "http://captions.parlanto.test";
      const context = await browser.newContext();
      await context.route(`${origin}/**`, (route) => {
        const url = new URL(route.request().url());
        if (url.pathname === "/captions.vtt") return route.fulfill({ status: 200, contentType: "text/vtt", body: vtt });
        return route.fulfill({
          status: 200,
          contentType: "text/html",
          body: '<!doctype html><video controls width="320" height="180"><track kind="subtitles" srclang="en" src="/captions.vtt" default></video>',
        });
      });
      const page = await context.newPage();
      await page.goto(`${origin}/`);
      const cues = await page.evaluate(
        () =>
          new Promise((done, fail) => {
            const track = document.querySelector("track");
            const read = () =>
              done(
                Array.from(track.track.cues).map((c) => ({
                  start: c.startTime,
                  end: c.endTime,
                  text: c.getCueAsHTML().textContent,
                })),
              );
            if (track.readyState === 2) return read();
            track.addEventListener("load", read);
            track.addEventListener("error", () => fail(new Error("the track did not load")));
            track.track.mode = "hidden";
          }),
      );
      await context.close();
      assert.deepEqual(cues, [
        { start: 0, end: 2.5, text: "Other person\nGood morning\n早上好" },
        { start: 2.5, end: 6.5, text: "Me · Live send\na<b & c --> d\n第二句" },
      ]);
    } finally {
      app.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
}
