// Sign-in and service connection in Chromium against the service stand-in over
// HTTPS (tools/parlanto-service-standin --tls --account), with the fake shell
// standing in for the desktop host.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { SkipTest } from "./suite.mjs";
import { standinBinary, standinReady } from "../support/standin.mjs";

/** Starts the stand-in with TLS and the account routes; resolves once it is ready. */
export async function startStandin(pageOrigin) {
  const binary = standinBinary();
  if (!binary) throw new SkipTest("the service stand-in is not built (build target parlanto-service-standin)");
  const child = spawn(binary, ["--tls", "--account", "--allow-origin", pageOrigin], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const info = await standinReady(child);
  const ca = readFileSync(info.ca_file);
  const call = (method, path, body, headers = {}) =>
    new Promise((resolveCall, reject) => {
      const url = new URL(path, info.base_url);
      const req = request(url, { method, ca, headers: { "content-type": "application/json", ...headers } }, (res) => {
        let data = "";
        res.on("data", (c) => (data += c));
        res.on("end", () => resolveCall({ status: res.statusCode, headers: res.headers, body: data }));
      });
      req.on("error", reject);
      if (body !== undefined) req.write(typeof body === "string" ? body : JSON.stringify(body));
      req.end();
    });
  return {
    ...info,
    call,
    requests: async () => JSON.parse((await call("GET", "/__control/requests")).body),
    control: (path, body) => call("POST", `/__control/${path}`, body),
    stop: () =>
      new Promise((r) => {
        child.once("exit", r);
        child.kill("SIGTERM");
      }),
  };
}

export function deploymentFor(standin) {
  return {
    schemaVersion: 1,
    revision: 1,
    apiBaseUrl: standin.base_url,
    websiteUrl: standin.base_url,
    identity: { issuer: standin.issuer, clientId: standin.client_id },
  };
}

const LABELS = {
  en: { account: "Account", help: "Help" },
  "zh-Hans": { account: "账户", help: "帮助" },
  ja: { account: "アカウント", help: "ヘルプ" },
};

export function registerAccountSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `${name}.png`) });

  async function openMain(context, shellOptions, storage = {}) {
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    await page.addInitScript(fakeShellInitScript({ label: "main", ...shellOptions }));
    await page.goto(server.origin + "/");
    await page.getByTestId("main-view").waitFor();
    return { page, problems };
  }

  const nav = (page, name) => page.locator(".workspace-nav-item", { hasText: name }).first().click();

  test("sign-in against the stand-in: browser page, callback twice, one exchange, token pushed, e-mail shown as text", async () => {
    const standin = await startStandin(server.origin);
    server.allowConnect(standin.base_url);
    const markup = "<img src=x onerror=window.__pwned=1>@example.test";
    await standin.control("scenario", { email: markup });
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 800, height: 600 } });
    try {
      const { page, problems } = await openMain(context, { deploymentConfig: deploymentFor(standin) });
      await nav(page, "Account");
      await page.getByTestId("account-sign-in").waitFor();
      await shot(page, "account-signed-out-standin");
      await page.getByTestId("account-sign-in").click();
      await page.getByTestId("account-signing-in").waitFor();

      const opened = await page.evaluate(() =>
        window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "plugin:opener|open_url").map((c) => c.args.url),
      );
      assert.equal(opened.length, 1);
      const signInUrl = new URL(opened[0]);
      assert.equal(signInUrl.origin + signInUrl.pathname, `${standin.base_url}/auth`);
      assert.deepEqual([...signInUrl.searchParams.keys()], ["desktop", "lang", "state", "code_challenge"]);
      assert.equal(signInUrl.searchParams.get("lang"), "en");

      // The browser's part: the website answers with the deep link.
      const website = await standin.call("GET", signInUrl.pathname + signInUrl.search);
      assert.equal(website.status, 302);
      const callback = website.headers.location;
      assert.match(callback, /^parlanto:\/\/auth\/callback\?code=[^&]+&state=/);

      // The deep link arrives twice (launch and event).
      await page.evaluate((url) => {
        window.__FAKE_SHELL__.emit("deep-link://new-url", [url], "main");
        window.__FAKE_SHELL__.emit("deep-link://new-url", [url], "main");
      }, callback);
      await page.getByTestId("account-email").waitFor();
      assert.equal(await page.getByTestId("account-email").textContent(), markup);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator(".account-page img").count(), 0);

      const requests = await standin.requests();
      assert.equal(requests.filter((r) => r.path === "/v1/auth/desktop/exchange" && r.method === "POST").length, 1);

      const calls = await page.evaluate(() => window.__FAKE_SHELL__.calls);
      const stored = calls.filter((c) => c.cmd === "store_desktop_auth_secret");
      assert.equal(stored.length, 1);
      assert.ok(
        calls.some((c) => c.cmd === "read_desktop_auth_secret" && c.result === stored[0].args.value),
        "secret read back",
      );
      const pushed = calls.filter((c) => c.cmd === "set_server_auth_token").map((c) => c.args.token);
      const idToken = pushed.at(-1);
      assert.equal(idToken.split(".").length, 3);
      const claims = JSON.parse(Buffer.from(idToken.split(".")[1], "base64url").toString());
      assert.equal(claims.email, markup);

      // The probe after sign-in carries both auth headers and the device id.
      await page.waitForFunction(() => true);
      const boot = (await standin.requests()).filter((r) => r.path === "/v1/client/bootstrap" && r.method === "GET");
      const signedBoot = boot.find((r) =>
        r.headers.some(([k, v]) => k.toLowerCase() === "authorization" && v === `Bearer ${idToken}`),
      );
      assert.ok(signedBoot, "a bootstrap with the token");
      const header = (name) => signedBoot.headers.find(([k]) => k.toLowerCase() === name)?.[1];
      assert.equal(header("x-parlanto-auth-token"), idToken);
      assert.equal(header("x-device-id"), "5f1c".repeat(16));
      assert.equal(header("x-parlanto-user-id"), claims.sub);
      await shot(page, "account-signed-in-standin");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await standin.stop();
    }
  });

  // The hint to finish in the browser stays while the sign-in waits for the
  // browser, past a toast's usual lifetime, and goes when the sign-in ends:
  // signed in, refused by the provider, timed out, or cancelled. The page's
  // clock is the test's, so five minutes pass at once.
  test("the sign-in hint stays until the sign-in ends: signed in, failed, timed out or cancelled", async () => {
    const standin = await startStandin(server.origin);
    server.allowConnect(standin.base_url);
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 800, height: 600 } });
    try {
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (error) => problems.push(String(error)));
      await page.clock.install();
      await page.addInitScript(fakeShellInitScript({ label: "main", deploymentConfig: deploymentFor(standin) }));
      await page.goto(server.origin + "/");
      await page.getByTestId("main-view").waitFor();
      await nav(page, "Account");
      const hint = page.locator(".toast:not(.toast-exiting)", { hasText: "Continue in your browser" });
      const signInUrls = () =>
        page.evaluate(() =>
          window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "plugin:opener|open_url").map((c) => c.args.url),
        );
      const startSignIn = async () => {
        const before = (await signInUrls()).length;
        await page.getByTestId("account-sign-in").click();
        await page.getByTestId("account-signing-in").waitFor();
        await page.waitForFunction(
          (n) => window.__FAKE_SHELL__.calls.filter((c) => c.cmd === "plugin:opener|open_url").length > n,
          before,
        );
        await hint.waitFor();
        // Well past a toast's lifetime, still waiting for the browser: the hint stays.
        await page.clock.runFor(60_000);
        assert.equal(await hint.count(), 1, "the hint stays while the browser step runs");
        return new URL((await signInUrls()).at(-1));
      };
      const hintGone = () => hint.waitFor({ state: "detached" });
      const deepLink = (url) =>
        page.evaluate((u) => window.__FAKE_SHELL__.emit("deep-link://new-url", [u], "main"), url);

      // Signed in.
      let signInUrl = await startSignIn();
      await shot(page, "account-sign-in-hint");
      const website = await standin.call("GET", signInUrl.pathname + signInUrl.search);
      await deepLink(website.headers.location);
      await page.getByTestId("account-email").waitFor();
      await hintGone();
      await page.getByTestId("account-sign-out").click();
      await page.getByTestId("account-sign-in").waitFor();

      // Refused by the provider.
      signInUrl = await startSignIn();
      await deepLink(`parlanto://auth/callback?error=access_denied&state=${signInUrl.searchParams.get("state")}`);
      await page.getByTestId("account-error").waitFor();
      await hintGone();

      // Timed out.
      await startSignIn();
      await page.clock.runFor(300_000);
      assert.equal(await page.getByTestId("account-error").textContent(), "Sign-in took too long. Please try again.");
      await hintGone();

      // Cancelled.
      await startSignIn();
      await page.getByTestId("account-cancel").click();
      await hintGone();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await standin.stop();
    }
  });

  for (const uiLang of ["en", "zh-Hans", "ja"]) {
    for (const scheme of ["light", "dark"]) {
      test(`account and service connection pages (${uiLang}, ${scheme})`, async () => {
        const standin = await startStandin(server.origin);
        server.allowConnect(standin.base_url);
        const storage = { "parlanto:app-language": uiLang };
        try {
          // Signed out, service unreachable.
          const offline = await browser.newContext({
            ignoreHTTPSErrors: true,
            colorScheme: scheme,
            viewport: { width: 800, height: 600 },
          });
          const dead = { ...deploymentFor(standin), apiBaseUrl: "https://127.0.0.1:9" };
          const a = await openMain(offline, { deploymentConfig: dead }, storage);
          await nav(a.page, LABELS[uiLang].account);
          await a.page.getByTestId("account-sign-in").waitFor();
          await shot(a.page, `account-signed-out-${uiLang}-${scheme}`);
          await nav(a.page, LABELS[uiLang].help);
          await a.page.locator('[data-testid="service-connection-badge"][data-status="offline"]').waitFor();
          await a.page.getByTestId("service-connection-checked").waitFor();
          await shot(a.page, `help-offline-${uiLang}-${scheme}`);
          await offline.close();

          // Signed in silently from a stored refresh token, service connected.
          const verifier = "v".repeat(43);
          const challenge = Buffer.from(
            await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)),
          ).toString("base64url");
          const site = await standin.call("GET", `/auth?desktop=1&state=s&code_challenge=${challenge}`);
          const code = /code=([^&]+)/.exec(site.headers.location)[1];
          const exchanged = JSON.parse(
            (await standin.call("POST", "/v1/auth/desktop/exchange", { code, state: "s", codeVerifier: verifier }))
              .body,
          );
          const online = await browser.newContext({
            ignoreHTTPSErrors: true,
            colorScheme: scheme,
            viewport: { width: 800, height: 600 },
          });
          const b = await openMain(
            online,
            { deploymentConfig: deploymentFor(standin), secrets: { refresh_token: exchanged.result.refreshToken } },
            storage,
          );
          await nav(b.page, LABELS[uiLang].account);
          await b.page.getByTestId("account-email").waitFor();
          await shot(b.page, `account-signed-in-${uiLang}-${scheme}`);
          await nav(b.page, LABELS[uiLang].help);
          await b.page.locator('[data-testid="service-connection-badge"][data-status="connected"]').waitFor();
          await shot(b.page, `help-connected-${uiLang}-${scheme}`);
          assert.deepEqual(b.problems, []);
          await online.close();
        } finally {
          await standin.stop();
        }
      });
    }
  }
}
