// The floating window as a person watches it in a meeting, in the real
// WebKitGTK windows: opened before any caption arrives, it keeps the newest
// caption in sight after every caption at 490×220 and 440×180 (and the main
// window's caption pane at 800×600 does too); scrolled up, it stops following
// and "Back to latest" in the stop bar brings the newest back. What the X
// server shows of the window equals what the page draws. Then the rest of the
// window's controls against the main window: the language suggestion chip,
// the auto-save switch, a blocking update's notice and its action, and a main
// toast's action label.
import assert from "node:assert/strict";
import { existsSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { resize } from "./lib/app.mjs";
import { runToEnd } from "./lib/processes.mjs";
import { emitThroughShell, moveToFloating } from "./lib/history.mjs";
import { paths } from "./lib/paths.mjs";
import { chooseAppLanguage, showPage, sleep } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";

// What a meeting sounds like: short and long sentences, the long ones wrapping at 440 px.
const SENTENCES = [
  ["Guten Morgen zusammen.", "Good morning, everyone."],
  [
    "Danke, dass ihr heute alle dabei seid, obwohl der Termin so kurzfristig angesetzt wurde.",
    "Thank you all for being here today, even though the meeting was set up at such short notice.",
  ],
  ["Zuerst die Zahlen.", "First, the numbers."],
  [
    "Der Umsatz im dritten Quartal lag zwölf Prozent über dem Plan, vor allem dank der neuen Kunden in Skandinavien.",
    "Revenue in the third quarter was twelve percent above plan, mostly thanks to the new customers in Scandinavia.",
  ],
  ["Die Kosten sind stabil geblieben.", "Costs have stayed stable."],
  [
    "Nächste Woche entscheiden wir, ob wir das zweite Team für das Projekt einstellen.",
    "Next week we decide whether to hire the second team for the project.",
  ],
  ["Gibt es Fragen dazu?", "Are there any questions about that?"],
];

let counter = 0;
/** One caption as the listen pipeline delivers it: a draft, then its settled translation. Answers its id. */
async function caption(app, [original, translated]) {
  const id = `f${++counter}`;
  await emitThroughShell(app, "realtime-caption-drafts", {
    segments: [{ id, original, revision: 1 }],
    sourceLang: "de",
    targetLang: "en",
  });
  await emitThroughShell(app, "realtime-segment", {
    id,
    original,
    translated,
    revision: 1,
    sourceLang: "de",
    targetLang: "en",
  });
  return id;
}

/**
 * Where the entry `id` lies in the caption area of `scope`: inside the scroll
 * container's visible box and the window, and hit at its centre.
 */
const measure = (scope, id) => `
  const root = document.querySelector(${JSON.stringify(scope)});
  const scroll = root && root.querySelector('[data-testid="caption-scroll"]');
  const entry = root && root.querySelector('.caption-entry[data-id="${id}"]');
  if (!scroll || !entry) return { ok: false, why: "no " + (scroll ? "entry ${id}" : "caption area") };
  const a = scroll.getBoundingClientRect();
  const b = entry.getBoundingClientRect();
  const inArea = b.top >= a.top - 0.5 && b.bottom <= a.bottom + 0.5 && b.left >= a.left - 0.5 && b.right <= a.right + 0.5;
  const inWindow = b.top >= 0 && b.bottom <= innerHeight && b.left >= 0 && b.right <= innerWidth;
  const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
  const entries = [...root.querySelectorAll(".caption-entry")];
  const fully = entries.filter((e) => { const r = e.getBoundingClientRect(); return r.top >= a.top - 0.5 && r.bottom <= a.bottom + 0.5; }).length;
  return {
    ok: inArea && inWindow && !!hit && entry.contains(hit),
    last: entries.at(-1) === entry,
    fully,
    area: [Math.round(a.top), Math.round(a.bottom)],
    box: [Math.round(b.top), Math.round(b.bottom)],
    hit: hit ? (hit.closest("[data-testid], [class]")?.className || hit.tagName) : null,
    window: [innerWidth, innerHeight],
  };`;

/** Waits until the entry `id` is in view in `scope` of window `label`; answers the last measure. */
async function waitInView(app, label, scope, id, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await app.run(label, measure(scope, id));
    if (last.ok) return last;
    if (Date.now() > deadline) {
      const shot = await app.screenshot(label, `not-in-view-${id}`).catch(() => "no screenshot");
      throw new Error(`${label}: caption ${id} not in view: ${JSON.stringify(last)} (${shot})`);
    }
    await sleep(100);
  }
}

/** Resolves after the page has drawn two frames. */
async function painted(app, label) {
  await app.window(label);
  await app.wd.executeAsync(
    `const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`,
  );
}

/** The page's own capture of the current window (WebDriver's screenshot); asked again when an answer does not come. */
async function pageCapture(app) {
  let last;
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      return Buffer.from(await app.wd.session("GET", "/screenshot", undefined, 20_000), "base64");
    } catch (error) {
      last = error;
    }
  }
  throw last;
}

const FLOATING = '[data-testid="subtitle-view"] .floating-captions';
const MAIN = ".caption-pane";

/** Scrolls the caption list of `scope` to its top, as a reader does. */
const scrollUp = (scope) => `
  const s = document.querySelector(${JSON.stringify(scope)} + ' [data-testid="caption-scroll"]');
  s.scrollTop = 0;
  s.dispatchEvent(new Event("scroll"));
  return s.scrollTop;`;

suite(
  "floating",
  {
    // The account routes: the release policy the service answers can change during the run.
    app: { account: true },
  },
  (test) => {
    test("opened before listening, the floating window keeps the newest caption in view at 490×220 and 440×180", async ({
      app,
    }) => {
      await app.reload(
        "main",
        `
        localStorage.setItem("parlanto:language:mode", "linked");
        localStorage.setItem("parlanto:language:listen-source", "auto");
        localStorage.setItem("parlanto:language:listen-target", "en");
        localStorage.setItem("parlanto:language:speak-source", "en");
        localStorage.setItem("parlanto:language:speak-target", "unknown");`,
      );
      await moveToFloating(app);
      await app.waitFor("subtitle", `return innerWidth === 490 && innerHeight === 220;`, {
        what: "the floating window at 490×220",
      });
      await emitThroughShell(app, "realtime-resumed", { direction: "listen" });

      for (const sentence of SENTENCES.slice(0, 6)) {
        const id = await caption(app, sentence);
        const m = await waitInView(app, "subtitle", FLOATING, id);
        assert.ok(m.last, `caption ${id} is the last entry`);
      }
      await painted(app, "subtitle");
      await app.screenshot("subtitle", "captions-490x220");

      await resize(app, "subtitle", 440, 180);
      let m;
      for (const sentence of SENTENCES.slice(0, 6))
        m = await waitInView(app, "subtitle", FLOATING, await caption(app, sentence));
      // The title bar hides itself: two caption entries (translation and original at 18 px) in full.
      const title = await app.run(
        "subtitle",
        `const t = document.querySelector(".floating-conversation-titlebar");
        return { pinned: document.querySelector('[data-testid="subtitle-view"]').classList.contains("pinned"), position: getComputedStyle(t).position };`,
      );
      assert.deepEqual(title, { pinned: false, position: "absolute" });
      const font = await app.run(
        "subtitle",
        `return getComputedStyle(document.querySelector(".floating-captions .caption-view")).fontSize;`,
      );
      assert.equal(font, "18px");
      assert.ok(m.fully >= 2, `entries fully visible at 440×180: ${JSON.stringify(m)}`);
      await painted(app, "subtitle");
      await app.screenshot("subtitle", "captions-440x180");
    });

    test("at 440×180 a caption waiting for its translation is marked as not yet translated, within its line", async ({
      app,
    }) => {
      const id = `f${++counter}`;
      const original = "Wir sprechen gleich über das Budget.";
      await emitThroughShell(app, "realtime-caption-drafts", {
        segments: [{ id, original, revision: 1 }],
        sourceLang: "de",
        targetLang: "en",
      });
      await emitThroughShell(app, "realtime-segment-pending", { id, original, revision: 1 });
      await waitInView(app, "subtitle", FLOATING, id);
      await app.waitFor(
        "subtitle",
        `return document.querySelector('.caption-entry[data-id="${id}"]')?.dataset.status === "pending";`,
        { what: "the pending caption" },
      );
      await painted(app, "subtitle");
      const mark = await app.run(
        "subtitle",
        `
        const entry = document.querySelector('.caption-entry[data-id="${id}"]');
        const m = entry.querySelector('[data-testid="caption-pending-mark"]');
        const p = entry.querySelector(".caption-primary");
        if (!m) return null;
        const a = document.querySelector('${FLOATING} [data-testid="caption-scroll"]').getBoundingClientRect();
        const r = m.getBoundingClientRect();
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return { text: m.textContent, hit: hit ? hit.className || hit.tagName : null, whole: r.top >= a.top - 0.5 && r.bottom <= a.bottom + 0.5 && r.right <= a.right + 0.5, seen: !!hit && m.contains(hit),
                 sameLine: r.top < p.getBoundingClientRect().top + p.getBoundingClientRect().height / 2, weight: Number(getComputedStyle(p).fontWeight) };`,
      );
      assert.ok(mark, "the pending caption carries a mark");
      assert.equal(mark.text, "Translating");
      assert.ok(mark.whole && mark.seen, `the mark shows whole: ${JSON.stringify(mark)}`);
      assert.ok(mark.sameLine, `the mark sits on the caption's first line: ${JSON.stringify(mark)}`);
      assert.ok(
        mark.weight < 550,
        `the untranslated text is not drawn as a settled translation: ${JSON.stringify(mark)}`,
      );
      await app.screenshot("subtitle", "pending-440x180");
      await emitThroughShell(app, "realtime-segment", {
        id,
        original,
        translated: "We will talk about the budget shortly.",
        revision: 1,
        sourceLang: "de",
        targetLang: "en",
      });
      await app.waitFor(
        "subtitle",
        `const e = document.querySelector('.caption-entry[data-id="${id}"]'); return e?.dataset.status === "final" && !e.querySelector('[data-testid="caption-pending-mark"]');`,
        { what: "the settled caption without its mark" },
      );
      await waitInView(app, "subtitle", FLOATING, id);
    });

    test("resting less than 40 px above its bottom with the newest caption cut, the list offers Back to latest", async ({
      app,
    }) => {
      const rest = await app.run(
        "subtitle",
        `
        const s = document.querySelector('${FLOATING} [data-testid="caption-scroll"]');
        s.scrollTop = s.scrollHeight - s.clientHeight - 24;
        s.dispatchEvent(new Event("scroll"));
        const last = [...s.querySelectorAll(".caption-entry")].at(-1).getBoundingClientRect();
        return { gap: s.scrollHeight - s.clientHeight - s.scrollTop, cut: last.bottom > s.getBoundingClientRect().bottom + 0.5 };`,
      );
      assert.ok(rest.gap > 0 && rest.gap < 40 && rest.cut, JSON.stringify(rest));
      await app.waitFor(
        "subtitle",
        `return !!document.querySelector('.floating-stopbar [data-testid="caption-latest"]');`,
        { what: "Back to latest with the newest caption cut" },
      );
      await app.click("subtitle", '.floating-stopbar [data-testid="caption-latest"]');
      await app.waitFor("subtitle", `return !document.querySelector('[data-testid="caption-latest"]');`, {
        what: "Back to latest gone",
      });
    });

    test("scrolled up, the floating window stops following; Back to latest in the stop bar brings the newest back", async ({
      app,
    }) => {
      await app.run("subtitle", scrollUp(FLOATING));
      await app.waitFor(
        "subtitle",
        `return !!document.querySelector('.floating-stopbar [data-testid="caption-latest"]');`,
        { what: "Back to latest in the stop bar" },
      );
      const id = await caption(app, SENTENCES[6]);
      await app.waitFor("subtitle", `return !!document.querySelector('.caption-entry[data-id="${id}"]');`, {
        what: `caption ${id}`,
      });
      await painted(app, "subtitle");
      const held = await app.run("subtitle", measure(FLOATING, id));
      assert.equal(held.ok, false, `the reader's place is kept: ${JSON.stringify(held)}`);
      assert.equal(
        await app.run(
          "subtitle",
          `return document.querySelector('${FLOATING} [data-testid="caption-scroll"]').scrollTop;`,
        ),
        0,
      );
      await painted(app, "subtitle");
      await app.screenshot("subtitle", "scrolled-up-440x180");
      await app.click("subtitle", '.floating-stopbar [data-testid="caption-latest"]');
      await waitInView(app, "subtitle", FLOATING, id);
      await app.waitFor("subtitle", `return !document.querySelector('[data-testid="caption-latest"]');`, {
        what: "Back to latest gone",
      });
    });

    test("what the X server shows of the floating window is what the page draws", async ({ app }) => {
      await resize(app, "subtitle", 490, 220);
      const id = await caption(app, SENTENCES[3]);
      await waitInView(app, "subtitle", FLOATING, id);
      await painted(app, "subtitle");
      const screen = await app.screenshot("subtitle", "x-screen");
      // What the page draws, drawn anew: at another size the view paints all
      // of itself from scratch, and back at this size it shows the same state.
      await resize(app, "subtitle", 500, 220);
      await painted(app, "subtitle");
      await resize(app, "subtitle", 490, 220);
      await waitInView(app, "subtitle", FLOATING, id);
      await painted(app, "subtitle");
      const page = join(paths.artifacts, "floating-page-capture.png");
      writeFileSync(page, await pageCapture(app));
      const diff = join(paths.artifacts, "floating-x-vs-page-diff.png");
      if (existsSync(diff)) unlinkSync(diff);
      // A pixel differs when its colour lies more than 2 % apart (about 5 of
      // 255 per channel): an earlier frame showing through, however faint,
      // does. At most 0.2 % of the pixels may (glyph edges drawn on another pass).
      const out = await runToEnd("compare", ["-metric", "AE", "-fuzz", "2%", screen, page, diff]);
      const differing = Number(out.lines.join(" ").trim().split(/\s+/)[0]);
      assert.ok(Number.isFinite(differing), `compare: ${out.lines.join("\n")}`);
      const size = await runToEnd("identify", ["-format", "%w %h", page]);
      const [w, h] = size.lines.join(" ").trim().split(/\s+/).map(Number);
      console.log(`  [floating] X screen vs page capture at ${w}×${h}: ${differing} pixels beyond 2 %`);
      assert.deepEqual([w, h], [490, 220]);
      assert.ok(differing <= 0.002 * w * h, `${differing} of ${w * h} pixels differ (diff in ${diff})`);
    });

    test("the language suggestion chip answered in the floating window changes main's conversation language", async ({
      app,
    }) => {
      await emitThroughShell(app, "realtime-detected-language-candidate", { language: "de" });
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-language-chip"]');`, {
        what: "the suggestion chip",
      });
      const chip = await app.run(
        "subtitle",
        `return document.querySelector('[data-testid="subtitle-language-chip"]').innerText;`,
      );
      assert.match(chip, /German/);
      await painted(app, "subtitle");
      await app.screenshot("subtitle", "language-chip");
      await app.click("subtitle", '[data-testid="subtitle-language-use"]');
      await app.waitFor("subtitle", `return !document.querySelector('[data-testid="subtitle-language-chip"]');`, {
        what: "the chip gone",
      });
      const stored = await app.waitFor(
        "main",
        `const v = localStorage.getItem("parlanto:language:listen-source"); return v && v !== "auto" ? v : null;`,
        { what: "main's listen source" },
      );
      assert.equal(stored, "de");
    });

    test("the auto-save switch in the floating window changes the saving state", async ({ app }) => {
      await app.click("subtitle", '[data-testid="subtitle-layout"]');
      await app.waitFor(
        "subtitle",
        `return !!document.querySelector('.floating-captions [data-testid="auto-save-switch"][aria-busy="false"]');`,
        { what: "the auto-save switch" },
      );
      const before = await app.invoke("main", "get_auto_save_status");
      assert.equal(typeof before.ok?.enabled, "boolean", JSON.stringify(before));
      await app.click("subtitle", '.floating-captions [data-testid="auto-save-switch"]');
      const deadline = Date.now() + 15_000;
      let now;
      for (;;) {
        now = await app.invoke("main", "get_auto_save_status");
        if (now.ok?.enabled === !before.ok.enabled) break;
        if (Date.now() > deadline) throw new Error(`auto-save stayed ${JSON.stringify(now)}`);
        await sleep(100);
      }
      await app.waitFor(
        "subtitle",
        `const s = document.querySelector('.floating-captions [data-testid="auto-save-switch"]'); return s.checked === ${!before.ok.enabled} && s.getAttribute("aria-busy") === "false";`,
        { what: "the floating switch showing it" },
      );
      await app.click("subtitle", '[data-testid="subtitle-layout"]');
      await app.waitFor("subtitle", `return !document.querySelector('[data-testid="reply-source"]');`, {
        what: "the captions layout again",
      });
    });

    test("a blocking update shows its notice in the floating window; its action reaches main", async ({ app }) => {
      const policy = (accessMode) =>
        app.standin.control("scenario", {
          releasePolicy: {
            accessMode,
            allowed: accessMode !== "maintenance",
            message: accessMode === "maintenance" ? "Back in ten minutes." : "",
          },
        });
      assert.equal((await policy("maintenance")).status, 200);
      await app.run("main", `window.dispatchEvent(new Event("online"));`);
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="subtitle-update-notice"]');`, {
        what: "the update notice in the floating window",
        timeoutMs: 30_000,
      });
      const notice = await app.run(
        "subtitle",
        `const n = document.querySelector('[data-testid="subtitle-update-notice"]');
        return { text: n.innerText, actions: [...n.querySelectorAll("button")].map((b) => b.dataset.action), inert: document.querySelector(".floating-conversation-body").inert,
        appearance: document.querySelector('[data-testid="subtitle-appearance"]').disabled,
        back: document.querySelector('[data-testid="subtitle-return"]').disabled };`,
      );
      assert.match(notice.text, /Back in ten minutes\./);
      assert.ok(notice.actions.includes("check"), JSON.stringify(notice));
      assert.equal(notice.inert, true);
      // What the update refuses is not offered; moving back to main still is.
      assert.deepEqual([notice.appearance, notice.back], [true, false]);
      await painted(app, "subtitle");
      await app.screenshot("subtitle", "update-blocking");
      // The service is back: "Check" in the floating window has main ask again, and the notice goes.
      assert.equal((await policy("normal")).status, 200);
      const asked = app.standin.requests().filter((r) => r.path === "/v1/client/bootstrap").length;
      await app.click("subtitle", '[data-testid="subtitle-update-notice"] button[data-action="check"]');
      await app.waitFor("subtitle", `return !document.querySelector('[data-testid="subtitle-update-notice"]');`, {
        what: "the notice gone",
        timeoutMs: 30_000,
      });
      assert.ok(
        app.standin.requests().filter((r) => r.path === "/v1/client/bootstrap").length > asked,
        "main asked the service again",
      );
      assert.equal(
        await app.run("subtitle", `return document.querySelector('[data-testid="sync-error"]') === null;`),
        true,
        "no sync error",
      );
    });

    test("a main toast's action in the floating window reads main's label and runs there", async ({ app }) => {
      await emitThroughShell(app, "transcript-save-error", { message: "disk full" });
      const main = await app.waitFor(
        "main",
        `const b = document.querySelector(".toast .toast-action"); return b && b.textContent.trim();`,
        { what: "main's toast action" },
      );
      const floating = await app.waitFor(
        "subtitle",
        `const b = document.querySelector('[data-testid="subtitle-toast-action"]'); return b && b.textContent.trim();`,
        { what: "the floating toast action" },
      );
      assert.equal(floating, main);
      assert.equal(floating, "Help & Diagnostics");
      await painted(app, "subtitle");
      await app.screenshot("subtitle", "toast");
      await app.click("subtitle", '[data-testid="subtitle-toast-action"]');
      await app.waitFor("main", `return !!document.querySelector('[data-toast-destination="help"]');`, {
        what: "the help page in main",
      });
      await app.waitFor("subtitle", `return !document.querySelector('[data-testid="subtitle-toast"]');`, {
        what: "the toast gone",
      });
    });

    test("the floating window follows every change of main's UI language", async ({ app }) => {
      await showPage(app, "Settings");
      await app.click("main", '[data-testid="settings-tab-general"]');
      const choose = (code) =>
        app.run(
          "main",
          `const s = document.getElementById("app-language-select");
        s.value = ${JSON.stringify(code)}; s.dispatchEvent(new Event("change", { bubbles: true }));`,
        );
      await app.waitFor("main", `return !!document.getElementById("app-language-select");`, {
        what: "the UI language choice",
      });
      for (const [code, stop] of [
        ["de", "Stopp"],
        ["ja", "停止"],
        ["en", "Stop"],
      ]) {
        await choose(code);
        await app.waitFor(
          "subtitle",
          `return document.querySelector('[data-testid="subtitle-stop"]').textContent.trim() === ${JSON.stringify(stop)} && document.documentElement.lang.startsWith(${JSON.stringify(code)});`,
          {
            what: `the floating window in ${code}`,
          },
        );
      }
    });

    test("main's caption pane at 800×600 keeps the newest caption in view; scrolled up, Back to latest brings it back", async ({
      app,
    }) => {
      await app.click("subtitle", '[data-testid="subtitle-return"]');
      await app.waitFor(
        "main",
        `return !document.querySelector('[data-testid="conversation-moved"]') && !!document.querySelector(".caption-pane");`,
        { what: "the conversation back in main" },
      );
      await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === "session";`);
      await resize(app, "main", 800, 600);
      // The check the floating window asked for found no update channel: its notice is closed, as a person would.
      await app.run("main", `document.querySelector('[data-update-action="close"]')?.click();`);
      await app.waitFor("main", `return !document.querySelector('[data-update-action]');`, {
        what: "the update notice closed",
      });
      for (const sentence of SENTENCES.slice(0, 6)) {
        const m = await waitInView(app, "main", MAIN, await caption(app, sentence));
        assert.ok(m.last);
      }
      await painted(app, "main");
      await app.screenshot("main", "main-800x600");
      await app.run("main", scrollUp(MAIN));
      await app.waitFor("main", `return !!document.querySelector('${MAIN} [data-testid="caption-latest"]');`, {
        what: "Back to latest in main",
      });
      const id = await caption(app, SENTENCES[6]);
      await app.waitFor("main", `return !!document.querySelector('.caption-entry[data-id="${id}"]');`);
      await painted(app, "main");
      assert.equal((await app.run("main", measure(MAIN, id))).ok, false, "main keeps the reader's place");
      await app.click("main", `${MAIN} [data-testid="caption-latest"]`);
      await waitInView(app, "main", MAIN, id);
      // In German the rows above the captions read longer: the long caption still shows whole.
      await chooseAppLanguage(app, "de");
      await app.waitFor("main", `return document.documentElement.lang.startsWith("de");`, { what: "main in German" });
      await showPage(app, "Session");
      const de = await waitInView(app, "main", MAIN, await caption(app, SENTENCES[3]));
      assert.ok(de.last);
      await painted(app, "main");
      await app.screenshot("main", "main-800x600-de");
    });
  },
);
