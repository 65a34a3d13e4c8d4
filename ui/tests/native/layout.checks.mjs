// The layout checks of the browser suite (ui/tests/browser/layoutChecks.mjs),
// run in the real WebKitGTK windows: the main window at 800×600 on every page,
// the first-launch dialog and the settings dialog over it, the export dialog,
// an error toast and meeting preparation; the
// floating window at 490×220 and 440×180 (captions) and 490×700 (reply); in
// five UI languages, light and dark. One application start per scheme: the
// language is switched in place (the page's storage, then a reload of both
// windows). Each page is shot once, as
// $PARLANTO_ARTIFACTS_DIR/native-layout-<page>-<language>-<scheme>.png.
//
//   node ui/tests/native/run.mjs layout.checks.mjs
//   PARLANTO_LAYOUT_LANGUAGES=en,de node ...   # only these languages
//   PARLANTO_NATIVE_TEST_FILTER="layout dark" node ...
//
// The scheme: WebKitGTK follows the GTK theme, so the dark run starts with
// GTK_THEME=Adwaita:dark (the application offers no scheme switch of its own).
import assert from "node:assert/strict";
import { layoutProblems } from "../browser/layoutChecks.mjs";
import { LAST_CAPTION_SELECTOR, LAYOUT_CAPTIONS } from "../support/layoutCaptions.mjs";
import { resize } from "./lib/app.mjs";
import { writeTranscripts } from "./lib/history.mjs";
import { paths } from "./lib/paths.mjs";
import { recordingOpener, signIn } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";
import { transcriptFixture } from "../support/transcriptFixture.mjs";

const ALL_LANGUAGES = ["en", "de", "ja", "zh-Hans", "ko"];
const LANGUAGES = process.env.PARLANTO_LAYOUT_LANGUAGES
  ? process.env.PARLANTO_LAYOUT_LANGUAGES.split(",")
  : ALL_LANGUAGES;
const MAIN = { width: 800, height: 600 };
const FLOATING = [
  { width: 490, height: 220 },
  { width: 440, height: 180 },
];
const REPLY = { width: 490, height: 700 };
const PREPARATION_HEIGHT = 720;
const PAGES = ["records", "resources", "settings", "account", "help"];
const SETTINGS_TABS = ["general", "audio", "appearance"];
const SETTINGS_DIALOG_TABS = ["general", "account", "audio", "help"];
const opener = recordingOpener("layout");
// The stand-in serves the account routes in both runs, as the service does. The
// dark run signs in first (its toasts are those of a failed start), the light
// one stays signed out.
const SCHEMES = {
  light: { env: {}, signedIn: false },
  dark: { env: { GTK_THEME: "Adwaita:dark", PARLANTO_OPENER: opener.script }, signedIn: true },
};

/** Captions as the host's events bring them: two settled, one awaiting its translation, one still a draft. */
const js = JSON.stringify;

/** The checks as a WebDriver script body: `execute(layoutScript, [scope])`. */
const layoutScript = `return (${layoutProblems.toString()})(arguments[0] ?? undefined);`;

/** Fonts settled, then the checks in the page of `label`; each line prefixed with where it was found. */
async function check(app, label, where, found, scope) {
  await app.window(label);
  // Fonts loaded and every running animation or transition of finite length
  // (a toast fading in) at its end: what stays on screen is measured.
  await app.wd.executeAsync(`const done = arguments[arguments.length - 1];
    const settle = () => Promise.all(document.getAnimations()
      .filter((a) => a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime))
      .map((a) => a.finished.catch(() => null)));
    document.fonts.ready.then(settle).then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
  const lines = await app.wd.execute(layoutScript, [scope ?? null]);
  for (const line of lines) found.push(`${where}: ${line}`);
}

/** The window's inner size in CSS pixels, as the page sees it. */
const viewport = (app, label) => app.run(label, `return { width: innerWidth, height: innerHeight };`);

/** Loads main (and the floating window) again with this UI language; `firstLaunch` shows the first-launch dialog. */
async function loadLanguage(app, uiLang, { firstLaunch }) {
  const storage = `
    localStorage.setItem("parlanto:app-language", ${js(uiLang)});
    localStorage.setItem("parlanto:language:listen-source", "ja");
    localStorage.setItem("parlanto:language:listen-target", "en");
    localStorage.setItem("parlanto:language:speak-source", "en");
    localStorage.setItem("parlanto:language:speak-target", "ja");
    ${firstLaunch ? `localStorage.removeItem("parlanto:first-launch-done");` : `localStorage.setItem("parlanto:first-launch-done", "1");`}`;
  await app.reload("main", storage);
  await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`, {
    what: "the main view",
    timeoutMs: 60_000,
  });
}

/** Waits for the element (present and enabled), brings it into view, and clicks it as a person would. */
async function press(app, label, css) {
  await app.waitFor(label, `const e = document.querySelector(${js(css)}); return !!e && !e.disabled;`, {
    what: `${css} to press`,
  });
  await app.run(label, `document.querySelector(${js(css)}).scrollIntoView({ block: "nearest", inline: "nearest" });`);
  await app.click(label, css);
}

/** The conversation in the main window and the floating window hidden, whatever a failed pass left. */
async function conversationInMain(app) {
  const moved = () => app.run("main", `return !!document.querySelector('[data-testid="conversation-moved"]');`);
  if (await moved()) {
    await press(app, "subtitle", '[data-testid="subtitle-return"]');
    await app
      .waitFor("main", `return !document.querySelector('[data-testid="conversation-moved"]');`, {
        what: "the conversation back in the main window",
        timeoutMs: 30_000,
      })
      .catch(async (error) => {
        const says = await app
          .run(
            "subtitle",
            `return innerWidth + "×" + innerHeight + ": " + document.body.innerText.replace(/\\s+/g, " ").slice(0, 300);`,
          )
          .catch((e) => String(e));
        throw new Error(`${error.message}; the floating window says ${says}`);
      });
  }
  await app.waitVisible("subtitle", false);
}

/** The caption entries of main's session pane, as "id:status" joined by blanks. */
const captionStates = `[...document.querySelectorAll(".session-panes .caption-entry")].map((e) => e.dataset.id + ":" + e.dataset.status).join(" ")`;

/**
 * The sample captions, into the fresh conversation of this page load, once
 * the page listens to every caption event: the page subscribes to them one
 * after another, so a delivery made before the last subscription would land
 * in part (drafts left untranslated, a pending caption ahead of the settled
 * ones). The speak draft is subscribed after all of them: once a probe of it
 * shows, every caption event is heard.
 */
async function deliverCaptions(app, tag) {
  assert.equal(await app.run("main", `return ${captionStates};`), "", `${tag}: the conversation is fresh`);
  const speakDraft = `document.querySelector('.session-panes .caption-entry[data-id="current-speak-draft"]')`;
  await app.waitFor(
    "main",
    `window.__PARLANTO__.__deliver("speak-transcript-interim", { original: "…", translated: "" }); return !!${speakDraft};`,
    { what: "the page hearing caption events" },
  );
  await app.run("main", `window.__PARLANTO__.__deliver("speak-transcript-interim", { original: "", translated: "" });`);
  await app.waitFor("main", `return !${speakDraft};`, { what: "the probe gone" });
  await app.run(
    "main",
    `for (const [name, payload] of arguments[0]) window.__PARLANTO__.__deliver(name, payload);`,
    LAYOUT_CAPTIONS,
  );
  const want = "l1:final l2:final l3:pending l4:provisional";
  await app
    .waitFor("main", `return ${captionStates} === ${js(want)};`, { what: `the captions as ${want}` })
    .catch(async (error) => {
      throw new Error(`${error.message}: ${await app.run("main", `return ${captionStates};`)}`);
    });
}

async function clickPage(app, name) {
  await press(app, "main", `.workspace-nav-item[data-page="${name}"]`);
  await app.waitFor("main", `return !!document.querySelector('.workspace-page[data-page="${name}"]');`, {
    what: `the ${name} page`,
  });
}

async function languagePass(app, uiLang, scheme, found) {
  const tag = `${uiLang}-${scheme}`;
  const shot = (label, name) => app.screenshot(label, `${name}-${tag}`);
  await conversationInMain(app);

  // The first-launch dialog.
  await loadLanguage(app, uiLang, { firstLaunch: true });
  await app.waitFor("main", `return !!document.querySelector('[data-testid="first-launch-dialog"]');`, {
    what: "the first-launch dialog",
  });
  assert.deepEqual(await viewport(app, "main"), MAIN, "the main window's size");
  await shot("main", "first-launch");
  await check(app, "main", `first launch ${tag}`, found);
  const start = await app.run(
    "main",
    `const r = document.querySelector('[data-testid="first-launch-start"]')?.getBoundingClientRect(); return r ? r.bottom : null;`,
  );
  if (start === null || start > MAIN.height) found.push(`first launch ${tag}: the start button is out of view`);

  // The settings dialog over the first-launch setup: a running problem (the
  // host's event for a failed service start) leads through its details to
  // Help & Diagnostics. The details control lies behind the setup's modal, so
  // it is clicked in the page.
  await app.run("main", `window.__PARLANTO__.__deliver("realtime-error", arguments[0]);`, {
    direction: "general",
    stage: "server_bootstrap",
    service: "server",
    message: "HTTP 503",
  });
  await app.waitFor(
    "main",
    `const b = document.querySelector('[data-testid="runtime-error-details-open"]'); if (b) b.click(); return !!document.querySelector('[data-testid="runtime-error-details"]');`,
    { what: "the problem's details" },
  );
  await app.run(
    "main",
    `document.querySelector('[data-testid="runtime-error-details"] .dialog-actions button:not(.primary)').click();`,
  );
  await app.waitFor("main", `return !!document.querySelector('[data-testid="settings-dialog"]');`, {
    what: "the settings dialog",
  });
  for (const tab of SETTINGS_DIALOG_TABS) {
    await press(app, "main", `[data-testid="settings-dialog-tab-${tab}"]`);
    await app.waitFor(
      "main",
      `return document.querySelector('[data-testid="settings-dialog-tab-${tab}"]')?.getAttribute("aria-current") === "page";`,
      { what: `the settings dialog's ${tab} tab` },
    );
    await shot("main", `settings-dialog-${tab}`);
    // It sits over the setup's dialog but comes before it in the document: named, not taken as the top one.
    await check(app, "main", `settings dialog/${tab} ${tag}`, found, '[data-testid="settings-dialog"]');
  }
  await press(app, "main", '[data-testid="settings-dialog-close"]');
  await app.waitFor("main", `return !document.querySelector('[data-testid="settings-dialog"]');`, {
    what: "the settings dialog closed",
  });

  // The session page with captions, then every other page.
  await loadLanguage(app, uiLang, { firstLaunch: false });
  await app.waitFor(
    "main",
    `return !!document.querySelector('[data-testid="main-view"] .workspace') && !!document.querySelector('[data-testid="listen-switch"]');`,
    { what: "the workspace" },
  );
  await deliverCaptions(app, tag);
  await shot("main", "session");
  await check(app, "main", `session ${tag}`, found);
  const room = await app.run(
    "main",
    `
    const field = document.querySelector('[data-testid="speak-pane"] textarea')?.getBoundingClientRect();
    const list = document.querySelector(".session-panes .caption-scroll")?.getBoundingClientRect();
    return { fieldTop: field ? field.top : null, listHeight: list ? list.height : 0, listBottom: list ? list.bottom : 0 };`,
  );
  if (room.fieldTop === null || room.fieldTop + 24 > MAIN.height)
    found.push(`session ${tag}: the composer field is out of view`);
  if (room.listHeight < 200) found.push(`session ${tag}: the caption list is ${Math.round(room.listHeight)} px high`);

  // An error toast, as a person gets one on pressing "Listen": signed out
  // ("Sign in required", the light run), or signed in with no meeting
  // application on the machine (the start fails; the dark run). Checked with
  // the page under it, shot, then closed.
  await press(app, "main", '[data-testid="listen-switch"]');
  const toast = await app
    .waitFor(
      "main",
      `const t = [...document.querySelectorAll(".toast:not(.toast-exiting)")]; return t.length ? t.map((x) => x.innerText.replace(/\\s+/g, " ").trim()) : null;`,
      { what: "an error toast", timeoutMs: 30_000 },
    )
    .catch(() => null);
  if (toast) {
    // Checked once its entry has run (check waits for that), then shot as it stays.
    const page = await app.run("main", `return document.querySelector(".workspace-page")?.dataset.page ?? "none";`);
    await check(app, "main", `toast over ${page} ${tag}`, found);
    await shot("main", "toast");
    // While the toast shows, the caption list keeps its lower edge (its heading
    // may grow with the failed start's hint) and the reply field stays whole in its pane.
    if (page === "session") {
      const withToast = await app.run(
        "main",
        `
        const field = document.querySelector('[data-testid="speak-pane"] textarea')?.getBoundingClientRect();
        const pane = document.querySelector('[data-testid="speak-pane-body"]')?.getBoundingClientRect();
        const list = document.querySelector(".session-panes .caption-scroll")?.getBoundingClientRect();
        return { whole: !!field && !!pane && field.top >= pane.top - 0.5 && field.bottom <= pane.bottom + 0.5, listBottom: list ? list.bottom : 0 };`,
      );
      if (!withToast.whole) found.push(`toast over session ${tag}: the composer field is cut`);
      if (withToast.listBottom < room.listBottom - 0.5)
        found.push(
          `toast over session ${tag}: the caption list gives up ${Math.round(room.listBottom - withToast.listBottom)} px at its bottom`,
        );
    }
    await app.run("main", `for (const b of document.querySelectorAll(".toast .toast-close")) b.click();`);
    await app.waitFor("main", `return document.querySelectorAll(".toast").length === 0;`, {
      what: "the toasts closed",
    });
  } else {
    found.push(`session ${tag}: pressing Listen showed no toast`);
  }

  // A critical problem (recognition refused the credentials): the error
  // centre takes focus, and the ring it draws is measured; then dismissed.
  await app.run("main", `window.__PARLANTO__.__deliver("realtime-error", arguments[0]);`, {
    direction: "listen",
    stage: "asr",
    service: "asr",
    message: "HTTP 401",
    httpStatus: 401,
  });
  await app.waitFor("main", `return document.activeElement?.dataset.testid === "runtime-error-center";`, {
    what: "the error centre focused",
  });
  await shot("main", "critical-problem");
  await check(app, "main", `critical problem ${tag}`, found, '[data-testid="runtime-error-center"]');
  await app.run(
    "main",
    `document.querySelector('[data-testid="runtime-error-card"] [data-testid="runtime-error-dismiss"]').click();`,
  );
  await clickPage(app, "session");
  await app.waitFor(
    "main",
    `const s = document.querySelector('[data-testid="listen-switch"]'); return s && s.getAttribute("aria-busy") !== "true";`,
    { what: "the listen switch settled" },
  );
  if (
    await app.run(
      "main",
      `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked") === "true";`,
    )
  ) {
    await press(app, "main", '[data-testid="listen-switch"]');
    await app.waitFor(
      "main",
      `return document.querySelector('[data-testid="listen-switch"]').getAttribute("aria-checked") !== "true";`,
      { what: "listening stopped" },
    );
  }

  for (const name of PAGES) {
    await clickPage(app, name);
    if (name === "settings") {
      for (const tab of SETTINGS_TABS) {
        await press(app, "main", `[data-testid="settings-tab-${tab}"]`);
        await app.waitFor(
          "main",
          `return !!document.querySelector('[data-testid="settings-tab-${tab}"][aria-selected="true"]');`,
          { what: `the ${tab} tab` },
        );
        await shot("main", `settings-${tab}`);
        await check(app, "main", `settings/${tab} ${tag}`, found);
      }
      continue;
    }
    if (name === "records")
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length > 0;`, {
        what: "the history's row",
      });
    await shot("main", name);
    await check(app, "main", `${name} ${tag}`, found);
    if (name === "records") {
      // The export dialog of the listed session.
      await press(app, "main", ".transcripts-row button.icon");
      await app.waitFor(
        "main",
        `return document.querySelectorAll('[data-testid="export-preview"] .transcript-export-row').length > 0;`,
        { what: "the export dialog's preview" },
      );
      await shot("main", "export-dialog");
      await check(app, "main", `export dialog ${tag}`, found);
      await press(app, "main", '[data-testid="export-dialog"] .panel-actions button:not(.primary)');
      await app.waitFor("main", `return !document.querySelector('[data-testid="export-dialog"]');`, {
        what: "the export dialog closed",
      });
    }
  }

  // Meeting preparation, over the session page.
  await clickPage(app, "session");
  await press(app, "main", ".workspace-header-actions > button[aria-pressed]:not([data-testid])");
  // The panel grows the window to 720 high (16 from the edges of this
  // 1024-high screen) and gives the old size back when it closes.
  await app.waitFor(
    "main",
    `return !!document.querySelector('[data-testid="audio-preflight-center"]') && innerHeight === ${PREPARATION_HEIGHT};`,
    { what: `meeting preparation, the window ${PREPARATION_HEIGHT} high` },
  );
  await shot("main", "meeting-preparation");
  await check(app, "main", `meeting preparation ${tag}`, found);
  await press(app, "main", '[data-testid="audio-preflight-center"] button[data-modal-autofocus]');
  await app.waitFor(
    "main",
    `return !document.querySelector('[data-testid="audio-preflight-center"]') && innerHeight === ${MAIN.height};`,
    { what: "meeting preparation closed, the window at its size again" },
  );

  // Nothing raised a toast that outlived its flow.
  const toasts = await app.run(
    "main",
    `return [...document.querySelectorAll(".toast:not(.toast-exiting)")].map((t) => t.innerText.replace(/\\s+/g, " ").trim());`,
  );
  for (const t of toasts) found.push(`main ${tag}: a toast left after the pages were visited: "${t}"`);

  // The floating window: captions at its two sizes, then the reply layout.
  await app.reload("subtitle");
  await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-view"]');`, {
    what: "the floating window's page",
  });
  await press(app, "main", '[data-testid="move-to-floating"]');
  await app.waitFor(
    "subtitle",
    `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"]') && !!document.querySelector(${js(LAST_CAPTION_SELECTOR)});`,
    {
      what: "the floating window owning the conversation, captions shown",
    },
  );
  await app.waitVisible("subtitle", true);
  for (const size of FLOATING) {
    await resize(app, "subtitle", size.width, size.height);
    const where = `floating captions ${size.width}×${size.height} ${tag}`;
    if (await app.run("subtitle", `return !!document.querySelector('[data-testid="subtitle-syncing"]');`))
      found.push(`${where}: the connecting text is still shown`);
    await shot("subtitle", `floating-captions-${size.width}x${size.height}`);
    await check(app, "subtitle", where, found);
  }
  await press(app, "subtitle", '[data-testid="subtitle-layout"]');
  await app.waitFor(
    "subtitle",
    `return !!document.querySelector('[data-testid="reply-source"]') && innerHeight === ${REPLY.height};`,
    { what: "the reply layout at its height" },
  );
  assert.deepEqual(await viewport(app, "subtitle"), REPLY, "the reply layout's size");
  await shot("subtitle", `floating-reply-${REPLY.width}x${REPLY.height}`);
  await check(app, "subtitle", `floating reply ${REPLY.width}×${REPLY.height} ${tag}`, found);
  await press(app, "subtitle", '[data-testid="subtitle-layout"]');
  // Back to the captions layout at its own size: a click while the window still shrinks could land beside its target.
  await app.waitFor(
    "subtitle",
    `return !document.querySelector('[data-testid="reply-source"]') && innerHeight < ${REPLY.height};`,
    { what: "the captions layout again" },
  );
  const settled = await viewport(app, "subtitle");
  await app.waitFor(
    "subtitle",
    `return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(innerHeight === ${settled.height}))));`,
    { what: "the captions layout settled" },
  );
  await conversationInMain(app);
}

for (const [scheme, { env, signedIn }] of Object.entries(SCHEMES)) {
  suite(`layout ${scheme}`, { app: { name: "native-layout", session: false, env, account: true } }, (test) => {
    test(`the application starts in the ${scheme} scheme${signedIn ? ", signed in" : ""}`, async ({ app }) => {
      writeTranscripts(app, transcriptFixture());
      await app.startSession(paths.parlanto);
      assert.equal(
        await app.run("main", `return matchMedia("(prefers-color-scheme: dark)").matches;`),
        scheme === "dark",
        "the page's colour scheme",
      );
      await resize(app, "main", MAIN.width, MAIN.height);
      if (signedIn) await signIn(app, opener);
    });

    if (scheme === "light") {
      test("the checks find a deliberately cut label, a wrapped one, a cut select and a toast over a control", async ({
        app,
      }) => {
        await app.waitFor("main", `return !!document.querySelector('[data-testid="device-bar"]');`, {
          what: "the device bar",
        });
        const found = await app.run(
          "main",
          `
          const label = document.createElement("label");
          label.id = "layout-check-cut";
          label.textContent = "A label far too long for its box";
          label.style.cssText = "display:block;width:60px;overflow:hidden;white-space:nowrap";
          const wrapped = document.createElement("button");
          wrapped.type = "button";
          wrapped.textContent = "Common phrases";
          wrapped.style.cssText = "display:block;width:70px";
          const narrow = document.createElement("select");
          narrow.innerHTML = "<option>System default microphone</option>";
          narrow.style.cssText = "display:block;width:90px";
          const page = document.querySelector(".workspace-page");
          page.prepend(label, wrapped, narrow);
          const select = document.querySelector('[data-testid="device-bar"] select');
          const r = select.getBoundingClientRect();
          const toast = document.createElement("div");
          toast.className = "toast";
          toast.innerHTML = '<div class="toast-title">LISTEN_START_FAILED</div>';
          toast.style.cssText = "position:fixed;z-index:9999;background:rgba(255,255,255,0.6);color:#000;left:" + r.left + "px;top:" + r.top + "px;width:" + r.width + "px;height:" + r.height + "px";
          document.body.append(toast);
          try {
            return (${layoutProblems.toString()})();
          } finally {
            for (const e of [label, wrapped, narrow, toast]) e.remove();
          }`,
        );
        const has = (re) =>
          assert.ok(
            found.some((l) => re.test(l)),
            `a finding like ${re}: ${found.join("\n")}`,
          );
        has(/^cut text: label "A label far too long for its box"/);
        has(/^wrapped label: button "Common phrases" \(2 lines\)/);
        has(/^select cuts its value: option "System default microphone"/);
        has(/^toast over a (control|guarded area): .*"LISTEN_START_FAILED" over div\[data-testid=device-bar\]/);
        has(/^toast background shows through/);
        has(/^error headline shows a code/);
      });
    }

    for (const uiLang of LANGUAGES) {
      test(`${uiLang}: main at 800×600 (first launch, settings dialog, every page, export dialog, toast, meeting preparation), floating at 490×220, 440×180 and 490×700`, async ({
        app,
      }) => {
        const found = [];
        await languagePass(app, uiLang, scheme, found);
        assert.deepEqual(found, [], `\n${found.join("\n")}`);
      });
    }
  });
}
