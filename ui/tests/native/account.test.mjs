// Sign-in in the real application: the browser opening goes to a recording
// opener, the website's answer comes back as a second launch with the deep
// link, the page exchanges the code with the stand-in and pushes the minted
// token to the host, whose service requests then carry it; a revoked token is
// refreshed through the host's refresh request; a restart signs in from the
// Keychain; every callback that can arrive ends where the page shows it and a
// screen reader hears it; without a Secret Service the sign-in lasts for the
// session only, and a main window rebuilt later does not replay the used
// callback.
import assert from "node:assert/strict";
import { listenOnBus } from "./lib/atspi.mjs";
import { paths } from "./lib/paths.mjs";
import { runToEnd } from "./lib/processes.mjs";
import {
  claimsOf,
  header,
  recordingOpener,
  secondLaunch,
  showPage,
  sleep,
  startSignIn,
  websiteCallback,
} from "./lib/signin.mjs";
import { suite } from "./lib/suite.mjs";

const exchanges = (app) =>
  app.standin.requests().filter((r) => r.method === "POST" && r.path === "/v1/auth/desktop/exchange");
const providerCalls = (app, operation) =>
  app.standin
    .requests()
    .filter((r) => r.method === "POST" && r.path === "/" && header(r, "x-amz-target")?.endsWith(`.${operation}`));
const translations = (app) => app.standin.requests().filter((r) => r.method === "POST" && r.path === "/v1/translate");

const TRANSLATE_ROUTE = {
  method: "POST",
  path: "/v1/translate",
  require_token: true,
  reply: { status: 200, json: { result: { translatedText: "Hallo Welt" } } },
};

const opener = recordingOpener("account");

suite(
  "account",
  {
    app: { account: true, env: { PARLANTO_OPENER: opener.script }, scenario: { routes: [TRANSLATE_ROUTE] } },
  },
  (test) => {
    let mintedToken;

    test("sign-in through the browser and a second launch with the callback", async ({ app }) => {
      await showPage(app, "Account");
      await app.screenshot("main", "account-signed-out");
      const signInUrl = await startSignIn(app, opener);
      assert.equal(signInUrl.origin + signInUrl.pathname, `${app.standin.baseUrl}/auth`);
      assert.deepEqual([...signInUrl.searchParams.keys()], ["desktop", "lang", "state", "code_challenge"]);
      assert.equal(signInUrl.searchParams.get("desktop"), "1");
      assert.equal(signInUrl.searchParams.get("lang"), "en");
      const callback = await websiteCallback(app, signInUrl);

      // The system starts the application again with the link; the running one gets it, twice over.
      await secondLaunch(app, callback);
      await secondLaunch(app, callback);
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="account-email"]')?.innerText === "ada@example.test";`,
        {
          what: "the e-mail on the account page",
        },
      );
      await sleep(300);
      await app.screenshot("main", "account-signed-in");
      assert.equal(exchanges(app).length, 1, "one code exchange");
      assert.equal(
        await app.run("main", `return !!document.querySelector('[data-testid="account-session-only"]');`),
        false,
      );
      // The page's own service calls carry the token too.
      const bootstrap = app.standin
        .requests()
        .filter((r) => r.path === "/v1/client/bootstrap")
        .at(-1);
      assert.ok(bootstrap && header(bootstrap, "authorization")?.startsWith("Bearer "), "a signed-in bootstrap");
      assert.ok(header(bootstrap, "x-device-id"));
      // Nothing secret in the application's output.
      const code = new URL(callback).searchParams.get("code");
      assert.ok(!app.output.some((l) => l.includes(code)), "the one-time code is not printed");
    });

    test("a translation from the page reaches the service with the minted token", async ({ app }) => {
      const answer = await app.invoke("main", "translate", { text: "Hello world", targetLang: "de", sourceLang: "en" });
      assert.deepEqual(answer, { ok: "Hallo Welt" });
      const sent = translations(app).at(-1);
      mintedToken = header(sent, "authorization").slice("Bearer ".length);
      assert.equal(header(sent, "x-parlanto-auth-token"), mintedToken);
      const claims = claimsOf(mintedToken);
      assert.equal(claims.email, "ada@example.test");
      assert.equal(claims.aud, app.standin.clientId);
      assert.ok(!app.output.some((l) => l.includes(mintedToken)), "the token is not printed");
    });

    test("a revoked token: the host asks the page, the page refreshes and the resend passes", async ({ app }) => {
      assert.ok(mintedToken, "needs the previous test");
      const refreshesBefore = providerCalls(app, "GetTokensFromRefreshToken").length;
      const revoked = await app.standin.control("revoke", { token: mintedToken });
      assert.equal(revoked.status, 200, revoked.body);
      const answer = await app.invoke("main", "translate", { text: "Hello world", targetLang: "de", sourceLang: "en" });
      assert.deepEqual(answer, { ok: "Hallo Welt" });
      const [refused, resent] = translations(app).slice(-2);
      assert.equal(header(refused, "authorization"), `Bearer ${mintedToken}`);
      const fresh = header(resent, "authorization").slice("Bearer ".length);
      assert.notEqual(fresh, mintedToken);
      assert.equal(claimsOf(fresh).email, "ada@example.test");
      assert.equal(providerCalls(app, "GetTokensFromRefreshToken").length, refreshesBefore + 1, "one silent refresh");
      assert.ok(app.output.some((l) => l.includes("[server-auth] retrying after 401 with refreshed token")));
    });

    test("a restart signs in silently from the Keychain", async ({ app }) => {
      const exchangesBefore = exchanges(app).length;
      const refreshesBefore = providerCalls(app, "GetTokensFromRefreshToken").length;
      await app.restart(paths.parlanto);
      await showPage(app, "Account");
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="account-email"]')?.innerText === "ada@example.test";`,
        {
          what: "the e-mail after the restart",
        },
      );
      await app.screenshot("main", "account-after-restart");
      assert.equal(exchanges(app).length, exchangesBefore, "no new sign-in");
      assert.equal(providerCalls(app, "GetTokensFromRefreshToken").length, refreshesBefore + 1);
      const answer = await app.invoke("main", "translate", { text: "Hello world", targetLang: "de", sourceLang: "en" });
      assert.deepEqual(answer, { ok: "Hallo Welt" });
    });

    // Each callback that can arrive ends where the page shows it and a
    // screen reader hears it: a failure as the error line (an alert), a
    // superseded one not at all, the good one as "Signed in".
    test("every sign-in callback ends in a state the page shows and a screen reader is told", async ({ app }) => {
      const revokesBefore = providerCalls(app, "RevokeToken").length;
      await app.click("main", '[data-testid="account-sign-out"]');
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-sign-in"]');`, {
        what: "signed out",
      });
      assert.equal(providerCalls(app, "RevokeToken").length, revokesBefore + 1, "the refresh token is revoked");
      const bus = await listenOnBus();
      try {
        const failed = "Sign-in could not be completed. Please try again.";
        const pending = "parlanto:desktop-oauth-pending-v1";
        const failures = [
          { name: "an unknown state", callback: () => "parlanto://auth/callback?code=planted&state=someone-elses" },
          {
            name: "the provider's error",
            callback: (url) =>
              `parlanto://auth/callback?error=access_denied&error_description=Denied&state=${url.searchParams.get("state")}`,
          },
          {
            name: "a code the service refuses",
            callback: (url) => `parlanto://auth/callback?code=never-issued&state=${url.searchParams.get("state")}`,
            exchanged: 1,
          },
          {
            name: "an attempt older than 10 minutes",
            callback: async (url) => {
              await app.run(
                "main",
                `const record = JSON.parse(localStorage.getItem(${JSON.stringify(pending)}));
                 record.createdAt -= 600001;
                 localStorage.setItem(${JSON.stringify(pending)}, JSON.stringify(record));`,
              );
              return websiteCallback(app, url);
            },
          },
        ];
        for (const { name, callback, exchanged = 0 } of failures) {
          const signInUrl = await startSignIn(app, opener);
          const link = await callback(signInUrl);
          const exchangesBefore = exchanges(app).length;
          const from = bus.mark();
          await secondLaunch(app, link);
          await bus.announcement(failed, { from, what: `the failure after ${name}` });
          assert.deepEqual(
            await app.run(
              "main",
              `return {
                 error: document.querySelector('[data-testid="account-error"]')?.innerText ?? null,
                 signInButton: !!document.querySelector('[data-testid="account-sign-in"]:not([disabled])'),
                 signingIn: !!document.querySelector('[data-testid="account-signing-in"]'),
               };`,
            ),
            { error: failed, signInButton: true, signingIn: false },
            `the account page after ${name}`,
          );
          // Refused before the exchange, the attempt's record goes with it.
          if (!exchanged)
            assert.equal(await app.run("main", `return localStorage.getItem(${JSON.stringify(pending)});`), null);
          assert.equal(exchanges(app).length, exchangesBefore + exchanged, `exchanges for ${name}`);
        }
        await app.screenshot("main", "account-callback-failed");

        // A callback of a cancelled attempt is ignored; the attempt after it goes on and signs in.
        const cancelledUrl = await startSignIn(app, opener);
        await app.click("main", '[data-testid="account-cancel"]');
        await app.waitFor(
          "main",
          `return !!document.querySelector('[data-testid="account-sign-in"]:not([disabled])');`,
          {
            what: "the sign-in cancelled",
          },
        );
        const cancelledLink = await websiteCallback(app, cancelledUrl);
        const signInUrl = await startSignIn(app, opener);
        const received = () => app.output.filter((l) => l.includes("[desktop-auth] callback received")).length;
        const receivedBefore = received();
        const exchangesBefore = exchanges(app).length;
        const from = bus.mark();
        await secondLaunch(app, cancelledLink);
        for (const deadline = Date.now() + 30_000; received() === receivedBefore; await sleep(100))
          if (Date.now() > deadline) throw new Error("the cancelled attempt's callback was not received");
        // Nothing to wait for when nothing happens: hold a moment, then look.
        await sleep(1000);
        assert.equal(
          await app.run("main", `return !!document.querySelector('[data-testid="account-signing-in"]');`),
          true,
          "still signing in after the cancelled attempt's callback",
        );
        await secondLaunch(app, await websiteCallback(app, signInUrl));
        await app.waitFor(
          "main",
          `return document.querySelector('[data-testid="account-email"]')?.innerText === "ada@example.test";`,
        );
        await bus.announcement("Signed in", { from, what: "the sign-in" });
        assert.deepEqual(
          bus.announcements(from).filter((a) => a.text.includes(failed)),
          [],
          "no failure told for the cancelled attempt's callback",
        );
        assert.equal(exchanges(app).length, exchangesBefore + 1, "only the current attempt's code is exchanged");
      } finally {
        await bus.stop();
      }
    });
  },
);

const openerNoKeyring = recordingOpener("no-keyring");

suite(
  "account-no-keyring",
  {
    app: {
      account: true,
      keyring: false,
      // No session bus either, so no Secret Service can be started on demand.
      env: {
        PARLANTO_OPENER: openerNoKeyring.script,
        DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/parlanto-test-bus",
      },
    },
  },
  (test) => {
    test("without a Secret Service the sign-in is kept for the session only", async ({ app }) => {
      await showPage(app, "Account");
      const signInUrl = await startSignIn(app, openerNoKeyring);
      await secondLaunch(app, await websiteCallback(app, signInUrl));
      await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="account-email"]')?.innerText === "ada@example.test";`,
      );
      const note = await app.waitFor(
        "main",
        `return document.querySelector('[data-testid="account-session-only"]')?.innerText;`,
        {
          what: "the session-only note",
        },
      );
      assert.equal(note, "Your sign-in is kept only until Parlanto quits.");
      await app.screenshot("main", "account-session-only");
    });

    // The deep link was delivered once; the page of a rebuilt main window must
    // not get it again (it would fail verification and show the sign-in error
    // to someone who did nothing).
    test("a main window rebuilt after the sign-in does not handle the used callback again", async ({ app }) => {
      const received = () => app.output.filter((l) => l.includes("[desktop-auth] callback received")).length;
      const before = received();
      const closed = await runToEnd(paths.x11Close, ["Parlanto"]);
      assert.equal(closed.code, 0, closed.lines.join("\n"));
      const deadline = Date.now() + 30_000;
      for (;;) {
        const tree = await runToEnd("xwininfo", ["-root", "-children"]);
        if (!tree.lines.some((l) => /^\s+0x[0-9a-f]+ "Parlanto": \(/.test(l))) break;
        if (Date.now() > deadline) throw new Error("the main window did not close");
        await sleep(150);
      }
      app.handles.delete("main");
      await secondLaunch(app);
      await app.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`, {
        what: "the rebuilt main view",
        timeoutMs: 60_000,
      });
      assert.deepEqual(
        await app.invoke("main", "plugin:deep-link|get_current"),
        { ok: null },
        "nothing left to deliver",
      );
      await showPage(app, "Account");
      await app.waitFor("main", `return !!document.querySelector('[data-testid="account-sign-in"]:not([disabled])');`, {
        what: "the sign-in button",
      });
      // Nothing to wait for when nothing happens: hold a moment, then look.
      await sleep(1500);
      assert.equal(received(), before, "no callback handled by the rebuilt page");
      assert.equal(
        await app.run("main", `return !!document.querySelector('[data-testid="account-error"]');`),
        false,
        "no sign-in error",
      );
      await app.screenshot("main", "account-rebuilt-main");
    });
  },
);
