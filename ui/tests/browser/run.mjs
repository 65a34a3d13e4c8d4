#!/usr/bin/env node
// Browser suite: builds the UI when needed, serves ui/dist with the shell's
// security policy, opens each window label in Debian's Chromium against the fake
// shell, and saves screenshots into $PARLANTO_ARTIFACTS_DIR (else ui/artifacts).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serveDist } from "./server.mjs";
import { registerSuite } from "./suite.mjs";
import { runTest } from "../support/outcome.mjs";
import { LIVE_REGION_BINDING, liveRegionWatch } from "../support/liveRegions.mjs";
import { registerAccountSuite } from "./account.mjs";
import { registerSessionSuite } from "./session.mjs";
import { registerTranscriptsSuite } from "./transcripts.mjs";
import { registerDiagnosticsSuite } from "./diagnostics.mjs";
import { registerSubtitleExportSuite } from "./subtitle-export.mjs";
import { registerPhraseSuite } from "./phrases.mjs";
import { registerVoiceSuite } from "./voices.mjs";
import { registerContextPackSuite } from "./contextPacks.mjs";
import { registerSpeakSuite } from "./speak.mjs";
import { registerConversationSyncSuite } from "./conversationSync.mjs";
import { registerPreflightSuite } from "./preflight.mjs";
import { registerOnboardingSuite } from "./onboarding.mjs";
import { registerUpdateSuite } from "./update.mjs";
import { registerLayoutSuite } from "./layout.mjs";
import { registerA11ySuite } from "./a11y.mjs";
import { registerFocusSuite } from "./focus.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "../..");
const distDir = join(uiDir, "dist");
const artifactsDir = resolve(process.env.PARLANTO_ARTIFACTS_DIR || join(uiDir, "artifacts"));

function newestMtime(dir) {
  let newest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    newest = Math.max(newest, entry.isDirectory() ? newestMtime(full) : statSync(full).mtimeMs);
  }
  return newest;
}

function buildIfNeeded() {
  const index = join(distDir, "index.html");
  const inputs = Math.max(
    newestMtime(join(uiDir, "src")),
    newestMtime(join(uiDir, "public")),
    statSync(join(uiDir, "index.html")).mtimeMs,
    statSync(join(uiDir, "vite.config.ts")).mtimeMs,
  );
  if (existsSync(index) && statSync(index).mtimeMs >= inputs) return;
  console.log("[browser] building ui/dist");
  const out = spawnSync("npm", ["run", "build", "--silent"], { cwd: uiDir, stdio: "inherit" });
  if (out.status !== 0) {
    console.error("[browser] build failed");
    process.exit(1);
  }
}

function chromiumPath() {
  for (const candidate of [process.env.PARLANTO_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  console.error("[browser] Chromium not found (install Debian's chromium or set PARLANTO_CHROMIUM)");
  process.exit(1);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

async function main() {
  buildIfNeeded();
  mkdirSync(artifactsDir, { recursive: true });
  const server = await serveDist(distDir);
  const profileDir = mkdtempSync(join(tmpdir(), "parlanto-ui-chromium-"));
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--disk-cache-dir=${join(profileDir, "cache")}`,
    ],
  });

  // Every page of every test is watched for live regions made with their
  // text; a test that makes one fails with them.
  let liveRegionFaults = [];
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    await context.exposeBinding(LIVE_REGION_BINDING, (_source, line) => void liveRegionFaults.push(line));
    await context.addInitScript(liveRegionWatch);
    return context;
  };
  const watched = (fn) => async () => {
    liveRegionFaults = [];
    await fn();
    assert.deepEqual(
      [...new Set(liveRegionFaults)],
      [],
      "a message is told by a new element in a region already in place",
    );
  };

  registerSuite(test, { browser, origin: server.origin, artifactsDir });
  registerAccountSuite(test, { browser, server, artifactsDir });
  registerSessionSuite(test, { browser, server, artifactsDir });
  registerTranscriptsSuite(test, { browser, server, artifactsDir });
  registerDiagnosticsSuite(test, { browser, server, artifactsDir });
  registerSubtitleExportSuite(test, { browser });
  registerPhraseSuite(test, { browser, server, artifactsDir });
  registerVoiceSuite(test, { browser, server, artifactsDir });
  registerContextPackSuite(test, { browser, server, artifactsDir });
  registerSpeakSuite(test, { browser, server, artifactsDir });
  registerConversationSyncSuite(test, { browser, server, artifactsDir });
  registerPreflightSuite(test, { browser, server, artifactsDir });
  registerOnboardingSuite(test, { browser, server, artifactsDir });
  registerUpdateSuite(test, { browser, server, artifactsDir });
  registerLayoutSuite(test, { browser, server, artifactsDir });
  registerA11ySuite(test, { browser, server, artifactsDir });
  registerFocusSuite(test, { browser, server, artifactsDir });

  const only = process.env.PARLANTO_UI_TEST_FILTER;
  const counts = { passed: 0, failed: 0, skipped: 0 };
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    counts[await runTest(t.name, watched(t.fn))]++;
  }
  const { passed, failed, skipped } = counts;
  await browser.close();
  await server.close();
  rmSync(profileDir, { recursive: true, force: true });
  console.log(`[browser] screenshots in ${artifactsDir}`);
  console.log(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ""));
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
