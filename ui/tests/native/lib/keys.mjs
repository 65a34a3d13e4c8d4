// Keys as a person presses them in the real windows, and what focus rests on
// afterwards. The keys go through the X server (x11-keys: XTest events on the
// window's keycodes, modifiers pressed as keys of their own), so WebKitGTK
// gets them as it gets a keyboard's: Shift+Tab arrives as ISO_Left_Tab (key
// "Unidentified", code "Tab", shiftKey), not as the "Tab" WebDriver sends.
import { missing, paths } from "./paths.mjs";
import { runToEnd } from "./processes.mjs";

/**
 * The keys the suites press. A single character is typed as itself; a longer
 * value is an X key name, optionally after modifiers ("Shift+Tab", "Control+a").
 */
export const KEY = {
  tab: "\uE004",
  shiftTab: "Shift+Tab",
  enter: "\uE007",
  space: " ",
  escape: "\uE00C",
  backspace: "\uE003",
  delete: "\uE017",
  left: "\uE012",
  up: "\uE013",
  right: "\uE014",
  down: "\uE015",
  home: "\uE011",
  end: "\uE010",
  pageUp: "\uE00E",
  pageDown: "\uE00F",
  f6: "\uE036",
  shiftF6: "Shift+F6",
};

// WebDriver's key values, as X key names.
const X_NAMES = new Map([
  ["\uE003", "BackSpace"],
  ["\uE004", "Tab"],
  ["\uE006", "Return"],
  ["\uE007", "Return"],
  ["\uE008", "Shift_L"],
  ["\uE009", "Control_L"],
  ["\uE00A", "Alt_L"],
  ["\uE00C", "Escape"],
  ["\uE00D", "space"],
  ["\uE00E", "Prior"],
  ["\uE00F", "Next"],
  ["\uE010", "End"],
  ["\uE011", "Home"],
  ["\uE012", "Left"],
  ["\uE013", "Up"],
  ["\uE014", "Right"],
  ["\uE015", "Down"],
  ["\uE017", "Delete"],
  ...Array.from({ length: 12 }, (_, i) => [String.fromCharCode(0xe031 + i), `F${i + 1}`]),
  [" ", "space"],
  ["\n", "Return"],
  ["\t", "Tab"],
]);

/** The X key name of one key value the suites press. */
export function xKeyName(key) {
  const named = X_NAMES.get(key);
  if (named) return named;
  const chars = [...key];
  if (chars.length === 1) {
    const cp = key.codePointAt(0);
    if (cp >= 0xe000 && cp <= 0xf8ff) throw new Error(`no X key for the WebDriver key U+${cp.toString(16)}`);
    return `U${cp.toString(16).toUpperCase().padStart(4, "0")}`;
  }
  return key;
}

const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock"]);

// Counts the keys the page receives (modifiers aside), and the keys let go,
// before any handler of the page.
const COUNT = `
  if (typeof window.__x11KeysSeen !== "number") {
    window.__x11KeysSeen = 0;
    window.__x11KeyUpsSeen = 0;
    window.addEventListener("keydown", (e) => {
      if (${JSON.stringify([...MODIFIERS])}.includes(e.key)) return;
      window.__x11KeysSeen += 1;
      window.__x11LastKey = { key: e.key, code: e.code, shiftKey: e.shiftKey, repeat: e.repeat };
    }, true);
    window.addEventListener("keyup", (e) => {
      if (!${JSON.stringify([...MODIFIERS])}.includes(e.key)) window.__x11KeyUpsSeen += 1;
    }, true);
  }
  return [window.__x11KeysSeen, window.__x11KeyUpsSeen];`;

const titles = new WeakMap(); // app -> label -> the X title last read

/** The X title of window `label`, as the application set it (read again when `fresh`). */
async function xTitle(app, label, fresh = false) {
  if (!titles.has(app)) titles.set(app, new Map());
  const known = titles.get(app);
  if (!fresh && known.has(label)) return known.get(label);
  const title = await app.invoke(label, "plugin:window|title", { label });
  if (typeof title.ok !== "string" || !title.ok)
    throw new Error(`${label}: no window title (${JSON.stringify(title)})`);
  known.set(label, title.ok);
  return title.ok;
}

/**
 * Presses `keys` one after the other in window `label`, through the X server,
 * on whatever has focus there; returns once the page has received them all.
 */
export async function press(app, label, ...keys) {
  await send(app, label, keys.map(xKeyName), "press");
}

/**
 * Presses `key` in window `label` through the X server and keeps it held, as
 * a finger on a key does (the server repeats it); returns once the page has
 * received it. keyUp() lets it go.
 */
export const keyDown = (app, label, key) => send(app, label, [`down:${xKeyName(key)}`], "down");

/** Lets go of a key keyDown() held in window `label`; returns once the page has heard it. */
export const keyUp = (app, label, key) => send(app, label, [`up:${xKeyName(key)}`], "up");

async function send(app, label, names, how) {
  const gaps = missing("x11Keys");
  if (gaps.length) throw new Error(`missing ${gaps.join(", ")}`);
  let title = await xTitle(app, label);
  const [downs, ups] = await app.run(label, COUNT);
  const count = names.filter((n) => !/^(Shift|Control|Alt|Super)_[LR]$/.test(n)).length;
  const [before, expected, seen] = how === "up" ? [ups, count, "__x11KeyUpsSeen"] : [downs, count, "__x11KeysSeen"];
  let out = await runToEnd(paths.x11Keys, [title, ...names], { name: "x11-keys", env: process.env });
  if (out.code === 1) {
    // No window with the title known: the window may have been titled anew (another language).
    title = await xTitle(app, label, true);
    out = await runToEnd(paths.x11Keys, [title, ...names], { name: "x11-keys", env: process.env });
  }
  if (out.code !== 0)
    throw new Error(`x11-keys ${[title, ...names].join(" ")}: exit ${out.code}: ${out.lines.join(" ")}`);
  await app.waitFor(label, `return (window.${seen} ?? 0) >= ${before + expected};`, {
    what: `the ${label} window receiving ${names.join(" ")}`,
    timeoutMs: 30_000,
  });
}

/** The last key the page of `label` received from press(): { key, code, shiftKey, repeat }. */
export const lastKey = (app, label) => app.run(label, "return window.__x11LastKey ?? null;");

/** Types `text` character by character in window `label`. */
export const typeText = (app, label, text) => press(app, label, ...[...text]);

/** What has focus in the page of `label`: "body", else its test id (or tag and text). */
export const focused = (app, label) =>
  app.run(
    label,
    `const a = document.activeElement;
     if (!a || a === document.body || a === document.documentElement) return "body";
     return a.dataset.testid || (a.tagName.toLowerCase() + ":" + (a.getAttribute("aria-label") || a.textContent.trim()));`,
  );

/** What has focus once the render that follows a change is done (two frames later). */
export async function settledFocus(app, label) {
  await app.window(label);
  await app.wd.executeAsync(
    `const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`,
  );
  return focused(app, label);
}
