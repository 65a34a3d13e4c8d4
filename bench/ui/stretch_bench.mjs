#!/usr/bin/env node
// Typed-speech pace benchmark: stretches 30 s of 24 kHz mono speech-like audio
// at "slow" and "normal" in Debian's Chromium and reports the time per audio
// second (p50/p99 over the runs), the longest main-thread block (the longest
// task the page ran, from the browser's long-task entries of 50 ms or more; 0
// when there was none) and the longest gap between zero-delay timers while a
// stretch ran (which a busy machine lengthens too). Run from the repository root: node bench/ui/stretch_bench.mjs [runs]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "../../ui");
const require = createRequire(join(uiDir, "package.json"));
const { chromium } = require("playwright-core");
const { build } = await import(require.resolve("vite"));

const runs = Number(process.argv[2] ?? 15);
const out = mkdtempSync(join(tmpdir(), "parlanto-stretch-bench-"));
await build({
  root: uiDir,
  logLevel: "warn",
  configFile: false,
  build: {
    outDir: out,
    emptyOutDir: true,
    target: "es2022",
    lib: { entry: join(uiDir, "src/queue/stretch.ts"), formats: ["es"], fileName: "stretch" },
  },
});
// Every file of the build, the worker's chunk under assets/ included.
const files = {};
for (const name of require("node:fs").readdirSync(out, { recursive: true })) {
  const path = join(out, name);
  if (require("node:fs").statSync(path).isFile()) files[`/${name}`] = readFileSync(path);
}

const server = createServer((req, res) => {
  const body = files[req.url];
  if (req.url === "/") {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>stretch bench</title>");
  } else if (body) {
    res.writeHead(200, { "content-type": "text/javascript" });
    res.end(body);
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.PARLANTO_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const page = await browser.newPage();
  await page.goto(origin + "/");
  const result = await page.evaluate(async (runs) => {
    const { encodePcm16Wav, stretchTypedSpeech } = await import("/stretch.js");
    const rate = 24000;
    const frames = 30 * rate;
    const samples = new Float32Array(frames);
    for (let i = 0; i < frames; i++) {
      const syllable = 0.5 + 0.5 * Math.sin((2 * Math.PI * 4 * i) / rate);
      samples[i] = 0.3 * syllable * (Math.sin((2 * Math.PI * 140 * i) / rate) + 0.4 * Math.sin((2 * Math.PI * 280 * i) / rate));
    }
    const bytes = encodePcm16Wav(samples, 1, rate);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    const wav = btoa(binary);
    await stretchTypedSpeech(wav, "slow"); // loads the processor and warms up
    const report = {};
    for (const speed of ["slow", "normal"]) {
      const perSecond = [];
      let longestBlock = 0;
      // Tasks the page itself ran for 50 ms or more (the browser's long-task
      // entries): unlike the timer gaps, a busy machine that keeps the page
      // waiting for a core does not count here.
      let longestTask = 0;
      const observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) longestTask = Math.max(longestTask, e.duration);
      });
      observer.observe({ type: "longtask" });
      for (let r = 0; r < runs; r++) {
        let last = performance.now();
        let ticking = true;
        const tick = () => {
          const now = performance.now();
          longestBlock = Math.max(longestBlock, now - last);
          last = now;
          if (ticking) setTimeout(tick, 0);
        };
        setTimeout(tick, 0);
        const start = performance.now();
        await stretchTypedSpeech(wav, speed);
        const took = performance.now() - start;
        ticking = false;
        perSecond.push(took / 30);
      }
      await new Promise((r) => setTimeout(r, 100));
      for (const e of observer.takeRecords()) longestTask = Math.max(longestTask, e.duration);
      observer.disconnect();
      perSecond.sort((a, b) => a - b);
      const pick = (q) => perSecond[Math.min(perSecond.length - 1, Math.ceil(q * perSecond.length) - 1)];
      report[speed] = { p50: pick(0.5), p99: pick(0.99), longestBlockMs: longestBlock, longestTaskMs: longestTask };
    }
    return report;
  }, runs);
  for (const [speed, r] of Object.entries(result)) {
    console.log(`[bench] stretch speed=${speed} runs=${runs} ms_per_audio_second_p50=${r.p50.toFixed(2)} p99=${r.p99.toFixed(2)} longest_main_thread_block_ms=${r.longestTaskMs.toFixed(1)} longest_timer_gap_ms=${r.longestBlockMs.toFixed(1)}`);
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
