// What a screen reader is told of an outcome: a live region of each
// politeness, hidden from sight, in the place a reader can hear now,
// receives each message as a new element. WebKitGTK tells the accessibility
// bus of an element added inside a live region, but not of text changed in
// place nor of a region that arrives already filled, so a status line whose
// text changes is not heard by itself; the place that shows it announces the
// same text here (`announce`, or the `announces` action on the status
// element). A status line that shows what happened is therefore no live
// region itself (the browser suite fails on a region made with its text:
// tests/support/liveRegions.mjs).
//
// While a modal dialog is open, WebKitGTK hides everything outside it from
// the bus, and a region whose accessible object came into being while a
// dialog hid it stays silent for its life, the dialog gone or not (the
// page's regions, made at start-up under the first-launch dialog or the
// guide, told nothing for the whole session). So a region is made where the
// reader can hear at the first message after any modal dialog opened or
// closed, and the message waits in place until the region is on the bus.
// Messages go in when the page is next drawn, once what the same press
// changed (a dialog closed, focus moved) is in place: they are told where
// focus went, and with the change, not before it. Two outcomes of one moment
// are told together; a status that changed twice is told as it now stands.

export type Politeness = "polite" | "assertive";

const HIDDEN =
  "position:absolute;width:1px;height:1px;margin:-1px;padding:0;border:0;overflow:hidden;clip:rect(0 0 0 0);clip-path:inset(50%);white-space:nowrap";

// Where the window is not drawn (hidden), messages go in after this long.
const UNDRAWN_MS = 300;
// A region made now reaches the bus with the drawings that follow; on a
// page just loaded, or in a dialog just opened, not before this long.
const SETTLE_MS = 300;
// A message whose place keeps changing (dialogs opening and closing) is put
// after this many new regions where the reader can hear at the end.
const RENEWALS = 4;

/** The element whose regions a screen reader can hear now: the top open modal dialog, else the page. */
function host(): HTMLElement {
  const modals = [...document.querySelectorAll<HTMLElement>('[aria-modal="true"]')].filter(
    (el) => el.isConnected && el.getClientRects().length > 0,
  );
  return modals.at(-1) ?? document.body;
}

// Raised whenever a modal dialog comes or goes: a region made before may
// have come onto the bus hidden.
let modalChanges = 0;
let watching = false;
const modalListeners = new Set<() => void>();

/**
 * Calls `listener` once the page has settled after a modal dialog came or
 * went (the bus knows by then whether the dialog hides the page), so a live
 * region of the page's own (the caption log) can be made anew where the
 * reader can hear; answers the function that stops it.
 */
export function onModalChange(listener: () => void): () => void {
  watchModals();
  modalListeners.add(listener);
  return () => modalListeners.delete(listener);
}

function watchModals() {
  if (watching) return;
  watching = true;
  const isModal = (n: Node) =>
    n instanceof Element && (n.getAttribute("aria-modal") === "true" || !!n.querySelector('[aria-modal="true"]'));
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes" || [...r.addedNodes, ...r.removedNodes].some(isModal)) {
        modalChanges += 1;
        if (modalListeners.size) settled(() => modalListeners.forEach((listener) => listener()));
        return;
      }
    }
  }).observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["aria-modal"],
  });
}

type Region = { el: HTMLElement; politeness: Politeness; made: number };
/** `source`: the element it tells of, whose newer message replaces it and which it tells no more once gone. */
type Message = { text: string; source?: HTMLElement };

const regions = new WeakMap<HTMLElement, Region[]>();
const queued: Record<Politeness, Message[]> = { polite: [], assertive: [] };
const pending: Record<Politeness, boolean> = { polite: false, assertive: false };
const renewals: Record<Politeness, number> = { polite: 0, assertive: 0 };

/** Runs `then` at the next drawing, or after a while where none comes (a hidden window). */
function atDrawing(then: () => void) {
  let done = false;
  const go = () => {
    if (done) return;
    done = true;
    then();
  };
  requestAnimationFrame(go);
  setTimeout(go, UNDRAWN_MS);
}

/** Runs `then` once a region made now is on the bus: after two drawings and a while. */
function settled(then: () => void) {
  let left = 2;
  const one = () => --left === 0 && then();
  atDrawing(() => atDrawing(one));
  setTimeout(one, SETTLE_MS);
}

/**
 * The region of `politeness` in `place`; `fresh` when made now (it reaches
 * the bus a moment later). One made before the last dialog came or went is
 * made anew, unless `renew` is false (the place keeps changing).
 */
function regionIn(place: HTMLElement, politeness: Politeness, renew: boolean): { el: HTMLElement; fresh: boolean } {
  const known = (regions.get(place) ?? []).filter((r) => r.el.parentElement === place);
  const current = known.find((r) => r.politeness === politeness && (r.made === modalChanges || !renew));
  if (current) return { el: current.el, fresh: false };
  for (const r of known) if (r.politeness === politeness) r.el.remove();
  const el = document.createElement("div");
  el.setAttribute("aria-live", politeness);
  el.dataset.announcer = politeness;
  el.style.cssText = HIDDEN;
  place.append(el);
  regions.set(place, [...known.filter((r) => r.politeness !== politeness), { el, politeness, made: modalChanges }]);
  return { el, fresh: true };
}

function flush(politeness: Politeness) {
  pending[politeness] = false;
  // A status that left the page before it was told is no longer so.
  const messages = queued[politeness].filter((m) => !m.source || m.source.isConnected);
  queued[politeness] = messages;
  if (!messages.length) return;
  // A region made now is never given its message at once (it would be told
  // nothing): the message waits until the region is on the bus.
  const region = regionIn(host(), politeness, renewals[politeness] < RENEWALS);
  if (region.fresh) {
    renewals[politeness] += 1;
    pending[politeness] = true;
    settled(() => flush(politeness));
    return;
  }
  renewals[politeness] = 0;
  queued[politeness] = [];
  const line = document.createElement("p");
  line.textContent = messages.length === 1 ? messages[0].text : messages.map((m) => sentence(m.text)).join(" ");
  region.el.replaceChildren(line);
}

/** `text` as a sentence told: one that ends its own sentence keeps its own stop; any other gets one. */
export function sentence(text: string): string {
  const t = text.trim();
  return /[.!?。！？…]["'”’」』)）]*$/u.test(t) ? t : `${t}.`;
}

function tell(text: string, politeness: Politeness, source?: HTMLElement) {
  const message = text.replace(/\s+/g, " ").trim();
  if (!message || typeof document === "undefined" || !document.body) return;
  watchModals();
  const waiting = queued[politeness];
  const earlier = source && waiting.find((m) => m.source === source);
  if (earlier) earlier.text = message;
  else if (!waiting.some((m) => m.text === message)) waiting.push({ text: message, source });
  if (pending[politeness]) return;
  pending[politeness] = true;
  atDrawing(() => flush(politeness));
}

/**
 * Tells a screen reader `text`, once (the same text waiting is not told
 * twice), where the reader is once the page is next drawn. A message `about`
 * an element (a control's new name) replaces one about it still waiting.
 */
export function announce(text: string, politeness: Politeness = "polite", about?: HTMLElement): void {
  tell(text, politeness, about);
}

/** Puts the announcer's watch in place at start-up, so a dialog that opens first is seen. */
export function installAnnouncer(): void {
  if (typeof document !== "undefined" && document.documentElement) watchModals();
}

type AnnouncesParam = string | { text: string; initial?: boolean; politeness?: Politeness } | null | undefined;

/**
 * On a status element: announces its text each time it changes to a
 * non-empty text, and when the element comes with one unless `initial` is
 * false (a status shown with its page is no outcome).
 */
export function announces(node: HTMLElement, param: AnnouncesParam) {
  const read = (p: AnnouncesParam) => {
    const given = typeof p === "string" ? { text: p } : (p ?? { text: "" });
    return { initial: true, politeness: "polite" as Politeness, ...given };
  };
  let last = read(param);
  if (last.initial) tell(last.text, last.politeness, node);
  return {
    update(next: AnnouncesParam) {
      const now = read(next);
      if (now.text !== last.text) tell(now.text, now.politeness, node);
      last = now;
    },
  };
}
