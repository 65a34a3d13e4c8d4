// Names and languages a screen reader hears anew. WebKitGTK tells the
// accessibility bus nothing when an element's name or language changes in
// place: no "accessible-name" property change for a new text or aria-label,
// none for a new `lang`. A screen reader keeps the name and locale it read
// first, so after a change of the App language every control already met
// would still be told in the old language, with its old locale. What the bus
// does carry is an object replaced: an element whose box is rebuilt gets a
// new accessible object (the old one removed, the new one added), and a
// reader reads its name and locale afresh. Focus, selection and values stay,
// as nothing of the DOM changes; scroll positions are put back.
//
// So each window renews the accessible objects of what changed: a control
// whose visible name or language changed (its text, aria-label, title or
// alt, the text of its label, its own `lang` or one inside it), and
// everything when the document's language changes. Text outside any control
// (a caption line taking its translation's language) is left alone: it is
// no control, and rebuilding it would only move a reader off the line.
// In a live region or an alert only its controls are renewed, one by one
// (the error centre's "Check connection", a toast's "Close"): the region
// itself, and whatever holds its message, stay as they are, since re-adding
// them would tell their message again.

/** Elements named by their content or their attributes, as a reader announces them. */
const CONTROL = [
  "button",
  "a[href]",
  "summary",
  "label",
  "legend",
  "option",
  "input",
  "select",
  "textarea",
  "[role=button]",
  "[role=link]",
  "[role=tab]",
  "[role=menuitem]",
  "[role=menuitemradio]",
  "[role=menuitemcheckbox]",
  "[role=option]",
  "[role=radio]",
  "[role=checkbox]",
  "[role=switch]",
  "[role=treeitem]",
  "[role=slider]",
  "[role=spinbutton]",
].join(",");

/**
 * Where an element added is told: live regions and alerts. An explicit
 * aria-live="off" wins over the role (the update notice is a status that
 * must not be told as it changes).
 */
const LIVE = [
  '[aria-live="polite"]',
  '[aria-live="assertive"]',
  ...["status", "alert", "log", "timer"].map((role) => `[role=${role}]:not([aria-live="off"])`),
].join(",");

/** Attributes that name the element they are on (or set its language). */
const NAME_ATTRIBUTES = ["aria-label", "aria-labelledby", "title", "alt", "lang"];

type Styled = Element & ElementCSSInlineStyle;

const styled = (el: Element): el is Styled => "style" in el && (el as Styled).style instanceof CSSStyleDeclaration;

/** The elements seen scrolling (fed by the window's scroll listener), while they are in the page. */
const scrolledElements = new Set<Element>();

/**
 * The scroll positions a rebuild of `boxes` could lose: of what was seen
 * scrolling (a box gone for a moment shrinks its ancestors and can grow its
 * neighbours), and of the boxes' ancestors, whose scrolling may not have
 * been told yet. What has left the page leaves the set.
 */
function scrollPositions(boxes: Element[]): [Element, number, number][] {
  const candidates = new Set(scrolledElements);
  for (const box of boxes) for (let at = box.parentElement; at; at = at.parentElement) candidates.add(at);
  const positions: [Element, number, number][] = [];
  for (const el of candidates) {
    if (!el.isConnected) {
      scrolledElements.delete(el);
      continue;
    }
    const [top, left] = [el.scrollTop, el.scrollLeft];
    if (top || left) positions.push([el, top, left]);
  }
  return positions;
}

/**
 * Rebuilds the boxes of `elements` at once, so each gets a new accessible
 * object read afresh: display none, a style and layout pass, then the
 * element's own display again. Nothing is painted in between.
 */
export function renewAccessibleObjects(elements: Iterable<Element>): void {
  const saved: [Styled, string, string][] = [];
  for (const el of elements) {
    if (!styled(el) || !el.isConnected || saved.some(([s]) => s === el || s.contains(el))) continue;
    saved.push([el, el.style.getPropertyValue("display"), el.style.getPropertyPriority("display")]);
  }
  if (!saved.length) return;
  // What is scrolled keeps its place: a box gone for a moment would clamp its
  // scrolling ancestors, and the page would read that as the person scrolling.
  const view = document.defaultView;
  const scroll = view ? [view.scrollX, view.scrollY] : null;
  const scrolled = scrollPositions(saved.map(([el]) => el));
  for (const [el] of saved) el.style.setProperty("display", "none", "important");
  void document.body?.getBoundingClientRect();
  for (const [el, value, priority] of saved) {
    if (value) el.style.setProperty("display", value, priority);
    else el.style.removeProperty("display");
    if (!el.getAttribute("style")) el.removeAttribute("style");
  }
  void document.body?.getBoundingClientRect();
  for (const [el, top, left] of scrolled) {
    if (el.scrollTop !== top) el.scrollTop = top;
    if (el.scrollLeft !== left) el.scrollLeft = left;
  }
  if (view && scroll && (view.scrollX !== scroll[0] || view.scrollY !== scroll[1])) view.scrollTo(scroll[0], scroll[1]);
}

const isLive = (el: Element) => el.matches(LIVE);

/**
 * Whether rebuilding `el` leaves every live region's message untold: it
 * holds no live region, and inside one it is a control.
 */
const renewable = (el: Element) =>
  !el.matches(LIVE) && !el.querySelector(LIVE) && (!el.closest(LIVE) || el.matches(CONTROL));

/** The outermost controls inside `region`, a live region or alert. */
function controlsInside(region: Element, out: Element[]): Element[] {
  for (const control of region.querySelectorAll(CONTROL))
    if (!control.parentElement?.closest(CONTROL) && renewable(control)) out.push(control);
  return out;
}

/**
 * The largest subtrees under `root` that hold no live region or alert, and
 * the controls inside those regions.
 */
export function subtreesOutsideLive(root: Element, out: Element[]): Element[] {
  for (const child of root.children) {
    if (isLive(child)) controlsInside(child, out);
    else if (child.querySelector(LIVE)) subtreesOutsideLive(child, out);
    else out.push(child);
  }
  return out;
}

/** Renews every accessible object of the document but what tells its live regions' messages: after a change of language. */
export function renewDocument(doc: Document = document): void {
  if (doc.body) renewAccessibleObjects(subtreesOutsideLive(doc.body, []));
}

/** The elements named by others (aria-labelledby) with the id given, looked up once a batch. */
type NamedBy = (id: string) => Iterable<Element>;

/** Whether `el` takes its name from aria-labelledby or aria-label, not from its content. */
const namedByAttributes = (el: Element) =>
  !!el.getAttribute("aria-labelledby")?.trim() || !!el.getAttribute("aria-label")?.trim();

/**
 * Whether a change of `attribute` on `el` changes what a reader calls it: a
 * title names only what has no other name (else it is its description).
 */
const attributeNames = (el: Element, attribute: string | null) =>
  attribute !== "title" || !(namedByAttributes(el) || el.textContent?.trim() || el.getAttribute("alt")?.trim());

/** The controls whose name a change of the text at `node` changes. */
function controlsNamedBy(node: Node, namedBy: NamedBy, out: Set<Element>): void {
  const el = node instanceof Element ? node : node.parentElement;
  if (!el || !el.isConnected) return;
  const control = el.closest(CONTROL);
  // A control named by its attributes keeps its name whatever its content says.
  if (control instanceof HTMLLabelElement) {
    // A label names its control unless the control names itself otherwise
    // (by the label's words alone, say, beside a value shown in the label):
    // then a change there is no change of a name, and renewing the label
    // would rebuild the control inside it with every value.
    const labelled = control.control;
    if (!labelled || !namedByAttributes(labelled)) {
      out.add(control);
      if (labelled) out.add(labelled);
    }
  } else if (control && !namedByAttributes(control)) {
    out.add(control);
    if (control instanceof HTMLLegendElement && control.parentElement) out.add(control.parentElement);
  }
  for (let at: Element | null = el; at; at = at.parentElement)
    if (at.id) for (const named of namedBy(at.id)) out.add(named);
}

/**
 * What a new `lang` on `el` gives a new locale: the control it is or lies
 * in, else `el` itself when it holds controls. Text outside any control
 * has nothing renewed.
 */
const takesLanguage = (el: Element): Element | null => el.closest(CONTROL) ?? (el.querySelector(CONTROL) ? el : null);

/**
 * What the records of one batch renew: the whole document when its language
 * changed, else the controls whose names or languages changed, leaving out
 * what was added in the same batch (it arrives on the bus anew) and, in a
 * live region, all but its controls.
 */
export function renewalsFor(records: MutationRecord[], doc: Document = document): "document" | Element[] {
  const added = new Set<Node>();
  for (const r of records) for (const n of r.addedNodes) added.add(n);
  const isNew = (node: Node) => {
    for (let at: Node | null = node; at; at = at.parentNode) if (added.has(at)) return true;
    return false;
  };
  // Many batches are only the text of live regions (the caption announcer,
  // a level's percent) or of what just arrived: they go before anything is
  // looked up. In a live region only a control's own name counts.
  const changed = records.filter((r) => {
    const el = r.target instanceof Element ? r.target : r.target.parentElement;
    return !!el?.isConnected && (!el.closest(LIVE) || !!el.closest(CONTROL)) && !isNew(r.target);
  });
  if (!changed.length) return [];
  const named = new Map<string, Element[]>();
  const namedBy: NamedBy = (id) => {
    let found = named.get(id);
    if (!found) named.set(id, (found = [...doc.querySelectorAll(`[aria-labelledby~="${CSS.escape(id)}"]`)]));
    return found;
  };
  const controls = new Set<Element>();
  for (const r of changed) {
    if (r.type === "attributes") {
      const el = r.target as Element;
      if (r.attributeName === "lang") {
        if (el === doc.documentElement) return "document";
        const control = takesLanguage(el);
        if (control) controls.add(control);
      } else if (attributeNames(el, r.attributeName)) controls.add(el);
      continue;
    }
    controlsNamedBy(r.target, namedBy, controls);
  }
  return [...controls].filter((el) => el.isConnected && !isNew(el) && renewable(el));
}

/** Watches the window's document and renews the accessible objects whose names or language changed. */
export function installNameRenewal(doc: Document = document): MutationObserver | null {
  if (typeof MutationObserver === "undefined" || !doc.documentElement) return null;
  // Scroll events do not bubble: the capture phase sees every element that scrolls.
  doc.addEventListener(
    "scroll",
    (event) => {
      if (event.target instanceof Element) scrolledElements.add(event.target);
    },
    { capture: true, passive: true },
  );
  const observer = new MutationObserver((records) => {
    const renew = renewalsFor(records, doc);
    if (renew === "document") renewDocument(doc);
    else renewAccessibleObjects(renew);
    // What renewing changed itself is no change of a name.
    observer.takeRecords();
  });
  observer.observe(doc.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: NAME_ATTRIBUTES,
  });
  return observer;
}
