// The floating conversation in the real application: the main and subtitle
// windows, a forged message from the recap window, and the draft handed back.
import assert from "node:assert/strict";
import { suite } from "./lib/suite.mjs";
import { runToEnd } from "./lib/processes.mjs";
import { paths } from "./lib/paths.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

suite("conversation-sync", { app: {} }, (test) => {
  test("move to the floating window, type there, move back: main holds the draft", async ({ app }) => {
    await app.waitFor("main", `return !!document.querySelector('[data-testid="move-to-floating"]');`, { what: "the move button" });
    await app.click("main", '[data-testid="move-to-floating"]');
    await app.waitFor("main", `return !!document.querySelector('[data-testid="conversation-moved"]');`, { what: "the conversation-moved section" }).catch(async (error) => {
      const toasts = await app.run("main", `return [...document.querySelectorAll(".toast, [role=alert], [role=status]")].map((t) => t.innerText).join(" | ");`).catch(() => "?");
      const sub = await app.run("subtitle", `return document.body.innerText;`).catch((e) => "subtitle: " + e);
      throw new Error(`${error.message}; main says: ${toasts}; subtitle says: ${sub}`);
    });
    await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"]');`, { what: "the subtitle owning the conversation" });
    await app.waitVisible("subtitle", true);

    await app.click("subtitle", '[data-testid="subtitle-layout"]');
    await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="reply-source"]');`, { what: "the reply pane" });
    await app.type("subtitle", '[data-testid="reply-source"]', "a");
    await sleep(300);
    await app.screenshot("subtitle", "subtitle-typing");

    // The recap window forges a hello to the main window's host.
    await app.window("meeting-recap");
    const sent = await app.wd.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__PARLANTO__.emitTo("main", "parlanto-conversation-host", { kind: "hello", clientId: "forged" })
        .then(() => done("sent"), (e) => done("refused: " + e));`);
    assert.match(String(sent), /sent|refused/);

    await app.type("subtitle", '[data-testid="reply-source"]', "b");
    await sleep(300);
    assert.equal(await app.run("subtitle", `return document.querySelector('[data-testid="sync-error"]') === null;`), true, "no sync error");
    await app.screenshotScreen("screen-floating");

    // Closing the main window while the floating window owns the conversation only hides it.
    const closed = await runToEnd(paths.x11Close, ["Parlanto"]);
    assert.equal(closed.code, 0, closed.lines.join("\n"));
    await app.waitVisible("main", false, { from: "subtitle" });
    assert.ok((await app.windowLabels("subtitle")).includes("main"), "main still exists");
    await app.screenshotScreen("screen-main-closed");

    await app.click("subtitle", '[data-testid="subtitle-return"]');
    const draft = await app.waitFor("main", `const t = document.querySelector('[data-testid="reply-source"]'); return t && t.value;`, { what: "main's composer" });
    assert.equal(draft, "ab");
    await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-syncing"]');`);
    await app.waitVisible("subtitle", false);
    await app.screenshot("main", "main-returned");
    await app.screenshotScreen("screen-returned");
  });
});
