// Every control a keyboard reaches, pressed, in every page and window of the
// real WebKitGTK windows: the main window's pages (the settings page with each
// of its tabs), the dialogs they open, the recap window and the floating
// window. The sweep finds the controls itself: it Tabs from a page's start,
// presses each control it has not met (Enter, or Space for switches, boxes and
// radios; a word typed into an empty text field), waits for what the press
// leads to, walks a dialog the press opened and closes it with Escape, and
// goes on with Tab from wherever focus then rests. It fails naming the window,
// page and control where focus left the region the press was in: the open
// dialog the control is in, else, in the main window, its content (the page,
// with its device bar), the navigation, the window's header or a notice of its
// own; in the floating window its title bar, captions, notices, stop bar,
// queue, speak controls or toasts; in the recap window its header, sessions,
// recap or saved recaps. Each has the window's content as the place focus may
// go on to once it is gone (a dialog closed: the region of its opener). A
// control of a dialog or a region the press opened, or focus staying in the
// press's region, is where a person works on; the page body or the navigation
// after a press in a page is where a keyboard user has to find their way back.
//
// And while a modal dialog is open, focus never goes outside the top one:
// every focus the page gives behind it after any key (a Tab, a press, an
// arrow), even one taken back at once, fails the sweep naming the dialog and
// what took focus.
//
// Once for each page, dialog and floating-window layout it comes to (and once
// more when its walk there is round, with what the presses showed), the sweep
// goes round by Tab and fails naming the place and the name where two Tab
// stops share one: a reader cannot tell them apart. A list of like items is
// one Tab stop: of each, one item's controls are pressed, reached by Right. A
// meeting's captions are shown first, in the session page and in the floating
// window, so the caption lists are among what it walks.
//
// Only controls that end what the sweep walks are left unpressed (ENDS, with
// the reason); selects and file pickers are chosen rather than pressed and
// are only passed; a slider is moved one step by Right and back by Left. The
// controls pressed are written to "sweep-places.txt" among the artifacts.
//
//   node ui/tests/native/run.mjs sweep.test.mjs
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { recordingOpener, showPage, signIn } from "./lib/signin.mjs";
import { contextPack, reloadEditingPack } from "./lib/app.mjs";
import { SkipTest, suite } from "./lib/suite.mjs";
import { paths } from "./lib/paths.mjs";
import { startMeetingApp } from "./lib/audio.mjs";
import {
  MEETING_SENTENCES,
  NOTES_DECISION,
  RECAP,
  emitThroughShell,
  moveToFloating,
  recapOf,
  recapRoute,
  savedSession,
  writeTranscripts,
} from "./lib/history.mjs";
import { KEY, press } from "./lib/keys.mjs";
import { DIALOG_ESCAPES, byTest } from "./lib/dialogFocus.mjs";
import { sharedNames, tabRound } from "../support/tabStops.mjs";

const TAB = "\uE004";
const ESCAPE = "\uE00C";
const RIGHT = "\uE014";
const LEFT = "\uE012";
const WORD = "Friday";

/** Controls the sweep passes without pressing: each ends what the sweep walks. */
const ENDS = [
  {
    what: "Account: Sign out",
    match: (c) => c.ident === "account-sign-out",
    why: "ends the signed-in session the rest of the sweep walks in",
  },
  {
    what: "the update notice's Update now / Restart to update",
    match: (c) => c.updateAction === "upgrade" || c.updateAction === "install",
    why: "installs an update and restarts the application",
  },
  {
    what: "Minimize",
    match: (c) => c.ident === "minimize-main",
    why: "takes the main window off the screen, away from the keyboard",
  },
  {
    what: "the floating window's Move back to main window, and its Close (which does the same)",
    match: (c) =>
      c.window === "subtitle" &&
      (c.ident === "subtitle-return" || (c.name === "Close" && c.within === "subtitle-view")),
    why: "hides the floating window the keys go to",
  },
  {
    what: "the recap window's Close",
    match: (c) => c.window === "meeting-recap" && c.ident === "recap-close",
    why: "hides the recap window the keys go to",
  },
];

/** The places that dropped focus before it was kept by one rule: each must be among those pressed. */
const PLACES = [
  ["Settings: Check for updates", (p) => p.window === "main" && p.ident === "update-settings-check"],
  ["update notice: Retry", (p) => p.updateAction === "retry"],
  ["update notice: Close", (p) => p.updateAction === "close"],
  ["update notice: Later", (p) => p.updateAction === "later"],
  ["Help: Check connection", (p) => p.page === "help" && p.ident === "service-connection-check"],
  ["Help: diagnostics sharing", (p) => p.ident === "telemetry-switch"],
  ["Help: Export diagnostic package", (p) => p.page === "help" && p.name === "Export diagnostic package"],
  ["support dialog: Send to technical support", (p) => p.ident === "diagnostic-report-send"],
  ["glossary: Retry", (p) => p.within === "module-selector" && p.name === "Retry"],
  ["context pack editor: Run trial", (p) => p.ident === "context-pack-run-trial"],
  ["Hide sidebar", (p) => p.classes.includes("workspace-menu-hide")],
  ["Show sidebar", (p) => p.classes.includes("workspace-menu-toggle")],
  [
    "floating window: Keep floating window on top",
    (p) => p.window === "subtitle" && p.name === "Keep floating window on top",
  ],
  ["listen switch while not signed in", (p) => p.ident === "listen-switch" && p.phase === "signed out"],
];

/**
 * The regions of the page (page scripts): regionsOf(el) answers the region
 * el lies in and, after it, where focus may go once that is gone, nearest
 * first; a dialog a press opened keeps the regions of that press.
 */
const REGIONS = `
  const shown = (e) => !!e && e.isConnected && e.getClientRects().length > 0;
  const DIALOG = '[role="dialog"], [role="alertdialog"]';
  const POPUP = DIALOG + ', [role="menu"], [role="listbox"]:not(select)';
  const openedFrom = (window.__sweepOpenedFrom ??= new WeakMap());
  // The floating and recap windows' own regions (nearest first), and each one's content.
  const AREAS = {
    subtitle: {
      content: ".floating-conversation-body",
      parts: [".floating-conversation-titlebar", ".floating-toast", ".floating-update", ".sync-error",
        ".floating-captions", ".floating-notice", ".floating-stopbar", ".floating-divider",
        '[data-testid="subtitle-queue-bar"]', '[data-testid="subtitle-queue"]', ".floating-speak", ".floating-reply"].join(", "),
    },
    "meeting-recap": {
      content: ".meeting-recap-body",
      parts: [".meeting-recap-header", ".meeting-recap-error", ".meeting-recap-sessions", ".meeting-recap-result",
        ".meeting-recap-drawer"].join(", "),
    },
  };
  const area = AREAS[window.__PARLANTO__?.label ?? ""];
  const content = () => document.querySelector(area?.content ?? ".workspace-content") ?? document.documentElement;
  const regionsOf = (el) => {
    const dialog = el.closest(DIALOG);
    if (dialog) {
      const below = [...document.querySelectorAll(DIALOG)].filter((d) => d !== dialog && shown(d) && !d.contains(dialog)).reverse();
      return [dialog, ...(openedFrom.get(dialog) ?? [...below, content()])];
    }
    if (area) {
      const chain = [];
      for (let r = el.closest(area.parts); r; r = r.parentElement?.closest(area.parts) ?? null) chain.push(r);
      return [...chain, content()];
    }
    const shell = document.querySelector('[data-testid="main-view"]');
    if (!shell) return [document.documentElement];
    // The navigation, and the button that shows it again: focus may go on to the page from there.
    const nav = el.closest(".workspace-sidebar, .workspace-menu-toggle");
    if (nav) return [el.closest(".workspace") ?? nav, content()];
    const header = el.closest(".workspace-header");
    if (header) return [header, content()];
    const main = el.closest(".workspace-content");
    if (main) return [main];
    // A notice or panel of its own beside the workspace (the update notice, toasts).
    let block = el;
    while (block.parentElement && block.parentElement !== shell && block.parentElement !== document.body) block = block.parentElement;
    return block === el || block === document.documentElement ? [content()] : [block, content()];
  };
  const regionName = (r) => {
    if (!r) return "nothing";
    if (r === document.documentElement) return "the window";
    if (r.matches(DIALOG)) return 'dialog "' + ((r.getAttribute("aria-label") || (r.getAttribute("aria-labelledby") && document.getElementById(r.getAttribute("aria-labelledby"))?.textContent) || r.dataset.testid || "").trim().replace(/\\s+/g, " ").slice(0, 50)) + '"';
    if (r.matches(".workspace-content")) return "the page's content";
    if (r.matches(".workspace")) return "the navigation and the page";
    if (r.matches(".workspace-header")) return "the window's header";
    if (area && r.matches(area.content)) return "the window's content";
    return (r.dataset.testid || String(r.className).split(" ")[0] || r.tagName.toLowerCase()) + "";
  };
  // The parts of the window shown now (a region a press opens is where focus may go).
  const partsShown = () => (area ? [...document.querySelectorAll(area.parts)].filter(shown) : []);`;

/** Notes where the press that follows starts: the regions of the focused control, and the dialogs open. */
const MARK_PRESS = `${REGIONS}
  const a = document.activeElement;
  document.querySelectorAll("[data-sweep-at]").forEach((e) => e.removeAttribute("data-sweep-at"));
  if (!a || a === document.body || a === document.documentElement) { window.__sweepPress = null; return; }
  a.setAttribute("data-sweep-at", "");
  window.__sweepPress = { regions: regionsOf(a), popups: [...document.querySelectorAll(POPUP)].filter(shown), parts: partsShown() };`;

/**
 * Where focus rests against the press marked last: { ok, region, at }, ok
 * when it is in a popup the press opened or in the first of the press's
 * regions still shown.
 */
const LANDING = `
  const a = document.activeElement;
  const p = window.__sweepPress;
  const lost = !a || a === document.body || a === document.documentElement;
  if (!p) return { ok: !lost, region: "", at: lost ? "the page body" : "" };
  const popups = [...document.querySelectorAll(POPUP)].filter(shown);
  for (const d of popups) if (!p.popups.includes(d) && d.matches(DIALOG) && !openedFrom.has(d)) openedFrom.set(d, p.regions);
  const region = p.regions.find(shown);
  const text = (s) => (s || "").trim().replace(/\\s+/g, " ").slice(0, 60);
  const at = lost ? "the page body"
    : '"' + text(a.getAttribute("aria-label") || a.textContent || a.getAttribute("title") || a.dataset.testid || a.tagName) + '" in ' + (a.closest(".workspace-sidebar") ? "the navigation" : regionName(regionsOf(a)[0]));
  const opened = partsShown().filter((r) => !p.parts.includes(r));
  const ok = !lost && (popups.some((d) => !p.popups.includes(d) && d.contains(a)) || opened.some((r) => r.contains(a)) || (!!region && region.contains(a)));
  return { ok, region: regionName(region), at };`;

/**
 * The list of like items a control lies in (page script): one Tab stop, the
 * arrow keys inside it. Answers the list (its test id, else its class) and
 * the control's slot in its item (its test id, else its place), so that each
 * kind of control of a list counts once however many items it has.
 */
const LIST_SLOT = `
  const listSlot = (a) => {
    const list = a.closest("[data-roving]");
    const item = list && [...list.querySelectorAll(list.dataset.roving)].find((i) => i.contains(a));
    if (!item) return { list: "", slot: "" };
    const controls = [...item.querySelectorAll("[tabindex]")].filter((e) => e.closest("[data-roving]") === list);
    return {
      list: list.dataset.testid || list.classList[0] || list.tagName.toLowerCase(),
      slot: a.dataset.testid || String(controls.indexOf(a)),
    };
  };`;

/** The focused control as the sweep sees it, or { body: true }; with its landing, where focus rests against the press. */
const DESCRIBE = `${REGIONS}${LIST_SLOT}
  const landing = (() => { ${LANDING} })();
  const escapes = (() => { ${DIALOG_ESCAPES} })();
  const a = document.activeElement;
  const dialogs = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].filter(shown).length;
  const menus = [...document.querySelectorAll('[role="menu"], [role="listbox"]:not(select)')].filter(shown).length;
  const page = document.querySelector(".workspace-page")?.dataset.page ?? "";
  if (!a || a === document.body || a === document.documentElement) return { body: true, dialogs, menus, page, landing, escapes };
  const text = (s) => (s || "").trim().replace(/\\s+/g, " ").slice(0, 60);
  const role = a.getAttribute("role") || (a.tagName === "INPUT" ? a.type : a.tagName.toLowerCase());
  const dialog = a.closest('[role="dialog"], [role="alertdialog"]');
  const labelled = dialog?.getAttribute("aria-labelledby");
  const tabpanel = a.closest('[role="tabpanel"]');
  const kind =
    a.tagName === "SELECT" || ["range", "number", "color", "file", "date", "time"].includes(a.type) ? "chosen"
    : a.tagName === "TEXTAREA" || (a.tagName === "INPUT" && ["text", "search", "email", "url", "password", "tel", ""].includes(a.type)) ? "text"
    : a.isContentEditable ? "text"
    : ["switch", "checkbox", "radio", "menuitemcheckbox", "menuitemradio"].includes(role) ? "toggle"
    : a.matches('button, a[href], summary, [role="button"], [role="tab"], [role="menuitem"], [role="option"], [role="link"]') ? "press"
    : "other";
  return {
    body: false, dialogs, menus, page, kind, role,
    tag: a.tagName.toLowerCase(),
    ident: a.dataset.testid || "",
    domId: a.id || "",
    updateAction: a.dataset.updateAction || "",
    classes: [...a.classList].join(" "),
    name: text(a.getAttribute("aria-label") || (a.labels && a.labels[0] ? a.labels[0].textContent : "") || a.textContent || a.getAttribute("title") || a.getAttribute("placeholder")),
    empty: kind === "text" ? (a.value ?? a.textContent ?? "").trim() === "" : false,
    within: a.parentElement?.closest("[data-testid]")?.dataset.testid ?? "",
    inPage: !!a.closest(".workspace-page"),
    tab: tabpanel ? tabpanel.getAttribute("aria-labelledby") || "" : "",
    dialog: dialog ? text(dialog.getAttribute("aria-label") || (labelled && document.getElementById(labelled)?.textContent) || dialog.dataset.testid || "dialog") : "",
    busy: a.getAttribute("aria-busy") === "true" || a.getAttribute("aria-disabled") === "true",
    landing,
    escapes,
    ...listSlot(a),
  };`;

const SETTLED = `return ![...document.querySelectorAll('[aria-busy="true"]')].some((e) => e.getClientRects().length > 0);`;
const LANDED = `${REGIONS} return (() => { ${LANDING} })().ok;`;
const DIALOGS = `return [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].filter((e) => e.getClientRects().length > 0).length;`;

/** Where the sweep starts again after focus fell (the test goes on to find every place). */
const RECOVER_BODY = `
  const shown = (e) => e.getClientRects().length > 0;
  const top = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].filter(shown).at(-1);
  const inTop = top && [...top.querySelectorAll("button, a[href], input, select, textarea, [tabindex]")].find((e) => shown(e) && !e.disabled && e.tabIndex >= 0);
  const el = inTop ||
    document.querySelector('.workspace-nav-item[aria-current="page"]') ||
    document.querySelector(".workspace-menu-toggle") ||
    document.querySelector('[data-testid="subtitle-listen-switch"]') ||
    document.querySelector('[data-testid="recap-close"]');
  el?.focus();`;
const RECOVER = byTest(RECOVER_BODY);

/**
 * Where a round of Tab stops is taken (page script): the dialog focus is in,
 * else the main window's page, else the window (the floating window in its
 * layout); with the tabs chosen there.
 */
const STOP_PLACE = `
  const a = document.activeElement;
  const shown = (e) => e.getClientRects().length > 0;
  const text = (s) => (s || "").trim().replace(/\\s+/g, " ").slice(0, 50);
  const dialog = a && a.closest ? a.closest('[role="dialog"], [role="alertdialog"]') : null;
  const page = document.querySelector(".workspace-page");
  const floating = document.querySelector('[data-testid="subtitle-view"]');
  const scope = dialog ?? page ?? document.body;
  const tabs = [...scope.querySelectorAll('[role="tab"][aria-selected="true"]')].filter(shown).map((t) => text(t.textContent));
  const labelled = dialog?.getAttribute("aria-labelledby");
  const where = dialog
    ? 'dialog "' + text(dialog.getAttribute("aria-label") || (labelled && document.getElementById(labelled)?.textContent) || dialog.dataset.testid) + '"'
    : page ? page.dataset.page + " page"
    : floating ? (floating.classList.contains("reply") ? "reply layout" : "captions layout")
    : "window";
  return where + (tabs.length ? " (" + tabs.join(", ") + ")" : "");`;

class Sweep {
  constructor(app) {
    this.app = app;
    this.phase = "";
    this.visited = new Set();
    this.pressed = [];
    this.passed = [];
    this.falls = [];
    this.tabLists = [];
    this.rounds = []; // the rounds of Tab stops taken: place and count
    this.sameNamed = []; // names two Tab stops of one place share
    this.keys = 0; // keys pressed
    this.held = { settle: 0, grace: 0 }; // ms spent waiting for presses to settle and focus to land
    this.lapAt = Date.now();
  }

  /** Prints how long the part of the sweep since the last lap took, and what it did. */
  lap(what) {
    const now = Date.now();
    console.log(
      `    ${what}: ${Math.round((now - this.lapAt) / 1000)} s (so far ${this.pressed.length} pressed, ${this.keys} keys; ` +
        `${Math.round(this.held.settle / 1000)} s settling, ${Math.round(this.held.grace / 1000)} s for landings)`,
    );
    this.lapAt = now;
  }

  async press(label, ...keys) {
    this.keys += keys.length;
    this.lastKeys = { label, keys: keys.map(keyName).join(" "), on: this.lastFocus?.[label] ?? "" };
    await press(this.app, label, ...keys);
  }

  /**
   * The focused control of `label` once the render that follows a key is
   * done; a focus the page gave outside the open dialog since is noted.
   */
  async describe(label) {
    await this.app.window(label);
    const c = await this.app.wd.executeAsync(
      `const done = arguments[arguments.length - 1];
       const read = () => { ${DESCRIBE} };
       requestAnimationFrame(() => requestAnimationFrame(() => done(read())));`,
    );
    const described = { ...c, window: label, phase: this.phase };
    await this.escaped(label, described);
    (this.lastFocus ??= {})[label] = c.body ? "the page body" : c.name || c.ident || c.role;
    return described;
  }

  /** Notes each focus the page gave outside the top open dialog (and where it rests outside one). */
  async escaped(label, c) {
    const { escaped = [], outside = null } = c.escapes ?? {};
    const after =
      this.lastKeys?.label === label ? `after ${this.lastKeys.keys} on "${this.lastKeys.on}"` : "after the last key";
    const found = [
      ...escaped.map((x) => `focus left the open dialog "${x.dialog}" for "${x.at}" ${after}`),
      ...(outside ? [`focus rests outside the open dialog "${outside.dialog}", on "${outside.at}", ${after}`] : []),
    ];
    for (const what of found) {
      const place = `${label} window, ${this.scopeOf(c)}: ${what}`;
      if (this.falls.includes(place)) continue;
      this.falls.push(place);
      console.log(`    ${place}`);
      await this.app.screenshotScreen(`sweep-${this.falls.length}-outside-dialog`).catch(() => {});
    }
    if (outside) await this.app.run(label, RECOVER);
  }

  /**
   * Once for each page, dialog and window layout a walk comes to: one round
   * by Tab from the focused control, and the names two or more of its Tab
   * stops share, which a reader cannot tell apart. Answers whether it walked
   * (focus then rests on a control of the round).
   */
  async sameNames(label, when = "") {
    const where = (await this.app.run(label, STOP_PLACE)) + when;
    const place = `${this.phase}|${label}|${where}`;
    if (this.rounds.some((r) => r.place === place)) return false;
    const stops = await tabRound(
      (script, ...args) => this.app.run(label, script, ...args),
      () => this.press(label, TAB),
    );
    this.rounds.push({ place, stops: stops.length });
    for (const [name, count] of sharedNames(stops)) {
      const found = `${label} window (${this.phase}), ${where}: ${count} Tab stops named "${name}"`;
      this.sameNamed.push(found);
      console.log(`    ${found}`);
    }
    return true;
  }

  /** Notes the focused control as where the next press starts (its regions, the dialogs open). */
  markPress(label) {
    return this.app.run(label, MARK_PRESS);
  }

  /**
   * What has focus once a press is done with. A control drawn anew gets focus
   * back in the task after its render, so focus outside the press's region is
   * given until that region has it again, or a while, before it counts.
   */
  async described(label) {
    const c = await this.describe(label);
    if (c.landing.ok) return c;
    const from = Date.now();
    // A landing is a render and a task away; a loaded machine takes a while for both.
    await this.app.waitFor(label, LANDED, { timeoutMs: LANDING_HOLD_MS, what: "focus landing" }).catch(() => {});
    this.held.grace += Date.now() - from;
    return this.describe(label);
  }

  scopeOf(c) {
    if (c.dialog) return `dialog "${c.dialog}"`;
    if (c.window !== "main") return `${c.window} window`;
    return c.inPage ? `${c.page} page${c.tab ? ` (${c.tab})` : ""}` : "window frame";
  }

  keyOf(c) {
    if (c.list) return `${c.phase}|${c.window}|${this.scopeOf(c)}|list ${c.list}>${c.slot}`;
    return `${c.phase}|${c.window}|${this.scopeOf(c)}|${c.ident || `${c.within}>${c.updateAction || c.role}:${c.name}`}`;
  }

  placeOf(c) {
    return `${c.window}\t${c.phase}\t${this.scopeOf(c)}\t${c.ident || c.role}\t${c.name}`;
  }

  /**
   * Notes a landing outside the region of the press (`after`, where focus now
   * is); focus on the page body is put back where a person would find it.
   */
  async fell(label, c, when, after) {
    const where = after.landing.region
      ? `focus left ${after.landing.region} for ${after.landing.at}`
      : `focus fell to ${after.landing.at}`;
    const place = `${label} window, ${this.scopeOf(c)}: ${where} ${when} "${c.name || c.ident}"`;
    this.falls.push(place);
    console.log(`    ${place}`);
    await this.app.screenshotScreen(`sweep-${this.falls.length}-landing`).catch(() => {});
    if (after.body) await this.app.run(label, RECOVER);
  }

  async settle(label) {
    // A press that starts something long (listening) leaves its control at rest
    // soon; anything still busy after this is left to finish while the sweep walks on.
    const from = Date.now();
    await this.app.waitFor(label, SETTLED, { timeoutMs: 30_000, what: "the press settled" }).catch(() => {});
    this.held.settle += Date.now() - from;
  }

  /** Tabs from the focused control until Tab comes back to it (or its dialog closed), visiting each new control. */
  async walk(label, { dialogDepth = 0, leaveWithPage = null, pageOnly = false, holdClosers = false } = {}) {
    let c = await this.describe(label);
    if (c.body) {
      await this.app.run(label, RECOVER);
      c = await this.describe(label);
    }
    const startKey = c.body ? null : this.keyOf(c);
    let tabs = 0;
    let sinceNew = 0;
    let byTab = false;
    while (tabs < 400 && sinceNew < 150) {
      if (dialogDepth && c.dialogs < dialogDepth) return "closed";
      if (leaveWithPage && c.page !== leaveWithPage) return "left";
      if (!c.body && (await this.sameNames(label))) {
        c = await this.describe(label);
        continue;
      }
      if (!c.body) {
        const key = this.keyOf(c);
        if (DEBUG) console.log(`      ${tabs} ${key}${this.visited.has(key) ? "" : " (new)"} [${c.dialogs}]`);
        if (c.role === "tab" && c.domId) this.noteTabs(c);
        const held = holdClosers && CLOSER.test(c.name);
        if (!this.visited.has(key) && !held && (!pageOnly || c.inPage || c.dialog)) {
          this.visited.add(key);
          sinceNew = 0;
          await this.visit(label, c);
          if (c.list) await this.walkList(label, c);
          c = await this.describe(label);
          byTab = false;
          continue;
        }
        if (key === startKey && byTab) {
          // Round once more by Tab, now that its presses have shown what they show (a recap, queued speech).
          await this.sameNames(label, " after its presses");
          return "round";
        }
      }
      // Tab past the last control leaves the page for a moment: the next Tab comes round.
      await this.press(label, TAB);
      byTab = true;
      tabs++;
      sinceNew++;
      c = await this.describe(label);
    }
    return "limit";
  }

  /**
   * The other controls of the item that `first` (just visited) lies in, met
   * as a person meets them in a list that is one Tab stop: Right from control
   * to control, each one not met before pressed. Ends where Right moves no
   * further or focus has left the list.
   */
  async walkList(label, first) {
    for (let i = 0; i < 16; i++) {
      const from = await this.describe(label);
      if (from.body || from.list !== first.list) return;
      await this.app.run(
        label,
        `document.querySelectorAll("[data-sweep-list-at]").forEach((e) => e.removeAttribute("data-sweep-list-at"));
         document.activeElement.setAttribute("data-sweep-list-at", "");`,
      );
      await this.markPress(label);
      await this.press(label, RIGHT);
      const c = await this.described(label);
      if (!c.landing.ok) {
        await this.fell(label, from, "after the arrow key in a list, at", c);
        return;
      }
      const moved = await this.app.run(label, `return !document.activeElement.hasAttribute("data-sweep-list-at");`);
      if (!moved || c.list !== first.list) return;
      const key = this.keyOf(c);
      if (this.visited.has(key)) continue;
      this.visited.add(key);
      await this.visit(label, c);
    }
  }

  /** Presses the focused control `c` and follows what it leads to. */
  async visit(label, c) {
    const ends = ENDS.find((e) => e.match(c));
    if (ends) {
      this.passed.push(`${this.placeOf(c)}\t(not pressed: ${ends.why})`);
      return;
    }
    if (c.kind === "chosen" && c.role === "range") {
      // A slider, moved as a person moves it: one step up, and back.
      this.pressed.push({ ...c, line: `${this.placeOf(c)}\t(Right, then Left)` });
      for (const key of [RIGHT, LEFT]) {
        await this.markPress(label);
        await this.press(label, key);
        const after = await this.described(label);
        if (!after.landing.ok) await this.fell(label, c, `after ${keyName(key)} on`, after);
      }
      return;
    }
    if (c.kind === "chosen" || c.kind === "other") {
      this.passed.push(`${this.placeOf(c)}\t(${c.kind === "chosen" ? "chosen, not pressed" : "not a control"})`);
      return;
    }
    if (c.kind === "text") {
      await this.markPress(label);
      if (c.empty) await this.press(label, ...WORD);
      const after = await this.described(label);
      if (!after.landing.ok) await this.fell(label, c, "after typing into", after);
      return;
    }
    this.pressed.push({ ...c, line: this.placeOf(c) });
    // The opener of a dialog is found again by its mark, should the dialog close early.
    await this.markPress(label);
    await this.press(label, c.kind === "toggle" ? KEY.space : KEY.enter);
    let after = await this.described(label);
    if (!after.landing.ok) await this.fell(label, c, "right after pressing", after);
    else {
      await this.settle(label);
      after = await this.described(label);
      if (!after.landing.ok) await this.fell(label, c, "once the press settled, after pressing", after);
    }
    if (after.dialogs > c.dialogs) await this.inDialog(label, c, after.dialogs, `opener-${after.dialogs}`);
    else if (after.menus > c.menus) {
      await this.markPress(label);
      await this.press(label, ESCAPE);
      const back = await this.described(label);
      if (!back.landing.ok) await this.fell(label, c, "after Escape closed the menu of", back);
    }
  }

  /** Walks the dialog `opener` opened (depth `depth`), then leaves it with Escape. */
  async inDialog(label, opener, depth, mark) {
    // The dialog's own controls may close it (Close, Cancel, Done) before the
    // walk is round: it is opened again from its opener, until a walk comes round.
    if (mark)
      await this.app.run(
        label,
        `document.querySelectorAll("[data-sweep-${mark}]").forEach((e) => e.removeAttribute("data-sweep-${mark}"));
         document.querySelector("[data-sweep-at]")?.setAttribute("data-sweep-${mark}", "");`,
      );
    // Its Cancel, Close and Done last: the other controls are met first.
    for (let again = 0, holdClosers = true; again < 12; again++) {
      const end = await this.walk(label, { dialogDepth: depth, holdClosers });
      if (end === "round" && holdClosers) {
        holdClosers = false;
        continue;
      }
      if (end !== "closed" || !mark) break;
      const reopened = await this.app.run(
        label,
        `const o = document.querySelector("[data-sweep-${mark}]");
         if (!o || o.disabled || o.getClientRects().length === 0) return false;
         ${byTest("o.focus();")} return document.activeElement === o;`,
      );
      if (DEBUG) console.log(`      dialog closed early; opened again: ${reopened}`);
      if (!reopened) return;
      await this.markPress(label);
      await this.press(label, opener.kind === "toggle" ? KEY.space : KEY.enter);
      await this.settle(label);
      const now = await this.described(label);
      if (!now.landing.ok) await this.fell(label, opener, "right after pressing", now);
      if (now.dialogs < depth) return;
    }
    for (let i = 0; i < 3; i++) {
      const open = await this.app.run(label, DIALOGS);
      if (open < depth) return;
      await this.markPress(label);
      await this.press(label, ESCAPE);
      const after = await this.described(label);
      if (!after.landing.ok) await this.fell(label, opener, "after Escape closed the dialog opened by", after);
      // Escape may ask first ("Discard changes?"): that question is walked too.
      if (after.dialogs > open) await this.inDialog(label, opener, after.dialogs, null);
    }
    const left = await this.app.run(label, DIALOGS);
    if (left >= depth)
      this.falls.push(`${label} window: the dialog opened by "${opener.name}" stays open after Escape`);
  }

  /** Notes the tab list of the tab `c` (by the id of its first tab), to be walked tab by tab. */
  noteTabs(c) {
    const list = `${c.window}|${c.domId}`;
    if (!this.tabLists.some((t) => t.list === list))
      this.tabLists.push({ list, label: c.window, tab: c.domId, done: false });
  }

  /**
   * Walks from the focused control; then, for each tab list met, chooses
   * each of its tabs by the arrow key and walks from it (the panel each shows).
   */
  async walkWithTabs(label, options) {
    await this.walk(label, options);
    for (let next; (next = this.tabLists.find((t) => !t.done && t.label === label));) {
      next.done = true;
      const count = await this.app.run(
        label,
        `const t = document.getElementById(${JSON.stringify(next.tab)});
         const list = t?.closest('[role="tablist"]');
         if (!list) return 0;
         const tabs = [...list.querySelectorAll('[role="tab"]')];
         ${byTest(`(tabs.find((x) => x.getAttribute("aria-selected") === "true") ?? tabs[0]).focus();`)}
         return tabs.length;`,
      );
      for (let i = 0; i < count; i++) {
        // The next tab, chosen as a person does (arrow, then Enter where the tab waits for it).
        await this.markPress(label);
        await this.press(label, RIGHT);
        const c = await this.described(label);
        if (c.body) {
          await this.fell(label, c, "after the arrow key in a tab list, at", c);
          break;
        }
        if (c.role === "tab") {
          await this.markPress(label);
          await this.press(label, KEY.enter);
          const after = await this.described(label);
          if (!after.landing.ok) await this.fell(label, c, "after choosing the tab", after);
        }
        await this.walk(label, options);
        await this.app.run(label, byTest(`document.getElementById(${JSON.stringify(c.domId)})?.focus();`));
      }
    }
  }

  /** Puts focus on the control `css` answers in `label` (where a walk starts). */
  async startAt(label, css) {
    await this.app.waitFor(label, `return !!(${css});`, { what: `the start of the ${label} walk` }).catch(async (e) => {
      await this.app.screenshotScreen("sweep-start").catch(() => {});
      const shown = await this.app.run(
        label,
        `return [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].filter((d) => d.getClientRects().length).map((d) => d.getAttribute("aria-label") || d.dataset.testid || d.className).join(", ") + " | page " + document.querySelector(".workspace-page")?.dataset.page;`,
      );
      throw new Error(`${e.message}: ${css} (dialogs: ${shown})`);
    });
    await this.app.run(label, byTest(`(${css}).focus();`));
  }
}

const PAGES = ["session", "records", "resources", "settings", "account", "help"];
const LANDING_HOLD_MS = 3_000;
const KEY_NAMES = new Map([
  [TAB, "Tab"],
  [ESCAPE, "Escape"],
  [RIGHT, "Right"],
  [LEFT, "Left"],
  [KEY.enter, "Enter"],
  [KEY.space, "Space"],
]);
const keyName = (k) => KEY_NAMES.get(k) ?? k;
const CLOSER = /^(cancel|close|done|dismiss|back)\b/i;
const DEBUG = !!process.env.PARLANTO_SWEEP_DEBUG;
const CSS_ESCAPE = (s) => s.replace(/[^a-zA-Z0-9_-]/g, (ch) => `\\${ch}`);

// ---- the world: a saved session, a meeting application, an update channel ------

const world = mkdtempSync(join(tmpdir(), "parlanto-sweep-world-"));
const opener = recordingOpener("sweep");

// A saved context pack, open in the editor: its glossary modules and its trial.
const PACK = contextPack({ id: "pack-sweep", languagePair: { a: "zh", b: "en" }, languagePairLocked: true });

// What the other person says in the meeting shown before the walks (its
// captions in both windows): a sentence each half second of the tone the
// recognition stand-in answers by its sample count, on the first listening
// only; every later one hears nothing.
const HEARD = MEETING_SENTENCES.map((original, i) => ({
  original,
  translated: `[ja] ${original}`,
  at: 8000 * (i + 1),
}));
const asrFinal = ({ original }, from, to) => ({
  type: "asr_final",
  text: original,
  isFinal: true,
  speechFinal: true,
  confidence: 0.9,
  wordConfidence: 0.9,
  audioStartSecs: from / 16000,
  audioDurationSecs: (to - from) / 16000,
});

/** Listens to the meeting until every sentence of HEARD is a settled caption, then stops listening. */
async function showMeeting(app) {
  const switched = (on) =>
    `const s = document.querySelector('[data-testid="listen-switch"]');
     return s?.getAttribute("aria-checked") === "${on}" && s.dataset.transition === "idle";`;
  await showPage(app, "session");
  await app.click("main", '[data-testid="listen-switch"]');
  await app.waitFor("main", switched(true), { what: "listening", timeoutMs: 30_000 });
  await app.waitFor(
    "main",
    `return document.querySelectorAll('[data-testid="session-panel"] .caption-entry[data-status="final"]').length >= ${HEARD.length};`,
    { what: `${HEARD.length} captions settled`, timeoutMs: 60_000 },
  );
  await app.click("main", '[data-testid="listen-switch"]');
  await app.waitFor("main", switched(false), { what: "listening stopped", timeoutMs: 30_000 });
}

/**
 * The meeting's captions in the main window again, as the host sends
 * settled captions, when the walks took them away (another meeting source
 * chosen starts the timeline afresh).
 */
async function showCaptions(app) {
  const count = `document.querySelectorAll('[data-testid="session-panel"] .caption-entry[data-status="final"]').length`;
  if ((await app.run("main", `return ${count};`)) >= HEARD.length) return;
  for (const h of HEARD)
    await emitThroughShell(app, "realtime-segment", { original: h.original, translated: h.translated });
  await app.waitFor("main", `return ${count} >= ${HEARD.length};`, { what: `${HEARD.length} captions shown again` });
}

// The channel offers 1.0.2 at the page's own checks at start, then fails every check.
const release = (base) => ({
  version: "1.0.2",
  notes: "Fixes.",
  pub_date: "2026-12-01T00:00:00Z",
  platforms: { "linux-x86_64": { url: `${base}/packages/parlanto-1.0.2.zip`, signature: "c2lnbmF0dXJl" } },
});

suite(
  "sweep",
  {
    app: {
      account: true,
      env: (standin) => ({
        PARLANTO_OPENER: opener.script,
        PARLANTO_SIMHAL_WORLD: world,
        PARLANTO_UPDATER_ENDPOINT: `${standin.baseUrl}/channels/sweep/latest.json`,
      }),
      scenario: {
        // The meeting's sentences on the first listening; nothing on any later one.
        asr: {
          delay_ms: 20,
          sessions: [
            HEARD.map((h, i) => ({ after_samples: h.at, json: asrFinal(h, i ? HEARD[i - 1].at : 0, h.at) })),
            [],
          ],
        },
        translate: { delay_ms: 20, answers: Object.fromEntries(HEARD.map((h) => [h.original, h.translated])) },
        routes: [
          {
            method: "GET",
            path: "/channels/sweep/latest.json",
            replies: [
              ...Array(4).fill({ status: 200, json: release("{{base_url}}") }),
              { status: 503, json: { error: { code: "unavailable", message: "down" } } },
            ],
          },
          // The glossary catalogue fails, so its status line offers Retry.
          { method: "GET", path: "/v1/glossary/catalog", reply: { status: 503, json: { error: { code: "x" } } } },
          // Two decisions, each with its evidence: a section of like items.
          recapRoute(recapOf({ decisions: [...RECAP.decisions, NOTES_DECISION] })),
        ],
      },
    },
  },
  (test) => {
    test("every control a keyboard reaches in every page and window keeps focus when pressed", async ({ app }) => {
      const meetingApp = await startMeetingApp(world, ["--tone", "440"]);
      writeTranscripts(
        app,
        savedSession([
          { original: "We ship on Friday.", translated: "金曜日に出荷します。" },
          { original: "The budget is fixed.", translated: "予算は確定です。" },
        ]),
      );
      const sweep = new Sweep(app);
      try {
        // The pack store loads once per page: seed it, then load the page again.
        await reloadEditingPack(app, PACK);
        // Not signed in: the session page up to the press that leaves it (the
        // listen switch turns the page to Account).
        // The channel's offer, from the page's own check at start.
        await app.waitFor("main", `return !!document.querySelector('[data-update-action="later"]');`, {
          timeoutMs: 40_000,
          what: "the update channel's offer",
        });
        // From now on the channel fails (its offers used up here), so a check offers Retry and Close.
        for (let i = 0; i < 6 && !(await app.invoke("main", "plugin:updater|check", {})).err; i++);
        sweep.phase = "signed out";
        await showPage(app, "Session");
        await sweep.startAt("main", `document.querySelector('.workspace-nav-item[data-page="session"]')`);
        await sweep.walk("main", { leaveWithPage: "session", pageOnly: true });
        sweep.lap("signed out");

        await signIn(app, opener);
        // A meeting's captions in the session page (and, moved there, the floating window).
        await showMeeting(app);
        sweep.phase = "signed in";
        // The session page's own controls first, the navigation after.
        await showPage(app, "session");
        await sweep.startAt("main", `document.querySelector('.workspace-nav-item[data-page="session"]')`);
        await sweep.walk("main", { pageOnly: true, leaveWithPage: "session" });
        sweep.lap("signed in, the session page");
        // Twice: a page's first walk may leave it by the navigation before Tab reaches its content.
        for (const page of [...PAGES, ...PAGES]) {
          await showPage(app, page);
          await sweep.startAt(
            "main",
            `document.querySelector('.workspace-nav-item[data-page="${page}"]') ?? document.querySelector(".workspace-menu-toggle")`,
          );
          await sweep.walkWithTabs("main");
          sweep.lap(`the ${page} page`);
        }

        // The context pack editor from the body of the pack it edits (its list,
        // walked above, comes first in Tab order and would switch the pack away;
        // the walks above may have deleted it: it is stored again).
        await reloadEditingPack(app, PACK);
        await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`);
        await showPage(app, "resources");
        await sweep.startAt("main", `document.querySelector('[data-testid="context-pack-manage"]')`);
        await press(app, "main", KEY.enter);
        const inEditor = (css) =>
          `[...document.querySelectorAll('[data-testid="context-pack-editor"] ${css}')].find((e) => e.getClientRects().length > 0 && !e.disabled)`;
        // The pack to edit, chosen in the list by keys.
        await sweep.startAt(
          "main",
          `document.querySelector('[data-testid="context-pack-editor"] [data-testid="context-pack-item"]')`,
        );
        await press(app, "main", KEY.enter);
        // Its trial open, and the walk from its glossary modules on (the pack's
        // overview before them has Delete).
        await sweep.startAt("main", inEditor('[data-testid="context-pack-footer-trial"]'));
        await press(app, "main", KEY.enter);
        await app.waitFor("main", `return !!document.querySelector('[data-testid="context-pack-trial-text"]');`);
        sweep.phase = "editing a pack";
        await sweep.startAt("main", inEditor("#context-pack-modules :is(button, input, select, summary, a[href])"));
        const editor = await sweep.describe("main");
        await sweep.inDialog("main", { ...editor, name: "Manage context packs" }, editor.dialogs, null);
        sweep.lap("the context pack editor");

        sweep.phase = "signed in";
        // The recap window, with the saved session chosen.
        await showPage(app, "records");
        const recapShown = await app
          .run(
            "meeting-recap",
            `return document.visibilityState === "visible" && !!document.querySelector(".meeting-recap-session");`,
          )
          .catch(() => false);
        if (!recapShown) await app.click("main", '[data-testid="meeting-recap-open"]');
        await app.waitFor("meeting-recap", `return document.querySelectorAll(".meeting-recap-session").length > 0;`, {
          what: "the recap window's sessions",
        });
        await sweep.startAt("meeting-recap", `document.querySelector('[data-testid="recap-close"]')`);
        await sweep.walkWithTabs("meeting-recap");
        sweep.lap("the recap window");

        // The floating window, holding the conversation with the meeting's captions.
        await showPage(app, "session");
        await showCaptions(app);
        const floating = await app.run(
          "subtitle",
          `return !!document.querySelector('[data-testid="subtitle-view"][data-owner="subtitle"]');`,
        );
        if (!floating) await moveToFloating(app);
        await sweep.startAt("subtitle", `document.querySelector('[data-testid="subtitle-listen-switch"]')`);
        await sweep.walkWithTabs("subtitle");
        sweep.lap("the floating window");
      } finally {
        writeFileSync(
          join(paths.artifacts, "sweep-places.txt"),
          [
            "# pressed: window, phase, scope, control, name",
            ...sweep.pressed.map((p) => p.line),
            "",
            "# passed",
            ...sweep.passed,
            "",
            "# where focus fell",
            ...sweep.falls,
            "",
            "# rounds of Tab stops: phase, window, place, stops",
            ...sweep.rounds.map((r) => `${r.place.replaceAll("|", "\t")}\t${r.stops}`),
            "",
            "# Tab stops of one place sharing a name",
            ...sweep.sameNamed,
            "",
          ].join("\n"),
        );
        await meetingApp.stop();
      }
      console.log(`    pressed ${sweep.pressed.length} controls; passed ${sweep.passed.length}`);
      const missed = PLACES.filter(([, match]) => !sweep.pressed.some(match)).map(([what]) => what);
      // Both told at once: a sweep that fails somewhere still says whether it reached every place.
      assert.deepEqual(
        {
          "focus left the region of the press": sweep.falls,
          "places the sweep did not press": missed,
          "Tab stops of one page or dialog sharing a name": sweep.sameNamed,
        },
        {
          "focus left the region of the press": [],
          "places the sweep did not press": [],
          "Tab stops of one page or dialog sharing a name": [],
        },
      );
    });
  },
);
