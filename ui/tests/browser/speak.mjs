// The speak pane against the fake shell: a typed reply previewed with the
// safety review, hold-to-talk through real pointer events, live sending with a
// reconfiguration, and the pane's phases in both colour schemes.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fakeShellInitScript } from "./fake-shell.mjs";
import { routeIdentity, routeService, seededPage, toneWavBase64 } from "./fixtures.mjs";

export function registerSpeakSuite(test, { browser, server, artifactsDir }) {
  const shot = (page, name) => page.getByTestId("speak-pane").screenshot({ path: join(artifactsDir, `${name}.png`) });

  async function openSession(context, storage = {}) {
    await routeIdentity(context);
    await routeService(context);
    const { page, problems } = await seededPage(context, {
      "parlanto:language:mode": "linked",
      "parlanto:language:listen-source": "ja",
      "parlanto:language:listen-target": "en",
      "parlanto:language:speak-source": "en",
      "parlanto:language:speak-target": "ja",
      ...storage,
    });
    await page.addInitScript(fakeShellInitScript({ label: "main", secrets: { refresh_token: "rt" } }));
    await page.goto(server.origin + "/");
    await page.getByTestId("speak-pane-body").waitFor();
    await page.waitForFunction(() =>
      window.__FAKE_SHELL__.calls.some((c) => c.cmd === "set_server_auth_token" && c.args.token),
    );
    return { page, problems };
  }

  const emit = (page, event, payload) =>
    page.evaluate(([e, p]) => window.__FAKE_SHELL__.emit(e, p, "main"), [event, payload]);
  const script = (page, cmd, planned) => page.evaluate(([c, p]) => window.__FAKE_SHELL__.script(c, p), [cmd, planned]);
  const callsOf = (page, cmd) =>
    page.evaluate((c) => window.__FAKE_SHELL__.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const phase = (page, p) => page.locator(`[data-testid="speak-pane-body"][data-phase="${p}"]`).waitFor();

  for (const uiLang of ["en", "ja"]) {
    for (const scheme of ["light", "dark"]) {
      const tag = `${uiLang}-${scheme}`;

      test(`speak pane: typed reply with preview and safety review (${tag})`, async () => {
        const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1200, height: 900 } });
        const { page, problems } = await openSession(context, { "parlanto:app-language": uiLang });
        await shot(page, `speak-idle-${tag}`);

        await script(page, "preview_speak_voice_translation", {
          delayMs: 100,
          value: {
            original_text: "x",
            translated_text: "<i>1000</i>個を3月15日までに",
            safety_items: [{ kind: "name", source: ["Ada"], translated: [] }],
          },
        });
        const source = page.getByTestId("reply-source");
        await source.fill("<b>x</b> Ada needs 1,000 units by 3/14, not later.");
        await page.getByTestId("composer-main").click();
        await page.getByTestId("translation-editor").waitFor();
        const [config] = await callsOf(page, "preview_speak_voice_translation");
        assert.deepEqual(config.config, {
          original_text: "<b>x</b> Ada needs 1,000 units by 3/14, not later.",
          source_lang: "en",
          target_lang: "ja",
          safety_review: true,
          context_pack_prompt: null,
        });
        // Host and typed texts render as text.
        assert.equal(await source.inputValue(), "<b>x</b> Ada needs 1,000 units by 3/14, not later.");
        assert.equal(await page.locator("[data-testid='speak-pane'] b, [data-testid='speak-pane'] i").count(), 0);
        const kinds = await page
          .getByTestId("safety-item")
          .evaluateAll((els) => els.map((e) => e.getAttribute("data-kind")));
        assert.deepEqual(kinds, ["number", "date", "negation", "name"]);
        await shot(page, `speak-safety-review-${tag}`);

        // Editing the translation re-runs the checks; the number now differs.
        await page.getByTestId("reply-translation").fill("999個を3/14までに、遅れないで");
        const after = await page
          .getByTestId("safety-item")
          .evaluateAll((els) => els.map((e) => e.getAttribute("data-kind")));
        assert.deepEqual(after, ["number"]);
        await shot(page, `speak-safety-number-${tag}`);

        // Confirmed: the queue synthesises and plays it; its completion is recorded and listed.
        // Ten seconds of speech is text enough to go to the stretch worker and back in several slices.
        await script(page, "text_to_speech", { value: toneWavBase64(10) });
        await script(page, "play_wav_dual", { value: 41 });
        await page.getByTestId("confirm-send").click();
        await page.waitForFunction(() => window.__FAKE_SHELL__.calls.some((c) => c.cmd === "play_wav_dual"));
        // Typed speech at the normal speed is slowed to 0.85 of its pace, whole.
        const [played] = await callsOf(page, "play_wav_dual");
        const playedBytes = Buffer.from(played.wavBase64, "base64");
        assert.equal(playedBytes.toString("latin1", 0, 4), "RIFF");
        const data = playedBytes.indexOf("data");
        assert.equal(
          playedBytes.readUInt32LE(data + 4),
          playedBytes.length - data - 8,
          "the WAV's samples are all there",
        );
        const playedSeconds = (playedBytes.length - data - 8) / 2 / 24000;
        assert.ok(Math.abs(playedSeconds - 10 / 0.85) < 0.05, `played ${playedSeconds} s of a 10 s synthesis`);
        assert.equal(await source.inputValue(), "");
        await page.getByTestId("toggle-queue").click();
        await page.getByTestId("queue-drawer").locator("li[data-id]").first().waitFor();
        assert.ok((await page.getByTestId("queue-drawer").boundingBox()).height > 40, "the drawer shows its item");
        await shot(page, `speak-queue-playing-${tag}`);
        await emit(page, "playback-done", { playbackId: 41, owner: "TypeQueue", reason: "Completed" });
        await page.waitForFunction(() =>
          window.__FAKE_SHELL__.calls.some((c) => c.cmd === "record_transcript_segment"),
        );
        const [recorded] = await callsOf(page, "record_transcript_segment");
        assert.deepEqual(recorded, {
          original: "<b>x</b> Ada needs 1,000 units by 3/14, not later.",
          translated: "999個を3/14までに、遅れないで",
          direction: "speak",
          mode: "type",
          sourceLang: "en",
          targetLang: "ja",
        });
        await page.getByTestId("toggle-recent").click();
        await page.getByTestId("recent-entry").waitFor();
        assert.match(await page.getByTestId("recent-entry").textContent(), /999個/);
        await shot(page, `speak-recently-sent-${tag}`);
        assert.deepEqual(problems, []);
        await context.close();
      });

      test(`speak pane: hold-to-talk, live sending, reconfiguration and errors (${tag})`, async () => {
        const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1200, height: 900 } });
        const { page, problems } = await openSession(context, {
          "parlanto:app-language": uiLang,
          "parlanto:route:speak-input-device": "USB Mic",
        });
        await page.locator("[data-testid='input-mode'] button").nth(1).click();
        await page.getByTestId("hold-to-talk").waitFor();

        // Hold through real pointer events; release away from the button.
        await script(page, "start_speak_voice_capture", { delayMs: 150, value: null });
        await script(page, "finish_speak_voice_capture", {
          delayMs: 400,
          value: { original_text: "Hello from the microphone", translated_text: "", safety_items: [] },
        });
        let box = await page.getByTestId("hold-to-talk").boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await phase(page, "recording");
        await page.waitForFunction(() =>
          window.__FAKE_SHELL__.calls.some((c) => c.cmd === "start_speak_voice_capture"),
        );
        await emit(page, "speak-voice-level", { level: 0.42 });
        await page.getByTestId("meter-percent").filter({ hasText: "42%" }).waitFor();
        await shot(page, `speak-recording-${tag}`);
        await page.mouse.move(5, 5);
        await page.mouse.up();
        await phase(page, "recognizing");
        await shot(page, `speak-recognizing-${tag}`);
        await phase(page, "readyToSend");
        assert.equal(await page.getByTestId("reply-source").inputValue(), "Hello from the microphone");
        const [capture] = await callsOf(page, "start_speak_voice_capture");
        assert.deepEqual(capture.config, {
          request_id: 1,
          send_mode: "safe",
          source_lang: "en",
          target_lang: "ja",
          capture_device: "USB Mic",
          context_pack_prompt: null,
          asr_keyterms: [],
        });
        assert.deepEqual((await callsOf(page, "finish_speak_voice_capture"))[0], {
          config: { request_id: 1, transcribe_only: true },
        });
        await shot(page, `speak-ready-${tag}`);

        // The window losing focus during a press cancels the recording; the composer keeps its text.
        await script(page, "start_speak_voice_capture", { value: null });
        // The composer's text may have moved the button since the first press.
        box = await page.getByTestId("hold-to-talk").boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await phase(page, "recording");
        await page.evaluate(() => window.dispatchEvent(new Event("blur")));
        await phase(page, "idle");
        await page.mouse.up();
        await page.waitForFunction(() =>
          window.__FAKE_SHELL__.calls.some((c) => c.cmd === "cancel_speak_voice_capture"),
        );
        assert.deepEqual((await callsOf(page, "cancel_speak_voice_capture"))[0], { config: { request_id: 2 } });
        assert.equal((await callsOf(page, "finish_speak_voice_capture")).length, 1);
        assert.equal(await page.getByTestId("reply-source").inputValue(), "Hello from the microphone");

        // A failed start is cancelled on the host; its native text is shown in the UI language.
        await script(page, "start_speak_voice_capture", {
          error: "语音录音已在进行中",
          code: "VOICE_RECORDING_ALREADY_ACTIVE",
        });
        await page.getByTestId("record-toggle").click();
        const shownError =
          {
            "zh-Hans": "语音录音已在进行中",
            en: "A voice recording is already in progress.",
            ja: "音声の録音はすでに進行中です。",
          }[uiLang] ?? "语音录音已在进行中";
        await page.getByTestId("speak-error").filter({ hasText: shownError }).waitFor();
        assert.deepEqual((await callsOf(page, "cancel_speak_voice_capture")).at(-1), { config: { request_id: 4 } });
        await shot(page, `speak-error-${tag}`);

        // Live sending, then a language change while live restarts it.
        await page.locator("[data-testid='send-mode'] button").nth(1).click();
        await page.getByTestId("live-button").click();
        await phase(page, "live");
        await emit(page, "speak-voice-level", { level: 0.3 });
        await page.getByTestId("live-level").filter({ hasText: "30%" }).waitFor();
        await shot(page, `speak-live-${tag}`);
        await script(page, "start_speak_pipeline", { delayMs: 800, value: null });
        await page.getByTestId("language-summary").click();
        await page.getByTestId("language-other").selectOption("de");
        await page.getByTestId("language-apply").click();
        await page.getByTestId("input-updating").waitFor();
        await shot(page, `speak-reconfiguring-${tag}`);
        await page.getByTestId("input-updating").waitFor({ state: "detached" });
        const starts = await callsOf(page, "start_speak_pipeline");
        assert.deepEqual(
          starts.map((s) => s.config.target_lang),
          ["ja", "de"],
        );
        assert.equal((await callsOf(page, "stop_speak_pipeline")).length, 1);

        // Interruption: the error stays, the pipeline is stopped.
        await emit(page, "realtime-speak-interrupted", {
          direction: "speak",
          stage: "asr",
          message: "ASR stream ended unexpectedly",
        });
        await phase(page, "error");
        assert.equal((await callsOf(page, "stop_speak_pipeline")).length, 2);
        assert.deepEqual(problems, []);
        await context.close();
      });
    }
  }
}
