// The context pack editor in the real main window: a CSV answered through the
// open dialog and read by the host, its preview, import and save; a trial
// that prepares the pack with the glossary service and translates through
// the host, whose request carries the glossary context; a ".txt" answer.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { contextPack, reloadEditingPack } from "./lib/app.mjs";
import { suite } from "./lib/suite.mjs";

const catalog = JSON.parse(
  readFileSync(fileURLToPath(new URL("../../src/glossary/builtinCatalog.json", import.meta.url)), "utf8"),
);
const zhEn = (m) => m.languagePairs.some((p) => (p.a === "zh" && p.b === "en") || (p.a === "en" && p.b === "zh"));
const MODULE_ID = catalog.modules.find(zhEn).id;
const EXPIRES = new Date(Date.now() + 2 * 3600_000).toISOString();

const PACK = contextPack({
  id: "pack-native",
  languagePair: { a: "zh", b: "en" },
  languagePairLocked: true,
  terms: [
    {
      id: "term-1",
      concept: { label: "产品名称", language: "zh" },
      scope: "both",
      variants: { zh: { text: "产品名称" }, en: { text: "Product Name" } },
      avoid: { zh: [], en: [] },
    },
  ],
  selectedTemplateModuleIds: [MODULE_ID],
});

const CSV = [
  "Applies to,Chinese wording,English wording,Avoid in Chinese,Avoid in English",
  'my speech,项目代号,"Project ""Aurora""",临时代号,Temp Name',
  "both,产品名称,Product Name,,Old Product Name",
  "everyone,客户名称,Customer Name,,",
].join("\n");

const json = (result) => ({ status: 200, json: { result } });

suite(
  "context-packs",
  {
    app: {
      name: "context-packs",
      scenario: {
        routes: [
          { method: "GET", path: "/v1/glossary/catalog", reply: json(catalog) },
          {
            method: "POST",
            path: "/v1/glossary/prepare",
            reply: json({ releaseId: catalog.releaseId, libraryHash: catalog.libraryHash, expiresAt: EXPIRES }),
          },
          {
            method: "POST",
            path: "/v1/translate",
            reply: json({ translatedText: "Please confirm the Product Name.", glossary: { applied: true } }),
          },
        ],
      },
    },
  },
  (test) => {
    const testid = (id) => `[data-testid="${id}"]`;
    // Script clicks: the dialog's layers overlap in the small test window.
    const press = (app, selector) => app.run("main", `document.querySelector(${JSON.stringify(selector)}).click();`);

    test("Import CSV / TSV answered with a fixture CSV: preview, import, save", async ({ app }) => {
      const csv = join(app.home.root, "rules.csv");
      writeFileSync(csv, CSV);
      await app.window("main");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`);
      // The pack store loads once per page: seed it, then load the page again.
      await reloadEditingPack(app, PACK);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`);
      await app.run("main", `document.querySelectorAll('.workspace-nav-item')[2].click();`);
      await app.waitFor("main", `return !!document.querySelector('${testid("context-pack-manage")}');`);
      await press(app, testid("context-pack-manage"));
      await app.waitFor("main", `return !!document.querySelector('${testid("context-pack-editor")}');`);

      app.answerDialogs({ kind: "open", value: csv });
      await press(app, testid("context-pack-add-menu"));
      await press(app, testid("context-pack-import"));
      await app.waitFor(
        "main",
        `return document.querySelectorAll('${testid("context-pack-batch-preview")} tbody tr').length === 3;`,
        { what: "three preview rows" },
      );
      const preview = await app.run(
        "main",
        `return {
      header: document.querySelector('${testid("context-pack-batch-header")}').checked,
      rows: [...document.querySelectorAll('${testid("context-pack-batch-preview")} tbody tr')].map((r) => [...r.cells].map((c) => c.textContent)),
      count: document.querySelector('${testid("context-pack-batch-count")}').textContent,
    };`,
      );
      assert.equal(preview.header, true);
      assert.deepEqual(preview.rows[0], [
        "My speech",
        "项目代号",
        'Project "Aurora"',
        "临时代号",
        "Temp Name",
        "Can import",
      ]);
      assert.equal(preview.rows[1][5], "Same wording; will merge avoid terms");
      assert.equal(preview.rows[2][0], "Both directions");
      assert.equal(preview.count, "3 rules ready to import");
      const open = app.dialogRecords().find((r) => r.kind === "open");
      assert.equal(open.answer, csv);
      await app.screenshot("main", "batch-preview");

      await press(app, testid("context-pack-batch-import"));
      await app.waitFor("main", `return document.querySelectorAll('${testid("context-pack-rule")}').length === 3;`, {
        what: "three rules",
      });
      await press(app, testid("context-pack-save"));
      const stored = JSON.parse(
        await app.run("main", `return localStorage.getItem("parlanto:meeting-context-packs");`),
      );
      const pack = stored.packs[0];
      assert.equal(pack.version, 2);
      assert.deepEqual(
        pack.terms.map((r) => r.variants.en.text),
        ["Product Name", 'Project "Aurora"', "Customer Name"],
      );
      assert.deepEqual(pack.terms[0].avoid.en, ["Old Product Name"]);
      assert.equal(pack.terms[1].scope, "speak");
      await app.screenshot("main", "editor-after-import");
    });

    test("Run trial: the stand-in records the prepare, then a translate carrying the pack's glossary context", async ({
      app,
    }) => {
      await press(app, testid("context-pack-footer-trial"));
      await app.waitFor("main", `return !!document.querySelector('${testid("context-pack-trial")}');`);
      await app.run(
        "main",
        `
      const t = document.querySelector('${testid("context-pack-trial-text")}');
      t.value = "请确认产品名称。";
      t.dispatchEvent(new Event("input", { bubbles: true }));`,
      );
      await press(app, testid("context-pack-run-trial"));
      await app.waitFor(
        "main",
        `return !!document.querySelector('${testid("context-pack-trial-result")}') || !!document.querySelector('${testid("context-pack-trial-error")}');`,
        { what: "the trial result", timeoutMs: 30_000 },
      );
      const error = await app.run(
        "main",
        `return document.querySelector('${testid("context-pack-trial-error")}')?.textContent ?? null;`,
      );
      assert.equal(error, null);
      assert.equal(
        await app.run("main", `return document.querySelector('${testid("context-pack-trial-result")}').textContent;`),
        "Please confirm the Product Name.",
      );
      const requests = app.standin.requests();
      const prepareAt = requests.findIndex((r) => r.method === "POST" && r.path === "/v1/glossary/prepare");
      const translateAt = requests.findIndex((r) => r.method === "POST" && r.path === "/v1/translate");
      assert.ok(prepareAt >= 0 && translateAt > prepareAt, `prepare ${prepareAt}, translate ${translateAt}`);
      const sent = JSON.parse(requests[translateAt].body);
      const context = sent.glossaryContext;
      assert.ok(context, JSON.stringify(sent).slice(0, 400));
      const text = JSON.stringify(context);
      assert.ok(text.includes(MODULE_ID), "module ids travel");
      assert.ok(text.includes("Project") && text.includes("Customer Name"), "the imported rules travel");
      assert.ok(text.includes(catalog.releaseId), "the prepared version travels");
      await app.screenshot("main", "trial");
    });

    test("a .txt answer shows the import toast", async ({ app }) => {
      const txt = join(app.home.root, "notes.txt");
      writeFileSync(txt, "both,a,b\n");
      app.answerDialogs({ kind: "open", value: txt });
      await press(app, testid("context-pack-add-menu"));
      await press(app, testid("context-pack-import"));
      await app.waitFor(
        "main",
        `return document.querySelector('${testid("context-pack-toast")}')?.textContent === "Only CSV or TSV files can be imported.";`,
        { what: "the toast" },
      );
      assert.equal(await app.run("main", `return !!document.querySelector('${testid("context-pack-batch")}');`), false);
      await app.screenshot("main", "import-toast");
    });
  },
);
