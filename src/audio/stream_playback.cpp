/*
 * Plays one sentence as a numbered stream of PCM blocks sent to the speak output. Creation
 * registers the playback with the manager and attaches the sender through which its end is
 * reported; each block then goes out from a blocking worker, and finishing sends an empty final
 * chunk and waits for that end. The sequence and sample counters have no lock and move only after
 * a block has been accepted, so each call must complete before the next one starts.
 */
#include "audio/stream_playback.h"

#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "audio/playback_context.h"
#include "audio/speak_output.h"
#include "platform/shell/app.h"

namespace parlanto::audio {

namespace {
constexpr std::string_view kInterrupted = "stream playback interrupted";
}

Result<std::unique_ptr<StreamPlayback>> StreamPlayback::create(platform::shell::App& app,
                                                               const infra::tts::TtsPcm& first, bool monitor,
                                                               diagnostics::latency::LatencyTrace trace) {
    auto p = playback_context(app);
    if (!p) return err(p.error());
    // Starting a playback replaces the current one, so this check makes a new sentence fail rather
    // than cut off what is playing.
    if (p->manager->is_active()) return err("previous playback is still active");
    const std::uint64_t id = next_playback_id();
    PlaybackStart start;
    start.id = id;
    start.mode = "platform-pcm-stream";
    start.owner = PlaybackOwner::SpeakPipeline;
    start.pause_flag = std::make_shared<std::atomic<bool>>(false);
    start.stop_flag = std::make_shared<std::atomic<bool>>(false);
    p->manager->start(std::move(start));
    trace.playback("playback_queued", id);
    auto [tx, rx] = runtime::make_oneshot<PlaybackEndReason>();
    // Without an attached sender, finish would have no end to wait for, so a failed attach counts
    // as an interruption.
    if (!p->manager->attach_end_sender(id, std::move(tx))) return err(std::string(kInterrupted));
    return std::unique_ptr<StreamPlayback>(new StreamPlayback(
        app, p->manager, p->speak, std::move(rx), std::move(trace), id, first.sample_rate, first.channels, monitor));
}

StreamPlayback::StreamPlayback(platform::shell::App& app, std::shared_ptr<PlaybackManager> manager,
                               std::shared_ptr<audio::SpeakOutputState> speak,
                               runtime::OneShotReceiver<PlaybackEndReason> end_receiver,
                               diagnostics::latency::LatencyTrace trace, std::uint64_t playback_id,
                               std::uint32_t sample_rate, std::uint16_t channels, bool monitor)
    : end_receiver_(std::move(end_receiver)),
      app_(&app),
      manager_(std::move(manager)),
      speak_(std::move(speak)),
      runtime_(runtime::Runtime::current()),
      trace_(std::move(trace)),
      playback_id_(playback_id),
      sample_rate_(sample_rate),
      channels_(channels),
      monitor_(monitor) {}

StreamPlayback::~StreamPlayback() {
    // Stopping by id leaves a newer playback alone if this one has already been replaced.
    manager_->stop_if_current(playback_id_);
    // The task owns its own copies of the speak state and the id, because it may run after this
    // object is gone.
    auto stop = [speak = speak_, id = playback_id_] { (void)speak->output->stop(id); };
    if (runtime_) {
        boost::asio::post(runtime_->blocking_pool(), std::move(stop));
    } else {
        try {
            // Starting a thread can throw, and an exception leaving a destructor would terminate
            // the program.
            std::thread(std::move(stop)).detach();
        } catch (...) {}
    }
}

runtime::Task<Status> StreamPlayback::append(infra::tts::TtsPcm pcm) {
    // The format is fixed by the block given at creation. A mismatch is refused before anything is
    // sent, so the counters stay as they were.
    if (pcm.sample_rate != sample_rate_ || pcm.channels != channels_)
        co_return err("TTS PCM format changed during playback");
    co_return co_await hand_over(std::move(pcm.samples), false);
}

runtime::Task<Status> StreamPlayback::finish() {
    std::vector<float> none;
    // The closing chunk carries no samples but takes a sequence number like any other. With no
    // earlier append it is number 0 and both opens and closes the stream.
    if (auto st = co_await hand_over(std::move(none), true); !st) co_return st;
    if (!end_receiver_) co_return err("missing playback completion");
    // The receiver can be awaited only once; clearing the member makes a later call return an
    // error instead of waiting on a used receiver.
    auto receiver = std::move(*end_receiver_);
    end_receiver_.reset();
    const auto reason = co_await receiver.receive();
    if (reason == PlaybackEndReason::Completed) co_return Status{};
    co_return err(std::string(kInterrupted));
}

// Positions count single values, not frames. Two blocks of 480 values go out as sequence 0
// covering 0 to 480 and sequence 1 covering 480 to 960; the final chunk is then sequence 2, from
// 960 to 960.
runtime::Task<Status> StreamPlayback::hand_over(std::vector<float> samples, bool final_chunk) {
    const std::uint64_t sequence = next_sequence_;
    const std::uint64_t first = samples_sent_;
    const std::uint64_t end = first + samples.size();
    trace_.tts_delivery("append_started", sequence, first, end, std::nullopt);
    trace_.pcm("playback_pcm_append_started", samples.size(), sample_rate_, channels_);

    auto step = [app = app_, manager = manager_, speak = speak_, trace = trace_, samples = std::move(samples),
                 id = playback_id_, rate = sample_rate_, channels = channels_, sequence, first, end, final_chunk,
                 monitor = monitor_]() -> Status {
        trace.tts_delivery("append_worker_running", sequence, first, end, std::nullopt);
        trace.mark("playback_pcm_sender_running");
        // Checked on the worker just before sending, since the playback may have been stopped or
        // replaced while the step was queued.
        if (manager->current_id() != id) return err(std::string(kInterrupted));
        return speak->output->stream_pcm(*app, id, PlaybackOwner::SpeakPipeline, rate, channels, samples, sequence,
                                         final_chunk, monitor, trace);
    };
    Status answer;
    // Exceptions from the worker become an error status, so callers handle them like a refused
    // block.
    try {
        answer = co_await runtime::run_blocking(std::move(step));
    } catch (const std::exception& e) {
        co_return err(fmt::format("stream playback task failed: {}", e.what()));
    }
    if (!answer) co_return answer;

    trace_.tts_delivery("append_sent", sequence, first, end, std::nullopt);
    // Reached only on success: a failed block uses up neither its sequence number nor its sample
    // range.
    samples_sent_ = end;
    trace_.mark(final_chunk ? "playback_finish_sent" : "playback_pcm_append_sent");
    // Has to run before the increment, as a sequence of 0 is what marks the first accepted block.
    if (next_sequence_ == 0) trace_.playback("playback_submitted", playback_id_);
    ++next_sequence_;
    co_return Status{};
}

}  // namespace parlanto::audio
