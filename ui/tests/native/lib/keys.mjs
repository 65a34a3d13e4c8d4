// Keys as a person presses them in the real windows (WebDriver key actions on
// whatever has focus), and what focus rests on afterwards.

export const KEY = { space: " ", enter: "\uE007" };

/** Presses `keys` one after the other on whatever has focus in window `label`. */
export async function press(app, label, ...keys) {
  await app.window(label);
  const actions = keys.flatMap((k) => [
    { type: "keyDown", value: k },
    { type: "keyUp", value: k },
  ]);
  await app.wd.session("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await app.wd.session("DELETE", "/actions").catch(() => {});
}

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
