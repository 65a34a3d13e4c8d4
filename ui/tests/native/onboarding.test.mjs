// The first start of the real application from a temporary prefix in a fresh
// profile: the disclaimer (Agree records consent in the application data
// directory), the first-launch setup with the voice picker, and the eight
// tour steps over the workspace, each on screen.
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startApp } from "./lib/app.mjs";
import { missing, paths } from "./lib/paths.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";

function preparePrefix() {
  const root = mkdtempSync(join(tmpdir(), "parlanto-first-start-"));
  mkdirSync(join(root, "bin"), { recursive: true });
  mkdirSync(join(root, "lib/parlanto"), { recursive: true });
  copyFileSync(paths.parlanto, join(root, "bin/parlanto"));
  chmodSync(join(root, "bin/parlanto"), 0o755);
  copyFileSync(join(paths.build, "parlanto-webkit.so"), join(root, "lib/parlanto/parlanto-webkit.so"));
  return root;
}

const PAGES = ["session", "session", "session", "session", "session", "resources", "records", "settings"];

suite("onboarding", { app: null }, (test) => {
  test("a fresh profile goes through the disclaimer, the first-launch setup and the tour", async () => {
    const gaps = missing("parlanto", "standin");
    if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
    const prefix = preparePrefix();
    const app = await startApp({ name: "onboarding", binary: join(prefix, "bin/parlanto"), onboarded: false });
    try {
      const consentFile = join(app.home.XDG_CONFIG_HOME, "com.parlanto.desktop", "consent.json");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="disclaimer-dialog"]');`, {
        what: "the disclaimer",
        timeoutMs: 60_000,
      });
      assert.equal(existsSync(consentFile), false);
      await app.screenshot("main", "disclaimer");
      await app.click("main", '[data-testid="disclaimer-checkbox"]');
      await app.click("main", '[data-testid="disclaimer-agree"]');

      // First launch: LANG=en_US.UTF-8 gives English and Chinese; the picker lists Chinese voices.
      await app.waitFor("main", `return !!document.querySelector('[data-testid="first-launch-dialog"]');`, {
        what: "the first-launch dialog",
      });
      const consent = JSON.parse(readFileSync(consentFile, "utf8"));
      assert.equal(consent.consent_given, true, "give_consent wrote the consent file");
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="first-launch-counterparty-language"]').value === "zh";`,
        { what: "the other party's language" },
      );
      assert.equal(
        await app.run("main", `return document.querySelector('[data-testid="first-launch-my-language"]').value;`),
        "en",
      );
      const voices = await app.run(
        "main",
        `return [...document.querySelectorAll('[data-testid="first-launch-voice"] [data-testid="voice-row"]')].map((r) => r.dataset.voiceId);`,
      );
      assert.ok(
        voices.length > 0 && voices.every((id) => id.startsWith("preset.zh.")),
        `Chinese preset voices: ${voices}`,
      );
      await app.click("main", '[data-testid="first-launch-voice"] [data-voice-id="preset.zh.male"] input');
      await app.screenshot("main", "first-launch");
      await app.click("main", '[data-testid="first-launch-start"]');

      // The tour: each step on its page, its card beside the highlighted anchor.
      const seen = [];
      for (let step = 1; step <= 8; step++) {
        await app.waitFor(
          "main",
          `const c = document.querySelector('[data-testid="tour-card"]');
           return c && c.dataset.step === "${step}" && c.contains(document.activeElement);`,
          { what: `tour step ${step}` },
        );
        await new Promise((r) => setTimeout(r, 300));
        seen.push(await app.run("main", `return document.querySelector(".workspace-page").dataset.page;`));
        await app.screenshot("main", `tour-step${step}`);
        await app.click("main", '[data-testid="tour-next"]');
      }
      assert.deepEqual(seen, PAGES);
      await app.waitFor(
        "main",
        `return !document.querySelector('[data-testid="tour-card"]') && document.querySelector(".workspace-page").dataset.page === "session";`,
        {
          what: "the session page after the tour",
        },
      );
      const stored = await app.run(
        "main",
        `return [localStorage.getItem("parlanto:first-launch-done"), localStorage.getItem("parlanto:main-tour-done"), localStorage.getItem("parlanto:voice:initial-presets")];`,
      );
      assert.equal(stored[0], "1");
      assert.equal(stored[1], "1");
      assert.deepEqual(JSON.parse(stored[2]).zh, { id: "preset.zh.male", version: 1 });
      await app.screenshot("main", "workspace");
    } finally {
      await app.stop();
      rmSync(prefix, { recursive: true, force: true });
    }
  });
});
