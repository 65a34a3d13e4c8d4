// What a person sees, checked in the page: text cut by its box, interactive
// elements lying over one another, and text or control edges below the
// contrast floors. `layoutProblems` runs inside the page and answers one line
// per fault.

/** Runs in the page; `scope` is a selector of the part to check (default: the top modal or the document). */
export function layoutProblems(scope) {
  const problems = [];
  const describe = (el) => {
    const id = el.dataset?.testid ? `[data-testid=${el.dataset.testid}]` : "";
    const cls = typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).slice(0, 2).join(".") : "";
    const text = (el.getAttribute("aria-label") || el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `${el.tagName.toLowerCase()}${id}${cls} "${text}"`;
  };

  const modals = [...document.querySelectorAll('[aria-modal="true"], [role="alertdialog"]')].filter((m) => m.getClientRects().length > 0);
  const root = scope ? document.querySelector(scope) : modals.at(-1) ?? document.body;
  if (!root) return [`nothing matches ${scope}`];

  /** The element's box as seen: cut by every ancestor that clips, or null when nothing of it shows. */
  function visibleRect(el) {
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "none") return null;
    let r = el.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1) return null;
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.clip && s.clip !== "auto") return null;
      if (s.overflowX !== "visible" || s.overflowY !== "visible") {
        const ar = a.getBoundingClientRect();
        box = { left: Math.max(box.left, ar.left), top: Math.max(box.top, ar.top), right: Math.min(box.right, ar.right), bottom: Math.min(box.bottom, ar.bottom) };
      }
    }
    box.left = Math.max(box.left, 0);
    box.top = Math.max(box.top, 0);
    box.right = Math.min(box.right, innerWidth);
    box.bottom = Math.min(box.bottom, innerHeight);
    if (box.right - box.left <= 1 || box.bottom - box.top <= 1) return null;
    return box;
  }

  // 1. Cut text: labels, buttons, navigation and headings whose text is wider than their box.
  for (const el of root.querySelectorAll("button, label, nav a, h1, h2, h3, h4, [role=tab], legend, .tagline")) {
    if (el.clientWidth === 0 || !visibleRect(el)) continue;
    if (el.scrollWidth > el.clientWidth + 1) problems.push(`cut text: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
  }

  // 2. Interactive elements over one another.
  const interactive = [...root.querySelectorAll('button, select, input:not([type=hidden]), textarea, a[href], [role=switch], [role=tab], [role=separator][tabindex]')]
    .map((el) => ({ el, r: visibleRect(el) }))
    .filter((x) => x.r && getComputedStyle(x.el).pointerEvents !== "none");
  for (let i = 0; i < interactive.length; i++) {
    for (let j = i + 1; j < interactive.length; j++) {
      const a = interactive[i];
      const b = interactive[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (w > 2 && h > 2) problems.push(`overlap: ${describe(a.el)} and ${describe(b.el)}`);
    }
  }

  // 2b. No emoji, dingbat, technical symbol or private-use glyph stands in for an
  //     icon, and no button shows a lone symbol as its face.
  const GLYPH = /[\u2190-\u2191\u2193\u2195-\u21FF\u2300-\u23FF\u2460-\u27BF\u2B00-\u2BFF\uE000-\uF8FF]|\p{Extended_Pictographic}/u;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || !GLYPH.test(n.textContent) || !visibleRect(el) || el.closest("option, textarea, .caption-entry")) continue;
    problems.push(`glyph as icon: ${describe(el)}`);
  }
  for (const el of root.querySelectorAll("button")) {
    const face = el.textContent.trim();
    if (face && [...face].length <= 2 && /^[^\p{L}\p{N}]+$/u.test(face) && visibleRect(el)) problems.push(`symbol as button face: ${describe(el)}`);
  }

  // 3. Contrast: text at 4.5:1 (3:1 when large), control edges at 3:1.
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const pageBase = matchMedia("(prefers-color-scheme: dark)").matches ? { r: 47, g: 47, b: 47, a: 1 } : { r: 246, g: 246, b: 246, a: 1 };
  /** The colour behind `el`'s own box: its ancestors' backgrounds laid over one another. */
  function backgroundOf(el, includeSelf) {
    const layers = [];
    for (let a = includeSelf ? el : el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.backgroundImage !== "none") return null;
      const c = parse(s.backgroundColor);
      if (c && c.a > 0) {
        layers.push(c);
        if (c.a >= 1) break;
      }
    }
    return layers.reverse().reduce((under, top) => over(top, under), pageBase);
  }
  const lum = ({ r, g, b }) => {
    const f = (v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (x, y) => {
    const [l1, l2] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (l1 + 0.05) / (l2 + 0.05);
  };
  const opacityOf = (el) => {
    let o = 1;
    for (let a = el; a; a = a.parentElement) o *= Number(getComputedStyle(a).opacity);
    return o;
  };
  const textElements = [...root.querySelectorAll("*")].filter(
    (el) => !(el instanceof SVGElement) && [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()),
  );
  for (const el of textElements) {
    if (!visibleRect(el) || el.closest("option, [aria-hidden=true]")) continue;
    // Text faded out entirely (a bar that shows on hover) is not seen at all.
    if (opacityOf(el) < 0.05) continue;
    const s = getComputedStyle(el);
    const fg = parse(s.color);
    const bg = backgroundOf(el, true);
    if (!fg || !bg) continue;
    const seen = over({ ...fg, a: fg.a * opacityOf(el) }, bg);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.6 && Number(s.fontWeight) >= 700);
    const floor = large ? 3 : 4.5;
    const got = ratio(seen, bg);
    if (got < floor - 0.05) problems.push(`contrast ${got.toFixed(2)}:1 < ${floor}: ${describe(el)}`);
  }
  for (const el of root.querySelectorAll("button, select, input[type=text], input:not([type]), textarea")) {
    if (!visibleRect(el)) continue;
    const s = getComputedStyle(el);
    const outside = backgroundOf(el, false);
    const inside = backgroundOf(el, true);
    if (!outside || !inside) continue;
    const border = parse(s.borderTopColor);
    const edge = parseFloat(s.borderTopWidth) > 0 && border ? ratio(over(border, outside), outside) : 1;
    const fill = ratio(inside, outside);
    // A button drawn as a list row or as bare text or icon is judged by its text.
    if (el.classList.contains("list-button") || (edge < 1.05 && fill < 1.05 && el.tagName === "BUTTON")) continue;
    if (Math.max(edge, fill) < 2.95) problems.push(`control edge ${Math.max(edge, fill).toFixed(2)}:1 < 3: ${describe(el)}`);
  }
  return problems;
}

/**
 * Runs in the page: every toast on screen (not leaving) is opaque and lies over
 * none of the device bar, the language summary and the controls of the page or
 * of the open dialog. One line per fault.
 */
export function toastProblems() {
  const problems = [];
  // The part of an element left visible by the ancestors that clip it.
  const box = (el) => {
    const r = el.getBoundingClientRect();
    const b = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let a = el.parentElement; a; a = a.parentElement) {
      const st = getComputedStyle(a);
      if (st.overflowX === "visible" && st.overflowY === "visible") continue;
      const ar = a.getBoundingClientRect();
      b.left = Math.max(b.left, ar.left);
      b.top = Math.max(b.top, ar.top);
      b.right = Math.min(b.right, ar.right);
      b.bottom = Math.min(b.bottom, ar.bottom);
    }
    return b;
  };
  const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const dialogs = [...document.querySelectorAll('[aria-modal="true"]')].filter(shown);
  const controls = "button, select, input:not([type=hidden]), textarea, a[href], [role=switch], [role=tab]";
  const guarded = (dialogs.length
    ? [...dialogs.at(-1).querySelectorAll(controls)]
    : [...document.querySelectorAll(`[data-testid="device-bar"], [data-testid="language-summary"], ${controls}`)]
  ).filter((el) => shown(el) && !el.closest(".toast-container"));
  for (const toast of document.querySelectorAll(".toast:not(.toast-exiting)")) {
    const title = toast.querySelector(".toast-title")?.textContent ?? "";
    let opacity = 1;
    for (let a = toast; a; a = a.parentElement) opacity *= Number(getComputedStyle(a).opacity);
    if (opacity < 0.999) problems.push(`toast "${title}" is ${Math.round(opacity * 100)} % opaque`);
    const r = box(toast);
    for (const g of guarded) {
      if (overlaps(r, box(g))) problems.push(`toast "${title}" lies over ${g.tagName.toLowerCase()} "${(g.getAttribute("aria-label") || g.textContent || g.dataset.testid || "").trim().slice(0, 30)}"`);
    }
  }
  return problems;
}

/**
 * Waits (in Playwright) until the shown toasts have their strip of the window
 * and no toast problem is left; fails with the problems still seen after 5 s.
 */
export async function settledToasts(page) {
  await page.locator("html[data-toast-reserve]").waitFor({ state: "attached" });
  const until = Date.now() + 5000;
  for (;;) {
    const left = await page.evaluate(toastProblems);
    if (!left.length) return;
    if (Date.now() > until) throw new Error(`toasts: ${left.join("; ")}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
