// The floating conversation in the real application: the main and subtitle
// windows, a forged message from the recap window, and the draft handed back;
// then, signed in on a SimHAL world, a reply typed and sent from the floating
// window is heard by a meeting application recording "Parlanto Microphone",
// and "Stop" in the floating window ends a live send.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { suite, SkipTest } from "./lib/suite.mjs";
import { runToEnd } from "./lib/processes.mjs";
import { paths } from "./lib/paths.mjs";
import { ensureMeetingMicrophone, presetVoice, readPcm16, recordMeeting, tool } from "./lib/audio.mjs";
import { recordingOpener, showPage, signIn } from "./lib/signin.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

suite("conversation-sync", { app: {} }, (test) => {
  test("move to the floating window, type there, move back: main holds the draft", async ({ app }) => {
    await app.waitFor("main", `return !!document.querySelector('[data-testid="move-to-floating"]');`, {
      what: "the move button",
    });
    await app.click("main", '[data-testid="move-to-floating"]');
    await app
      .waitFor("main", `return !!document.querySelector('[data-testid="conversation-moved"]');`, {
        what: "the conversation-moved section",
      })
      .catch(async (error) => {
        const toasts = await app
          .run(
            "main",
            `return [...document.querySelectorAll(".toast, [role=alert], [role=status]")].map((t) => t.innerText).join(" | ");`,
          )
          .catch(() => "?");
        const sub = await app.run("subtitle", `return document.body.innerText;`).catch((e) => "subtitle: " + e);
        throw new Error(`${error.message}; main says: ${toasts}; subtitle says: ${sub}`);
      });
    await app.waitFor(
      "subtitle",
      `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"]');`,
      { what: "the subtitle owning the conversation" },
    );
    await app.waitVisible("subtitle", true);

    await app.click("subtitle", '[data-testid="subtitle-layout"]');
    await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="reply-source"]');`, {
      what: "the reply pane",
    });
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
    assert.equal(
      await app.run("subtitle", `return document.querySelector('[data-testid="sync-error"]') === null;`),
      true,
      "no sync error",
    );
    await app.screenshotScreen("screen-floating");

    // Closing the main window while the floating window owns the conversation only hides it.
    const closed = await runToEnd(paths.x11Close, ["Parlanto"]);
    assert.equal(closed.code, 0, closed.lines.join("\n"));
    await app.waitVisible("main", false, { from: "subtitle" });
    assert.ok((await app.windowLabels("subtitle")).includes("main"), "main still exists");
    await app.screenshotScreen("screen-main-closed");

    await app.click("subtitle", '[data-testid="subtitle-return"]');
    const draft = await app.waitFor(
      "main",
      `const t = document.querySelector('[data-testid="reply-source"]'); return t && t.value;`,
      { what: "main's composer" },
    );
    assert.equal(draft, "ab");
    await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-syncing"]');`);
    await app.waitVisible("subtitle", false);
    await app.screenshot("main", "main-returned");
    await app.screenshotScreen("screen-returned");
  });
});

const opener = recordingOpener("floating-reply");
const scratch = mkdtempSync(join(tmpdir(), "parlanto-floating-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
const world = join(scratch, "simhal-world");
const catalogFile = join(scratch, "voices.json");
writeFileSync(
  catalogFile,
  JSON.stringify({
    voices: [presetVoice("preset.ja.female")],
    model: "voice-model-7",
    quota: { selfUsed: 0, selfLimit: 2, creationAttemptsUsed: 0, creationAttemptsLimit: 3, importedUsed: 0 },
  }),
);
const TYPED = "See you on Monday.";
const TRANSLATED = "月曜日にお会いしましょう。";

suite(
  "conversation-sync-reply",
  {
    app: {
      account: true,
      standinArgs: ["--voices", catalogFile],
      scenario: {
        routes: [
          {
            method: "POST",
            path: "/v1/translate",
            reply: { status: 200, json: { result: { translatedText: TRANSLATED, safetyItems: [] } } },
          },
        ],
        // A recognition service that hears and answers nothing: a live send stays live until "Stop".
        asr: { steps: [] },
      },
      env: { PARLANTO_OPENER: opener.script, PARLANTO_SIMHAL_WORLD: world },
    },
  },
  (test) => {
    test("a reply typed in the floating window is heard in the meeting microphone; Stop there ends a live send", async ({
      app,
    }) => {
      for (const name of ["sim-meeting-app", "simhal-ctl"])
        if (!existsSync(tool(name))) throw new SkipTest(`${name} is not built`);
      await app.reload(
        "main",
        `localStorage.setItem("parlanto:language:speak-source", "en");
        localStorage.setItem("parlanto:language:speak-target", "ja");
        localStorage.setItem("parlanto:confirm-mode", "0");`,
      );
      await signIn(app, opener);
      await showPage(app, "Session");
      await app.run(
        "main",
        `window.__doneEvents = [];
        window.__PARLANTO__.listen("playback-done", (e) => window.__doneEvents.push(e.payload), { target: { kind: "Any" } });
        document.querySelectorAll(".toast .toast-close").forEach((b) => b.click());`,
      );
      await ensureMeetingMicrophone(app, world);

      await app.click("main", '[data-testid="move-to-floating"]');
      await app.waitFor(
        "subtitle",
        `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"]');`,
        { what: "the subtitle owning the conversation" },
      );
      await app.click("subtitle", '[data-testid="subtitle-layout"]');
      await app.waitFor(
        "subtitle",
        `return !!document.querySelector('.floating-reply [data-testid="reply-source"]:not([disabled])');`,
        { what: "the floating composer" },
      );
      await app.type("subtitle", '.floating-reply [data-testid="reply-source"]', TYPED);
      await app.waitFor(
        "subtitle",
        `return !!document.querySelector('.floating-reply [data-testid="composer-main"]:not([disabled])');`,
        { what: "the send button" },
      );

      // The meeting records until the reply has finished playing, however long that takes.
      const meeting = await recordMeeting(world, join(scratch, "floating-heard.wav"));
      await app.click("subtitle", '.floating-reply [data-testid="composer-main"]');
      const done = await app.waitFor("main", `return window.__doneEvents.length ? window.__doneEvents[0] : null;`, {
        what: "playback-done",
        timeoutMs: 30_000,
      });
      assert.match(String(done.reason), /^[Cc]ompleted$/, JSON.stringify(done));
      const synth = app.standin
        .requests()
        .filter((r) => r.method === "POST" && r.path === "/v1/tts/synthesize")
        .map((r) => JSON.parse(r.body));
      assert.deepEqual(
        synth.map((s) => s.text),
        [TRANSLATED],
      );
      const heard = await meeting.finish();
      assert.ok(heard > 0.3, `the meeting heard ${heard.toFixed(2)} s`);
      const { samples } = readPcm16(join(scratch, "floating-heard.wav"));
      assert.ok(
        samples.some((v) => Math.abs(v) > 0.05),
        "the recording is not silent",
      );
      await app.waitFor(
        "subtitle",
        `return document.querySelector('.floating-reply [data-testid="reply-source"]').value === "";`,
        { what: "the sent draft emptied" },
      );
      await app.screenshot("subtitle", "floating-reply-sent");

      // Live sending from the floating window, stopped by its "Stop".
      await app.run("subtitle", `[...document.querySelectorAll('[data-testid="input-mode"] button')][1].click();`);
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="send-mode"]');`, {
        what: "the send mode tabs",
      });
      await app.run("subtitle", `[...document.querySelectorAll('[data-testid="send-mode"] button')][1].click();`);
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="live-button"]:not([disabled])');`, {
        what: "the live button",
      });
      await app.click("subtitle", '[data-testid="live-button"]');
      const phase = (p) =>
        `return document.querySelector('[data-testid="speak-pane-body"]')?.dataset.phase === ${JSON.stringify(p)};`;
      await app.waitFor("main", phase("live"), { what: "main sending live", timeoutMs: 20_000 });
      await app.waitFor(
        "subtitle",
        `return document.querySelector('[data-testid="live-button"]').classList.contains("stop");`,
        { what: "the floating live button showing stop" },
      );
      await app.screenshot("subtitle", "floating-live");
      await app.click("subtitle", '[data-testid="subtitle-stop"]');
      await app.waitFor("main", phase("idle"), { what: "live sending stopped", timeoutMs: 20_000 });
      await app.waitFor(
        "subtitle",
        `return !document.querySelector('[data-testid="live-button"]').classList.contains("stop");`,
        { what: "the floating live button idle" },
      );
      assert.equal(
        await app.run("subtitle", `return document.querySelector('[data-testid="sync-error"]') === null;`),
        true,
        "no sync error",
      );
    });
  },
);
