// The context pack editor in Chromium: opened from the saved-content page,
// a new pack with a rule, the module selector and a module preview against a
// routed glossary service, the batch preview from a scripted open-dialog
// answer, a failed import, and a trial through `translate`.
import assert from "node:assert/strict";
import { settledToasts } from "./layoutChecks.mjs";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeShellInitScript } from "./fake-shell.mjs";

const MARKUP = "<img src=x onerror=window.__pwned=1>";
const ADDED_DESCRIPTION = "Terms the service added: builds, packages and releases.";
const SERVICE = "https://api.parlanto.test";
const catalogFile = fileURLToPath(new URL("../../src/glossary/builtinCatalog.json", import.meta.url));

export const PACK = {
  id: "pack-fixture",
  name: "Launch review",
  version: 1,
  topic: "Product launch",
  scope: "both",
  languagePair: { a: "zh", b: "en" },
  languagePairLocked: true,
  terms: [
    {
      id: "term-1",
      concept: { label: "产品名称", language: "zh" },
      scope: "both",
      variants: { zh: { text: "产品名称" }, en: { text: "Product Name" } },
      avoid: { zh: [], en: ["Item Name"] },
    },
  ],
  selectedTemplateModuleIds: [],
  updatedAt: "2026-03-01T00:00:00.000Z",
};

// Header row, a new rule, a duplicate of the fixture rule, and a row that keeps the A writing but changes B.
const CSV = [
  "Applies to,Chinese wording,English wording,Avoid in Chinese,Avoid in English",
  'my speech,项目代号,"Project ""Aurora""",临时代号,Temp Name',
  "both,产品名称,Product Name,,Old Product Name",
  "everyone,客户名称,Customer Name,,",
].join("\n");
const CONFLICT_CSV = `${CSV}\nlisten,产品名称,Product Title,,`;

// The description the module table gives "it-cloud/java-development", whose catalog entry has none.
const JAVA_DESCRIPTION = {
  en: "JVM, classes, interfaces, generics, exceptions, Spring, Maven and concurrency.",
  ja: "JVM、クラス、インターフェース、ジェネリクス、例外、Spring、Maven、並行処理。",
  "zh-Hans": "JVM、类、接口、泛型、异常、Spring、Maven 和并发。",
};

const TEXTS = {
  en: { unsupported: "Only CSV or TSV files can be imported." },
  "zh-Hans": { unsupported: "只能导入 CSV 或 TSV 文件。" },
};

export function registerContextPackSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true });

  async function routeGlossary(context, record) {
    const catalog = JSON.parse(readFileSync(catalogFile, "utf8"));
    // A module the service added beside the built-in ones, which has no
    // translated name: every UI language shows the catalog's own text.
    const at = catalog.modules.findIndex((m) => m.id === "it-cloud/java-development");
    const added = {
      ...catalog.modules[at],
      id: "it-cloud/markup-development",
      name: MARKUP,
      description: ADDED_DESCRIPTION,
    };
    catalog.modules.splice(at + 1, 0, added);
    const cors = {
      "access-control-allow-origin": "*",
      "access-control-allow-headers": "*",
      "access-control-expose-headers": "etag",
    };
    await context.route(`${SERVICE}/**`, async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      record.push({ method: req.method(), path: url.pathname, body: req.postData() });
      if (req.method() === "OPTIONS")
        return route.fulfill({ status: 204, headers: { ...cors, "access-control-allow-methods": "GET, POST" } });
      const json = (result) =>
        route.fulfill({
          status: 200,
          contentType: "application/json",
          headers: cors,
          body: JSON.stringify({ result }),
        });
      if (url.pathname === "/v1/glossary/catalog") return json(catalog);
      if (url.pathname.startsWith("/v1/glossary/releases/")) {
        const moduleId = decodeURIComponent(url.pathname.split("/modules/")[1]);
        const terms = [
          { id: "t1", source: { text: "云原生" }, target: { text: "cloud native" } },
          { id: "t2", source: { text: MARKUP }, target: { text: MARKUP } },
        ];
        return json({
          releaseId: catalog.releaseId,
          libraryHash: catalog.libraryHash,
          moduleId,
          sourceLanguage: url.searchParams.get("source"),
          targetLanguage: url.searchParams.get("target"),
          offset: 0,
          total: terms.length,
          moduleTotal: terms.length,
          terms,
          nextOffset: null,
        });
      }
      if (url.pathname === "/v1/glossary/prepare") {
        const body = JSON.parse(req.postData() || "{}");
        return json({
          releaseId: body.libraryVersion,
          libraryHash: body.libraryHash,
          expiresAt: new Date(Date.now() + 3600_000).toISOString(),
        });
      }
      return json({});
    });
    return { catalog, markupModule: added };
  }

  async function openEditor({ scheme = "light", uiLang = "en", answers = {}, packs = [PACK] } = {}) {
    const context = await browser.newContext({
      ignoreHTTPSErrors: true,
      colorScheme: scheme,
      viewport: { width: 1100, height: 900 },
    });
    const record = [];
    const glossary = await routeGlossary(context, record);
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("dialog", (d) => {
      problems.push(`dialog: ${d.message()}`);
      void d.dismiss();
    });
    const storage = {
      "parlanto:app-language": uiLang,
      "parlanto:meeting-context-packs": JSON.stringify({
        activePackId: null,
        activeListenPackId: null,
        activeSpeakPackId: null,
        editingPackId: packs[0]?.id ?? "",
        packs,
      }),
    };
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    await page.addInitScript(fakeShellInitScript({ label: "main", answers }));
    await page.goto(server.origin + "/");
    await page.getByTestId("main-view").waitFor();
    await page.locator(".workspace-nav-item").nth(2).click();
    await page.getByTestId("context-pack-manage").click();
    await page.getByTestId("context-pack-editor").waitFor();
    return { context, page, problems, record, glossary };
  }

  const calls = (page, cmd) => page.evaluate((c) => window.__FAKE_SHELL__.calls.filter((x) => x.cmd === c), cmd);

  for (const [uiLang, scheme] of [
    ["en", "light"],
    ["en", "dark"],
    ["ja", "light"],
    ["zh-Hans", "light"],
  ]) {
    test(`context pack editor: new pack, rule sheet, module selector and preview (${uiLang}, ${scheme})`, async () => {
      const { context, page, problems } = await openEditor({ uiLang, scheme });
      try {
        assert.equal(await page.getByTestId("context-pack-manage").count(), 1);
        // A new pack with one rule whose English writing is written in Chinese (speech risk mark).
        await page.getByTestId("context-pack-new").click();
        await page.getByTestId("context-pack-create-name").fill("Board <b>meeting</b>");
        await page.getByTestId("context-pack-create-next").click();
        await page.getByTestId("context-pack-add-rule").click();
        await page.getByTestId("context-pack-rule-sheet").waitFor();
        await page.getByTestId("context-pack-writing-zh").fill("董事会");
        await page.getByTestId("context-pack-writing-en").fill("董事");
        await shot(page, `context-pack-rule-sheet-${uiLang}-${scheme}`);
        await page.getByTestId("context-pack-save-rule").click();
        await page.getByTestId("context-pack-rule-sheet").waitFor({ state: "detached" });
        assert.equal(await page.getByTestId("context-pack-rule").count(), 1);
        assert.equal(await page.locator(".context-pack-rule .context-pack-risk").count(), 1);
        assert.equal(await page.getByTestId("context-pack-review-count").locator("strong").textContent(), "1");
        assert.equal(await page.locator(".context-pack-editor b").count(), 0);

        // Module selector: the module named with markup shows as text.
        const selector = page.getByTestId("module-selector");
        await selector.locator(".industry-pack-name", { hasText: MARKUP }).first().waitFor();
        assert.equal(await selector.locator("img").count(), 0);
        // The module the catalog leaves undescribed takes its description in the window's language.
        assert.ok(
          (await selector.getByTestId("module-description").allTextContents()).includes(JAVA_DESCRIPTION[uiLang]),
          JAVA_DESCRIPTION[uiLang],
        );
        await selector.locator(".industry-pack-module input[type=checkbox]").first().check();
        await selector.locator(".industry-pack-badge").first().waitFor();
        // The toast of the change, held until seen: opaque, and clear of the dialog's buttons.
        await page.locator(".toast:not(.toast-exiting)").first().waitFor();
        await settledToasts(page);
        await shot(page, `context-pack-editor-${uiLang}-${scheme}`);

        // Every module of the shown industry carries a description in the UI language.
        const descriptions = await selector.getByTestId("module-description").allTextContents();
        assert.equal(descriptions.length, await selector.getByTestId("module-row").count());
        assert.deepEqual(
          descriptions.filter((d) => d.trim() === ""),
          [],
        );

        // The preview of the added module (named with markup), described by the catalog.
        await selector.getByTestId("module-row").filter({ hasText: MARKUP }).getByTestId("module-view").click();
        const preview = page.getByTestId("module-preview");
        await preview
          .getByTestId("module-preview-terms")
          .locator("li", { hasText: "云原生 -> cloud native" })
          .waitFor();
        assert.equal(await preview.getByTestId("module-preview-scope").textContent(), ADDED_DESCRIPTION);
        assert.ok((await preview.locator("h3").textContent()).startsWith(MARKUP));
        assert.equal(await preview.locator("img").count(), 0);
        await shot(page, `context-pack-module-preview-${uiLang}-${scheme}`);
        await page.keyboard.press("Escape");
        await preview.waitFor({ state: "detached" });

        // Leaving with unsaved changes asks first; continue editing keeps the draft, then save.
        await page.keyboard.press("Escape");
        await page.getByTestId("context-pack-confirm").waitFor();
        await shot(page, `context-pack-unsaved-${uiLang}-${scheme}`);
        await page.keyboard.press("Escape");
        await page.getByTestId("context-pack-save").click();
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("parlanto:meeting-context-packs")));
        const saved = stored.packs.find((p) => p.name === "Board <b>meeting</b>");
        assert.ok(saved, "the new pack is stored");
        assert.equal(saved.terms.length, 1);
        assert.equal(saved.selectedTemplateModuleIds.length, 1);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  for (const [uiLang, scheme] of [
    ["en", "light"],
    ["en", "dark"],
    ["zh-Hans", "light"],
  ]) {
    test(`context pack editor: CSV import preview, conflict, import and a failed import (${uiLang}, ${scheme})`, async () => {
      const answers = {
        "plugin:dialog|open": [
          { value: "/home/user/rules.csv" },
          { value: "/home/user/rules.csv" },
          { value: "/home/user/notes.txt" },
        ],
        read_context_pack_import_file: [
          { value: CONFLICT_CSV },
          { value: CSV },
          { error: "CONTEXT_PACK_IMPORT_UNSUPPORTED: notes.txt" },
        ],
      };
      const { context, page, problems } = await openEditor({ uiLang, scheme, answers });
      try {
        const importFrom = async () => {
          await page.getByTestId("context-pack-add-menu").click();
          await page.getByTestId("context-pack-import").click();
        };
        await importFrom();
        const batch = page.getByTestId("context-pack-batch");
        await batch.waitFor();
        assert.equal(await page.getByTestId("context-pack-batch-header").isChecked(), uiLang === "en");
        if (uiLang !== "en") await page.getByTestId("context-pack-batch-header").check();
        const rows = batch.getByTestId("context-pack-batch-preview").locator("tbody tr");
        assert.equal(await rows.count(), 4);
        assert.equal(await batch.locator("tr.context-pack-error").count(), 1);
        assert.equal(await page.getByTestId("context-pack-batch-import").isDisabled(), true);
        await shot(page, `context-pack-batch-conflict-${uiLang}-${scheme}`);
        await page.keyboard.press("Escape");
        await batch.waitFor({ state: "detached" });

        await importFrom();
        await batch.waitFor();
        if (uiLang !== "en") await page.getByTestId("context-pack-batch-header").check();
        assert.equal(await rows.count(), 3);
        assert.match(await rows.nth(0).textContent(), /Project "Aurora"/);
        assert.equal(await batch.locator("tr.context-pack-warn").count(), 1);
        assert.equal(await page.getByTestId("context-pack-batch-import").isDisabled(), false);
        await shot(page, `context-pack-batch-preview-${uiLang}-${scheme}`);
        await page.getByTestId("context-pack-batch-import").click();
        await batch.waitFor({ state: "detached" });
        assert.equal(await page.getByTestId("context-pack-rule").count(), 3);

        await importFrom();
        await page.getByTestId("context-pack-toast").filter({ hasText: TEXTS[uiLang].unsupported }).waitFor();
        const toast = await page.getByTestId("context-pack-toast").textContent();
        assert.ok(!toast.includes("notes.txt"), "the host message stays hidden");
        const opens = await calls(page, "plugin:dialog|open");
        assert.deepEqual(opens[0].args.options.filters, [{ name: "CSV / TSV", extensions: ["csv", "tsv"] }]);
        assert.deepEqual(
          (await calls(page, "read_context_pack_import_file")).map((c) => c.args.path),
          ["/home/user/rules.csv", "/home/user/rules.csv", "/home/user/notes.txt"],
        );
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  // The service's own words are told as the English they are; a failure the
  // desktop knows (a row of its catalogue) is read in the window's language.
  for (const [what, answer, detail] of [
    [
      "the service's detail as English",
      { error: "upstream timed out after 30 s" },
      ["upstream timed out after 30 s", "en"],
    ],
    [
      "the desktop's known failure in Chinese",
      { error: "翻译结果为空，请重试", code: "EMPTY_TRANSLATION", details: [] },
      ["翻译结果为空，请重试", "zh-Hans"],
    ],
  ])
    test(`context pack editor: a failed trial under zh-Hans tells its failure in Chinese and ${what}`, async () => {
      const { context, page, problems } = await openEditor({ uiLang: "zh-Hans", answers: { translate: [answer] } });
      try {
        await page.getByTestId("context-pack-footer-trial").click();
        await page.getByTestId("context-pack-trial").waitFor();
        await page.getByTestId("context-pack-trial-text").fill("请确认产品名称。");
        await page.getByTestId("context-pack-run-trial").click();
        const error = page.getByTestId("context-pack-trial-error");
        await error.waitFor();
        const lines = await error
          .locator("p")
          .evaluateAll((ps) => ps.map((p) => [p.textContent, p.closest("[lang]").getAttribute("lang")]));
        assert.deepEqual(lines, [["试用检查失败。请检查模型设置后重试。", "zh-Hans"], detail]);
        if (!answer.code) await shot(page, "context-pack-trial-failed-zh-Hans");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });

  test("context pack editor: trial check prepares the pack and sends its glossary context to translate", async () => {
    const answers = {
      translate: [
        { value: "Please confirm the Product Name." },
        { error: "upstream said sk-abcdefghijklmnop1234 is invalid" },
      ],
    };
    const { context, page, problems, record } = await openEditor({ answers });
    try {
      await page.getByTestId("context-pack-footer-trial").click();
      const trial = page.getByTestId("context-pack-trial");
      await trial.waitFor();
      await page.getByTestId("context-pack-trial-text").fill("请确认产品名称。");
      await page.getByTestId("context-pack-run-trial").click();
      await page.getByTestId("context-pack-trial-result").waitFor();
      await trial.locator("li", { hasText: "产品名称 -> Product Name" }).waitFor();
      const [call] = await calls(page, "translate");
      assert.equal(call.args.sourceLang, "zh");
      assert.equal(call.args.targetLang, "en");
      assert.ok(call.args.contextPackPrompt.startsWith("PARLANTO_GLOSSARY_V1\n"));
      const sent = JSON.parse(call.args.contextPackPrompt.split("\n")[1]);
      assert.equal(sent.customRules[0].variants.en.text, "Product Name");
      assert.ok(sent.sessionExpiresAt, "the prepared expiry travels with the context");
      assert.ok(record.some((r) => r.method === "POST" && r.path === "/v1/glossary/prepare"));
      await shot(page, "context-pack-trial-en-light");

      await page.getByTestId("context-pack-run-trial").click();
      const error = page.getByTestId("context-pack-trial-error");
      await error.waitFor();
      const text = await error.textContent();
      assert.match(text, /Trial check failed/);
      assert.match(text, /\[redacted-key\]/);
      assert.ok(!text.includes("sk-abcdefghijklmnop1234"));

      // The typed sentence is the pack's trial sentence: saving stores it and raises the version.
      await page.getByTestId("context-pack-save").click();
      const storedPack = () =>
        page.evaluate(() => JSON.parse(localStorage.getItem("parlanto:meeting-context-packs")).packs[0]);
      assert.deepEqual(await storedPack().then((p) => [p.trialText, p.version]), ["请确认产品名称。", 2]);
      // Another direction starts from its own generated sample and leaves the stored sentence alone.
      await trial.locator("select").selectOption("ba");
      assert.equal(
        await page.getByTestId("context-pack-trial-text").inputValue(),
        "Please confirm the key terms and launch plan for this meeting.",
      );
      // Closing asks nothing; opening again starts from the stored sentence.
      await page.keyboard.press("Escape");
      await trial.waitFor({ state: "detached" });
      await page.keyboard.press("Escape");
      await page.getByTestId("context-pack-editor").waitFor({ state: "detached" });
      await page.getByTestId("context-pack-manage").click();
      await page.getByTestId("context-pack-footer-trial").click();
      assert.equal(await page.getByTestId("context-pack-trial-text").inputValue(), "请确认产品名称。");
      await shot(page, "context-pack-trial-stored-sentence-en-light");
      // Editing it again is an unsaved change until saved.
      await page.getByTestId("context-pack-trial-text").fill("请确认客户名称。");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await page.getByTestId("context-pack-confirm").waitFor();
      assert.deepEqual(await storedPack().then((p) => [p.trialText, p.version]), ["请确认产品名称。", 2]);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}
