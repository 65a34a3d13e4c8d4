// Watches a page for live regions made together with their text. WebKitGTK
// tells the accessibility bus of an element added inside a live region, not
// of a region that arrives already filled: a status line that appears with
// its message is never heard. A region has to be in place first and receive
// its message as a new element (see ui/src/accessibility/announce.ts).
//
// `liveRegionWatch` is a page init script: it reports each element added to
// the page that is a live region carrying text, or that carries no text but
// that of a live region inside it (a wrapper made for the region), through
// the binding `__liveRegionFault`. A region that comes with a larger part of
// the page (a page or dialog shown with its own status line) is no message
// and is not reported. An alert is told when it is added, and is left alone.

export const LIVE_REGION_BINDING = "__liveRegionFault";

export function liveRegionWatch() {
  const LIVE_ROLES = new Set(["status", "log", "marquee", "timer"]);
  const text = (node) => (node.textContent ?? "").replace(/\s+/g, " ").trim();
  const isRegion = (el) => {
    if (el.getAttribute("role") === "alert") return false;
    const live = el.getAttribute("aria-live");
    if (live === "off") return false;
    return live === "polite" || live === "assertive" || LIVE_ROLES.has(el.getAttribute("role") ?? "");
  };
  const describe = (el) => {
    const attrs = ["role", "aria-live", "data-testid", "class"]
      .map((a) => (el.hasAttribute(a) ? `${a}="${el.getAttribute(a)}"` : ""))
      .filter(Boolean)
      .join(" ");
    return `<${el.tagName.toLowerCase()} ${attrs}> "${text(el).slice(0, 120)}"`;
  };
  const check = (node) => {
    if (!(node instanceof Element) || !node.isConnected) return;
    const outer = text(node);
    if (!outer) return;
    const made = [node, ...node.querySelectorAll("*")].filter(
      (el) => isRegion(el) && (el === node || text(el) === outer),
    );
    for (const region of made) {
      // Nested regions: the outermost one is the region made.
      if (made.some((other) => other !== region && other.contains(region))) continue;
      const line = `live region made with its text: ${describe(region)} (page ${location.pathname})`;
      const report = window.__liveRegionFault;
      if (typeof report === "function") void report(line);
      else (window.__liveRegionFaults ??= []).push(line);
    }
  };
  const start = () =>
    new MutationObserver((records) => {
      for (const r of records) for (const node of r.addedNodes) check(node);
    }).observe(document.documentElement, { subtree: true, childList: true });
  if (document.documentElement) start();
  else document.addEventListener("readystatechange", start, { once: true });
}
