/*
 * Records one spoken message and turns it into recognition results, or cancels it. Audio passes
 * from the capture thread through a bounded frame queue to the forwarder, through a second queue
 * to the recognition task, and its results go through a third to the collector, which appends them
 * to the session's buffer. Start and the cancel commands meet only in the shared realtime state,
 * whose mutex guards the stored session and the cancelled ids and is released before anything slow
 * is awaited. Start therefore checks that state twice, before building a session and again before
 * storing it. Stopping ends the capture thread first, then the tasks, and reads the buffer last.
 */
#include "realtime/push_to_talk/push_to_talk.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <system_error>
#include <thread>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "audio/host.h"
#include "audio/playback_commands.h"
#include "realtime/core/asr_states.h"
#include "realtime/core/recognition_task.h"
#include "realtime/core/forward_timing.h"
#include "realtime/speak/speak_level.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "support/console.h"
#include "support/json_strict.h"
#include "text/unicode.h"

namespace parlanto::realtime {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using infra::asr::AsrResult;

// Upper bound on how long the capture thread sleeps before it looks at the stop flag again, so it
// is also the delay a stop can meet before the microphone is released.
constexpr auto kCapturePoll = 50ms;
// Limits for one task, not for the whole stop: the tasks are awaited one after another, and an
// aborted one may add kAbortUnwind. With three tasks that all hang, a cancel waits up to 3 × (150
// + 1000) = 3450 ms and a finish up to 3 × (2000 + 1000) = 9000 ms.
constexpr auto kFinishingTaskTimeout = 2000ms;
constexpr auto kCancellingTaskTimeout = 150ms;
// How long an aborted task gets to unwind before the stop moves on.
constexpr auto kAbortUnwind = 1000ms;

// For log lines: a present value is quoted and escaped, so an empty device name shows as Some("")
// and stays distinct from None.
std::string debug_text(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

// The capture's sample rate or its start error.
using SpeakVoiceReady = std::variant<std::uint32_t, Error>;

// Body of the capture thread. It reports through `ready` once, with the rate or the start error,
// and then only keeps the started capture alive until the stop flag is set. If something throws
// before the report, `ready` is destroyed unsent and the waiting start command sees a closed
// channel instead of hanging.
void run_speak_voice_capture(std::unique_ptr<audio::AudioCapture> microphone, audio::CaptureConfig config,
                             audio::FrameSender frames, audio::StopFlag stop,
                             runtime::OneShotSender<SpeakVoiceReady> ready) {
    try {
        // Copied out first because `config` is moved into start() on the next line, while the
        // observation is still needed for the final report.
        const audio::CaptureObservation observation = config.observation;
        auto started = microphone->start(std::move(config), std::move(frames), stop);
        if (!started) {
            console::error("[speak-voice] capture start error: {}", started.error());
            ready.send(SpeakVoiceReady(std::in_place_index<1>, started.error()));
            return;
        }
        console::out("[speak-voice] capture started, rate={}Hz", started->sample_rate);
        ready.send(SpeakVoiceReady(std::in_place_index<0>, started->sample_rate));
        while (!stop->load(std::memory_order_acquire)) std::this_thread::sleep_for(kCapturePoll);
        console::out("[speak-voice] capture thread stopping");
        // The capture handle is dropped before the source report, so the report is made after
        // capturing has ended.
        started->handle.reset();
        observation.report_source();
    } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the process, so it ends here
        // as a log line.
        console::error("[speak-voice] capture thread failed: {}", e.what());
    }
}

// A thread handed to the blocking pool to be joined there. Should the pool
// drop the job unrun, the thread is let go instead of ending the process.
struct ThreadJoin {
    explicit ThreadJoin(std::thread t) : thread(std::move(t)) {}
    ThreadJoin(const ThreadJoin&) = delete;
    ThreadJoin& operator=(const ThreadJoin&) = delete;
    std::thread thread;
    ~ThreadJoin() {
        if (thread.joinable()) thread.detach();
    }
};

// Adapts asr_task, which answers a Status, to the void task the session keeps. Everything is taken
// by value because the coroutine runs on after the start command has returned.
runtime::Task<void> speak_voice_recognition_task(std::shared_ptr<infra::asr::ASRProvider> asr, std::string language,
                                                 std::vector<std::string> keyterms, EventSink events,
                                                 infra::asr::AudioReceiver audio, infra::asr::ResultSender results,
                                                 infra::asr::StopReceiver stop) {
    // An error has been reported by asr_task; the session stays for finish
    // or cancel to end.
    Status outcome = co_await asr_task(std::move(asr), PipelineRole::Speak, std::move(language), std::move(keyterms),
                                       std::move(events), std::move(audio), std::move(results), std::move(stop));
    (void)outcome;
}

// Has no stop signal of its own: it ends when the results queue closes, which happens once the
// recognition task lets go of its sender. The buffer is shared with the session, so what was
// collected can still be read after this task is gone.
runtime::Task<void> speak_voice_result_collector(runtime::Receiver<AsrResult> results,
                                                 std::shared_ptr<SpeakVoiceResultBuffer> buffer) {
    for (;;) {
        auto result = co_await results.receive();
        if (!result) break;
        // The delivery trace is recorded before the blank check, so results that are then
        // discarded are traced as well.
        if (result->delivery) result->delivery->record("dequeued", runtime::Clock::now(), result->trace);
        if (text::trim(result->text).empty()) continue;
        // The lock lasts to the end of this turn and is released before the next receive suspends;
        // holding it across the await would block the reader in stop_speak_voice_session.
        std::lock_guard lock(buffer->mu);
        buffer->results.push_back(std::move(*result));
    }
    console::out("[speak-voice] result collector stopped");
}

// Call it only when ended_abnormally is true: every outcome other than Failed is worded as a
// cancellation, even a normal end.
std::string join_error_text(const runtime::TaskHandle& h) {
    return h.outcome() == runtime::TaskOutcome::Failed ? fmt::format("task {} panicked", h.name())
                                                       : fmt::format("task {} was cancelled", h.name());
}

bool ended_abnormally(const runtime::TaskHandle& h) {
    const auto o = h.outcome();
    return o == runtime::TaskOutcome::Failed || o == runtime::TaskOutcome::Aborted;
}

// Brings a configured queue size into 1..kMaxQueueCapacity, so a setting of 0 still gives a queue
// that holds one item.
std::size_t capacity(std::uint64_t configured) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(configured, 1, kMaxQueueCapacity));
}

}  // namespace

// ---------------------------------------------------------------------------
// records

std::string debug_request_id(const std::optional<std::uint64_t>& id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
}

Result<SpeakVoiceCaptureConfig> parse_speak_voice_capture_config(const nlohmann::json& v) {
    // The order of the names matters, as it is also the order of the values in the array form: [7,
    // "en", "de"] sets request_id 7, source "en" and target "de". New fields belong at the end, or
    // existing arrays change meaning.
    static const std::vector<std::string> kFields{"request_id", "source_lang",         "target_lang", "capture_device",
                                                  "send_mode",  "context_pack_prompt", "asr_keyterms"};
    SpeakVoiceCaptureConfig out;
    json::RecordReader r(v, "SpeakVoiceCaptureConfig", kFields, json::Unknown::Ignore);
    r.optional("request_id", out.request_id, json::as_u64);
    r.required("source_lang", out.source_lang, json::as_string);
    r.required("target_lang", out.target_lang, json::as_string);
    r.optional("capture_device", out.capture_device, json::as_string);
    r.optional("send_mode", out.send_mode, json::as_string);
    r.optional("context_pack_prompt", out.context_pack_prompt, json::as_string);
    r.with_default("asr_keyterms", out.asr_keyterms, json::as_string_list);
    // The reads above answer nothing themselves; their errors come out here, so a partly filled
    // config is never returned.
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

Result<SpeakVoiceRequestConfig> parse_speak_voice_request_config(const nlohmann::json& v) {
    static const std::vector<std::string> kFields{"request_id", "transcribe_only"};
    SpeakVoiceRequestConfig out;
    json::RecordReader r(v, "SpeakVoiceRequestConfig", kFields, json::Unknown::Ignore);
    r.optional("request_id", out.request_id, json::as_u64);
    r.with_default("transcribe_only", out.transcribe_only, json::as_bool);
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

// ---------------------------------------------------------------------------
// the recording

runtime::Task<Status> start_speak_voice_capture(RealtimeHost host, nlohmann::json config_value,
                                                PipelineSettings settings) {
    // Reading errors are answered before the state is looked at or any worker exists.
    auto parsed = parse_speak_voice_capture_config(config_value);
    if (!parsed) co_return err(std::move(parsed.error()));
    co_return co_await start_speak_voice_capture(std::move(host), std::move(*parsed), std::move(settings));
}

// Builds the whole session in a local variable and publishes it only at the end. The lock cannot
// be held while the microphone opens, so what is checked at the top may have changed by then and
// is checked again before storing.
runtime::Task<Status> start_speak_voice_capture(RealtimeHost host, SpeakVoiceCaptureConfig config,
                                                PipelineSettings settings) {
    console::out("[speak-voice:cmd] start capture request={}: {}→{}, device={}", debug_request_id(config.request_id),
                 config.source_lang, config.target_lang, debug_text(config.capture_device));

    // Nothing is made while a cancel, the live pipeline or a recording
    // stands in the way.
    auto shared = host.realtime();
    if (!shared) co_return err(std::string(kStateMissingText));
    {
        std::lock_guard lock(shared->mu);
        auto& st = shared->state;
        // erase answers how many ids it removed, so this tests for the mark and uses it up in one
        // step. If cancel 7 overtakes start 7, that start is refused and the mark is gone
        // afterwards.
        if (config.request_id && st.cancelled_capture_requests.erase(*config.request_id))
            co_return err(kSpeakVoiceCancelledText);
        if (st.speak_pipeline) co_return err(kSpeakPipelineRunningText);
        if (st.speak_voice_session) co_return err(kSpeakVoiceRecordingText);
    }

    // The recogniser.
    auto asr_state = host.state<SpeakASR>();
    auto asr = asr_state ? asr_state->asr : nullptr;
    // A missing provider and a provider without a key get the same answer.
    if (!asr || asr->is_empty_api_key()) co_return err(kSpeakAsrKeyMissingText);

    runtime::Runtime* rt = runtime::Runtime::current();
    if (!rt) co_return err("speak voice capture started outside the runtime");
    // The recording's outlets: its events and its microphone.
    const PipelineOutlets outlets = host.outlets();

    // Queues, signals and the session being built.
    const auto& queues = settings.queues;
    // Each queue end is moved into exactly one worker, so a worker that ends closes its side and
    // its neighbour notices. Until the forwarder is spawned, this coroutine still holds
    // `frames_rx` and `asr_tx`; returning early releases them.
    auto [frames_tx, frames_rx] = audio::frame_queue(capacity(queues.captured_frames));
    auto [asr_tx, asr_rx] = runtime::make_channel<infra::asr::AsrAudioFrame>(capacity(queues.recognition_audio));
    auto [results_tx, results_rx] = runtime::make_channel<AsrResult>(capacity(queues.recognition_results));
    SpeakVoiceSession session;
    session.source_lang = config.source_lang;
    session.target_lang = config.target_lang;
    session.send_mode = config.send_mode.value_or("confirm");
    session.context_pack_prompt = config.context_pack_prompt;

    // Recognition connects while the microphone opens.
    session.tasks.push_back(rt->spawn_abortable(
        speak_voice_recognition_task(asr, config.source_lang, config.asr_keyterms, outlets.events, std::move(asr_rx),
                                     std::move(results_tx), session.stop_tx.subscribe()),
        "speak_voice_asr"));
    session.tasks.push_back(rt->spawn_abortable(speak_voice_result_collector(std::move(results_rx), session.buffer),
                                                "speak_voice_collector"));

    // The capture thread.
    audio::CaptureObservation observation("speak-voice");
    audio::CaptureConfig capture_config{config.capture_device, observation, true};
    auto [ready_tx, ready_rx] = runtime::make_oneshot<SpeakVoiceReady>();
    std::optional<Error> thread_error;
    // std::thread throws std::system_error when no thread can be made. Two tasks are already
    // running by then, so the error is kept and goes through the common failure path below instead
    // of leaving the function.
    try {
        session.threads.emplace_back(run_speak_voice_capture, outlets.microphone(settings.capture_max_rate),
                                     std::move(capture_config), std::move(frames_tx), session.capture_stop,
                                     std::move(ready_tx));
    } catch (const std::system_error& e) {
        thread_error = fmt::format("capture thread start failed: {}", e.what());
    }

    // The capture's report. On failure the workers are told to stop; the
    // recognition audio queue closes with this frame, so recognition and the
    // collector end by themselves. The capture thread has already let go of
    // the microphone and is joined here.
    std::optional<Error> failure = thread_error;
    std::uint32_t capture_rate = 0;
    if (!failure) {
        // An empty answer means the thread ended without reporting, for instance because opening
        // the microphone threw.
        auto ready = co_await ready_rx.receive();
        if (!ready)
            failure = "capture ready channel closed";
        else if (ready->index() == 1)
            failure = std::move(std::get<1>(*ready));
        else
            capture_rate = std::get<0>(*ready);
    }
    if (failure) {
        session.stop_tx.send(true);
        session.capture_stop->store(true, std::memory_order_release);
        for (auto& t : session.threads) {
            // A std::thread cannot be copied, so it sits in a shared holder that keeps the join
            // job copyable. The join runs on the blocking pool because it would otherwise hold up
            // a runtime thread and the other tasks on it.
            auto holder = std::make_shared<ThreadJoin>(std::move(t));
            auto join = [holder] {
                if (holder->thread.joinable()) holder->thread.join();
            };
            co_await runtime::run_blocking(std::move(join));
        }
        session.threads.clear();
        co_return err(std::move(*failure));
    }

    // The forwarder, once the capture runs.
    session.tasks.push_back(rt->spawn_abortable(
        speak_voice_forward_task(std::move(frames_rx), std::move(asr_tx), session.stop_tx.subscribe(), outlets.events,
                                 observation, capture_rate, kAsrRate),
        "speak_voice_forward"));

    // Store, unless a cancel arrived meanwhile or another recording or the
    // live pipeline got there first: then this session is ended here and
    // never becomes visible.
    std::optional<Error> refused;
    {
        std::lock_guard lock(shared->mu);
        auto& st = shared->state;
        // The cancel mark is tested first, so a cancelled request hears that it was cancelled even
        // when another recording has taken the slot as well.
        if (config.request_id && st.cancelled_capture_requests.contains(*config.request_id)) {
            clear_speak_voice_capture_cancelled(st, config.request_id);
            refused = kSpeakVoiceCancelledText;
        } else if (st.speak_pipeline) {
            refused = kSpeakPipelineRunningText;
        } else if (st.speak_voice_session) {
            refused = kSpeakVoiceRecordingText;
        } else {
            // This is the only branch that moves `session` away, and the only one that leaves
            // `refused` empty, so the clean-up below always works on an intact session.
            st.speak_voice_session.emplace(std::move(session));
            console::out("[speak-voice:cmd] capture session stored");
        }
    }
    if (refused) {
        auto stopping = stop_speak_voice_session(std::move(session), false);
        (void)co_await std::move(stopping);
        co_return err(std::move(*refused));
    }
    co_return Status{};
}

// Takes the session by value: the caller must have moved it out of the shared state first, so no
// second caller can end the same one. The capture thread is joined before the tasks are signalled,
// so no new audio is being captured while they wind down.
runtime::Task<std::vector<AsrResult>> stop_speak_voice_session(SpeakVoiceSession session, bool finishing) {
    // The capture thread lets go of the microphone within one poll.
    session.capture_stop->store(true, std::memory_order_release);
    for (auto& t : session.threads) {
        if (!t.joinable()) continue;
        auto holder = std::make_shared<ThreadJoin>(std::move(t));
        auto join = [holder] {
            if (holder->thread.joinable()) holder->thread.join();
        };
        // An exception from the pool is swallowed here because leaving now would skip the stop
        // signal and the deadlines for the tasks below.
        try {
            co_await runtime::run_blocking(std::move(join));
        } catch (const std::exception&) {
            // The join's outcome is not ours to report.
        }
    }
    // Every joinable thread has been moved into a holder, so only empty std::thread objects are
    // destroyed; destroying a joinable one would terminate the process.
    session.threads.clear();

    // Then the tasks are told to stop, each with its own deadline.
    session.stop_tx.send(true);
    // All tasks have received the signal already, so later ones wind down while earlier ones are
    // awaited, and their own limit starts only when their turn comes. The longer limit gives
    // recognition time to deliver its last results.
    const runtime::Clock::duration timeout =
        finishing ? runtime::Clock::duration(kFinishingTaskTimeout) : runtime::Clock::duration(kCancellingTaskTimeout);
    bool timed_out = false;
    for (auto& task : session.tasks) {
        const bool ended = co_await task.join_async(timeout);
        if (ended) {
            // A failed or aborted task is only logged; the results collected so far are still
            // answered.
            if (ended_abnormally(task)) console::error("[speak-voice] task join error: {}", join_error_text(task));
            continue;
        }
        timed_out = true;
        session.stop_tx.send(true);
        // abort() only requests the end, so a bounded wait follows for the task to unwind. Its
        // result is ignored, and the loop goes on even if the task has not ended by then.
        task.abort();
        (void)co_await task.join_async(kAbortUnwind);
    }
    if (timed_out) console::out("[speak-voice] stop timed out; aborted remaining tasks");

    // The results survive the session.
    std::vector<AsrResult> results;
    {
        // The lock is still needed here, because a collector that did not unwind in time could be
        // appending. For the same reason the results are copied and the shared buffer is left as
        // it is.
        std::lock_guard lock(session.buffer->mu);
        results = session.buffer->results;
    }
    co_return results;
}

// Polls the frame queue, sleeps only when it is empty, and hands each resampled block on without
// ever waiting for recognition. It ends on the stop signal, when the capture side has closed and
// its queue is drained, or when recognition has closed its queue; all three ways reach the closing
// report.
runtime::Task<void> speak_voice_forward_task(audio::FrameReceiver frames, AsrAudioSender asr_tx,
                                             runtime::WatchReceiver<bool> stop, EventSink events,
                                             audio::CaptureObservation observation, std::uint32_t capture_rate,
                                             std::uint32_t asr_rate) {
    console::out("[speak-voice] forward_task started, capture={}Hz→ASR={}Hz", capture_rate, asr_rate);
    const std::string session_id = observation.session_id();
    // Lives outside the loop because the same carry is handed to the resampler for each frame in
    // turn.
    ResampleCarry carry;
    CaptureForwardTiming timing(session_id);
    // `n` counts captured frames, `sent` and `dropped` count resampled blocks over the whole
    // recording, and `drop_run` counts only the drops since the last successful send.
    std::uint64_t n = 0, sent = 0, dropped = 0, drop_run = 0;
    thread_local std::minstd_rand rng{std::random_device{}()};
    FrameWake wake(co_await asio::this_coro::executor, frames.wake_fd());

    // The value itself is not read: any newly sent value counts as a stop, and so does a sender
    // that has gone away with its session.
    auto stop_given = [&stop] { return stop.has_changed() || stop.is_closed(); };
    for (;;) {
        // The two events are looked at in a random order each turn.
        const bool stop_first = rng() & 1;
        // With a stop given and frames still queued, a turn has about even odds of ending here or
        // forwarding one more frame. The task does not promise to empty the queue after a stop.
        if (stop_first && stop_given()) {
            console::out("[speak-voice] forward_task stop signal");
            break;
        }
        auto frame = frames.try_recv();
        if (!frame) {
            if (!stop_first && stop_given()) {
                console::out("[speak-voice] forward_task stop signal");
                break;
            }
            // Looked at only after an empty try_recv, so frames queued before the capture closed
            // are still forwarded when no stop comes first.
            if (frames.closed_and_drained()) {
                console::out("[speak-voice] forward_task: audio channel closed");
                break;
            }
            // Sleeps until the frame queue's descriptor signals or a stop arrives, and true means
            // stop. After any other wake the loop simply polls again, so a wake without a frame
            // does no harm.
            if (co_await wake.next_or_stop(stop)) {
                console::out("[speak-voice] forward_task stop signal");
                break;
            }
            continue;
        }

        timing.record(*frame);
        ++n;
        const auto captured = frame->samples.span();
        std::vector<float> resampled = resample_to_mono_rate(captured, capture_rate, asr_rate, carry);
        // A short frame may yield no output sample yet. It has still advanced `n`, but it gives no
        // level event and is not sent.
        if (resampled.empty()) continue;
        if (auto level = speak_level_for_frame(n, resampled)) {
            emit(events, VoiceLevelEvent{*level});
        }
        // The samples are moved away here, so the level has to be computed before this point.
        infra::asr::AsrAudioFrame out =
            stamp_asr_frame(std::move(resampled), *frame, session_id, capture_rate, 1, audio::Instant::clock::now());
        // A full queue costs this one block rather than a wait, which would let captured frames
        // pile up behind it.
        switch (try_send_asr_frame(asr_tx, std::move(out))) {
            case TrySendOutcome::Sent:
                drop_run = 0;
                ++sent;
                break;
            case TrySendOutcome::Full:
                ++dropped;
                ++drop_run;
                // Keeps a long blockage from flooding the log: a run of 250 drops is logged at 1,
                // 100 and 200. The number printed is the current run; the total goes into the
                // closing record.
                if (drop_run == 1 || drop_run % 100 == 0)
                    console::out("[speak-voice] forward_task: ASR channel full, dropped_frames={}", drop_run);
                break;
            case TrySendOutcome::Closed:
                console::out("[speak-voice] forward_task: ASR channel closed; stopping");
                // A break would leave only the switch and carry on with the next frame.
                goto done;
        }
    }
done:
    timing.report();
    // ordered_json keeps the keys in the order they are inserted, so the lines below fix the
    // layout of the printed record.
    nlohmann::ordered_json record;
    record["dropped_frames"] = dropped;
    record["sent_frames"] = sent;
    record["session_id"] = session_id;
    record["stage"] = "asr_send";
    console::record("[capture-timing]", json::dump_compact(record));
    console::out("[speak-voice] forward_task stopped");
}

// ---------------------------------------------------------------------------
// cancellation

void clear_speak_voice_capture_cancelled(RealtimeState& state, const std::optional<std::uint64_t>& request_id) {
    if (request_id) state.cancelled_capture_requests.erase(*request_id);
}

// Only looks: the mark stays in the set until clear_speak_voice_send_cancelled removes it. A
// message without an id can never count as cancelled.
bool is_speak_voice_send_cancelled(const RealtimeState& state, const std::optional<std::uint64_t>& request_id) {
    return request_id && state.cancelled_send_requests.contains(*request_id);
}

void clear_speak_voice_send_cancelled(RealtimeState& state, const std::optional<std::uint64_t>& request_id) {
    if (request_id) state.cancelled_send_requests.erase(*request_id);
}

// Works whether the recording is already stored or still being started, and succeeds when there is
// nothing to cancel. Without a request id it can end a stored session but cannot reach one still
// being started.
runtime::Task<Status> cancel_speak_voice_capture(RealtimeHost host, std::optional<SpeakVoiceRequestConfig> config) {
    const std::optional<std::uint64_t> id = config ? config->request_id : std::nullopt;
    console::out("[speak-voice:cmd] cancel capture request={}", debug_request_id(id));
    auto shared = host.realtime();
    if (!shared) co_return err(std::string(kStateMissingText));
    std::optional<SpeakVoiceSession> taken;
    {
        std::lock_guard lock(shared->mu);
        auto& st = shared->state;
        // The mark is left under the same lock that takes the session. A start still under way
        // either finds the id at its last check and ends its own session, or has stored the
        // session already and it is taken just below.
        if (id) st.cancelled_capture_requests.insert(*id);
        if (st.speak_voice_session) {
            taken.emplace(std::move(*st.speak_voice_session));
            // Moving from the optional's value leaves the optional engaged, so without the reset
            // the next start would be refused as already recording.
            st.speak_voice_session.reset();
        }
    }
    // Runs after the lock is released, because ending a session can take seconds and other
    // commands need the state meanwhile.
    if (taken) {
        auto stopping = stop_speak_voice_session(std::move(*taken), false);
        (void)co_await std::move(stopping);
    }
    co_return Status{};
}

// Does not touch a recording. It leaves the mark for the sending side to find and silences the
// current playback; the mark is set first, so it stands even if stopping the playback fails.
runtime::Task<Status> cancel_speak_voice_send(RealtimeHost host, std::optional<SpeakVoiceRequestConfig> config) {
    const std::optional<std::uint64_t> id = config ? config->request_id : std::nullopt;
    console::out("[speak-voice:cmd] cancel send request={}", debug_request_id(id));
    auto shared = host.realtime();
    if (!shared) co_return err(std::string(kStateMissingText));
    {
        std::lock_guard lock(shared->mu);
        if (id) shared->state.cancelled_send_requests.insert(*id);
    }
    // Whatever plays stops; the speak output may wait for its session lock.
    platform::shell::App* a = &host.app();
    // Runs on the blocking pool because of that possible wait. The app pointer comes from `host`,
    // which this coroutine holds by value while it awaits the job.
    auto stop = [a] { (void)audio::stop_playback(*a); };
    try {
        co_await runtime::run_blocking(std::move(stop));
    } catch (const std::exception&) {
        // The stop's outcome is not part of the answer.
    }
    co_return Status{};
}

}  // namespace parlanto::realtime
