// What a screen reader and the keyboard meet in the real WebKitGTK windows:
// the names and states the accessibility bus carries (read with atspi-tree),
// and the Tab stops of the radio groups. First launch: each voice's "Preview"
// names its voice, and its voice radios are one Tab stop with the arrow keys
// moving within. The floating window's "Stop" says it stops speech. The recap
// window's quality flags are named by their visible text (the tooltip their
// description) and "Evidence" is an expandable control; its first arrival
// focuses "Generate recap". The meeting-settings dialog's and the language
// dialog's mode radios are one Tab stop, the arrow-focused one with the ring.
// "Scope and limitations" and the floating window's "RGB color channels" are
// expandable buttons, the first with the ring. Lines in
// another language than the window's carry their own locale. A reader that
// keeps what it read (as a screen reader does) hears the controls it met by
// their new names and locale after the App language changes (main's, the
// floating window's, and the error centre's inside its live region, whose
// message is not told again), and the recap's button as "Regenerate" once a recap is
// there. Built-in phrases in Chinese are told as Chinese, their buttons in a
// group named by the phrase; under zh-Hans a failed trial's English detail is
// told as English.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { runToEnd } from "./lib/processes.mjs";
import {
  NOTES_DECISION,
  closeDialog,
  emitThroughShell,
  moveToFloating,
  recapOf,
  recapRoute,
  returnToMain,
  writeTranscripts,
} from "./lib/history.mjs";
import { missing, paths } from "./lib/paths.mjs";
import { contextPack, reloadEditingPack, resize } from "./lib/app.mjs";
import { chooseAppLanguage } from "./lib/signin.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";
import { KEY, press } from "./lib/keys.mjs";
import { cachingReader, listenOnBus, windowsOf } from "./lib/atspi.mjs";
import { transcriptFixture } from "../support/transcriptFixture.mjs";

const js = JSON.stringify;
/** The project's focus ring on the focused element: 3 px solid in the ring colour. */
const RING = `const e = document.activeElement; const cs = getComputedStyle(e);
  const probe = document.createElement("i"); probe.style.color = "var(--focus-ring)"; document.body.append(probe);
  const ring = getComputedStyle(probe).color; probe.remove();
  return [cs.outlineStyle, cs.outlineWidth, cs.outlineColor === ring].join(" ");`;

/** Closes the recap window when it is open (an undo of opening it). */
async function closeRecap(app) {
  if (!(await app.windowLabels()).includes("meeting-recap")) return;
  await app.click("meeting-recap", '[data-testid="recap-close"]');
  for (let i = 0; i < 100 && (await app.windowLabels()).includes("meeting-recap"); i++)
    await new Promise((r) => setTimeout(r, 100));
  assert.ok(!(await app.windowLabels()).includes("meeting-recap"), "the recap window closed");
}

/** The focused element, described: tag, type or role, name attribute, and its text. */
const FOCUSED = `const e = document.activeElement;
  if (!e || e === document.body) return "body";
  return [e.tagName.toLowerCase(), e.type || e.getAttribute("role") || "", e.name || "", e.dataset.testid || "", (e.getAttribute("aria-label") || e.textContent || "").trim().slice(0, 40)].join("|");`;

/** Presses Tab until `until` (a script answering true) holds, collecting where focus stopped. */
async function tabStops(app, label, until, limit = 60) {
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await press(app, label, KEY.tab);
    stops.push(await app.run(label, FOCUSED));
    if (await app.run(label, until)) return stops;
  }
  throw new Error(`no end after ${limit} Tab presses:\n${stops.join("\n")}`);
}

/**
 * The accessibility tree of the application, by window: every node with its
 * role, name, description and states. Also written to the artifacts.
 */
async function accessibilityTree(name) {
  const gaps = missing("atspiTree");
  if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
  const out = await runToEnd(paths.atspiTree, ["com.parlanto.desktop"], { env: process.env });
  assert.equal(out.code, 0, out.lines.join("\n"));
  writeFileSync(join(paths.artifacts, `names-atspi-${name}.ndjson`), out.lines.join("\n") + "\n");
  return windowsOf(out.lines);
}

/**
 * The names a reader should hear for a window's visible buttons, as the page
 * shows them; `within` (a selector) narrows them to the buttons inside it,
 * else the buttons outside live regions and alerts.
 */
const BUTTON_NAMES = (within = "") => `return [...document.querySelectorAll(${JSON.stringify(
  within ? `${within} button:not([role]):not([aria-pressed])` : "button:not([role]):not([aria-pressed])",
)})]
  .filter((b) => b.checkVisibility() && !b.closest("[aria-hidden=true]") && (${!!within} || !b.closest("[aria-live], [role=status], [role=alert]")))
  .map((b) => (b.getAttribute("aria-label") || b.textContent).replace(/\\s+/g, " ").trim())
  .filter(Boolean);`;

/**
 * Walks the tree with `reader` until every name in `names` is a push button
 * of one window with a locale of `language`, and no name of `gone` is left;
 * answers the nodes. `names` may be a function answering them: they are read
 * again before each walk, so a button that comes or goes meanwhile (a
 * notice's close button) is asked for only while the page shows it. Fails
 * with what the reader last heard.
 */
async function readerHears(reader, names, language, gone = []) {
  const wanted = typeof names === "function" ? names : async () => names;
  // What the window nearest to it heard: the most of `names`.
  let last = [];
  let most = -1;
  for (const until = Date.now() + 60_000; ;) {
    names = await wanted();
    for (const nodes of (await reader.windows()).values()) {
      const buttons = nodes.filter((n) => n.role === "push button");
      const heard = (name) => buttons.some((n) => n.name === name && n.locale.startsWith(language));
      if (names.every(heard) && !gone.some((name) => buttons.some((n) => n.name === name))) return nodes;
      const count = names.filter(heard).length;
      if (count > most) [most, last] = [count, buttons];
    }
    if (Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const missingNames = names.filter((name) => !last.some((n) => n.name === name && n.locale.startsWith(language)));
  throw new Error(
    `the reader does not hear ${js(missingNames)} in ${language}; its buttons: ${js(last.map((n) => `${n.name} (${n.locale})`))}`,
  );
}

/** Waits until a window's tree has a node that `match` accepts; answers that window's title and nodes. */
async function treeWith(name, match) {
  let seen = [];
  for (let i = 0; i < 40; i++) {
    const windows = await accessibilityTree(name);
    for (const [title, nodes] of windows) if (nodes.some(match)) return { title, nodes };
    seen = [...windows.keys()];
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`no window shows such a node (windows: ${seen.join(", ")}); see names-atspi-${name}.ndjson`);
}

suite("names: first launch", { app: { onboarded: false } }, (test) => {
  test("first launch: each Preview button names its voice; the voice radios are one Tab stop and the arrow keys move within them", async ({
    app,
  }) => {
    await app.waitFor("main", `return !!document.querySelector('[data-testid="disclaimer-dialog"]');`, {
      what: "the disclaimer",
      timeoutMs: 60_000,
    });
    await app.click("main", '[data-testid="disclaimer-checkbox"]');
    await app.click("main", '[data-testid="disclaimer-agree"]');
    await app.waitFor(
      "main",
      `return document.querySelectorAll('[data-testid="first-launch-voice"] [data-testid="voice-row"] .voice-preview').length > 1;`,
      { what: "the first-launch voices" },
    );
    const voices = await app.run(
      "main",
      `return [...document.querySelectorAll('[data-testid="first-launch-voice"] [data-testid="voice-row"]')].map((r) => r.querySelector(".voice-name").textContent.trim());`,
    );
    const { nodes } = await treeWith("first-launch", (n) => n.role === "push button" && /^Preview\b/.test(n.name));
    const previews = nodes.filter((n) => n.role === "push button" && /^Preview\b/.test(n.name)).map((n) => n.name);
    assert.deepEqual(
      previews,
      voices.map((v) => `Preview ${v}`),
      "each Preview button is named by its voice",
    );

    // Tab from the first field to "Start": one stop in the voice radios, on the chosen voice (or the first).
    await app.run("main", `document.querySelector('[data-testid="first-launch-my-language"]').focus();`);
    const stops = await tabStops(
      app,
      "main",
      `return document.activeElement?.dataset.testid === "first-launch-start";`,
    );
    const radios = stops.filter((s) => s.startsWith("input|radio|"));
    assert.equal(radios.length, 1, `one Tab stop in the voice radios:\n${stops.join("\n")}`);
    const rows = `[...document.querySelectorAll('[data-testid="first-launch-voice"] input[type=radio]')]`;
    const first = await app.run(
      "main",
      `const r = ${rows}; const on = r.findIndex((x) => x.checked); return on >= 0 ? on : r.findIndex((x) => !x.disabled);`,
    );
    // The arrow key moves to the next voice and chooses it.
    await app.run("main", `${rows}[arguments[0]].focus();`, first);
    await press(app, "main", KEY.down);
    await app.waitFor(
      "main",
      `const r = ${rows}; const next = (${first} + 1) % r.length; return r.indexOf(document.activeElement) === next && r[next].checked;`,
      { what: "the next voice focused and chosen" },
    );
    // Tabbed through again: still one stop, now on the voice just chosen.
    await app.run("main", `document.querySelector('[data-testid="first-launch-my-language"]').focus();`);
    const again = await tabStops(
      app,
      "main",
      `return document.activeElement?.dataset.testid === "first-launch-start";`,
    );
    assert.equal(again.filter((s) => s.startsWith("input|radio|")).length, 1, again.join("\n"));
    assert.equal(
      await app.run("main", `return ${rows}.filter((x) => x.tabIndex === 0).map((x) => x.checked).join();`),
      "true",
      "the one Tab stop is the chosen voice",
    );
    await app.screenshot("main", "first-launch-voices");
  });
});

const RECAP_CONTENT = recapOf({
  decisions: [NOTES_DECISION],
  commitments: [{ target: "Keep the budget", evidence_segment_ids: [], confidence: 0.5 }],
});

suite(
  "names",
  {
    app: {
      env: { TZ: "UTC" },
      scenario: {
        routes: [recapRoute(RECAP_CONTENT)],
      },
    },
  },
  (test) => {
    test("the recap's quality flags are named by their visible text, the tooltip their description; Evidence is expandable", async ({
      app,
      undo,
    }) => {
      writeTranscripts(app, transcriptFixture());
      await app.click("main", '.workspace-nav-item[data-page="records"]');
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 1;`, {
        what: "the history row",
      });
      await app.click("main", '[data-testid="meeting-recap-open"]');
      undo(() => closeRecap(app));
      await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length === 1;`, {
        what: "the recap window's session",
      });
      await app.waitVisible("meeting-recap", true);
      // First arrival with a session chosen: focus on "Generate recap".
      await app.waitFor("meeting-recap", `return document.activeElement?.dataset.testid === "recap-generate";`, {
        what: `focus on Generate recap (it is on ${await app.run("meeting-recap", FOCUSED)})`,
      });
      // A reader that met "Generate recap" hears it renamed once the recap is there.
      const reader = await cachingReader();
      undo(() => reader.stop());
      await readerHears(reader, ["Generate recap"], "en");
      await app.click("meeting-recap", '[data-testid="recap-generate"]');
      await app.waitFor("meeting-recap", `return !!document.querySelector('[data-testid="recap-sections"]');`, {
        what: "the recap",
        timeoutMs: 30_000,
      });
      await readerHears(reader, ["Regenerate"], "en", ["Generate recap"]);
      const flags = await app.run(
        "meeting-recap",
        `return [...document.querySelectorAll(".meeting-recap-flag")].map((f) => ({ label: f.textContent.trim(), tooltip: f.title }));`,
      );
      assert.ok(flags.length >= 2, js(flags));
      const { nodes } = await treeWith(
        "recap",
        (n) => [n.name, n.description].includes(flags[0].label) || [n.name, n.description].includes(flags[0].tooltip),
      );
      for (const f of flags) {
        const node = nodes.find((n) => n.name === f.label && n.states.includes("focusable"));
        assert.ok(node, `a focusable node named "${f.label}"`);
        assert.equal(node.description, f.tooltip, `"${f.label}" is described by its tooltip`);
        assert.ok(!nodes.some((n) => n.name === f.tooltip), `nothing is named by the tooltip of "${f.label}"`);
      }
      // One of many alike: it sits in a group named by the item it is the evidence
      // of, and names itself alone, so each name is told in its own language.
      const main = await app.run(
        "meeting-recap",
        `return document.querySelector(".meeting-recap-item .meeting-recap-item-main").textContent.trim();`,
      );
      const evidence = nodes.filter((n) => n.name.startsWith("Evidence"));
      assert.equal(evidence.length, 1, js(evidence));
      assert.equal(evidence[0].name, "Evidence");
      assert.ok(
        nodes.some((n) => n.role === "panel" && n.name === main),
        `a group named "${main}" holds Evidence: ${js(nodes.filter((n) => n.role === "panel"))}`,
      );
      assert.ok(
        evidence[0].states.includes("expandable") && evidence[0].states.includes("focusable"),
        `Evidence is an expandable control: ${js(evidence[0])}`,
      );
      assert.ok(!evidence[0].states.includes("expanded"), js(evidence[0]));
      await app.click("meeting-recap", ".meeting-recap-item .meeting-recap-evidence-toggle");
      await treeWith("recap-expanded", (n) => n.name === "Evidence" && n.states.includes("expanded"));
      assert.equal(
        await app.run(
          "meeting-recap",
          `return document.querySelectorAll(".meeting-recap-evidence-entry").length > 0 && [...document.querySelectorAll(".meeting-recap-evidence-entry")].every((e) => e.checkVisibility());`,
        ),
        true,
        "the entries show once expanded",
      );
      // The evidence of what I said: its Japanese translation is told as Japanese, the English as English.
      const { nodes: lines } = await treeWith("recap-evidence", (n) => n.text === "リリースノートを送ってください。");
      const locale = (text) => lines.find((n) => n.text === text)?.locale;
      assert.match(locale("リリースノートを送ってください。"), /^ja/, "the Japanese evidence line's locale");
      assert.match(locale("Please send the release notes."), /^en/, "the English evidence line's locale");
      await app.screenshot("meeting-recap", "names-recap");
    });

    test("the export preview tells its Japanese line as Japanese", async ({ app, undo }) => {
      const dialog = '[data-testid="export-dialog"]';
      await app.click("main", '.workspace-nav-item[data-page="records"]');
      await app.click("main", ".transcripts-row button.icon");
      undo(() => closeDialog(app, "main", dialog, `${dialog} .panel-actions button:not(.primary)`));
      await app.waitFor("main", `return !!document.querySelector('[data-testid="export-preview"] .caption-primary');`);
      const { nodes } = await treeWith("export-preview", (n) => n.text === "予算は五百万円です。");
      const locale = (text) => nodes.find((n) => n.text === text)?.locale;
      assert.match(locale("予算は五百万円です。"), /^ja/, "the Japanese line's locale");
      assert.match(locale("The budget is 5 million yen."), /^en/, "the English line's locale");
    });

    test("built-in phrases in Chinese are told as Chinese, their buttons in a group named by the phrase", async ({
      app,
      undo,
    }) => {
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
        `const c = document.querySelector('[data-testid="phrase-card"]');
        return { zh: c.querySelector(".phrase-display").textContent.trim(), en: c.querySelector(".phrase-version").textContent.trim() };`,
      );
      assert.match(first.zh, /[\u3400-\u9fff]/, js(first));
      const { nodes } = await treeWith("phrases-zh", (n) => n.text === first.zh);
      const localeOf = (text) => nodes.find((n) => n.text === text).locale;
      assert.match(localeOf(first.zh), /^zh/, `the locale of "${first.zh}" is ${localeOf(first.zh)}`);
      assert.match(localeOf(first.en), /^en/, `the locale of "${first.en}" is ${localeOf(first.en)}`);
      // A name is told in one language: the card's actions are a group named by
      // the phrase, told in Chinese, and each is named by what it does, in English.
      const at = nodes.findIndex((n) => n.role === "panel" && n.name === first.zh);
      assert.ok(at >= 0, `the actions are a group named "${first.zh}"`);
      assert.match(nodes[at].locale, /^zh/, js(nodes[at]));
      const actions = [];
      for (let i = at + 1; i < nodes.length && nodes[i].depth > nodes[at].depth; i++)
        if (nodes[i].role.endsWith("button")) actions.push(`${nodes[i].name} (${nodes[i].locale})`);
      for (const action of ["Play now", "Add to playback list", "Preview"])
        assert.ok(actions.includes(`${action} (en)`), `"${action}" in the group: ${js(actions)}`);
      await app.screenshot("main", "names-phrases-zh");
    });

    test("the floating window's Stop is named for what it stops: the current speech", async ({ app, undo }) => {
      await app.click("main", '.workspace-nav-item[data-page="session"]');
      undo(() => returnToMain(app));
      await moveToFloating(app, '[data-testid="subtitle-stop"]');
      const { nodes } = await treeWith("floating", (n) => n.role === "push button" && /^Stop\b/.test(n.name));
      assert.ok(
        nodes.some((n) => n.role === "push button" && n.name === "Stop current speech"),
        "named as main's is",
      );
      assert.equal(nodes.filter((n) => n.role === "push button" && n.name === "Stop").length, 0);
    });

    test("the floating window's RGB color channels is an expandable button that opens its sliders", async ({
      app,
      undo,
    }) => {
      const dialog = '[data-testid="appearance-dialog"]';
      await app.click("main", '.workspace-nav-item[data-page="session"]');
      undo(() => returnToMain(app));
      await moveToFloating(app, '[data-testid="subtitle-appearance"]');
      await app.click("subtitle", '[data-testid="subtitle-appearance"]');
      undo(() => closeDialog(app, "subtitle", dialog, '[data-testid="appearance-done"]'));
      await app.waitFor("subtitle", `return !!document.querySelector(${js(dialog)});`, { what: "Subtitles & windows" });
      const named = (n) => n.name === "RGB color channels";
      const { nodes } = await treeWith("channels", named);
      const toggle = nodes.filter(named);
      assert.equal(toggle.length, 1, js(toggle));
      assert.equal(toggle[0].role, "push button", js(toggle[0]));
      assert.ok(
        ["expandable", "focusable"].every((st) => toggle[0].states.includes(st)) &&
          !toggle[0].states.includes("expanded"),
        js(toggle[0]),
      );
      assert.equal(nodes.filter((n) => n.role === "slider").length, 2, "only font size and opacity before it opens");
      const button = `[...document.querySelectorAll('${dialog} button')].find((b) => b.textContent.trim() === "RGB color channels")`;
      await app.run("subtitle", `${button}.focus();`);
      await press(app, "subtitle", KEY.enter);
      const open = await treeWith("channels-open", (n) => named(n) && n.states.includes("expanded"));
      assert.equal(open.nodes.filter((n) => n.role === "slider").length, 5, "the three channels once expanded");
      await app.screenshot("subtitle", "names-channels-expanded");
    });

    test("the meeting settings' language mode radios are one Tab stop; the arrow keys choose the other mode", async ({
      app,
      undo,
    }) => {
      await app.run(
        "main",
        `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Meeting settings").click();`,
      );
      undo(() =>
        closeDialog(
          app,
          "main",
          '[data-testid="context-dialog"]',
          '[data-testid="context-dialog"] .panel-actions button',
        ),
      );
      await app.waitFor("main", `return !!document.querySelector('[data-testid="context-mode-linked"]');`, {
        what: "the meeting settings dialog",
      });
      const mode = (m) => `[data-testid="context-mode-${m}"]`;
      const checked = `return document.querySelector('[role=radiogroup] [aria-checked=true]').dataset.testid;`;
      const before = await app.run("main", checked);
      await app.run("main", `document.querySelector('[data-testid="context-collapse"]').focus();`);
      const stops = await tabStops(
        app,
        "main",
        `return !!document.activeElement?.closest("[data-testid=context-slot-linked], [data-testid^=context-slot]");`,
      );
      assert.deepEqual(
        stops.filter((s) => s.split("|")[3].startsWith("context-mode-")).map((s) => s.split("|")[3]),
        [before],
        `one Tab stop in the mode radios, on the chosen mode:\n${stops.join("\n")}`,
      );
      await app.run("main", `document.querySelector(${js(mode(before.replace("context-mode-", "")))}).focus();`);
      await press(app, "main", KEY.right);
      const other = before === "context-mode-linked" ? "context-mode-independent" : "context-mode-linked";
      await app.waitFor(
        "main",
        `return document.activeElement?.dataset.testid === ${js(other)} && document.activeElement.getAttribute("aria-checked") === "true";`,
        { what: "the other mode focused and chosen" },
      );
      await press(app, "main", KEY.right);
      await app.waitFor(
        "main",
        `return document.activeElement?.dataset.testid === ${js(before)} && document.activeElement.getAttribute("aria-checked") === "true";`,
        { what: "the first mode again" },
      );
    });

    test("the language dialog's mode radios are one Tab stop; an arrow chooses the other mode and draws the ring", async ({
      app,
      undo,
    }) => {
      const dialog = '[data-testid="language-dialog"]';
      await resize(app, "main", 800, 600); // the smallest main window a person has
      await app.click("main", '.workspace-nav-item[data-page="session"]');
      await app.click("main", '[data-testid="language-summary"]');
      undo(() => closeDialog(app, "main", dialog, `${dialog} .panel-actions button:not(.primary)`));
      await app.waitFor("main", `return !!document.querySelector(${js(dialog)});`, { what: "the language dialog" });
      const radios = `[...document.querySelectorAll('${dialog} input[type=radio]')]`;
      const before = await app.run("main", `return ${radios}.find((r) => r.checked).value;`);
      // From Cancel, the last control, Tab goes round the dialog back to Cancel.
      const cancel = `${dialog} .panel-actions button:not(.primary)`;
      await app.run("main", `document.querySelector(${js(cancel)}).focus();`);
      const stops = await tabStops(
        app,
        "main",
        `return document.activeElement === document.querySelector(${js(cancel)});`,
      );
      const radioStops = stops.filter((s) => s.startsWith("input|radio|"));
      assert.equal(radioStops.length, 1, `one Tab stop in the mode radios:\n${stops.join("\n")}`);
      assert.equal(
        await app.run("main", `return ${radios}.filter((r) => r.tabIndex === 0).map((r) => r.value).join();`),
        before,
        "the one stop is the chosen mode",
      );
      await app.run("main", `${radios}.find((r) => r.checked).focus();`);
      await press(app, "main", KEY.down);
      const other = before === "linked" ? "independent" : "linked";
      await app.waitFor(
        "main",
        `const a = document.activeElement; return a?.type === "radio" && a.value === ${js(other)} && a.checked;`,
        { what: "the other mode focused and chosen" },
      );
      assert.equal(await app.run("main", RING), "solid 3px true", "the arrow-focused radio draws the ring");
      await app.screenshot("main", "names-language-dialog-arrow-ring");
    });

    test("Scope and limitations is an expandable button that draws the project's ring", async ({ app }) => {
      await resize(app, "main", 800, 600); // the smallest main window a person has
      await app.click("main", '.workspace-nav-item[data-page="help"]');
      await app.waitFor("main", `return !!document.querySelector('[data-testid="industry-usage-notice"]');`, {
        what: "the usage notice on Help",
      });
      const { nodes } = await treeWith("scope", (n) => n.name === "Scope and limitations");
      const scope = nodes.filter((n) => n.name === "Scope and limitations");
      assert.equal(scope.length, 1, js(scope));
      assert.equal(scope[0].role, "push button", js(scope[0]));
      assert.ok(
        ["expandable", "focusable"].every((st) => scope[0].states.includes(st)),
        js(scope[0]),
      );
      const more = `[...document.querySelectorAll('[data-testid="industry-usage-notice"] *')].find((e) => e.textContent.trim() === "Scope and limitations")`;
      await app.run(
        "main",
        `const m = ${more}; m.scrollIntoView({ block: "center" }); m.focus({ focusVisible: true });`,
      );
      assert.equal(await app.run("main", RING), "solid 3px true", "the project's ring");
      await app.screenshot("main", "names-scope-ring");
    });

    test("after the App language changes, a reader that met the controls hears their new names and locale", async ({
      app,
      undo,
    }) => {
      await resize(app, "main", 800, 600); // the smallest main window a person has
      // The floating window holds the conversation: its controls were met too.
      await app.click("main", '.workspace-nav-item[data-page="session"]');
      undo(() => returnToMain(app));
      await moveToFloating(app, '[data-testid="subtitle-stop"]');
      // Settings › General, where the buttons are read before and after each change.
      const choose = (code) => chooseAppLanguage(app, code);
      await choose("system");
      undo(() => choose("system"));
      // The error centre shows a problem: its controls lie in its polite region.
      const centre = '[data-testid="runtime-error-center"]';
      await emitThroughShell(app, "realtime-error", {
        direction: "general",
        stage: "server_bootstrap",
        service: "server",
        message: "HTTP 503",
      });
      undo(async () => {
        await app.run(
          "main",
          `document.querySelectorAll('[data-testid="runtime-error-dismiss"]').forEach((b) => b.click());`,
        );
        await app.waitFor("main", `return !document.querySelector('[data-testid="runtime-error-card"]');`, {
          what: "the problem dismissed",
        });
      });
      await app.waitFor("main", `return document.querySelectorAll('${centre} button').length >= 3;`, {
        what: "the error centre with Check connection, Details and Dismiss",
      });
      await chooseAppLanguage(app, "system"); // focus back on the language choice
      const reader = await cachingReader();
      undo(() => reader.stop());
      const bus = await listenOnBus();
      undo(() => bus.stop());
      // The names the page shows now: read again whenever the reader is asked.
      const mainNames = () => app.run("main", BUTTON_NAMES());
      const floatingNames = () => app.run("subtitle", BUTTON_NAMES());
      const centreNames = () => app.run("main", BUTTON_NAMES(centre));
      const message = () =>
        app.run("main", `return document.querySelector('${centre} .runtime-error-title').textContent.trim();`);
      let before = await mainNames();
      let floating = await floatingNames();
      let inCentre = await centreNames();
      assert.ok(before.length >= 8 && floating.length >= 3 && inCentre.length >= 3, js([before, floating, inCentre]));
      await readerHears(reader, mainNames, "en");
      await readerHears(reader, floatingNames, "en");
      await readerHears(reader, centreNames, "en");
      for (const code of ["zh-Hans", "en"]) {
        const told = bus.mark();
        const messageBefore = await message();
        await choose(code);
        for (const label of ["main", "subtitle"])
          await app.waitFor(label, `return document.documentElement.lang === ${js(code)};`, {
            what: `${label} in ${code}`,
          });
        const after = await mainNames();
        const changed = before.filter((name) => !after.includes(name));
        assert.ok(changed.length >= 8, `the page's buttons read anew in ${code}: ${js(after)}`);
        await readerHears(reader, mainNames, code, changed);
        const floatingAfter = await floatingNames();
        const floatingChanged = floating.filter((name) => !floatingAfter.includes(name));
        assert.ok(floatingChanged.length >= 3, `the floating window's buttons read anew: ${js(floatingAfter)}`);
        await readerHears(reader, floatingNames, code, floatingChanged);
        floating = floatingAfter;
        // The error centre's controls too, in its live region; its message is not told again.
        const centreAfter = await centreNames();
        const centreChanged = inCentre.filter((name) => !centreAfter.includes(name));
        assert.ok(centreChanged.length >= 3, `the error centre's buttons read anew: ${js(centreAfter)}`);
        await readerHears(reader, centreNames, code, centreChanged);
        inCentre = centreAfter;
        const messageAfter = await message();
        assert.deepEqual(
          [messageBefore, messageAfter].flatMap((m) =>
            bus
              .messages(m, told)
              .filter((a) => a.event.window === "Parlanto")
              .map((a) => a.text),
          ),
          [],
          "the error centre's message is not told again",
        );
        await app.screenshot("main", `names-settings-${code}`);
        assert.equal(
          await app.run("main", `return document.activeElement?.id;`),
          "app-language-select",
          "focus stays on the language choice",
        );
        before = after;
      }
    });
  },
);

// The stand-in serves no glossary here: the trial's preparation fails with the service's English detail.
suite("names: a failed trial", { app: {} }, (test) => {
  test("under zh-Hans a failed trial is told in Chinese, the service's detail as the English it is", async ({
    app,
  }) => {
    const testid = (id) => `[data-testid="${id}"]`;
    // Script clicks: the editor's layers overlap in the small test window.
    const press = (selector) => app.run("main", `document.querySelector(${js(selector)}).click();`);
    await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`);
    await app.run("main", `localStorage.setItem("parlanto:app-language", "zh-Hans");`);
    await reloadEditingPack(app, contextPack({ id: "pack-trial", languagePair: { a: "zh", b: "en" } }));
    await app.waitFor("main", `return !!document.querySelector('.workspace-nav-item[data-page="resources"]');`);
    await press('.workspace-nav-item[data-page="resources"]');
    await app.waitFor("main", `return !!document.querySelector('${testid("context-pack-manage")}');`);
    await press(testid("context-pack-manage"));
    await app.waitFor("main", `return !!document.querySelector('${testid("context-pack-footer-trial")}');`);
    await press(testid("context-pack-footer-trial"));
    await app.waitFor("main", `return !!document.querySelector('${testid("context-pack-run-trial")}');`);
    await app.run(
      "main",
      `const t = document.querySelector('${testid("context-pack-trial-text")}');
        t.value = "请确认产品名称。"; t.dispatchEvent(new Event("input", { bubbles: true }));`,
    );
    await press(testid("context-pack-run-trial"));
    await app.waitFor("main", `return !!document.querySelector('${testid("context-pack-trial-error")}');`, {
      what: "the trial's failure",
      timeoutMs: 30_000,
    });
    // The failure's lines as a person reads them: the failure, then the detail.
    const [failure, detail] = await app.run(
      "main",
      `return document.querySelector('${testid("context-pack-trial-error")}').innerText.split("\\n").map((l) => l.trim()).filter(Boolean);`,
    );
    assert.match(failure, /试用检查失败/);
    assert.ok(detail, `a detail under the failure: ${js([failure, detail])}`);
    const start = detail.slice(0, 20);
    const { nodes } = await treeWith("trial-zh", (n) => n.text.includes(start));
    const localeOf = (part) => nodes.find((n) => n.text.includes(part))?.locale;
    assert.match(localeOf(failure), /^zh/, `the failure's locale is ${localeOf(failure)}`);
    assert.match(localeOf(start), /^en/, `the locale of the detail "${detail}" is ${localeOf(start)}`);
    await app.run(
      "main",
      `document.querySelector('${testid("context-pack-trial-error")}').scrollIntoView({ block: "center" });`,
    );
    await app.screenshot("main", "names-trial-failed-zh-Hans");
  });
});
