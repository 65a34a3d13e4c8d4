// Sign-in steps of the native-window suites: a recording opener standing in
// for the system's URL handler, the account page, the website's redirect and
// the second launch that hands the deep link to the running application.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Child } from "./processes.mjs";
import { paths } from "./paths.mjs";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A stand-in for the system's URL handler: appends each URL to a file. */
export function recordingOpener(name) {
  const dir = mkdtempSync(join(tmpdir(), `parlanto-opener-${name}-`));
  const script = join(dir, "opener.sh");
  const log = join(dir, "opened.txt");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  return {
    script,
    urls: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
  };
}

export const header = (request, name) => request.headers.find(([n]) => n.toLowerCase() === name)?.[1];
export const claimsOf = (token) => JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));

/** Shows a workspace page by its name ("Resources" or "resources" for the saved-content page). */
export async function showPage(app, name) {
  const page = name.toLowerCase();
  await app.waitFor("main", `return !!document.querySelector('.workspace-nav-item[data-page="${page}"]');`, {
    what: "the workspace",
  });
  await app.click("main", `.workspace-nav-item[data-page="${page}"]`);
  await app.waitFor(
    "main",
    `return document.querySelector(".workspace-page")?.dataset.page === ${JSON.stringify(page)};`,
  );
}

/** Chooses the App language ("zh-Hans") in Settings › General, which stays shown with the choice focused. */
export async function chooseAppLanguage(app, code) {
  await showPage(app, "Settings");
  await app.click("main", '[data-testid="settings-tab-general"]');
  await app.waitFor("main", `return !!document.getElementById("app-language-select");`, {
    what: "the UI language choice",
  });
  await app.run(
    "main",
    `const s = document.getElementById("app-language-select"); s.focus();
     s.value = ${JSON.stringify(code)}; s.dispatchEvent(new Event("change", { bubbles: true }));`,
  );
}

/** Clicks "Sign in" and answers the sign-in URL the opener received. */
export async function startSignIn(app, opener) {
  const before = opener.urls().length;
  await app.waitFor("main", `return !!document.querySelector('[data-testid="account-sign-in"]:not([disabled])');`, {
    what: "the sign-in button",
  });
  await app.click("main", '[data-testid="account-sign-in"]');
  await app.waitFor("main", `return !!document.querySelector('[data-testid="account-signing-in"]');`, {
    what: "signing in",
  });
  for (let i = 0; i < 100 && opener.urls().length === before; i++) await sleep(100);
  const urls = opener.urls();
  assert.equal(urls.length, before + 1, "the opener received one URL");
  return new URL(urls.at(-1));
}

/** The website's part: GET the sign-in URL; answers the deep link it redirects to. */
export async function websiteCallback(app, signInUrl) {
  const reply = await app.standin.call("GET", signInUrl.pathname + signInUrl.search);
  assert.equal(reply.status, 302);
  assert.match(reply.headers.location, /^parlanto:\/\/auth\/callback\?code=[^&]+&state=/);
  return reply.headers.location;
}

/** Starts `parlanto` again with `args`, as the system does for a deep link; it hands them over and ends. */
export async function secondLaunch(app, ...args) {
  const child = new Child("second-launch", paths.parlanto, args, { env: app.env });
  const exit = await Promise.race([child.exited, sleep(30_000).then(() => null)]);
  if (!exit) {
    await child.stop();
    throw new Error("the second launch did not end:\n" + child.lines.join("\n"));
  }
  assert.equal(exit.code, 0, child.lines.join("\n"));
}

/** Signs in through the whole browser road; ends on the account page. */
export async function signIn(app, opener) {
  await showPage(app, "Account");
  const signInUrl = await startSignIn(app, opener);
  await secondLaunch(app, await websiteCallback(app, signInUrl));
  await app.waitFor("main", `return !!document.querySelector('[data-testid="account-email"]');`, { what: "signed in" });
}
