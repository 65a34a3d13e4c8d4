// Where focus lands in the real main window when the control pressed by key
// goes away, with every key through the X server: in the page the press was
// in (the Account page's own first control, the opener of the editor that
// closed), not the navigation beside it. And a busy control, pressed by Enter
// and by Space, runs nothing and lets no key reach the page.
import assert from "node:assert/strict";
import { showPage } from "./lib/signin.mjs";
import { savedSession, writeTranscripts } from "./lib/history.mjs";
import { suite } from "./lib/suite.mjs";
import { KEY, press, typeText } from "./lib/keys.mjs";

/** Gives focus to the element, as Tab would have brought it there. */
async function focusOn(app, css) {
  await app.waitFor("main", `return !!document.querySelector(${JSON.stringify(css)});`, { what: css });
  await app.run("main", `document.querySelector(${JSON.stringify(css)}).focus();`);
  assert.equal(
    await app.run("main", `return document.activeElement === document.querySelector(${JSON.stringify(css)});`),
    true,
    `${css} takes focus`,
  );
  // Marks the element pressed, to tell when focus has left it.
  await app.run("main", `window.__pressed = document.activeElement;`);
}

/**
 * Where focus rests once it has left the element pressed: its test id (or
 * tag and name) and whether it lies in the navigation or the page.
 */
async function landing(app) {
  await app.waitFor(
    "main",
    `const a = document.activeElement;
     return !!a && a !== document.body && a !== window.__pressed && !a.disabled && a.getClientRects().length > 0;`,
    { what: "focus leaving the control pressed" },
  );
  return app.run(
    "main",
    `const a = document.activeElement;
     return {
       place: a.dataset.testid || a.tagName.toLowerCase() + ":" + (a.getAttribute("aria-label") || a.textContent).trim(),
       inSidebar: !!a.closest(".workspace-sidebar"),
       inPage: !!a.closest(".workspace-page"),
       ...(a.closest(".transcripts-row") ? { row: a.closest(".transcripts-row").dataset.file } : {}),
     };`,
  );
}

const HEARD = [{ original: "Good morning.", translated: "おはようございます。" }];

suite("focus", { app: { account: true } }, (test) => {
  test("the listen switch pressed by Space while signed out lands on the Account page's Sign in / Register", async ({
    app,
  }) => {
    await showPage(app, "Session");
    await focusOn(app, '[data-testid="listen-switch"]');
    await press(app, "main", KEY.space);
    await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === "account";`, {
      what: "the Account page",
    });
    assert.deepEqual(await landing(app), { place: "account-sign-in", inSidebar: false, inPage: true });
  });

  test("deleting a record by Enter, answered Delete in the host's dialog, lands on the next record's box", async ({
    app,
  }) => {
    const newer = savedSession(HEARD, { hoursAgo: 2 });
    const older = savedSession(HEARD, { hoursAgo: 3 });
    writeTranscripts(app, newer, older);
    await showPage(app, "Records");
    const row = (s) => `.transcripts-row[data-file="${s.name}"]`;
    await app.waitFor("main", `return !!document.querySelector('${row(older)}');`, { what: "both records" });
    app.answerDialogs({ kind: "message", value: "Delete" });
    await focusOn(app, `${row(newer)} button.danger`);
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return !document.querySelector('${row(newer)}');`, { what: "the record deleted" });
    const place = await landing(app);
    assert.equal(place.row, older.name, JSON.stringify(place));
    assert.match(place.place, /^input:/, JSON.stringify(place));
    assert.equal(place.inSidebar, false);
  });

  test("Discard changes in the context pack editor gives focus back to Manage context packs", async ({ app, undo }) => {
    await showPage(app, "Resources");
    await focusOn(app, '[data-testid="context-pack-manage"]');
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return !!document.querySelector('[data-testid="context-pack-editor"]');`, {
      what: "the editor",
    });
    undo(async () => {
      // Left open by a failure: closed without saving.
      if (await app.run("main", `return !!document.querySelector('[data-testid="context-pack-editor"]');`)) {
        await app.reload("main");
      }
    });
    // Unsaved work: a new pack with a name.
    await app.click("main", '[data-testid="context-pack-new"]');
    await focusOn(app, '[data-testid="context-pack-create-name"]');
    await typeText(app, "main", "Board");
    await app.click("main", '[data-testid="context-pack-create-next"]');
    await app.waitFor("main", `return !document.querySelector('[data-testid="context-pack-create-name"]');`, {
      what: "the new pack",
    });
    await focusOn(app, ".context-pack-close");
    await press(app, "main", KEY.enter);
    await focusOn(app, '[data-testid="context-pack-confirm-action"]');
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return !document.querySelector('[data-testid="context-pack-editor"]');`, {
      what: "the editor closed",
    });
    assert.deepEqual(await landing(app), { place: "context-pack-manage", inSidebar: false, inPage: true });
  });

  test("a busy Check connection pressed by Enter and by Space runs no check and no key reaches the page", async ({
    app,
    undo,
  }) => {
    const bootstraps = () => app.standin.requests().filter((r) => r.path.includes("bootstrap")).length;
    await showPage(app, "Help");
    const check = '[data-testid="service-connection-check"]';
    await app.waitFor(
      "main",
      `const c = document.querySelector('${check}'); return !!c && c.getAttribute("aria-disabled") !== "true" && c.getAttribute("aria-busy") !== "true";`,
      {
        what: "Check connection available",
      },
    );
    // The service holds its answer: the check stays busy while the keys are pressed.
    await app.standin.control("scenario", { bootstrapDelayMs: 15_000 });
    undo(() => app.standin.control("scenario", { bootstrapDelayMs: 0 }));
    const before = bootstraps();
    await focusOn(app, check);
    await press(app, "main", KEY.enter);
    await app.waitFor("main", `return document.querySelector('${check}').getAttribute("aria-busy") === "true";`, {
      what: "Check connection busy",
    });
    await app.run(
      "main",
      `window.__reached = [];
       for (const type of ["keydown", "keypress", "keyup", "click"])
         document.addEventListener(type, (e) => window.__reached.push(e.type + ":" + (e.key ?? "")));
       window.__released = 0;
       window.addEventListener("keyup", () => (window.__released += 1), true);`,
    );
    await press(app, "main", KEY.enter);
    await press(app, "main", KEY.space);
    // press() returns on the key going down; what a release would run comes with its keyup.
    await app.waitFor("main", `return window.__released >= 2;`, { what: "Enter and Space released" });
    const after = await app.run(
      "main",
      `return {
         busy: document.querySelector('${check}').getAttribute("aria-busy") === "true",
         focused: document.activeElement === document.querySelector('${check}'),
         reached: window.__reached.filter((e) => /^click:|:( |Enter)$/.test(e)),
       };`,
    );
    assert.equal(after.busy, true, "the check was still running while the keys were pressed");
    assert.equal(after.focused, true, "the busy control keeps focus");
    assert.deepEqual(after.reached, [], "no Enter or Space reached the page");
    // The one check ends; had a key run another, the service would have seen it first.
    await app.waitFor(
      "main",
      `return document.querySelector('[data-testid="service-connection-badge"]')?.dataset.status !== "checking";`,
      { what: "the check ended", timeoutMs: 60_000 },
    );
    assert.equal(bootstraps(), before + 1, "one check reached the service");
  });
});
