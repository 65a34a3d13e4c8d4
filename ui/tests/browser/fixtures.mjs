// Test data the browser suites share: a signed-in identity token in the fake
// shell's deployment, and a short WAV tone.
import { DEFAULT_DEPLOYMENT_CONFIG } from "./fake-shell.mjs";
import { pcm16Wav } from "../support/wav.mjs";

const b64url = (text) => Buffer.from(text).toString("base64url");

/** An unsigned identity token for `email`, issued for the fake shell's client. */
export function idToken(email) {
  const claims = {
    sub: "user-1",
    email,
    aud: DEFAULT_DEPLOYMENT_CONFIG.identity.clientId,
    iss: DEFAULT_DEPLOYMENT_CONFIG.identity.issuer,
    exp: Math.floor(Date.now() / 1000) + 3600,
  };
  return `${b64url('{"alg":"none"}')}.${b64url(JSON.stringify(claims))}.x`;
}

/** A 220 Hz tone as Base64 of a mono 16-bit WAV (one second at 24 kHz by default). */
export function toneWavBase64(seconds = 1, rate = 24000) {
  return pcm16Wav(rate, Math.round(seconds * rate), (i) =>
    Math.round(12000 * Math.sin((2 * Math.PI * 220 * i) / rate)),
  ).toString("base64");
}

/** Answers the identity provider's token refresh in the browser with a token for `email`. */
export function routeIdentity(context, email = "ada@example.test") {
  return context.route("https://id.parlanto.test/**", (route) =>
    route.fulfill({
      status: 200,
      contentType: "application/x-amz-json-1.1",
      headers: { "access-control-allow-origin": "*" },
      body: JSON.stringify({ AuthenticationResult: { IdToken: idToken(email) } }),
    }),
  );
}

/** Answers every service request in the browser with `result`. */
export function routeService(context, result = {}) {
  return context.route("https://api.parlanto.test/**", (route) =>
    route.fulfill({
      status: 200,
      contentType: "application/json",
      headers: { "access-control-allow-origin": "*" },
      body: JSON.stringify({ result }),
    }),
  );
}

/** A new page whose local storage is seeded once per tab; its page errors collect in `problems`. */
export async function seededPage(context, storage) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem("__seeded")) return;
    sessionStorage.setItem("__seeded", "1");
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  return { page, problems };
}
