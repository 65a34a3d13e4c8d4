// Saved sessions in a test home as the history page and the recap window
// find them, the stand-in's recap answer, the move of the conversation to
// the floating window and back, and the undo of a dialog a test opened.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

/** The stand-in's route that answers a recap request with `content`. */
export const recapRoute = (content) => ({
  method: "POST",
  path: "/v1/recap",
  reply: { status: 200, json: { result: { content: JSON.stringify(content) } } },
});

/**
 * Writes `files` ({ name, text }) as saved sessions in the app's home, the
 * folders and files private as the program keeps them; answers the folder.
 */
export function writeTranscripts(app, ...files) {
  const dataDir = join(app.home.XDG_CONFIG_HOME, "com.parlanto.desktop");
  const dir = join(dataDir, "transcripts");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  chmodSync(dataDir, 0o700);
  for (const f of files) writeFileSync(join(dir, f.name), f.text, { mode: 0o600 });
  return dir;
}

/**
 * Presses main's move button and waits until the floating window owns the
 * conversation, shows `inside` (a selector within its view, if given) and is visible.
 */
export async function moveToFloating(app, inside = "") {
  await app.waitFor("main", `return !!document.querySelector('[data-testid="move-to-floating"]');`, {
    what: "the move button",
  });
  await app.click("main", '[data-testid="move-to-floating"]');
  const owned = `[data-testid="subtitle-view"][data-owner="subtitle"]${inside ? ` ${inside}` : ""}`;
  await app.waitFor("subtitle", `return !!document.querySelector(${JSON.stringify(owned)});`, {
    what: "the floating window owning the conversation",
  });
  await app.waitVisible("subtitle", true);
}

/** A recap of one decision, evidenced by the first segment ("We ship on Friday."). */
export const RECAP = {
  decisions: [{ source: "We ship on Friday.", target: "Ship on Friday.", evidence_segment_ids: [1], confidence: 0.9 }],
  action_items: [],
  numbers: [],
  dates: [],
  commitments: [],
  unconfirmed_terms: [],
};

/**
 * Gives the conversation back to main when the floating window owns it (an
 * undo of moveToFloating: nothing to do when main already owns it).
 */
export async function returnToMain(app) {
  const owned = await app.run(
    "subtitle",
    `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"] [data-testid="subtitle-return"]');`,
  );
  if (owned) await app.click("subtitle", '[data-testid="subtitle-return"]');
  await app.waitFor("main", `return !!document.querySelector('[data-testid="move-to-floating"]');`, {
    what: "the conversation back in main",
  });
}

/**
 * Closes the dialog `dialog` of window `label` with its button `button` when
 * it is open, and waits until it is gone (an undo of opening it).
 */
export async function closeDialog(app, label, dialog, button) {
  if (await app.run(label, `return !!document.querySelector(${JSON.stringify(dialog)});`))
    await app.click(label, button);
  await app.waitFor(label, `return !document.querySelector(${JSON.stringify(dialog)});`, {
    what: `${dialog} closed`,
  });
}

/**
 * A saved session as auto-save writes it, started `hoursAgo` hours ago (one): each of
 * `heard` ({ original, translated }) spoken by the other person 5 s apart.
 * Answers { name, text } for writeTranscripts.
 */
export function savedSession(heard, { hoursAgo = 1 } = {}) {
  const start = Date.now() - hoursAgo * 3600_000;
  const iso = new Date(start).toISOString().slice(0, 19);
  const lines = [
    "# Parlanto Meeting Transcript/Subtitles",
    `<!-- metadata: created=${iso}+00:00 source=en target=ja -->`,
    "<!-- privacy: Stored locally only. Not synced to cloud. See Settings for disclaimer. -->",
    "",
    "---",
    "",
  ];
  heard.forEach(({ original, translated }, i) => {
    const time = new Date(start + (i + 1) * 5000).toISOString().slice(11, 19);
    lines.push(`**Other person** \`${time}\``, "", `> ${original}`, translated, "");
  });
  return { name: `session-${iso.replace(/[-:T]/g, "")}.md`, text: lines.join("\n") + "\n" };
}

/** A recap with `parts` given (decisions, numbers, ...) and every other part empty. */
export const recapOf = (parts) => ({
  decisions: [],
  action_items: [],
  numbers: [],
  dates: [],
  commitments: [],
  unconfirmed_terms: [],
  ...parts,
});

/** A recap's decision evidenced by the second segment ("Please send the release notes."). */
export const NOTES_DECISION = {
  source: "Please send the release notes.",
  target: "Send the release notes.",
  evidence_segment_ids: [2],
  confidence: 0.9,
};

/** Sends an event from the main page through the shell to every window, itself included. */
export async function emitThroughShell(app, event, payload) {
  await app.window("main");
  const r = await app.wd.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__PARLANTO__.emit(arguments[0], arguments[1]).then(() => done("ok"), (e) => done(String(e)));`,
    [event, payload],
  );
  assert.equal(r, "ok", `emit ${event}`);
}

/** What the other person says in the window tests' meetings: ten short sentences. */
export const MEETING_SENTENCES = [
  "We ship on Friday.",
  "The budget is fixed.",
  "Marketing starts next week.",
  "Please send the release notes.",
  "The demo is on Tuesday.",
  "Legal has signed off.",
  "We need two more testers.",
  "The old version stays for a month.",
  "Support hours do not change.",
  "Any questions before we close?",
];
