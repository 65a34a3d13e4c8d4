// The rule of an open modal dialog, as the window suites hold it: while one
// is open, focus never goes outside the top one. Page scripts for
// app.run(label, ...): a recorder, installed the first time it runs in a
// page, notes every focus the page gives outside the top dialog while one is
// open, however soon it is taken back; the test's own moves of focus
// (`byTest`) do not count.

/**
 * The top open modal dialog: topDialog() answers it or null, dialogName(d)
 * its name, focusName(el) the name of a focused element. A dialog under
 * another is marked covered by the page's modal stack (the update gate marks
 * its own box).
 */
export const TOP_DIALOG = `
  const MODAL = '[role="dialog"][aria-modal="true"], [role="alertdialog"][aria-modal="true"]';
  const topDialog = () => {
    const open = [...document.querySelectorAll(MODAL)].filter((d) => d.isConnected && d.getClientRects().length > 0);
    const inner = open.filter((d) => !open.some((o) => o !== d && d.contains(o)));
    const uncovered = inner.filter((d) => !d.matches("[data-modal-covered], [data-modal-covered] > *"));
    return (uncovered.length ? uncovered : inner).at(-1) ?? null;
  };
  const squeeze = (s, n) => (s || "").trim().replace(/\\s+/g, " ").slice(0, n);
  const dialogName = (d) => squeeze(d.getAttribute("aria-label") || (d.getAttribute("aria-labelledby") && document.getElementById(d.getAttribute("aria-labelledby"))?.textContent) || d.dataset.testid, 50);
  const focusName = (a) => squeeze(a.getAttribute("aria-label") || a.textContent || a.getAttribute("title") || a.dataset.testid || a.tagName, 60);`;

/**
 * Answers { escaped, outside }: the focuses the page gave outside the top
 * dialog since the last call whose dialog is still open (one that closed gave
 * focus back behind it, as it should), each { dialog, at }; and, when focus
 * rests outside the open dialog now, { dialog, at }, else null.
 */
export const DIALOG_ESCAPES = `${TOP_DIALOG}
  if (!window.__dialogEscapes) {
    window.__dialogEscapes = [];
    document.addEventListener("focusin", (e) => {
      const d = topDialog();
      if (!d || window.__focusByTest || !(e.target instanceof Element) || d.contains(e.target)) return;
      window.__dialogEscapes.push({ dialog: d, name: dialogName(d), at: focusName(e.target) });
    }, true);
  }
  const open = (d) => d.isConnected && d.getClientRects().length > 0;
  const escaped = window.__dialogEscapes.splice(0).filter((x) => open(x.dialog)).map((x) => ({ dialog: x.name, at: x.at }));
  const top = topDialog();
  const a = document.activeElement;
  const rests = !!top && !!a && a !== document.body && a !== document.documentElement && !top.contains(a);
  return { escaped, outside: rests ? { dialog: dialogName(top), at: focusName(a) } : null };`;

/** A page script that moves focus itself (where a walk starts), not counted as the page's. */
export const byTest = (script) =>
  `window.__focusByTest = true; try { ${script} } finally { window.__focusByTest = false; }`;
