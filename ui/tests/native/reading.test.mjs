// What a screen reader reads of the real windows, whole and in its own
// language, read on the accessibility bus by a client kept open (as a
// screen reader keeps it). Two rules, over every node of the windows in
// the states visited:
// - language: a text or a name that a reader speaks is spoken in the
//   node's locale, so a line in Chinese, Japanese or Korean carries that
//   locale, and in an English window no line of English words carries one
//   of theirs (phrases in Chinese with their buttons; a recap generated in
//   Chinese in the English window);
// - wholeness: every text a window shows reaches the bus (the page's
//   texts, controls aside, which are told by their names).
// And a runtime issue's card is told with its severity, what it affects and
// its title.
//
//   node ui/tests/native/run.mjs reading.test.mjs
import assert from "node:assert/strict";
import {
  emitThroughShell,
  moveToFloating,
  recapOf,
  recapRoute,
  returnToMain,
  writeTranscripts,
} from "./lib/history.mjs";
import { cachingReader, listenOnBus } from "./lib/atspi.mjs";
import { suite } from "./lib/suite.mjs";
import { transcriptFixture } from "../support/transcriptFixture.mjs";

const js = JSON.stringify;
const CJK = /[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af\uf900-\ufaff]/;
const CJK_LOCALE = /^(zh|ja|ko)/;
const LATIN_WORD = /[A-Za-z]{2,}/;
const clean = (s) =>
  (s ?? "")
    .replace(/\uFFFC/g, " ")
    .replace(/\s+/g, " ")
    .trim();

/**
 * The text of the node at `i` of `nodes` (a tree in document order, with
 * depths) that is its own: what its descendants carry taken out (a list
 * item's text repeats the texts of the parts it holds, which carry their
 * own locales).
 */
function ownText(nodes, i) {
  let text = nodes[i].text.replace(/\uFFFC/g, " ");
  for (let j = i + 1; j < nodes.length && nodes[j].depth > nodes[i].depth; j++) {
    const inner = nodes[j].text.replace(/\uFFFC/g, " ").trim();
    if (inner) text = text.replace(inner, " ");
  }
  return clean(text);
}

/**
 * What `nodes` (one window's) give a reader in a locale that is not the
 * text's, as lines: texts, the names and descriptions of focusable nodes,
 * and the names of the containers a reader announces on the way in (a
 * list item's name, its content again, is not one).
 */
function misread(nodes, { englishWindow }) {
  const found = [];
  for (const [i, n] of nodes.entries()) {
    const spoken = [["text", ownText(nodes, i)]];
    if (n.states.includes("focusable")) spoken.push(["name", clean(n.name)], ["description", clean(n.description)]);
    else if (["panel", "grouping", "dialog", "alert", "landmark", "form"].includes(n.role))
      spoken.push(["name", clean(n.name)]);
    for (const [what, s] of spoken) {
      if (!s) continue;
      const wrong = CJK.test(s)
        ? !CJK_LOCALE.test(n.locale)
        : englishWindow && LATIN_WORD.test(s) && CJK_LOCALE.test(n.locale);
      if (wrong) found.push(`${n.role} ${what} ${js(s)} in locale ${js(n.locale)}`);
    }
  }
  return found;
}

/**
 * The texts window `label` shows (and keeps for readers, clipped to a
 * pixel), controls aside, which a reader meets by their names; each once.
 */
const SHOWN_TEXTS = `
  const CONTROLS = "button, select, option, textarea, input, label, summary, [role=button], [role=tab], [role=switch], [role=checkbox], [role=radio], [role=option], [role=menuitem], [role=slider], [aria-label][role=note]";
  const out = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.data.replace(/\\s+/g, " ").trim();
    const e = n.parentElement;
    if (!text || !e || e.closest("[aria-hidden=true], script, style, [hidden], [inert]") || e.closest(CONTROLS)) continue;
    if (!e.checkVisibility({ visibilityProperty: true })) continue;
    out.add(text);
  }
  return [...out];`;

/**
 * The texts of window `label` that reach no node of its tree (`nodes`) as
 * text, name or description (in any case: the bus carries a text as its
 * style transforms it).
 */
async function lostTexts(app, label, nodes) {
  const told = nodes
    .map((n) => [clean(n.text), clean(n.name), clean(n.description)].join(" \u0001 "))
    .join(" \u0001 ")
    .toLowerCase();
  return (await app.run(label, SHOWN_TEXTS)).filter((t) => !told.includes(t.toLowerCase()));
}

/**
 * What the reader of window `label` (titled `title`) finds read in another
 * language or lost, as lines, once its tree has caught up with the page
 * and `ready` (a test of the window's nodes) holds, or what it still finds
 * after a while; answers the lines and the nodes last read.
 */
async function readWindow(app, reader, label, title, where, ready = () => true) {
  let wrong = [];
  let nodes = [];
  for (const until = Date.now() + 30_000; Date.now() < until; await new Promise((r) => setTimeout(r, 250))) {
    nodes = (await reader.windows({ full: true })).get(title) ?? [];
    wrong = [
      ...misread(nodes, { englishWindow: true }).map((line) => `${where}: misread ${line}`),
      ...(await lostTexts(app, label, nodes)).map((text) => `${where}: lost ${js(text)}`),
    ];
    if (!nodes.length || !ready(nodes)) wrong.push(`${where}: not read yet`);
    else if (!wrong.length) break;
  }
  return { wrong, nodes };
}

const titleOf = async (app, label) => (await app.invoke(label, "plugin:window|title", { label })).ok;

/** A recap as the service writes it in Chinese. */
const CHINESE_RECAP = recapOf({
  decisions: [
    {
      source: "Please send the release notes.",
      target: "发送发布说明。",
      owner: "王芳",
      evidence_segment_ids: [2],
      confidence: 0.9,
    },
  ],
  numbers: [{ target: "预算为五百万日元。", value: "五百万日元", evidence_segment_ids: [1], confidence: 0.8 }],
});

suite(
  "reading",
  { app: { name: "reading", env: { TZ: "UTC" }, scenario: { routes: [recapRoute(CHINESE_RECAP)] } } },
  (test) => {
    test("a runtime issue's card is told with its severity, what it affects and its title", async ({ app, undo }) => {
      const bus = await listenOnBus();
      undo(() => bus.stop());
      await app.run(
        "main",
        `document.querySelectorAll('[data-testid="runtime-error-dismiss"]').forEach((b) => b.click());`,
      );
      await app.waitFor("main", `return !document.querySelector('[data-testid="runtime-error-card"]');`, {
        what: "no runtime issue shown",
      });
      const from = bus.mark();
      await emitThroughShell(app, "realtime-error", {
        direction: "listen",
        stage: "asr_stream",
        service: "asr",
        message: "speech recognition provider unavailable",
        personText: { serverCode: "PROVIDER_UNAVAILABLE" },
      });
      const card = await app.waitFor(
        "main",
        `const c = document.querySelector('[data-testid="runtime-error-card"]');
         return c && { severity: c.querySelector(".visually-hidden").textContent.trim(),
           feature: c.querySelector(".runtime-error-feature").textContent.trim(),
           title: c.querySelector(".runtime-error-title").textContent.trim() };`,
        { what: "the runtime issue's card" },
      );
      undo(() =>
        app.run(
          "main",
          `document.querySelectorAll('[data-testid="runtime-error-dismiss"]').forEach((b) => b.click());`,
        ),
      );
      assert.deepEqual(
        [card.severity, card.feature],
        ["Critical", "Listen subtitles"],
        "the card shows its severity and what it affects",
      );
      const told = await bus.announcement(card.title, { from, what: `the card "${card.title}"` });
      for (const part of [card.severity, card.feature, card.title])
        assert.ok(told.text.includes(part), `the card told as ${js(told.text)} says ${js(part)}`);
      await app.screenshot("main", "runtime-issue-card");
    });

    test("every page of the main window, and the floating window, is read whole and in its own language", async ({
      app,
      undo,
    }) => {
      const reader = await cachingReader();
      undo(() => reader.stop());
      const title = await titleOf(app, "main");
      const found = [];
      const look = async (label, windowTitle, where) =>
        found.push(...(await readWindow(app, reader, label, windowTitle, where)).wrong);
      for (const page of ["session", "records", "resources", "account", "help"]) {
        await app.click("main", `.workspace-nav-item[data-page="${page}"]`);
        await app.waitFor("main", `return document.querySelector(".workspace-page")?.dataset.page === ${js(page)};`);
        await look("main", title, page);
      }
      await app.click("main", '.workspace-nav-item[data-page="settings"]');
      for (const tab of ["general", "audio", "appearance"]) {
        await app.run("main", `document.querySelector('[data-testid="settings-tab-${tab}"]').click();`);
        await app.waitFor(
          "main",
          `return document.querySelector('[data-testid="settings-tab-${tab}"]')?.getAttribute("aria-selected") === "true";`,
        );
        await look("main", title, `settings ${tab}`);
      }
      await app.click("main", '.workspace-nav-item[data-page="session"]');
      undo(() => returnToMain(app));
      await moveToFloating(app, '[data-testid="subtitle-stop"]');
      await look("subtitle", await titleOf(app, "subtitle"), "floating");
      assert.deepEqual(found, []);
    });

    test("phrases in Chinese, and their buttons, are read in their own language and whole", async ({ app, undo }) => {
      const keys = ["parlanto:language:speak-source", "parlanto:language:speak-target"];
      const kept = await app.run("main", `return ${js(keys)}.map((k) => localStorage.getItem(k));`);
      const put = (values) =>
        `${js(keys)}.forEach((k, i) => { const v = ${js(values)}[i]; if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v); });`;
      const nav = '.workspace-nav-item[data-page="resources"]';
      const reloadWith = async (values) => {
        await app.reload("main", put(values));
        await app.waitFor("main", `return !!document.querySelector(${js(nav)});`, { what: "the navigation" });
      };
      undo(() => reloadWith(kept));
      await reloadWith(["zh", "en"]);
      await app.click("main", nav);
      await app.waitFor("main", `return document.querySelectorAll('[data-testid="phrase-card"]').length > 0;`, {
        what: "the phrase cards",
      });
      const first = await app.run(
        "main",
        `return document.querySelector('[data-testid="phrase-card"] .phrase-display').textContent.trim();`,
      );
      assert.match(first, CJK, first);
      const reader = await cachingReader();
      undo(() => reader.stop());
      const title = await titleOf(app, "main");
      const { wrong, nodes } = await readWindow(app, reader, "main", title, "Resources", (ns) =>
        ns.some((n) => clean(n.text) === first),
      );
      assert.deepEqual(wrong, [], "read in another language than their own, or shown but never reaching the bus");
      // The buttons' context: the group of the card's actions, named by the phrase in Chinese.
      const group = nodes.find((n) => n.role === "panel" && clean(n.name) === first);
      assert.ok(group, `the card's actions are a group named ${js(first)}`);
      assert.match(group.locale, /^zh/, js(group));
      await app.screenshot("main", "phrases-zh");
    });

    test("a recap generated in Chinese is read in Chinese, its labels in the window's language, and whole", async ({
      app,
      undo,
    }) => {
      writeTranscripts(app, transcriptFixture());
      await app.click("main", '.workspace-nav-item[data-page="records"]');
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
        what: "the history row",
      });
      await app.click("main", '[data-testid="meeting-recap-open"]');
      undo(async () => {
        if (!(await app.windowLabels()).includes("meeting-recap")) return;
        await app.click("meeting-recap", '[data-testid="recap-close"]');
        for (let i = 0; i < 100 && (await app.windowLabels()).includes("meeting-recap"); i++)
          await new Promise((r) => setTimeout(r, 100));
      });
      await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length === 1;`, {
        what: "the recap window's session",
      });
      await app.waitVisible("meeting-recap", true);
      await app.run(
        "meeting-recap",
        `const s = document.querySelector('[data-testid="recap-output-language"]');
         s.value = "zh-Hans"; s.dispatchEvent(new Event("change", { bubbles: true }));`,
      );
      await app.click("meeting-recap", '[data-testid="recap-generate"]');
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-sections"]');`, {
        what: "the recap",
        timeoutMs: 30_000,
      });
      const reader = await cachingReader();
      undo(() => reader.stop());
      const title = await titleOf(app, "meeting-recap");
      const { wrong } = await readWindow(app, reader, "meeting-recap", title, "recap", (ns) =>
        ns.some((n) => clean(n.text).includes("发送发布说明")),
      );
      assert.deepEqual(wrong, [], "read in another language than their own, or shown but never reaching the bus");
      await app.screenshot("meeting-recap", "recap-zh");
    });
  },
);
