// What a screen reader is told by the real windows, read on the accessibility
// bus with atspi-listen (one JSON line per event).
//
// What WebKitGTK 4.1 sends here (found by changing live regions of the real
// windows while listening): no "object:announcement", and no
// "object:text-changed" when the text of an element changes in place, in a
// live region or not. An element added to the page sends
// "object:children-changed:add" from its parent, with the child; the
// parent's "container-live" attribute says whether it lies in a live region
// ("polite" or "assertive"), and a child with role "alert" arrives as a
// "notification". Orca speaks what it is told: text inserted, and a child
// added inside a live region or an alert added anywhere. That is what an
// announcement is here. So a status whose text changes in place is told
// nothing, and a region added to the page already filled is told nothing
// either (its parent is no live region): the region has to be there first
// and receive its text as a new element. While a modal dialog is open the
// rest of the page is off the bus, and a region whose accessible object came
// into being then (the page's own, made at start-up under the first-launch
// dialog or the guide) tells nothing put into it for its life, the dialog
// gone or not, whatever focus does. A region the page has just made, or one
// in a page just loaded, is on the bus only after the page has been drawn
// and a while more. What lies in a live region inside a dialog is told again
// when the dialog's name changes (the guide's step title).
import { Child } from "./processes.mjs";
import { missing, paths } from "./paths.mjs";
import { SkipTest } from "./suite.mjs";

const LIVE = new Set(["polite", "assertive"]);

/** The text of an added child as a screen reader reads it. */
const childText = (c) => (c.subtreeText || c.name || c.text || "").replace(/\s+/g, " ").trim();

/**
 * The announcement an event carries, or null: the spoken text and the
 * politeness it is spoken with.
 */
export function announcementOf(event) {
  if (event.type.startsWith("object:announcement")) return { text: event.text ?? "", politeness: "assertive", event };
  if (event.type.startsWith("object:text-changed:insert")) {
    const live = LIVE.has(event.containerLive) ? event.containerLive : "";
    if (!live || !(event.text ?? "").trim()) return null;
    return { text: event.text.trim(), politeness: live, event };
  }
  if (event.type.startsWith("object:children-changed:add") && event.child) {
    const text = childText(event.child);
    if (!text) return null;
    if (event.child.role === "notification") return { text, politeness: "assertive", event, alert: true };
    if (LIVE.has(event.containerLive)) return { text, politeness: event.containerLive, event };
  }
  return null;
}

const matches = (pattern, text) =>
  typeof pattern === "string" ? text.replace(/\s+/g, " ").includes(pattern) : pattern.test(text);

export class BusListener {
  constructor(child) {
    this.child = child;
  }

  /** Every event seen so far, parsed; `from` skips the first ones. */
  events(from = 0) {
    return this.child.lines
      .slice(from)
      .filter((l) => l.startsWith('{"type"'))
      .map((l) => JSON.parse(l));
  }

  /** A mark: the events seen so far do not count for waits from it. */
  mark() {
    return this.child.lines.length;
  }

  /** The announcements seen since `from`. */
  announcements(from = 0) {
    return this.events(from).map(announcementOf).filter(Boolean);
  }

  /**
   * Waits until an announcement whose text matches `pattern` (text contained,
   * or a RegExp) arrives after `from`; answers it.
   */
  async announcement(pattern, { from = 0, timeoutMs = 30_000, what = String(pattern) } = {}) {
    const found = (line) => {
      if (!line.startsWith('{"type"')) return false;
      const a = announcementOf(JSON.parse(line));
      return !!a && matches(pattern, a.text);
    };
    try {
      const line = await this.child.waitForLine({ test: found }, timeoutMs, from);
      return announcementOf(JSON.parse(line));
    } catch (error) {
      const heard = this.announcements(from).map((a) => `${a.politeness}: ${a.text}`);
      throw new Error(
        `no announcement of ${what} on the accessibility bus; announced since:\n      ` +
          (heard.join("\n      ") || "(nothing)") +
          `\n    (${error.message.split("\n")[0]})`,
      );
    }
  }

  /**
   * How often a message matching `pattern` was put before a screen reader
   * since `from`: each alert added, and each element added right into a live
   * region (its own "live" attribute set), not the parts of an alert that
   * arrive with it.
   */
  messages(pattern, from = 0) {
    return this.announcements(from).filter(
      (a) => matches(pattern, a.text) && (a.alert || (LIVE.has(a.event.live) && a.event.role !== "notification")),
    );
  }

  /** Waits until an event that `match` accepts arrives after `from`; answers it. */
  async event(match, { from = 0, timeoutMs = 30_000, what = "an event" } = {}) {
    const line = await this.child.waitForLine(
      { test: (l) => l.startsWith('{"type"') && match(JSON.parse(l)) },
      timeoutMs,
      from,
    );
    if (!line) throw new Error(`no ${what}`);
    return JSON.parse(line);
  }

  async stop() {
    await this.child.stop();
  }
}

/** Starts listening for the application's events; answers once the listeners are registered. */
export async function listenOnBus(application = "com.parlanto.desktop", ...types) {
  const gaps = missing("atspiListen");
  if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
  const child = new Child("atspi-listen", paths.atspiListen, [application, ...types], {
    env: process.env,
    echo: false,
  });
  await child.waitForLine('{"ready":true}', 20_000);
  return new BusListener(child);
}

/**
 * A reader of the accessibility tree that keeps one client for its life, as a
 * screen reader does (atspi-tree --watch): what it read once stays as it was
 * read until the bus tells it of a change. `windows()` walks the tree again
 * and answers its nodes by window title.
 */
export class CachingReader {
  constructor(child) {
    this.child = child;
  }

  /** The tree by window title; `full` reads each node's whole text, not only its start. */
  async windows({ full = false } = {}) {
    const from = this.child.lines.length;
    this.child.write(full ? "full" : "walk");
    await this.child.waitForLine(/^\{"walked":/, 60_000, from);
    return windowsOf(this.child.lines.slice(from));
  }

  async stop() {
    await this.child.stop();
  }
}

/** Starts a caching reader of the application's tree; answers once it listens. */
export async function cachingReader(application = "com.parlanto.desktop") {
  const gaps = missing("atspiTree");
  if (gaps.length) throw new SkipTest(`missing ${gaps.join(", ")}`);
  const child = new Child("atspi-tree --watch", paths.atspiTree, ["--watch", application], {
    env: process.env,
    echo: false,
    interactive: true,
  });
  await child.waitForLine('{"ready":true}', 20_000);
  return new CachingReader(child);
}

/** The nodes of an atspi-tree listing, by the name of the window (depth 1) they stand under. */
export function windowsOf(lines) {
  const windows = new Map();
  let current = null;
  for (const line of lines) {
    if (!line.startsWith("{")) continue;
    const node = JSON.parse(line);
    if (node.depth === undefined) continue;
    if (node.depth === 1) {
      current = [];
      windows.set(node.name, current);
    } else if (current) current.push(node);
  }
  return windows;
}
