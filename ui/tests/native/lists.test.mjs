// A list of like items is one Tab stop, with the arrow keys inside it, in the
// real WebKitGTK windows (keys through the X server, the accessibility bus
// read by a client kept open): a meeting's captions in the main and in the
// floating window, the floating window's pending speech and the saved
// sessions of Session history. Each case Tabs past the list and counts its
// stops (the same with ten captions as with one), then moves inside it with
// Up, Down, Home and End, and Left and Right between an item's controls; the
// control focused is named with the item it acts on, as the bus tells it.
//
//   node ui/tests/native/run.mjs lists.test.mjs
import assert from "node:assert/strict";
import { recordingOpener, showPage, signIn } from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";
import {
  MEETING_SENTENCES,
  emitThroughShell,
  moveToFloating,
  returnToMain,
  savedSession,
  writeTranscripts,
} from "./lib/history.mjs";
import { KEY, press } from "./lib/keys.mjs";
import { listenOnBus } from "./lib/atspi.mjs";
import { accessibleName } from "../support/tabStops.mjs";
import { pcm16Wav } from "../support/wav.mjs";

const opener = recordingOpener("lists");
const SYNTH_RATE = 24000;
const SYNTH = pcm16Wav(SYNTH_RATE, SYNTH_RATE / 2, (i) =>
  Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / SYNTH_RATE)),
);

const HEARD = MEETING_SENTENCES.map((original) => ({ original, translated: `[zh] ${original}` }));

/** What has focus (page script): its name, test id and the list it lies in (captions, pending speech, records). */
const FOCUSED = `
  const accessibleName = ${accessibleName.toString()};
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement) return { body: true };
  return {
    name: accessibleName(a),
    ident: a.dataset.testid || "",
    list: a.closest(".caption-list, .pending-list, .transcripts-list")?.classList[0] ?? "",
    voiceInput: !!a.closest('[data-testid="input-mode"]') && a === a.parentElement.children[1],
  };`;

const focused = (app, label) => app.run(label, FOCUSED);

/** Puts focus on the element `css` answers in `label`, as Tab would have brought it there. */
async function focusOn(app, label, css) {
  await app.waitFor(label, `return !!document.querySelector(${JSON.stringify(css)});`, { what: css });
  await app.run(label, `document.querySelector(${JSON.stringify(css)}).focus();`);
}

/**
 * The Tab stops from the element `from` until `until(stop)` holds: each
 * stop as FOCUSED describes it, the last one included.
 */
async function tabsUntil(app, label, from, until, max = 150) {
  await focusOn(app, label, from);
  const stops = [];
  for (let i = 0; i < max; i++) {
    await press(app, label, KEY.tab);
    const s = await focused(app, label);
    stops.push(s);
    if (!s.body && until(s)) return stops;
  }
  assert.fail(`${label}: not reached in ${max} Tabs from ${from}: ${stops.map((s) => s.name).join(" | ")}`);
}

/** The settled captions the main window shows. */
const shownCaptions = `return document.querySelectorAll('[data-testid="session-panel"] .caption-entry[data-status="final"]').length;`;

/** Sends settled captions as the host does, and waits until main shows `total` of them. */
async function hear(app, heard, total) {
  for (const h of heard) await emitThroughShell(app, "realtime-segment", h);
  await app.waitFor("main", `${shownCaptions.replace(";", "")} >= ${total};`, { what: `${total} captions` });
}

let bus = null;

/**
 * Presses `key` in `label` and answers the focused control once the bus has
 * told its focus with a name containing `text` (a reader hears that name).
 */
async function moveTo(app, label, key, text, what) {
  const from = bus.mark();
  await press(app, label, key);
  const now = await focused(app, label);
  assert.ok(!now.body && now.name.includes(text), `${what}: focus on "${now.name}", not on one naming "${text}"`);
  await bus.event(
    (e) => e.type.startsWith("object:state-changed:focused") && e.detail1 === 1 && e.name.includes(text),
    {
      from,
      what: `${what}: the bus telling focus on a control named with "${text}"`,
    },
  );
  return now;
}

/** The Up, Down, Home and End walk of a list of captions, Tab having come to its stop, the newest's copy button. */
async function walkCaptions(app, label, window) {
  const newest = HEARD.at(-1).translated;
  const stop = await focused(app, label);
  assert.equal(stop.list, "caption-list", `${window}: Tab reached the captions`);
  assert.ok(stop.name.includes(newest), `${window}: the captions' stop is the newest's copy button ("${stop.name}")`);
  assert.ok(stop.name.startsWith("Copy original and translation"), stop.name);
  await moveTo(app, label, KEY.up, HEARD.at(-2).translated, `${window}: Up`);
  await moveTo(app, label, KEY.home, HEARD[0].translated, `${window}: Home`);
  await moveTo(app, label, KEY.down, HEARD[1].translated, `${window}: Down`);
  await moveTo(app, label, KEY.end, newest, `${window}: End`);
}

suite(
  "lists",
  {
    app: {
      account: true,
      env: { PARLANTO_OPENER: opener.script },
      // Half a second of tone for every reply queued.
      scenario: {
        routes: [
          {
            method: "POST",
            path: "/v1/tts/synthesize",
            reply: {
              status: 200,
              json: {
                result: {
                  audio: SYNTH.toString("base64"),
                  audioFormat: "wav",
                  sampleRate: SYNTH_RATE,
                  durationMs: 500,
                  provider: "standin",
                  model: "speech-1",
                },
              },
            },
          },
        ],
      },
    },
  },
  (test) => {
    test("main window: a meeting's captions are one Tab stop, Up, Down, Home and End inside", async ({ app }) => {
      bus = await listenOnBus("com.parlanto.desktop", "object:state-changed:focused");
      await signIn(app, opener);
      await showPage(app, "session");
      const toVoice = () =>
        tabsUntil(app, "main", '[data-testid="listen-switch"]', (s) => s.voiceInput).then((stops) => stops.length);
      await hear(app, HEARD.slice(0, 1), 1);
      const one = await toVoice();
      await hear(app, HEARD.slice(1), HEARD.length);
      const ten = await toVoice();
      console.log(`    Tabs from the listen switch to Voice input: ${one} with one caption, ${ten} with ten`);
      assert.equal(ten, one, "the Tabs from the listen switch to Voice input do not grow with the captions");
      await tabsUntil(app, "main", '[data-testid="listen-switch"]', (s) => s.list === "caption-list");
      await walkCaptions(app, "main", "main");
      await app.screenshot("main", "lists-captions-arrows");
    });

    test("floating window: its captions and its pending speech are one Tab stop each", async ({ app, undo }) => {
      // Three phrases queued with auto-play paused, so they wait.
      await app.click("main", '[data-testid="play-pause"]');
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="playback-status"]').textContent.trim() === "Paused";`,
        {
          what: "auto-play paused",
        },
      );
      for (let i = 0; i < 3; i++)
        await app.run("main", `document.querySelectorAll('[data-testid="phrase-append"]')[${i}].click();`);
      await moveToFloating(app);
      undo(() => returnToMain(app));
      await app.click("subtitle", '[data-testid="subtitle-layout"]');
      await app.waitFor("subtitle", `return !!document.querySelector('[data-testid="reply-source"]');`, {
        what: "the reply layout",
      });
      const stops = await tabsUntil(app, "subtitle", '[data-testid="subtitle-return"]', (s) => s.voiceInput);
      console.log(`    floating window: ${stops.length} Tabs from its first control to Voice input`);
      assert.equal(stops.filter((s) => s.list === "caption-list").length, 1, "one stop among the captions");
      await tabsUntil(app, "subtitle", '[data-testid="subtitle-return"]', (s) => s.list === "caption-list");
      await walkCaptions(app, "subtitle", "floating window");
      await app.screenshot("subtitle", "lists-floating-captions");

      // The queue, shown: three items, one stop.
      await app.click("subtitle", '[data-testid="subtitle-queue-toggle"]');
      await app.waitFor(
        "subtitle",
        `return document.querySelectorAll('[data-testid="subtitle-queue"] li[data-id]').length === 3;`,
        {
          what: "three pending items",
        },
      );
      const texts = await app.run(
        "subtitle",
        `return [...document.querySelectorAll('[data-testid="subtitle-queue"] li[data-id] .src')].map((e) => e.textContent);`,
      );
      const round = await tabsUntil(app, "subtitle", '[data-testid="subtitle-queue-toggle"]', (s) => s.voiceInput);
      assert.equal(round.filter((s) => s.list === "pending-list").length, 1, "one stop among the pending items");
      await tabsUntil(app, "subtitle", '[data-testid="subtitle-queue-toggle"]', (s) => s.list === "pending-list");
      const first = await focused(app, "subtitle");
      assert.ok(first.name.includes(texts[0]), `the first item's control holds the stop ("${first.name}")`);
      // Right to its Delete, Down to the next item's Delete, Up and End.
      let at = first;
      for (let i = 0; i < 4 && at.ident !== "queue-remove"; i++)
        at = await moveTo(app, "subtitle", KEY.right, texts[0], "Right in the first item");
      assert.equal(at.ident, "queue-remove", "Right reaches the first item's Delete");
      await moveTo(app, "subtitle", KEY.down, texts[1], "Down from Delete");
      assert.equal((await focused(app, "subtitle")).ident, "queue-remove", "Down keeps to Delete");
      await moveTo(app, "subtitle", KEY.end, texts[2], "End");
      // On the handle Up and Down move the item (as before); from there Up leaves the list's order alone otherwise.
      at = await moveTo(app, "subtitle", KEY.right, texts[2], "Right to the last item's handle");
      assert.equal(at.ident, "queue-handle", "the handle follows Delete");
      assert.ok(at.name.startsWith("Drag to reorder"), at.name);
      await press(app, "subtitle", KEY.up);
      await app.waitFor(
        "subtitle",
        `return [...document.querySelectorAll('[data-testid="subtitle-queue"] li[data-id] .src')].map((e) => e.textContent).join("|") === ${JSON.stringify([texts[0], texts[2], texts[1]].join("|"))};`,
        { what: "Up on the handle moving the last item up" },
      );
      const moved = await focused(app, "subtitle");
      assert.ok(
        moved.ident === "queue-handle" && moved.name.includes(texts[2]),
        `focus stays on the moved handle ("${moved.name}")`,
      );
      await app.screenshot("subtitle", "lists-floating-queue");
    });

    test("Session history: the saved sessions are one Tab stop, each button named with its session", async ({
      app,
    }) => {
      writeTranscripts(app, ...[3, 2, 1].map((hoursAgo) => savedSession(HEARD.slice(0, 2), { hoursAgo })));
      await showPage(app, "records");
      await app.click("main", ".transcripts-history-header button");
      await app.waitFor("main", `return document.querySelectorAll(".transcripts-row").length === 3;`, {
        what: "three saved sessions",
      });
      const rows = await app.run(
        "main",
        `return [...document.querySelectorAll(".transcripts-row")].map((r) => r.querySelector(".transcripts-row-time").textContent.trim());`,
      );
      const stops = await tabsUntil(app, "main", '[data-testid="hide-empty"]', (s) => s.list === "transcripts-list");
      // Past the list: the stops after it.
      await press(app, "main", KEY.tab);
      const after = await focused(app, "main");
      assert.notEqual(after.list, "transcripts-list", `one Tab leaves the list (focus on "${after.name}")`);
      assert.equal(stops.filter((s) => s.list === "transcripts-list").length, 1);
      await press(app, "main", KEY.shiftTab);
      const stop = await focused(app, "main");
      assert.ok(stop.name.includes(rows[0]), `the first session's box holds the stop ("${stop.name}")`);
      await moveTo(app, "main", KEY.down, rows[1], "Down to the second session");
      const view = await moveTo(app, "main", KEY.right, rows[1], "Right to its View");
      assert.ok(view.name.startsWith("View original and translation"), view.name);
      await moveTo(app, "main", KEY.end, rows[2], "End");
      assert.ok((await focused(app, "main")).name.startsWith("View original and translation"), "End keeps to View");
      await moveTo(app, "main", KEY.home, rows[0], "Home");
      await app.screenshot("main", "lists-history-rows");
    });
  },
);
