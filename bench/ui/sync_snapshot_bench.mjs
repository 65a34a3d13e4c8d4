#!/usr/bin/env node
// One interim caption published by the main window's host, serialised as the
// shell carries it, and applied by the subtitle window's view, at 100, 1000 and
// 4000 finished segments. Prints ms p50/p99 per caption and bytes per message.
//
//   node bench/ui/sync_snapshot_bench.mjs [iterations]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../ui/package.json"));
const { build } = await import(pathToFileURL(require.resolve("rolldown")).href);

const out = mkdtempSync(join(tmpdir(), "parlanto-sync-bench-"));
await build({ input: join(here, "sync_snapshot_bench_entry.ts"), output: { dir: out, format: "esm", entryFileNames: "entry.mjs" }, logLevel: "silent" });
const lib = await import(pathToFileURL(join(out, "entry.mjs")).href);
rmSync(out, { recursive: true, force: true });

const iterations = Number(process.argv[2] ?? 200);
const SIZES = [100, 1000, 4000];

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
}

async function measure(segments) {
  const conversation = lib.createConversationStore();
  for (let i = 0; i < segments; i++) {
    conversation.appendSegment("listen", `Original sentence number ${i} of the meeting so far.`, `Translated sentence number ${i} of the meeting so far.`);
  }
  const ui = lib.createConversationUiStore({
    queue: () => null,
    speakPair: () => ({ sourceLang: "en", targetLang: "ja" }),
    counterpartyKnown: () => true,
    requireSignedIn: () => true,
    handleAuthRequired: () => false,
    prepareContext: async () => undefined,
    warnCounterparty: () => undefined,
    showTranslateFailed: () => undefined,
    invoke: async () => null,
  });
  const toasts = lib.createToastStore();
  const settings = { backgroundOpacity: 94, showOriginal: true, fontSize: 18, subtitleTextColor: "#ffffff", useDefaultTextColor: true };
  const display = { compact: settings, full: settings, floatingTitlePinned: false, floatingAlwaysOnTop: true, alwaysOnTopPending: false };
  const languages = { listenSourceLang: "ja", listenTargetLang: "en", speakSourceLang: "en", speakTargetLang: "ja", suggestedCounterpartyLanguage: null };
  // The speak side at rest: an empty queue, push-to-talk idle, no errors, no update.
  const queue = {
    queue: [], currentId: null, currentPlaybackId: null, status: "idle", pauseAfterCurrentId: null,
    builtinPresets: [], customPresets: [], virtualMicDevice: null, sourceLang: "en", targetLang: "ja",
    ttsSpeed: "normal", ttsGender: "female", presetLang: "en", confirmMode: false, monitorSpeaker: false,
    speakMode: "type", typeGenerationEpoch: 0,
  };
  const voice = {
    phase: "idle", reconfiguring: false, sendMode: "confirm", sourceLang: "en", targetLang: "ja",
    originalText: "", translatedText: "", editableTranslatedText: "", safetyItems: [], safetyAcknowledged: false,
    level: 0, errorMessage: null, currentPlaybackId: null,
  };
  const runtimeErrors = { activeErrors: [], recentErrors: [] };
  const update = lib.floatingUpdateSection();
  const read = lib.createSectionReader({
    ui: () => ui.get(),
    conversation,
    display: () => display,
    languages: () => languages,
    toasts: () => toasts.get(),
    uiLanguage: () => "en",
    queue: () => queue,
    voice: () => voice,
    voiceView: () => ({ preparing: false, switching: false }),
    runtimeErrors: () => runtimeErrors,
    safetyTerms: () => [],
    update: () => update.read(),
  });

  // The two windows joined as the shell joins them: JSON text between them.
  const handlers = new Map();
  const bytes = [];
  const transport = (from) => ({
    listen: async (event, handler) => (handlers.set(event, handler), () => handlers.delete(event)),
    emitTo: async (_to, event, payload) => {
      const text = JSON.stringify(payload);
      if (payload.kind === "snapshot") bytes.push(Buffer.byteLength(text));
      handlers.get(event)?.({ event, id: 0, payload: JSON.parse(text), source: from });
    },
  });
  const host = new lib.ConversationHost({
    transport: transport("main"),
    read,
    ownership: () => ({ owner: ui.get().owner, ownerEpoch: ui.get().ownerEpoch }),
    execute: () => true,
    applyDraft: () => undefined,
    onError: (e) => console.error(e),
  });
  const view = new lib.ConversationView({ transport: transport("subtitle") });
  await host.start();
  await view.start();
  ui.setOwner("subtitle");
  host.publish(true);
  await new Promise((r) => setTimeout(r, 0));

  let applied = 0;
  view.subscribe(() => applied++);
  const times = [];
  bytes.length = 0;
  for (let i = 0; i < iterations; i++) {
    const before = applied;
    const started = performance.now();
    conversation.setListenCaptionDrafts([{ id: "live", original: `Interim words ${i} still being spoken`, revision: i + 1 }]);
    host.publish();
    while (applied === before) await Promise.resolve();
    times.push(performance.now() - started);
  }
  if (view.revision !== host.revision) throw new Error(`view at ${view.revision}, host at ${host.revision}`);
  host.dispose();
  view.dispose();
  times.sort((a, b) => a - b);
  bytes.sort((a, b) => a - b);
  return { p50: percentile(times, 0.5), p99: percentile(times, 0.99), bytes: percentile(bytes, 0.5) };
}

console.log(`[bench] sync snapshot: one interim caption, ${iterations} per size`);
for (const n of SIZES) {
  await measure(n); // warm up
  const r = await measure(n);
  console.log(`  segments=${String(n).padStart(4)}  p50=${r.p50.toFixed(3)} ms  p99=${r.p99.toFixed(3)} ms  bytes/message=${r.bytes}`);
}
