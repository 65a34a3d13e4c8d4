// The phrase panel on the resources page against the fake shell: built-in and
// user phrases, "Play now" through the host's audio cache, text-only rendering
// of phrase texts, and the time-stretch processor staying unloaded until a
// typed item is slowed.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, toneWavBase64 } from "./fixtures.mjs";

export function registerPhraseSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true });

  async function openResources(context, shellOptions = {}, storage = {}) {
    await routeIdentity(context);
    await routeService(context, { voices: [], model: "m-1" });
    const page = await context.newPage();
    const problems = [];
    const scripts = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("request", (r) => {
      if (r.url().endsWith(".js")) scripts.push(new URL(r.url()).pathname);
    });
    await page.addInitScript(
      (entries) => {
        if (sessionStorage.getItem("__seeded")) return;
        sessionStorage.setItem("__seeded", "1");
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      },
      {
        "parlanto:language:speak-source": "en",
        "parlanto:language:speak-target": "ja",
        "parlanto:native-lang": "en",
        ...storage,
      },
    );
    const answers = {
      text_to_speech: { value: toneWavBase64() },
      audio_file_exists: { value: false },
      save_audio_file: { value: "/home/u/.cache/com.parlanto.desktop/audio/phrase.wav" },
      play_wav_dual_from_path: { value: 11 },
      translate: { value: "ありがとうございます" },
      ...(shellOptions.answers ?? {}),
    };
    await page.addInitScript(
      fakeShellInitScript({ label: "main", secrets: { refresh_token: "rt" }, ...shellOptions, answers }),
    );
    await page.goto(server.origin + "/");
    await page.waitForFunction(() =>
      window.__FAKE_SHELL__.calls.some((c) => c.cmd === "set_server_auth_token" && c.args.token),
    );
    return { page, problems, scripts };
  }

  const nav = (page, name) => page.locator(".workspace-nav-item", { hasText: name }).first().click();
  const calls = (page) => page.evaluate(() => window.__FAKE_SHELL__.calls.map((c) => ({ cmd: c.cmd, args: c.args })));

  for (const [uiLang, resources] of [
    ["en", "Saved content"],
    ["ja", "保存済みコンテンツ"],
  ]) {
    for (const scheme of ["light", "dark"]) {
      test(`phrase panel: built-in and own phrases (${uiLang}, ${scheme})`, async () => {
        const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 900, height: 900 } });
        try {
          const own = [{ id: 9, sourceText: "Ich komme gleich", sourceLanguage: "de", custom: true, translations: {} }];
          const { page, problems } = await openResources(
            context,
            {},
            { "parlanto:app-language": uiLang, "parlanto:custom-presets": JSON.stringify(own) },
          );
          await nav(page, resources);
          await page.getByTestId("phrase-panel").waitFor();
          assert.equal(await page.getByTestId("phrase-card").count(), 9);
          await shot(page, `phrases-${uiLang}-${scheme}`);
          assert.deepEqual(problems, []);
        } finally {
          await context.close();
        }
      });
    }
  }

  test("phrase panel: Play now saves the phrase audio in the cache, then plays it from its path; the stretch processor stays unloaded", async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
    try {
      const { page, problems, scripts } = await openResources(context);
      await nav(page, "Saved content");
      const thanks = page.locator('[data-testid="phrase-card"][data-preset-id="4"]');
      await thanks.getByTestId("phrase-play-now").click();
      await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "play_wav_dual_from_path"));
      const seen = await calls(page);
      const names = seen.map((c) => c.cmd);
      const save = seen.find((c) => c.cmd === "save_audio_file");
      assert.match(save.args.key, /^4-ja-[0-9a-f]{64}$/);
      assert.ok(names.indexOf("save_audio_file") < names.indexOf("play_wav_dual_from_path"));
      const tts = seen.find((c) => c.cmd === "text_to_speech");
      assert.deepEqual(tts.args, {
        text: "ありがとうございます",
        engine: "default",
        targetLang: "ja",
        gender: "female",
        speed: "normal",
        language: "ja",
      });
      assert.deepEqual(seen.find((c) => c.cmd === "play_wav_dual_from_path").args, {
        path: "/home/u/.cache/com.parlanto.desktop/audio/phrase.wav",
        virtualDevice: null,
        playToSpeaker: true,
      });
      // phrase audio is never stretched: only the entry script was loaded
      assert.equal(new Set(scripts).size, 1, `scripts: ${scripts.join(", ")}`);
      await page.locator('[data-testid="phrase-card"][data-preset-id="4"] .phrase-version').waitFor();
      await shot(page, "phrases-play-now");
      // the in-page preview reads the cached file back instead of playing into the meeting microphone
      await page.evaluate(() => window.__FAKE_SHELL__.script("audio_file_exists", { value: true }));
      await page.evaluate((wav) => window.__FAKE_SHELL__.script("read_cached_audio", { value: wav }), toneWavBase64());
      const playsBefore = (await calls(page)).filter((c) => c.cmd.startsWith("play_wav")).length;
      await thanks.getByTestId("phrase-preview").click();
      await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "read_cached_audio"));
      const after = await calls(page);
      assert.deepEqual(after.find((c) => c.cmd === "read_cached_audio").args, {
        path: "/home/u/.cache/com.parlanto.desktop/audio/phrase.wav",
      });
      assert.equal(after.filter((c) => c.cmd.startsWith("play_wav")).length, playsBefore);
      assert.equal(after.filter((c) => c.cmd === "text_to_speech").length, 1, "the cached audio is reused");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("phrase panel: markup in a phrase shows as text", async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
    try {
      const markup = "<img src=x onerror=window.__pwned=1>";
      const own = [
        {
          id: 10,
          sourceText: markup,
          sourceLanguage: "en",
          custom: true,
          translations: { ja: { text: markup, audioPath: null, durationSec: 0, voiceKey: null } },
        },
      ];
      const { page, problems } = await openResources(context, {}, { "parlanto:custom-presets": JSON.stringify(own) });
      await nav(page, "Saved content");
      const card = page.locator('[data-testid="phrase-card"][data-preset-id="10"]');
      await card.waitFor();
      assert.equal(await card.locator(".phrase-display").textContent(), markup);
      assert.equal(await card.locator("img").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("phrase cards: Play now, Add to playback list and Preview are a group named by their phrase, in its language", async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
    try {
      const { page, problems } = await openResources(context);
      await nav(page, "Saved content");
      const cards = page.getByTestId("phrase-card");
      await cards.first().waitFor();
      const count = await cards.count();
      assert.ok(count > 1);
      for (let i = 0; i < count; i++) {
        const card = cards.nth(i);
        const display = card.locator(".phrase-display");
        const phrase = (await display.textContent()).trim();
        const group = card.getByRole("group", { name: phrase, exact: true });
        assert.equal(await group.count(), 1, `card ${i}'s actions are a group named "${phrase}"`);
        assert.equal(
          await group.getAttribute("lang"),
          await display.getAttribute("lang"),
          `card ${i}'s group language`,
        );
        for (const action of ["Play now", "Add to playback list", "Preview"])
          assert.equal(
            await group.getByRole("button", { name: action, exact: true }).count(),
            1,
            `"${action}" in card ${i}'s group`,
          );
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("phrase editor: a version is added, generated from the original and saved", async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
    try {
      const own = [
        {
          id: 12,
          sourceText: "Ich komme gleich",
          sourceLanguage: "de",
          custom: true,
          translations: { en: { text: "I'll be right there", audioPath: null, durationSec: 0, voiceKey: null } },
        },
      ];
      const { page, problems } = await openResources(
        context,
        { answers: { translate: { value: "すぐ行きます" } } },
        { "parlanto:custom-presets": JSON.stringify(own) },
      );
      await nav(page, "Saved content");
      await page.locator('[data-preset-id="12"]').getByTestId("phrase-edit").click();
      const dialog = page.getByTestId("phrase-editor-dialog");
      await dialog.waitFor();
      // Each version's field is named by its language and says it in that language.
      const english = dialog.getByRole("textbox", { name: "Translation (English)", exact: true });
      assert.equal(await english.inputValue(), "I'll be right there");
      assert.equal(await english.getAttribute("lang"), "en");
      await dialog.getByLabel("Add a language").selectOption("ja");
      await dialog.getByRole("button", { name: "Add", exact: true }).click();
      await dialog.locator('[data-language="ja"]').getByRole("button", { name: "Translate" }).click();
      await page.waitForFunction(
        () => document.querySelector('[data-language="ja"] textarea')?.value === "すぐ行きます",
      );
      const translateCall = (await calls(page)).find((c) => c.cmd === "translate");
      assert.deepEqual(translateCall.args, { text: "Ich komme gleich", targetLang: "ja", sourceLang: "de" });
      await shot(page, "phrase-editor");
      await dialog.getByTestId("phrase-editor-save").click();
      await page.waitForFunction(
        () => JSON.parse(localStorage.getItem("parlanto:custom-presets"))[0].translations.ja?.text === "すぐ行きます",
      );
      await page.getByText("Phrase saved").waitFor();
      assert.equal(await dialog.count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}
