#!/usr/bin/env node
// Cost of one caption event in the main window: the host event through the
// conversation store's reducer to the updated caption view, measured in
// Chromium (playwright-core) on the built UI with the browser suite's fake
// shell. Runs once with 100 and once with 12,000 settled segments (a two-hour
// session) before the measured captions; reports p50/p99 per event and the
// ratio of the two runs, with the timeline filter on "all" and on "speak"
// (a filter that hides every measured caption).
//
//   cd ui && npm run build && node ../bench/ui/captions_bench.mjs [captions=300]
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "../../ui");
const { chromium } = createRequire(join(uiDir, "package.json"))("playwright-core");
const { serveDist } = await import(join(uiDir, "tests/browser/server.mjs"));
const { fakeShellInitScript } = await import(join(uiDir, "tests/browser/fake-shell.mjs"));

const CAPTIONS = Number(process.argv[2] ?? 300);
const SIZES = [100, 12_000];

function chromiumPath() {
  for (const c of [process.env.PARLANTO_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) if (c && existsSync(c)) return c;
  throw new Error("Chromium not found (set PARLANTO_CHROMIUM)");
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function run(browser, origin, settled, filter) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  await context.route("https://**.parlanto.test/**", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", headers: { "access-control-allow-origin": "*" }, body: '{"result":{}}' }),
  );
  const page = await context.newPage();
  await page.addInitScript((f) => localStorage.setItem("subtitle:timeline-filter", JSON.stringify(f)), filter);
  await page.addInitScript(fakeShellInitScript({ label: "main" }));
  await page.goto(origin + "/");
  await page.getByTestId("caption-view").waitFor();
  const times = await page.evaluate(
    async ([settled, captions, filter]) => {
      const shell = window.__FAKE_SHELL__;
      const emit = (event, payload) => shell.emit(event, payload, "main");
      // A macrotask hop: the view's microtask flush and effects have run.
      const channel = new MessageChannel();
      const settledTick = () => new Promise((r) => ((channel.port1.onmessage = () => r()), channel.port2.postMessage(0)));
      const scroller = document.querySelector(".caption-scroll");
      const sentence = "The quarterly figures were better than we expected in most regions";
      for (let i = 0; i < settled; i++) {
        emit("realtime-segment", { original: `${sentence} (${i})`, translated: `Die Quartalszahlen waren besser als erwartet (${i})` });
        if (i % 500 === 499) await settledTick();
      }
      await settledTick();
      void scroller.scrollHeight;
      const out = [];
      const timed = async (event, payload) => {
        const t0 = performance.now();
        emit(event, payload);
        await settledTick();
        void scroller.scrollHeight; // layout of the updated view
        out.push(performance.now() - t0);
      };
      for (let n = 0; n < captions; n++) {
        const id = `live-${n}`;
        const original = `Next we look at the budget for item ${n}`;
        await timed("realtime-caption-drafts", { segments: [{ id, original, revision: 1 }], sourceLang: "en", targetLang: "de" });
        await timed("realtime-draft-translation", { id, original, translated: `Als Nächstes das Budget für Punkt ${n}`, revision: 1 });
        await timed("realtime-segment", { id, original, translated: `Als Nächstes betrachten wir das Budget für Punkt ${n}.`, revision: 1 });
      }
      const shown = !!document.querySelector(`.caption-entry[data-id="live-${captions - 1}"]`);
      if (shown !== (filter === "all")) throw new Error(`the last caption is ${shown ? "" : "not "}shown`);
      return out;
    },
    [settled, CAPTIONS, filter],
  );
  await context.close();
  const sorted = [...times].sort((a, b) => a - b);
  return { settled, filter, events: times.length, p50: quantile(sorted, 0.5), p99: quantile(sorted, 0.99) };
}

const server = await serveDist(join(uiDir, "dist"));
const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  for (const filter of ["all", "speak"]) {
    const results = [];
    for (const settled of SIZES) results.push(await run(browser, server.origin, settled, filter));
    for (const r of results) {
      console.log(`[bench:captions] filter=${r.filter} settled=${r.settled} events=${r.events} p50_ms=${r.p50.toFixed(3)} p99_ms=${r.p99.toFixed(3)}`);
    }
    const [small, large] = results;
    console.log(`[bench:captions] filter=${filter} ratio_p50=${(large.p50 / small.p50).toFixed(2)} ratio_p99=${(large.p99 / small.p99).toFixed(2)} (aim: <= 1.2)`);
  }
} finally {
  await browser.close();
  await server.close();
}
