// What a person sees, checked in the page: text cut by its box, interactive
// elements lying over one another, text or control edges below the contrast
// floors, toasts that lie over controls, show through, or head an error
// with a code, and dialogs under another dialog that show a scroll bar.
// `layoutProblems` runs inside the page and answers one line per
// fault. It is self-contained (no imports, no closure) so that both suites
// can hand it to a page: the browser suite through Playwright's evaluate, the
// native suite (ui/tests/native/layout.checks.mjs) as the source of a
// WebDriver script.

/** Runs in the page; `scope` is a selector of the part to check (default: the top modal or the document). */
export function layoutProblems(scope) {
  const problems = [];
  const describe = (el) => {
    const id = el.dataset?.testid ? `[data-testid=${el.dataset.testid}]` : "";
    const cls =
      typeof el.className === "string" && el.className
        ? "." + el.className.trim().split(/\s+/).slice(0, 2).join(".")
        : "";
    const text = (el.getAttribute("aria-label") || el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `${el.tagName.toLowerCase()}${id}${cls} "${text}"`;
  };

  const modals = [...document.querySelectorAll('[aria-modal="true"], [role="alertdialog"]')].filter(
    (m) => m.getClientRects().length > 0,
  );
  const root = scope ? document.querySelector(scope) : (modals.at(-1) ?? document.body);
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
        box = {
          left: Math.max(box.left, ar.left),
          top: Math.max(box.top, ar.top),
          right: Math.min(box.right, ar.right),
          bottom: Math.min(box.bottom, ar.bottom),
        };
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
  for (const el of root.querySelectorAll(
    "button, label, nav a, h1, h2, h3, h4, [role=tab], legend, .tagline, .toast-title",
  )) {
    if (el.clientWidth === 0 || !visibleRect(el)) continue;
    if (el.scrollWidth > el.clientWidth + 1)
      problems.push(`cut text: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
  }

  // 1b. A select shows its chosen option whole. What it needs is measured by
  //     the engine itself: a hidden copy holding only that option, at its own
  //     width, has room for the text, the arrow and the padding.
  for (const el of root.querySelectorAll("select")) {
    if (el.multiple || el.size > 1 || !visibleRect(el) || !el.parentElement) continue;
    const text = (el.selectedOptions[0]?.textContent ?? "").trim();
    if (!text) continue;
    const probe = el.cloneNode(false);
    probe.removeAttribute("id");
    probe.removeAttribute("data-testid");
    probe.setAttribute("aria-hidden", "true");
    probe.tabIndex = -1;
    const option = document.createElement("option");
    option.textContent = text;
    probe.append(option);
    probe.style.cssText +=
      ";position:absolute;left:0;top:0;visibility:hidden;pointer-events:none;width:auto;min-width:0;max-width:none;flex:none";
    el.parentElement.append(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    const have = el.getBoundingClientRect().width;
    if (need > have + 1)
      problems.push(
        `select cuts its value: ${describe(el.selectedOptions[0])} in ${describe(el)} (${Math.ceil(need)} > ${Math.round(have)})`,
      );
  }

  // 1c. Text cut sideways by a box that clips it (a pane, a dialog), and
  //     controls whose one-line label wraps.
  for (const el of root.querySelectorAll("*")) {
    if (el instanceof SVGElement || el.closest("option, textarea, [aria-hidden=true], .caption-entry")) continue;
    if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const seen = visibleRect(el);
    if (!seen) continue;
    const r = el.getBoundingClientRect();
    if (r.right > seen.right + 1 || r.left < seen.left - 1)
      problems.push(
        `text cut at the side: ${describe(el)} (${Math.round(r.left)}..${Math.round(r.right)} shown ${Math.round(seen.left)}..${Math.round(seen.right)})`,
      );
  }
  for (const el of root.querySelectorAll("button, [role=tab], [role=switch], .prep-chip, .badge, .chip")) {
    if (el.classList.contains("list-button") || !visibleRect(el)) continue;
    const face = (el.textContent ?? "").trim();
    // A face laid out in blocks (a heading over a hint) has its lines by design.
    if (!face || el.querySelector("br, p, div, ul, li")) continue;
    if ([...el.querySelectorAll("*")].some((c) => !/^inline|^contents$|^none$/.test(getComputedStyle(c).display)))
      continue;
    // The face's text lines: boxes of its text that do not share a line.
    const boxes = [];
    const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = texts.nextNode(); n; n = texts.nextNode()) {
      if (!n.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      boxes.push(...[...range.getClientRects()].filter((q) => q.width > 1 && q.height > 1));
    }
    boxes.sort((a, b) => a.top - b.top);
    let lines = boxes.length ? 1 : 0;
    for (let i = 1; i < boxes.length; i++) if (boxes[i].top >= boxes[i - 1].bottom - 2) lines++;
    if (lines > 1) problems.push(`wrapped label: ${describe(el)} (${lines} lines)`);
  }

  // 1d. No horizontal scroll bar: a box that scrolls sideways has content
  //     wider than itself.
  for (const el of [root, ...root.querySelectorAll("*")]) {
    const s = getComputedStyle(el);
    if (!["auto", "scroll"].includes(s.overflowX) || el.clientWidth === 0) continue;
    if (el.scrollWidth > el.clientWidth + 1 && visibleRect(el))
      problems.push(`horizontal scroll bar: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
  }

  // 2. Interactive elements over one another.
  const interactive = [
    ...root.querySelectorAll(
      "button, select, input:not([type=hidden]), textarea, a[href], [role=switch], [role=tab], [role=separator][tabindex]",
    ),
  ]
    .map((el) => ({ el, r: visibleRect(el) }))
    // A toast's own buttons are judged with the toast (4.).
    .filter((x) => x.r && getComputedStyle(x.el).pointerEvents !== "none" && !x.el.closest(".toast-container"));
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
  const GLYPH =
    /[\u2190-\u2191\u2193\u2195-\u21FF\u2300-\u23FF\u2460-\u27BF\u2B00-\u2BFF\uE000-\uF8FF]|\p{Extended_Pictographic}/u;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || !GLYPH.test(n.textContent) || !visibleRect(el) || el.closest("option, textarea, .caption-entry"))
      continue;
    problems.push(`glyph as icon: ${describe(el)}`);
  }
  for (const el of root.querySelectorAll("button")) {
    const face = el.textContent.trim();
    if (face && [...face].length <= 2 && /^[^\p{L}\p{N}]+$/u.test(face) && visibleRect(el))
      problems.push(`symbol as button face: ${describe(el)}`);
  }

  // 3. Contrast: text at 4.5:1 (3:1 when large), control edges at 3:1.
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1]
      .split(/[\s,/]+/)
      .filter(Boolean)
      .map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const pageBase = matchMedia("(prefers-color-scheme: dark)").matches
    ? { r: 47, g: 47, b: 47, a: 1 }
    : { r: 246, g: 246, b: 246, a: 1 };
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
    // Text faded out whole (a bar that hides itself) is not there to be read.
    const faded = opacityOf(el);
    if (faded < 0.05) continue;
    const seen = over({ ...fg, a: fg.a * faded }, bg);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.6 && Number(s.fontWeight) >= 700);
    const floor = large ? 3 : 4.5;
    const got = ratio(seen, bg);
    if (got < floor) problems.push(`contrast ${got.toFixed(2)}:1 < ${floor}: ${describe(el)}`);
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
    if (Math.max(edge, fill) < 3)
      problems.push(`control edge ${Math.max(edge, fill).toFixed(2)}:1 < 3: ${describe(el)}`);
  }
  // The focus ring, drawn outside the control, against what lies around it.
  const hex = (v) => {
    const m = v.trim().match(/^#([0-9a-f]{6})$/i);
    return m
      ? {
          r: parseInt(m[1].slice(0, 2), 16),
          g: parseInt(m[1].slice(2, 4), 16),
          b: parseInt(m[1].slice(4, 6), 16),
          a: 1,
        }
      : parse(v);
  };
  // The element with focus: the ring it draws now (its outline, else a box
  // shadow), against what lies under the ring (inside the box when the ring is
  // drawn inside its edge). The others, not focused, by the ring's colour.
  const focused = document.activeElement;
  const drawnRing = (el) => {
    const s = getComputedStyle(el);
    const width = parseFloat(s.outlineWidth) || 0;
    if (s.outlineStyle !== "none" && width > 0) {
      const color = parse(s.outlineColor);
      return color && { color, inside: (parseFloat(s.outlineOffset) || 0) <= -width };
    }
    if (s.boxShadow && s.boxShadow !== "none") {
      const m = s.boxShadow.match(/rgba?\([^)]*\)|#[0-9a-f]{3,8}\b/i);
      const color = m && hex(m[0]);
      return color && { color, inside: /\binset\b/.test(s.boxShadow) };
    }
    return null;
  };
  if (focused instanceof HTMLElement && focused !== document.body && root.contains(focused) && visibleRect(focused)) {
    const ring = drawnRing(focused);
    const under = ring && backgroundOf(focused, ring.inside);
    if (ring && under) {
      const got = ratio(over(ring.color, under), under);
      if (got < 3) problems.push(`focus ring drawn ${got.toFixed(2)}:1 < 3: ${describe(focused)}`);
    }
  }
  for (const el of root.querySelectorAll(
    "button, select, input:not([type=hidden]), textarea, [tabindex]:not([tabindex='-1'])",
  )) {
    if (el === focused || !visibleRect(el)) continue;
    const ring = hex(getComputedStyle(el).getPropertyValue("--focus-ring"));
    const outside = backgroundOf(el, false);
    if (!ring || !outside) continue;
    const got = ratio(over(ring, outside), outside);
    if (got < 3) problems.push(`focus ring ${got.toFixed(2)}:1 < 3: ${describe(el)}`);
  }

  // 4. Toasts, wherever the checked part is: opaque once shown, clear of the
  //    device bar, the language summary and the controls of an open dialog,
  //    drawn over by nothing, and an error headline a person can read (no
  //    code, no developer text).
  const toasts = [...document.querySelectorAll(".toast")].filter(
    (t) => !t.classList.contains("toast-exiting") && visibleRect(t),
  );
  if (toasts.length) {
    const openModals = [...document.querySelectorAll('[aria-modal="true"], [role="alertdialog"]')].filter(
      (m) => m.getClientRects().length > 0,
    );
    const CONTROL = "button, select, input:not([type=hidden]), textarea, a[href], [role=switch], [role=tab]";
    const guarded = openModals.length
      ? openModals.flatMap((m) => [...m.querySelectorAll(CONTROL)])
      : [...document.querySelectorAll('[data-testid="device-bar"], [data-testid="language-summary"]')];
    const controls = guarded
      .filter((el) => !el.closest(".toast-container") && getComputedStyle(el).pointerEvents !== "none")
      .map((el) => ({ el, r: visibleRect(el) }))
      .filter((x) => x.r);
    for (const t of toasts) {
      const where = describe(t.querySelector(".toast-title") ?? t);
      const seen = opacityOf(t);
      if (seen < 0.99) problems.push(`toast not opaque (opacity ${seen.toFixed(2)}): ${where}`);
      const fill = parse(getComputedStyle(t).backgroundColor);
      if (!fill || fill.a < 0.99)
        problems.push(`toast background shows through (alpha ${fill ? fill.a.toFixed(2) : 0}): ${where}`);
      const r = t.getBoundingClientRect();
      for (const c of controls) {
        const w = Math.min(r.right, c.r.right) - Math.max(r.left, c.r.left);
        const h = Math.min(r.bottom, c.r.bottom) - Math.max(r.top, c.r.top);
        if (w > 2 && h > 2)
          problems.push(
            `toast over ${c.el.matches(CONTROL) ? "a control" : "a guarded area"}: ${where} over ${describe(c.el)}`,
          );
      }
      // A headline cut by the pane beside or under the toast.
      const title = t.querySelector(".toast-title");
      if (title && (title.scrollWidth > title.clientWidth + 1 || title.scrollHeight > title.clientHeight + 1)) {
        if (!root.contains(title))
          problems.push(`cut text: ${describe(title)} (${title.scrollWidth} > ${title.clientWidth})`);
      }
      // Something drawn over the toast (a pane stacked above it) hides part of it.
      const box = visibleRect(t);
      if (box && (box.right - box.left < r.width - 2 || box.bottom - box.top < r.height - 2))
        problems.push(`toast cut by its container: ${where}`);
      if (box) {
        const inset = 4;
        const points = [
          [(box.left + box.right) / 2, (box.top + box.bottom) / 2],
          [box.left + inset, box.top + inset],
          [box.right - inset, box.top + inset],
          [box.left + inset, box.bottom - inset],
          [box.right - inset, box.bottom - inset],
        ];
        for (const [x, y] of points) {
          const top = document.elementFromPoint(x, y);
          if (top && !t.contains(top)) {
            problems.push(`toast covered by ${describe(top)}: ${where}`);
            break;
          }
        }
      }
      const headline = (title?.textContent ?? "").trim();
      if (/\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b/.test(headline)) problems.push(`error headline shows a code: ${where}`);
    }
  }

  // 5. A dialog lying under another one shows no scroll bar of its own: the
  //    real windows paint a lower layer's overlay scroll bar through the
  //    dialog over it.
  for (const lower of modals) {
    const lr = lower.getBoundingClientRect();
    const upper = modals.find((m) => {
      if (m === lower || m.contains(lower) || lower.contains(m)) return false;
      const r = m.getBoundingClientRect();
      const left = Math.max(lr.left, r.left),
        right = Math.min(lr.right, r.right);
      const top = Math.max(lr.top, r.top),
        bottom = Math.min(lr.bottom, r.bottom);
      if (right - left < 2 || bottom - top < 2) return false;
      const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
      return !!hit && m.contains(hit);
    });
    if (!upper) continue;
    for (const el of [lower, ...lower.querySelectorAll("*")]) {
      const st = getComputedStyle(el);
      if (st.display === "none" || !/(auto|scroll)/.test(st.overflowY + st.overflowX)) continue;
      if (el.scrollHeight <= el.clientHeight + 1 && el.scrollWidth <= el.clientWidth + 1) continue;
      problems.push(`covered dialog shows a scroll bar: ${describe(el)} under ${describe(upper)}`);
    }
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
  const overlaps = (a, b) =>
    Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const dialogs = [...document.querySelectorAll('[aria-modal="true"]')].filter(shown);
  const controls = "button, select, input:not([type=hidden]), textarea, a[href], [role=switch], [role=tab]";
  const guarded = (
    dialogs.length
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
      if (overlaps(r, box(g)))
        problems.push(
          `toast "${title}" lies over ${g.tagName.toLowerCase()} "${(g.getAttribute("aria-label") || g.textContent || g.dataset.testid || "").trim().slice(0, 30)}"`,
        );
    }
  }
  return problems;
}

/**
 * Waits (in Playwright) until the shown toasts have their place in the window
 * and no toast problem is left; fails with the problems still seen after 5 s.
 */
export async function settledToasts(page) {
  await page.locator(".toast-container[data-placement]").waitFor({ state: "attached" });
  const until = Date.now() + 5000;
  for (;;) {
    const left = await page.evaluate(toastProblems);
    if (!left.length) return;
    if (Date.now() > until) throw new Error(`toasts: ${left.join("; ")}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
