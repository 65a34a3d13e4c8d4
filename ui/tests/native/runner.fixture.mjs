// A suite the runner's own test (runner.test.mjs) runs in a child run: its
// first test opens the language dialog, registers the dialog's undo and then
// fails; the second finds the main window as the first found it.
import assert from "node:assert/strict";
import { closeDialog } from "./lib/history.mjs";
import { suite } from "./lib/suite.mjs";

const DIALOG = '[data-testid="language-dialog"]';
const CANCEL = `${DIALOG} .panel-actions button:not(.primary)`;

suite("runner fixture", { app: {} }, (test) => {
  test("opens the language dialog and fails with it open", async ({ app, undo }) => {
    await app.click("main", '[data-testid="language-summary"]');
    await app.waitFor("main", `return !!document.querySelector(${JSON.stringify(DIALOG)});`);
    undo(() => closeDialog(app, "main", DIALOG, CANCEL));
    assert.fail("a failure planned by the fixture");
  });

  test("finds no dialog open and opens it again", async ({ app }) => {
    assert.equal(await app.run("main", `return !!document.querySelector(${JSON.stringify(DIALOG)});`), false);
    await app.click("main", '[data-testid="language-summary"]');
    await app.waitFor("main", `return !!document.querySelector(${JSON.stringify(DIALOG)});`);
    await closeDialog(app, "main", DIALOG, CANCEL);
  });
});
