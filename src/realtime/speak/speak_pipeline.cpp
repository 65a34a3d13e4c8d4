/*
 * Runs live speech translation from microphone frames to spoken output as a chain of tasks joined
 * by bounded channels: forwarder, recognition, sentence translation, synthesis. A start command
 * checks the shared state, launches the capture, lets the stage spawn its tasks and then stores
 * the pipeline; a stop command takes it out again and winds it down. The forwarder and the
 * sentence task also share a mutex-guarded activity record, beside the channels. The state lock is
 * held just for short checks and swaps, so the state is checked a second time after the launch has
 * been awaited.
 */
#include "realtime/speak/speak_pipeline.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio/host.h"
#include "diagnostics/panic.h"
#include "infra/tts.h"
#include "realtime/core/asr_states.h"
#include "realtime/core/recognition_task.h"
#include "infra/llm_states.h"
#include "realtime/core/realtime_state.h"
#include "realtime/core/records.h"
#include "realtime/speak/speak_level.h"
#include "realtime/speak/tts_task.h"
#include "support/console.h"
#include "support/json_strict.h"

namespace parlanto::realtime {

namespace {

// Longest pause between two sent frames that still counts as continuous audio; beyond it the
// sample counters in SpeakForwarder::process start again from zero.
constexpr auto kActivityGap = std::chrono::milliseconds(250);

// Compares against max - b before adding, so the test itself cannot wrap; a sum past the 64-bit
// range stays at the maximum instead of falling back to a small count.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// ---------------------------------------------------------------------------
// the speak forwarder

SpeakForwarder::SpeakForwarder(VoiceGateSettings settings, std::uint32_t capture_rate, std::uint32_t asr_rate,
                               std::string session_id, SharedSpeakAudioActivity activity)
    : capture_rate_(capture_rate),
      asr_rate_(asr_rate),
      session_id_(session_id),
      activity_(std::move(activity)),
      timing_(std::move(session_id)),
      gate_(settings) {}

// Resamples one frame, runs the voice gate on it, offers it to recognition without waiting, and
// updates the shared activity by how that went. Frames must come in capture order, since the
// resample carry, the gate and the drop counters persist between calls.
SpeakForwardStep SpeakForwarder::process(const audio::CapturedFrame& frame, SpeakInstant now,
                                         const AsrAudioSender& out) {
    SpeakForwardStep step;
    timing_.record(frame);
    ++frame_count_;
    std::vector<float> resampled = resample_to_mono_rate(frame.samples, capture_rate_, asr_rate_, carry_);
    // An empty block leaves with outcome Empty: the gate, the activity record and the sent and
    // dropped counters stay as they were, though the frame has been timed and counted.
    if (resampled.empty()) return step;
    step.level = speak_level_for_frame(frame_count_, resampled);

    const float rms = rms_of(resampled);
    // The gate steps before the send is tried, so its state follows the microphone even through
    // frames that the queue then refuses.
    step.speech = gate_.step(rms).speech();

    // The length is read here because the next statement moves the samples away; rms was taken
    // earlier for the same reason.
    const std::uint64_t block = resampled.size();
    infra::asr::AsrAudioFrame asr = stamp_asr_frame(std::move(resampled), frame, session_id_, capture_rate_, 1, now);

    switch (try_send_asr_frame(out, std::move(asr))) {
        case TrySendOutcome::Sent: {
            consecutive_drops_ = 0;
            ++sent_frames_;
            std::lock_guard lock(activity_->mu);
            auto& a = activity_->state;
            // The now > last test keeps the difference positive. A gap of exactly 250 ms still
            // continues the run, while 251 ms clears both counters before this block is added, so
            // silence is not summed across a hole in the audio.
            if (a.last_frame_at && now > *a.last_frame_at && now - *a.last_frame_at > kActivityGap) {
                a.silent_samples = 0;
                a.observed_samples = 0;
            }
            a.observed_samples = saturating_add(a.observed_samples, block);
            // Silence is a run that speech resets, while observed samples keep growing. Three
            // quiet blocks of 320 give 960 and 960; a speech block of 320 then gives silent 0 and
            // observed 1280.
            a.silent_samples = step.speech ? 0 : saturating_add(a.silent_samples, block);
            a.last_frame_at = now;
            // This goes by the block's raw level against the exit threshold, not by the gate's
            // verdict, so the two signals may differ for the same frame.
            if (rms >= gate_.settings().exit_threshold) a.last_voice_at = now;
            step.outcome = SpeakForwardOutcome::Sent;
            break;
        }
        case TrySendOutcome::Full: {
            ++dropped_frames_;
            {
                std::lock_guard lock(activity_->mu);
                auto& a = activity_->state;
                // Recognition did not get this frame, so the silence measured so far no longer
                // describes an unbroken stretch. Counters and last voice instant are cleared
                // together; last_frame_at keeps the time of the last frame sent.
                a.silent_samples = 0;
                a.observed_samples = 0;
                a.last_voice_at.reset();
            }
            ++consecutive_drops_;
            // Logs the 1st, 100th, 200th... drop of a run, so a run of 250 prints three lines. The
            // number printed is the current run, which a successful send resets, not the total in
            // dropped_frames_.
            if (consecutive_drops_ == 1 || consecutive_drops_ % 100 == 0)
                console::out("[realtime:Speak] live forward_task: ASR channel full, dropped_frames={}",
                             consecutive_drops_);
            step.outcome = SpeakForwardOutcome::Dropped;
            break;
        }
        // A closed queue counts as neither sent nor dropped; the outcome tells the task to end.
        case TrySendOutcome::Closed: step.outcome = SpeakForwardOutcome::Closed; break;
    }
    return step;
}

// Totals for the closing record. Frames that resampled to nothing are in neither count, so the two
// may add up to less than frame_count_.
nlohmann::json SpeakForwarder::asr_send_json() const {
    nlohmann::json j;
    j["dropped_frames"] = dropped_frames_;
    j["sent_frames"] = sent_frames_;
    j["session_id"] = session_id_;
    j["stage"] = "asr_send";
    return j;
}

// Drives SpeakForwarder until a stop, a closed recognition queue or the end of the capture. Each
// turn checks for a stop, then takes a waiting frame, and sleeps just when there is none.
runtime::Task<void> speak_live_forward_task(VoiceGateSettings settings, runtime::WatchReceiver<bool> stop,
                                            EventSink events, audio::FrameReceiver frames, AsrAudioSender asr_tx,
                                            SharedSpeakAudioActivity activity, audio::CaptureObservation observation,
                                            std::uint32_t capture_rate, std::uint32_t asr_rate) {
    console::out("[realtime:Speak] live forward_task started, capture={}Hz→ASR={}Hz", capture_rate, asr_rate);
    SpeakForwarder forwarder(settings, capture_rate, asr_rate, observation.session_id(), std::move(activity));
    FrameWake wake(co_await boost::asio::this_coro::executor, frames.wake_fd());
    // The new value is not read: a change of the watched flag counts as a stop, and so does the
    // loss of its sender.
    const auto stop_signal = [&] { return stop.has_changed() || stop.is_closed(); };
    for (;;) {
        // Checked before each frame, so a backlog of queued audio cannot delay a stop; frames
        // still waiting then are left unforwarded.
        if (stop_signal()) {
            console::out("[realtime:Speak] live forward_task stop signal");
            break;
        }
        if (auto frame = frames.try_recv()) {
            auto step = forwarder.process(*frame, std::chrono::steady_clock::now(), asr_tx);
            // The level was set before the send was tried, so the meter keeps moving even while
            // recognition is refusing frames.
            if (step.level) {
                emit(events, VoiceLevelEvent{*step.level});
            }
            if (step.outcome == SpeakForwardOutcome::Closed) {
                console::out("[realtime:Speak] live forward_task: ASR channel closed; stopping");
                break;
            }
            // Goes straight back for the next frame, which empties the backlog before the task
            // sleeps.
            continue;
        }
        // Asked after try_recv found nothing, so frames queued before the capture closed are still
        // forwarded.
        if (frames.closed_and_drained()) {
            console::out("[realtime:Speak] live forward_task: audio channel closed");
            break;
        }
        // True means a stop; otherwise the loop turns and looks at the queue again, so a wake
        // without a frame does no harm.
        if (co_await wake.next_or_stop(stop)) {
            console::out("[realtime:Speak] live forward_task stop signal");
            break;
        }
    }
    // Each break above leads here, so the timing and send totals are written whichever way the
    // loop ended.
    forwarder.timing().report();
    console::record("[capture-timing]", json::dump_compact(forwarder.asr_send_json()));
    console::out("[realtime:Speak] live forward_task stopped");
    // Leaving drops the recognition-frame sender: the session's input ends.
}

// ---------------------------------------------------------------------------
// recognition wrapper

runtime::Task<void> speak_asr_task(EventSink events, std::shared_ptr<infra::asr::ASRProvider> asr,
                                   std::string source_lang, std::vector<std::string> keyterms,
                                   infra::asr::AudioReceiver audio, infra::asr::ResultSender results,
                                   runtime::WatchReceiver<bool> stop) {
    std::string message;
    try {
        Status outcome = co_await asr_task(std::move(asr), PipelineRole::Speak, std::move(source_lang),
                                           std::move(keyterms), events, std::move(audio), std::move(results), stop);
        // Even an end without an error is an interruption here: a live stream is expected to run
        // until a stop is asked for.
        message = outcome ? std::string("ASR stream ended unexpectedly") : outcome.error();
    } catch (...) {
        auto ex = std::current_exception();
        // An abort is the runtime ending this task, not a failure of recognition, so it is passed
        // on without a report. Other exceptions are recorded and then take the same interruption
        // path as an error result.
        if (is_task_abort(ex)) throw;
        diagnostics::record_panic(ex);
        report_task_panic(events, "speak", "asr", "asr_task", ex);
        message =
            fmt::format("asr_task stopped unexpectedly: {}", diagnostics::summarize_panic_message(panic_message(ex)));
    }
    // Read after recognition has ended, so a stop that arrived while it was closing also keeps the
    // interruption event from being sent.
    if (stop.borrow()) co_return;
    console::error("[realtime:Speak] live pipeline interrupted by asr exit: {}", message);
    if (events) events("realtime-speak-interrupted", speak_interrupted_payload("asr", message));
}

// ---------------------------------------------------------------------------
// the speak stage

Result<SpeakStage> start_speak_stage(SpeakStageInputs in) {
    // Refused before a channel or task exists, so a failure here leaves nothing to undo. The
    // runtime check below comes first for the same reason.
    if (!in.tts) return err(kSpeakTtsMissingText);
    auto* rt = runtime::Runtime::current();
    if (!rt) return err("speak pipeline launched outside the runtime");
    const PipelineOutlets& outlets = in.outlets;
    const auto& queues = in.settings.queues;
    // One record with two holders: the forwarder writes it and the sentence task receives it
    // through its inputs.
    auto activity = std::make_shared<SpeakAudioActivity>();
    SpeakStage stage;

    // Each channel end is moved into exactly one task, so a task that finishes drops its sender
    // and the next task sees its input end. Keeping a spare sender here would break that chain.
    auto [asr_tx, asr_rx] = runtime::make_channel<infra::asr::AsrAudioFrame>(queues.recognition_audio);
    auto [results_tx, results_rx] = runtime::make_channel<infra::asr::AsrResult>(queues.recognition_results);
    stage.tasks.push_back(rt->spawn_abortable(
        speak_live_forward_task(in.settings.voice_gate, in.stop_tx.subscribe(), outlets.events, std::move(in.frames),
                                std::move(asr_tx), activity, *in.observation, in.capture_rate, kAsrRate),
        "speak_live_forward_task"));

    // Taken before the push, so it is the index the recognition task is about to get: 1, after the
    // forwarder at 0.
    stage.recognition_task = stage.tasks.size();
    stage.tasks.push_back(
        rt->spawn_abortable(speak_asr_task(outlets.events, in.asr, in.source_lang, in.asr_keyterms, std::move(asr_rx),
                                           std::move(results_tx), in.stop_tx.subscribe()),
                            "speak_asr_task"));

    auto [speak_tx, speak_rx] = runtime::make_channel<TracedSpeakText>(queues.speech_texts);
    SpeakSentenceInputs sentence_inputs{.outlets = outlets,
                                        .llm = in.llm,
                                        .results = std::move(results_rx),
                                        .speak_tx = std::move(speak_tx),
                                        .activity = activity,
                                        .stop = in.stop_tx.subscribe(),
                                        .source_lang = in.source_lang,
                                        .target_lang = in.target_lang,
                                        .context_pack = in.context_pack_prompt,
                                        .timing = {},
                                        .speech_experiment = in.speech_experiment};
    // The wrapper turns an exception in the sentence task into a report under stage "llm";
    // speak_asr_task does its own catching.
    stage.tasks.push_back(rt->spawn_abortable(guard_task_panic(translate_task_speak(std::move(sentence_inputs)),
                                                               outlets.events, "speak", "llm", "translate_task_speak"),
                                              "translate_task_speak"));

    // Choices left unset fall back here to "female", "normal" and a monitor speaker that is on.
    stage.tasks.push_back(
        rt->spawn_abortable(tts_task(outlets, in.tts, std::move(speak_rx), in.stop_tx.subscribe(), in.target_lang,
                                     in.voice_gender.value_or("female"), in.voice_speed.value_or("normal"),
                                     in.monitor_speaker.value_or(true)),
                            "tts_task"));
    console::out("[realtime:Speak] pipeline started with TTS");
    return stage;
}

// Installs a callback that builds the stage's inputs from the launch arguments and the running
// capture, then hands the stage's tasks to the pipeline. The shared launch calls it, so nothing is
// spawned by this function itself.
runtime::Task<Result<RealtimePipeline>> launch_speak_pipeline(LaunchArgs args, SpeakStageStarter stage) {
    args.role = PipelineRole::Speak;
    args.start_direction = [stage = std::move(stage)](RealtimePipeline& p, LaunchArgs& a,
                                                      LaunchedCapture capture) -> Status {
        // The observation has no empty state: the record is built around it.
        SpeakStageInputs inputs{.outlets = a.outlets,
                                .asr = a.asr,
                                .llm = a.llm,
                                .tts = a.tts,
                                .frames = std::move(capture.frames),
                                .observation = capture.observation,
                                .stop_tx = p.stop_tx,
                                .capture_stop = p.capture_stop,
                                .capture_rate = capture.rate,
                                .capture_channels = capture.channels,
                                .source_lang = a.source_lang,
                                .target_lang = a.target_lang,
                                .voice_gender = a.voice_gender,
                                .voice_speed = a.voice_speed,
                                .context_pack_prompt = a.context_pack_prompt,
                                .asr_keyterms = a.asr_keyterms,
                                .monitor_speaker = a.monitor_speaker,
                                .settings = a.settings,
                                .speech_experiment = a.speech_experiment};
        auto started = stage(std::move(inputs));
        // Returned before p.tasks is touched, so a failed stage adds no handles to the pipeline.
        if (!started) return err(std::move(started.error()));
        // The stage counts its tasks from 0, the pipeline from whatever it already holds. With two
        // tasks present, recognition at stage index 1 becomes pipeline index 3; the size must
        // therefore be read before the handles are appended.
        const std::size_t first = p.tasks.size();
        if (started->recognition_task) p.keep_recognition_task(first + *started->recognition_task);
        for (auto& t : started->tasks) p.tasks.push_back(std::move(t));
        return {};
    };
    co_return co_await RealtimePipeline::launch(std::move(args));
}

// ---------------------------------------------------------------------------
// commands

namespace {

// Stop signal, then every task in order until the deadline; what is left
// then is aborted. The pipeline itself is dropped by the caller.
runtime::Task<void> stop_gracefully(RealtimePipeline& pipeline, std::chrono::milliseconds deadline) {
    pipeline.stop();
    // One deadline covers all tasks together. With 3500 ms, a first task that takes 3000 leaves
    // 500 for the rest.
    const auto until = runtime::Clock::now() + deadline;
    bool aborted = false;
    for (std::size_t i = 0; i < pipeline.tasks.size(); ++i) {
        const auto left = until - runtime::Clock::now();
        // With no time left the join is skipped and the task counts as not ended.
        const bool ended = left > runtime::Clock::duration::zero() && co_await pipeline.tasks[i].join_async(left);
        if (ended) continue;
        // Starts at i, so the task that overran is aborted along with those after it; the aborted
        // tasks are not waited for.
        for (std::size_t j = i; j < pipeline.tasks.size(); ++j) pipeline.tasks[j].abort();
        aborted = true;
        break;
    }
    if (aborted)
        console::out("[realtime:Speak] graceful shutdown timed out after {}ms; aborted remaining tasks",
                     deadline.count());
    else
        console::out("[realtime:Speak] graceful shutdown completed");
}

}  // namespace

// Reads the JSON first, so a malformed config is answered before the state or the microphone is
// touched, then continues in the overload below.
runtime::Task<Status> start_speak_pipeline(RealtimeHost host, nlohmann::json config_value, PipelineSettings settings,
                                           SpeakStageStarter stage) {
    auto parsed = parse_speak_config(config_value);
    if (!parsed) co_return err(std::move(parsed.error()));
    co_return co_await start_speak_pipeline(std::move(host), std::move(*parsed), std::move(settings), std::move(stage));
}

// Checks that the microphone is free, collects the providers, launches, and checks again before
// storing. The launch is awaited without the lock, so a recording or another start can get in
// between.
runtime::Task<Status> start_speak_pipeline(RealtimeHost host, SpeakConfig config, PipelineSettings settings,
                                           SpeakStageStarter stage) {
    console::out("[realtime:cmd] start_speak_pipeline: {}→{}, gender={}, speed={}, monitor={}", config.source_lang,
                 config.target_lang, config.voice_gender, config.voice_speed, config.monitor_speaker);

    auto shared = host.realtime();
    if (!shared) co_return err(std::string(kStateMissingText));
    {
        // The block ends the lock before the launch: a mutex must not stay held across a co_await,
        // where the coroutine may resume on another thread.
        std::lock_guard lock(shared->mu);
        if (shared->state.speak_pipeline) co_return err(kSpeakAlreadyRunningText);
        if (shared->state.speak_voice_session) co_return err(kSpeakVoiceRecordingText);
    }

    auto asr_state = host.state<SpeakASR>();
    auto llm_state = host.state<infra::SpeakLLM>();
    auto asr = asr_state ? asr_state->asr : nullptr;
    // A missing state, a missing provider and an empty key all give the same error. A missing
    // translation or synthesis provider is passed on as null; start_speak_stage refuses a null
    // synthesis client.
    if (!asr || asr->is_empty_api_key()) co_return err(kSpeakAsrKeyMissingText);

    LaunchArgs args;
    args.asr = asr;
    args.llm = llm_state ? llm_state->llm : nullptr;
    args.tts = host.state<infra::tts::TTSProvider>();
    args.outlets = host.outlets();
    args.capture = args.outlets.microphone(settings.capture_max_rate);
    args.capture_device = config.capture_device;
    args.speech_experiment = host.state<SpeechExperiment>();
    args.source_lang = config.source_lang;
    args.target_lang = config.target_lang;
    args.voice_gender = config.voice_gender;
    args.voice_speed = config.voice_speed;
    args.context_pack_prompt = config.context_pack_prompt;
    args.asr_keyterms = config.asr_keyterms;
    args.role = PipelineRole::Speak;
    args.monitor_speaker = config.monitor_speaker;
    args.settings = settings;
    auto launched = co_await launch_speak_pipeline(std::move(args), std::move(stage));
    if (!launched) co_return err(std::move(launched.error()));

    std::optional<RealtimePipeline> replaced;  // dropped after the lock is released
    std::optional<RealtimePipeline> refused;
    {
        std::lock_guard lock(shared->mu);
        auto& st = shared->state;
        if (st.speak_voice_session) {
            // A push-to-talk recording took the microphone while this one
            // launched: never two owners.
            refused.emplace(std::move(*launched));
        } else {
            // A pipeline stored by another start during the launch gives way to this one. It is
            // moved out rather than destroyed here, so its teardown does not run under the lock.
            if (st.speak_pipeline) replaced.emplace(std::move(*st.speak_pipeline));
            st.speak_pipeline.reset();
            st.speak_pipeline.emplace(std::move(*launched));
        }
    }
    if (refused) {
        // Winding down awaits the tasks, so it happens after the lock is released. The caller gets
        // the same error as if the recording had been seen at the first check.
        co_await stop_gracefully(*refused, kSpeakStopDeadline);
        refused.reset();
        co_return err(kSpeakVoiceRecordingText);
    }
    replaced.reset();
    console::out("[realtime:cmd] speak pipeline launched");
    co_return Status{};
}

// Takes the pipeline out under the lock and ends it outside, so a second stop running at the same
// time finds nothing and the tasks are joined once.
runtime::Task<void> stop_speak_pipeline(RealtimeHost host, std::chrono::milliseconds deadline) {
    console::out("[realtime:cmd] stop_speak_pipeline");
    std::optional<RealtimePipeline> pipeline;
    if (auto shared = host.realtime()) {
        std::lock_guard lock(shared->mu);
        if (shared->state.speak_pipeline) pipeline.emplace(std::move(*shared->state.speak_pipeline));
        // A moved-from optional still holds a value; without the reset the next start would be
        // told that a pipeline is already running.
        shared->state.speak_pipeline.reset();
    }
    if (pipeline) {
        co_await stop_gracefully(*pipeline, deadline);
        pipeline.reset();
        console::out("[realtime:cmd] speak pipeline stopped");
    }
    host.emit(PipelineStoppedEvent{"speak", std::nullopt});
}

namespace {

// Takes the call and settings by value so that they live in the coroutine's frame across the
// awaits. Success answers JSON null.
runtime::Task<Result<commands::Json>> start_speak_command(commands::Call c, PipelineSettings settings) {
    auto started = co_await start_speak_pipeline(c.app(), c.record<SpeakConfig>("config"), std::move(settings));
    if (!started) co_return err(std::move(started.error()));
    co_return commands::Json(nullptr);
}

}  // namespace

void bind_speak_commands(commands::Dispatcher& d, PipelineSettingsSource settings) {
    // This handler captures settings and so is a plain function that returns start_speak_command's
    // task: captures live in the lambda object, not in a coroutine frame, and could be gone after
    // a suspension. The stop handler captures nothing and can be a coroutine itself.
    d.bind_async("start_speak_pipeline", [settings](commands::Call c) -> runtime::Task<Result<commands::Json>> {
        return start_speak_command(std::move(c), settings());
    });
    d.bind_async("stop_speak_pipeline", [](commands::Call c) -> runtime::Task<Result<commands::Json>> {
        co_await stop_speak_pipeline(c.app());
        co_return commands::Json(nullptr);
    });
}

}  // namespace parlanto::realtime
