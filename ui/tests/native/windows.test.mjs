// The real application's windows: the UI in the main window, navigation, the
// subtitle window and its grants, a page's own service request over HTTPS,
// native dialogs answered from the queue, window events and close requests.
import assert from "node:assert/strict";
import { join } from "node:path";
import { runToEnd } from "./lib/processes.mjs";
import { paths } from "./lib/paths.mjs";
import { suite } from "./lib/suite.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForLabels(app, expected) {
  let labels = await app.windowLabels();
  for (let i = 0; i < 50 && labels.length !== expected.length; i++) {
    await sleep(100);
    labels = await app.windowLabels();
  }
  assert.deepEqual([...labels].sort(), [...expected].sort());
}

suite(
  "windows",
  {
    app: {
      scenario: {
        routes: [
          {
            method: "GET",
            path_prefix: "/v1/native-check/",
            require_headers: { "x-native-check": "yes" },
            reply: { status: 200, json: { checked: true } },
          },
        ],
      },
    },
  },
  (test) => {
    test("the main window shows the real UI", async ({ app }) => {
      assert.deepEqual((await app.refreshHandles()).sort(), ["main", "meeting-recap", "subtitle"]);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`, {
        what: "the main view (is ui/dist built and embedded?)",
      });
      await app.waitFor("main", `return document.querySelectorAll(".workspace-nav-item").length > 2;`);
      await app.screenshot("main", "main-window");
      await app.screenshotScreen("screen-start");
    });

    test("a navigation item changes the page", async ({ app }) => {
      const before = await app.run("main", `return document.querySelector(".workspace-page").dataset.page;`);
      const target = await app.run(
        "main",
        `
      const items = [...document.querySelectorAll(".workspace-nav-item:not(.workspace-menu-hide)")];
      items.forEach((b, n) => (b.dataset.nativeTestIndex = String(n)));
      return items.findIndex((b) => b.getAttribute("aria-current") !== "page" && !/settings/i.test(b.innerText));`,
      );
      assert.ok(target >= 0, "no other navigation item");
      await app.click("main", `.workspace-nav-item[data-native-test-index="${target}"]`);
      const after = await app.waitFor(
        "main",
        `const p = document.querySelector(".workspace-page").dataset.page; return p !== ${JSON.stringify(before)} && p;`,
        { what: "another page" },
      );
      const current = await app.run(
        "main",
        `return document.querySelector('.workspace-nav-item[aria-current="page"]')?.dataset.nativeTestIndex;`,
      );
      assert.equal(current, String(target));
      await app.screenshot("main", `main-page-${after}`);
    });

    test("the main page opens the subtitle window", async ({ app }) => {
      assert.deepEqual(await app.invoke("main", "plugin:window|is_visible", { label: "subtitle" }), { ok: false });
      assert.deepEqual(await app.invoke("main", "plugin:window|show", { label: "subtitle" }), { ok: null });
      assert.deepEqual(await app.invoke("main", "plugin:window|is_visible", { label: "subtitle" }), { ok: true });
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-view"]');`);
      await sleep(500);
      await app.screenshot("subtitle", "subtitle-window");
      await app.screenshotScreen("screen-subtitle");
    });

    test("the subtitle page holds only its own grants", async ({ app }) => {
      assert.deepEqual(await app.invoke("subtitle", "check_consent"), {
        err: "Command check_consent not allowed by ACL",
      });
      assert.deepEqual(await app.invoke("subtitle", "plugin:window|minimize"), {
        err: "Command plugin:window|minimize not allowed by ACL",
      });
      assert.deepEqual(await app.invoke("subtitle", "get_system_locale"), { ok: "en_US.UTF-8" });
      assert.deepEqual(await app.invoke("subtitle", "plugin:window|no_such_op"), {
        err: "Command plugin:window|no_such_op not found",
      });
    });

    test("a page fetch reaches the stand-in over HTTPS", async ({ app }) => {
      await app.window("main");
      const answer = await app.wd.executeAsync(`
      const done = arguments[arguments.length - 1];
      (async () => {
        const config = await window.__PARLANTO__.invoke("get_deployment_config");
        const reply = await fetch(config.apiBaseUrl + "/v1/native-check/one?x=1", { headers: { "x-native-check": "yes" } });
        return { status: reply.status, body: await reply.json(), base: config.apiBaseUrl };
      })().then(done, (e) => done({ error: String(e) }));`);
      assert.deepEqual(answer, { status: 200, body: { checked: true }, base: app.standin.baseUrl });
      const seen = app.standin.requests().filter((r) => r.path === "/v1/native-check/one" && r.method === "GET");
      assert.equal(seen.length, 1, "one request in the record file");
      const header = (name) => seen[0].headers.find(([n]) => n.toLowerCase() === name)?.[1];
      assert.equal(header("origin"), "parlanto-app://localhost");
      assert.equal(seen[0].query, "x=1");
      // The custom header made the web view ask first; the preflight is recorded too.
      assert.ok(app.standin.requests().some((r) => r.method === "OPTIONS" && r.path === "/v1/native-check/one"));
    });

    test("a save dialog is answered from the queue", async ({ app }) => {
      const chosen = join(app.home.root, "export.txt");
      app.answerDialogs({ kind: "save", value: chosen });
      const answer = await app.invoke("main", "plugin:dialog|save", {
        options: { title: "Export transcript", defaultPath: "export.txt" },
      });
      assert.deepEqual(answer, { ok: chosen });
      const record = app.dialogRecords().at(-1);
      assert.equal(record.kind, "save");
      assert.equal(record.window, "main");
      assert.equal(record.title, "Export transcript");
      assert.equal(record.answer, chosen);
      // An exhausted queue answers as cancelled rather than leaving a dialog open.
      assert.deepEqual(
        await app.invoke("main", "plugin:dialog|message", { message: "Continue?", buttons: "OkCancel" }),
        { ok: "Cancel" },
      );
      assert.equal(app.dialogRecords().at(-1).note, "queue empty");
    });

    test("moves and resizes reach the window's page", async ({ app }) => {
      await app.window("main");
      await app.wd.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__windowEvents = [];
      Promise.all(["window://moved", "window://resized"].map((name) =>
        window.__PARLANTO__.listen(name, (e) => window.__windowEvents.push(e), { target: "main" }))).then(() => done(true));`);
      assert.deepEqual(
        await app.invoke("main", "plugin:window|set_size", { value: { Logical: { width: 900, height: 640 } } }),
        { ok: null },
      );
      const size = await app.invoke("main", "plugin:window|inner_size");
      const resized = await app.waitFor(
        "main",
        `return window.__windowEvents.find((e) => e.event === "window://resized");`,
        { what: "a resized event; size now " + JSON.stringify(size) },
      );
      assert.deepEqual(resized.payload, { width: 900, height: 640 });
      assert.deepEqual(
        await app.invoke("main", "plugin:window|set_position", { value: { Logical: { x: 40, y: 30 } } }),
        { ok: null },
      );
      const moved = await app.waitFor(
        "main",
        `return window.__windowEvents.find((e) => e.event === "window://moved");`,
      );
      assert.deepEqual(moved.payload, { x: 40, y: 30 });
    });

    test("a close request goes to the listening recap page, which destroys its window", async ({ app }) => {
      assert.deepEqual(await app.invoke("main", "plugin:window|show", { label: "meeting-recap" }), { ok: null });
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="meeting-recap-view"]');`);
      await sleep(300);
      await app.screenshot("meeting-recap", "recap-window");
      // The recap page destroys its window on the request, so what its test
      // listener saw is handed to the main window, which stays, in the same
      // turn: it is read back from there.
      await app.window("main");
      await app.wd.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__recapCloseRequests = [];
      window.__PARLANTO__.listen("test://recap-close-request", (e) => window.__recapCloseRequests.push(e.payload)).then(() => done(true));`);
      await app.window("meeting-recap");
      await app.wd.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__PARLANTO__.listen("window://close-requested", (e) =>
        window.__PARLANTO__.emitTo("main", "test://recap-close-request", { event: e.event })).then(() => done(true));`);
      const sent = await runToEnd(paths.x11Close, ["Professional Meeting Recap"]);
      assert.equal(sent.code, 0, sent.lines.join("\n"));
      // The recap page takes the request over: out of fullscreen, then it destroys its window.
      const request = await app.waitFor("main", `return window.__recapCloseRequests[0];`, {
        what: "the recap page's close request",
      });
      assert.equal(request.event, "window://close-requested");
      await waitForLabels(app, ["main", "subtitle"]);
      await app.screenshotScreen("screen-close-requested");
    });

    test("a close request reaches the listening subtitle page and the window stays", async ({ app }) => {
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-view"]');`);
      await app.wd.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__closeRequests = [];
      window.__PARLANTO__.listen("window://close-requested", (e) => window.__closeRequests.push(e)).then(() => done(true));`);
      const sent = await runToEnd(paths.x11Close, ["Live Translation"]);
      assert.equal(sent.code, 0, sent.lines.join("\n"));
      await app.waitFor("subtitle", `return window.__closeRequests.length > 0;`, { what: "the close request" });
      await sleep(500);
      await waitForLabels(app, ["main", "subtitle"]);
      await app.screenshotScreen("screen-end");
    });
  },
);
