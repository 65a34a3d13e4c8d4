// The service stand-in as pages meet it: CORS preflight for allowed origins
// (a scripted OPTIONS route replaces it), prefix routes, header checks by
// presence and value, and the record file.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { makeHome, startStandin } from "./lib/app.mjs";
import { suite } from "./lib/suite.mjs";

function call(standin, method, path, headers = {}) {
  const url = new URL(path, standin.baseUrl);
  return new Promise((resolve, reject) => {
    const req = request(url, { method, headers, ca: readFileSync(standin.caFile) }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

suite("standin", { app: null }, (test) => {
  test("page requests: CORS, prefix routes, header checks and the record file", async () => {
    const home = makeHome("parlanto-standin-");
    const standin = await startStandin(home.root, {
      scenario: {
        routes: [
          { method: "GET", path_prefix: "/v1/voices/", reply: { status: 200, json: { route: "voices" } } },
          { method: "GET", path_prefix: "/v1/voices/special/", reply: { status: 200, json: { route: "special" } } },
          { method: "GET", path: "/v1/voices/exact", reply: { status: 200, json: { route: "exact" } } },
          {
            method: "GET",
            path: "/v1/me",
            require_headers: { "x-client-version": "1.0.1", authorization: true },
            reply: { status: 200, json: { me: 1 } },
          },
          { method: "OPTIONS", path: "/v1/broken-preflight", reply: { status: 500, body: "no" } },
        ],
      },
      extraArgs: ["--allow-origin", "http://127.0.0.1:5173"],
    });
    try {
      const preflight = (path, origin) =>
        call(standin, "OPTIONS", path, {
          origin,
          "access-control-request-method": "GET",
          "access-control-request-headers": "authorization",
        });
      for (const origin of ["parlanto-app://localhost", "http://127.0.0.1:5173"]) {
        const r = await preflight("/v1/me", origin);
        assert.equal(r.status, 204, origin);
        assert.equal(r.headers["access-control-allow-origin"], origin);
        assert.equal(r.headers["access-control-allow-headers"], "authorization");
      }
      const stranger = await preflight("/v1/me", "https://elsewhere.example");
      assert.equal(stranger.status, 403);
      assert.equal(stranger.headers["access-control-allow-origin"], undefined);
      assert.equal((await preflight("/v1/broken-preflight", "parlanto-app://localhost")).status, 500);

      const route = async (path) => JSON.parse((await call(standin, "GET", path)).body).route;
      assert.equal(await route("/v1/voices/abc"), "voices");
      assert.equal(await route("/v1/voices/special/x"), "special");
      assert.equal(await route("/v1/voices/exact"), "exact");
      assert.equal((await call(standin, "GET", "/v1/voices")).status, 404);

      const missing = await call(standin, "GET", "/v1/me", {
        "x-client-version": "1.0.1",
        origin: "parlanto-app://localhost",
      });
      assert.equal(missing.status, 400);
      assert.match(missing.body, /missing header authorization/);
      assert.equal(missing.headers["access-control-allow-origin"], "parlanto-app://localhost");
      const wrong = await call(standin, "GET", "/v1/me", { "x-client-version": "0.9", authorization: "Bearer t" });
      assert.equal(JSON.parse(wrong.body).error.message, `header x-client-version is "0.9", expected "1.0.1"`);
      const ok = await call(standin, "GET", "/v1/me", { authorization: "Bearer t", "x-client-version": "1.0.1" });
      assert.equal(ok.status, 200);

      const recorded = standin.requests();
      assert.equal(recorded.length, 11);
      const last = recorded.at(-1);
      assert.deepEqual(Object.keys(last), ["method", "target", "path", "query", "headers", "body"]);
      assert.equal(last.path, "/v1/me");
      assert.ok(last.headers.some(([n, v]) => n.toLowerCase() === "authorization" && v === "Bearer t"));
    } finally {
      await standin.stop();
      rmSync(home.root, { recursive: true, force: true });
    }
  });
});
