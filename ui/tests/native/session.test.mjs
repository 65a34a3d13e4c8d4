// The session panel in the real application, signed in: the listen switch
// against the host's listen commands (the start configuration built from the
// host's capabilities, a refused start shown with the host's own text), the
// auto-save switch through the host, and caption events travelling through
// the shell's event system into the caption view, which settles them and
// leaves the open drafts "Unconfirmed" when listening stops.
import assert from "node:assert/strict";
import { recordingOpener, showPage, signIn, sleep } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";

/** Sends an event from the main page through the shell to every window, itself included. */
async function emitThroughShell(app, event, payload) {
  const r = await app.wd.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__PARLANTO__.emit(arguments[0], arguments[1]).then(() => done("ok"), (e) => done(String(e)));`,
    [event, payload],
  );
  assert.equal(r, "ok", `emit ${event}`);
}

const opener = recordingOpener("session");

suite("session", { app: { account: true, env: { PARLANTO_OPENER: opener.script } } }, (test) => {
  test("the panel in the real window, signed in", async ({ app }) => {
    await signIn(app, opener);
    await showPage(app, "Session");
    await app.waitFor("main", `return !!document.querySelector('[data-testid="session-panel"] [data-testid="listen-switch"]');`);
    assert.equal(await app.run("main", `return !!document.getElementById("app-update-notice-slot");`), true);
    const caps = await app.invoke("main", "get_audio_platform_capabilities");
    assert.equal(caps.ok?.listenBackend, "processTap");
    await app.screenshot("main", "session-panel");
  });

  test("the auto-save switch goes through the host and shows its state", async ({ app }) => {
    await app.click("main", '[data-testid="auto-save-switch"]');
    await app.waitFor("main", `return document.querySelector('[data-testid="auto-save-switch"]').disabled === false;`, { what: "auto-save settled" });
    const host = await app.invoke("main", "get_auto_save_status");
    const shown = await app.run("main", `return document.querySelector('[data-testid="auto-save-switch"]').checked;`);
    assert.equal(typeof host.ok?.enabled, "boolean", JSON.stringify(host));
    assert.equal(shown, host.ok.enabled, "the switch shows the host's state");
  });

  test("the listen switch asks the host; a refusal shows its text and the retry state", async ({ app }) => {
    await app.click("main", '[data-testid="listen-switch"]');
    const state = await app.waitFor(
      "main",
      `const s = document.querySelector('[data-testid="listen-switch"]');
       return s.dataset.transition === "startFailed" ? "startFailed" : s.getAttribute("aria-checked") === "true" ? "listening" : null;`,
      { what: "the start to settle", timeoutMs: 30_000 },
    );
    if (state === "startFailed") {
      // The host's text is the toast's body, unchanged.
      const toast = await app.waitFor("main", `return [...document.querySelectorAll(".toast")].map((t) => t.innerText).join("\\n");`);
      const direct = await app.invoke("main", "start_listen_pipeline", {
        config: { source_lang: "ja", target_lang: "en", capture_device: null, backend: "processTap", transcript_header_lang: "en", start_processing: true, asr_keyterms: [] },
      });
      assert.ok(direct.err, "the host refuses a start now too");
      assert.ok(toast.includes(direct.err), `toast shows the host's text: ${toast}`);
      assert.equal(await app.run("main", `return document.querySelector('[data-testid="listen-switch"]').title;`), "Retry starting listening");
      await app.screenshot("main", "listen-start-refused");
    } else {
      await app.screenshot("main", "listen-started");
      await app.click("main", '[data-testid="listen-switch"]');
      await app.waitFor("main", `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked") === "false";`);
    }
  });

  test("caption events through the shell settle in the view; stopping leaves drafts unconfirmed", async ({ app }) => {
    await emitThroughShell(app, "realtime-resumed", { direction: "listen" });
    await emitThroughShell(app, "realtime-caption-drafts", {
      segments: [
        { id: "n1", original: "本日はお集まりいただきありがとうございます", revision: 1 },
        { id: "n2", original: "<img src=x onerror=window.__pwned=1>", revision: 1 },
        { id: "n3", original: "次の議題に移ります", revision: 1 },
      ],
      sourceLang: "ja",
      targetLang: "en",
    });
    await emitThroughShell(app, "realtime-segment", {
      id: "n1", original: "本日はお集まりいただきありがとうございます", translated: "Thank you all for coming today.", revision: 1,
    });
    await emitThroughShell(app, "realtime-segment", { id: "n2", original: "<img src=x onerror=window.__pwned=1>", translated: "<b>markup</b>", revision: 1 });
    await emitThroughShell(app, "realtime-draft-translation", { id: "n3", original: "次の議題に移ります", translated: "Moving on to the next", revision: 1 });
    await app.waitFor("main", `return document.querySelector('.caption-entry[data-id="n3"]')?.dataset.status === "provisional";`);
    assert.equal(await app.run("main", `return document.querySelector('.caption-entry[data-id="n1"]').dataset.status;`), "final");
    assert.equal(await app.run("main", `return document.querySelector('.caption-entry[data-id="n2"] .caption-primary').textContent;`), "<b>markup</b>");
    assert.equal(await app.run("main", `return document.querySelectorAll(".caption-view img, .caption-view b").length + String(window.__pwned);`), "0undefined");
    await sleep(200);
    await app.screenshot("main", "captions-settled");

    await emitThroughShell(app, "realtime-stopped", { direction: "listen", unfinished: [{ id: "n3", original: "次の議題に移ります", revision: 1 }] });
    await app.waitFor("main", `return document.querySelector('.caption-entry[data-id="n3"]')?.dataset.status === "incomplete";`);
    const status = await app.run("main", `return document.querySelector('.caption-entry[data-id="n3"] .caption-status').textContent;`);
    assert.equal(status, "Unconfirmed");
    assert.equal(await app.run("main", `return document.querySelector('.caption-entry[data-id="n3"] .caption-primary').textContent;`), "Moving on to the next");
    assert.equal(await app.run("main", `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked");`), "false");
    await sleep(200);
    await app.screenshot("main", "captions-unconfirmed");

    await app.click("main", '[data-testid="caption-history"]');
    await app.waitFor("main", `return document.querySelectorAll('[data-testid="history-dialog"] .caption-entry').length === 3;`);
    await sleep(200);
    await app.screenshot("main", "history-dialog");
  });
});
