/*
 * Runs one level check from request to result. sample_input_level picks the capture, run_check
 * reserves the single slot in the process-wide Checks registry and sends measure to the blocking
 * pool, and measure feeds queued frames into Levels until the window ends. One shared atomic flag
 * links the parts: cancel_input_level or the CheckLease raises it, and both the polling loop and
 * the capture see it. The registry's mutex is held for short bookkeeping steps and is released
 * before the co_await.
 */
#include "audio/input_level.h"

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "audio/host.h"
#include "audio/input_claims.h"
#include "platform/shell/app.h"
#include "support/json_strict.h"

namespace parlanto::audio::input_level {

using Clock = std::chrono::steady_clock;

// The match is exact and case-sensitive: "Microphone" is refused as an unknown variant, while a
// number or null gets the invalid type text.
Result<LevelSource> parse_level_source(const nlohmann::json& v) {
    if (!v.is_string()) return err(fmt::format("invalid type: {}, expected enum LevelSource", json::describe(v)));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "microphone") return LevelSource::Microphone;
    if (s == "meeting") return LevelSource::Meeting;
    return err(fmt::format("unknown variant `{}`, expected `microphone` or `meeting`", s));
}

nlohmann::ordered_json LevelResult::to_json() const {
    return {{"peak", peak}, {"rms", rms}, {"samples", samples}, {"sampleRate", sample_rate}};
}

// The squares are summed in double so that a long run of small values keeps its precision. For
// 0.5, -0.5 and NaN the NaN is skipped, leaving peak 0.5, sum 0.5 and count 2, which finish turns
// into an RMS of sqrt(0.5 / 2) = 0.5.
void Levels::add(std::span<const float> values) noexcept {
    for (float v : values) {
        if (!std::isfinite(v)) continue;
        peak = std::max(peak, std::fabs(v));
        sum_squares += double(v) * double(v);
        ++count;
    }
}

Result<LevelResult> Levels::finish(const Levels& levels, std::uint32_t sample_rate) {
    // Guards the division below. Frames that held nothing but non-finite values also end here,
    // since add did not count them.
    if (levels.count == 0) return err(kNoSamples);
    LevelResult r;
    // Float samples may exceed full scale, so peak and RMS are capped at 1.0; a peak of 1.3 is
    // reported as 1.0.
    r.peak = std::min(levels.peak, 1.0f);
    r.rms = std::min(std::sqrt(levels.sum_squares / double(levels.count)), 1.0);
    r.samples = levels.count;
    r.sample_rate = sample_rate;
    return r;
}

void RouteStart::set_once(Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (!at_) at_ = at;
}

std::optional<Clock::time_point> RouteStart::get() const {
    std::lock_guard lock(mu_);
    return at_;
}

// The cancel mark is tested before the slot, so a request cancelled in advance hears CANCELLED
// even while another check runs. With cancelled_up_to at 7, ids 5 and 7 are refused and 8 may
// start. Id 0 is refused from the outset because the mark starts at 0.
Result<StopFlag> Checks::begin(Checks& checks, std::uint64_t request_id) {
    if (request_id <= checks.cancelled_up_to) return err(kCancelled);
    if (checks.running) return err(kBusy);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    checks.running.emplace(request_id, flag);
    return flag;
}

Checks& checks() {
    static Checks instance;
    return instance;
}

// Raising the flag first tells a job that outlived its time limit to stop. The id comparison keeps
// this lease from clearing an entry that belongs to another check.
CheckLease::~CheckLease() {
    cancel_->store(true, std::memory_order_seq_cst);
    std::lock_guard lock(checks_.mu);
    if (checks_.running && checks_.running->first == request_id_) {
        checks_.running.reset();
        checks_.route_start.reset();
    }
}

Result<LevelResult> measure(AudioCapture& capture, std::optional<std::string> device, StopFlag cancel,
                            std::chrono::milliseconds window) {
    if (cancel->load(std::memory_order_acquire)) return err(kCancelled);
    auto [frames_tx, frames_rx] = frame_queue(kQueueFrames);
    CaptureConfig config{std::move(device), CaptureObservation("preflight-level"), false};
    auto started = capture.start(std::move(config), std::move(frames_tx), cancel);
    if (!started) return err(started.error());

    // The window is counted from here, after start has returned, so a slow start does not shorten
    // the measurement. The time limit in run_check does include the start: of its 5000 ms, about
    // 3000 remain beside the 2000 ms window.
    const auto deadline = Clock::now() + window;
    Levels levels;
    for (;;) {
        if (Clock::now() >= deadline) break;
        if (cancel->load(std::memory_order_acquire)) break;
        auto frame = frames_rx.try_recv();
        // An empty queue may just mean that no frame has arrived yet. The loop ends early only
        // once the queue is closed and drained, so frames queued before the close are still
        // counted.
        if (!frame) {
            if (frames_rx.closed_and_drained()) break;
            std::this_thread::sleep_for(kPoll);
            continue;
        }
        levels.add(frame->samples.span());
    }
    // Tested before the cancel flag and the sample count, so a process tap that failed reports its
    // own error instead of CANCELLED or NO_SAMPLES.
    if (started->handle.is_process_tap()) {
        if (auto exited = started->handle.runtime_error()) return err(std::move(*exited));
    }
    // The loop also breaks on cancellation, so this second test keeps a partial measurement from
    // being returned as a result.
    if (cancel->load(std::memory_order_acquire)) return err(kCancelled);
    started->handle.reset();
    return Levels::finish(levels, started->sample_rate);
}

namespace {

// A pipeline (or a push-to-talk recording) holds the inputs.
bool realtime_busy(platform::shell::App& app) {
    auto claims = app.try_state<InputClaims>();
    // An InputClaims whose held is empty counts as not busy; calling an empty std::function would
    // throw.
    return claims && claims->held && claims->held();
}

}  // namespace

runtime::Task<Result<LevelResult>> run_check(platform::shell::App& app, std::uint64_t request_id,
                                             std::shared_ptr<AudioCapture> capture, std::optional<std::string> device,
                                             std::chrono::milliseconds time_limit) {
    if (realtime_busy(app)) co_return err(kBusy);
    auto& registry = checks();
    StopFlag cancel;
    {
        std::lock_guard lock(registry.mu);
        auto begun = Checks::begin(registry, request_id);
        if (!begun) co_return err(begun.error());
        cancel = std::move(*begun);
        registry.route_start.reset();
    }
    CheckLease lease(registry, request_id, cancel);

    // Named before the co_await (see runtime.h); the job owns what it uses,
    // as it may outlive this command after a time-out.
    auto job = [capture, device = std::move(device), cancel]() mutable -> Result<LevelResult> {
        try {
            return measure(*capture, std::move(device), cancel, kWindow);
        } catch (...) {
            return err(kFailed);
        }
    };
    std::optional<Result<LevelResult>> outcome;
    try {
        auto blocking = runtime::run_blocking(std::move(job));
        outcome = co_await runtime::with_timeout(time_limit, std::move(blocking));
    } catch (const std::exception&) {
        co_return err(kFailed);
    }
    // An empty outcome means the time limit passed first. Returning destroys the lease, which
    // raises the flag that the job still shares.
    if (!outcome) co_return err(kTimeout);
    co_return std::move(*outcome);
}

runtime::Task<Result<LevelResult>> sample_input_level(platform::shell::App& app, std::uint64_t request_id,
                                                      LevelSource source, std::optional<std::string> device,
                                                      std::uint32_t max_rate) {
    std::shared_ptr<AudioCapture> capture;
    // Without a host the microphone path fails here, before the busy test and the registry; the
    // meeting path goes through both and fails when its capture is started.
    if (source == LevelSource::Microphone) {
        auto host = audio_host(app);
        if (!host) co_return err(kNoAudioHost);
        capture = host->microphone_capture(max_rate);
    } else {
        capture = meeting_capture(app);
    }
    auto task = run_check(app, request_id, std::move(capture), std::move(device));
    co_return co_await std::move(task);
}

void cancel_input_level(std::uint64_t request_id) {
    auto& registry = checks();
    std::lock_guard lock(registry.mu);
    // The mark only grows: cancelling 9 and then 4 leaves it at 9. The running entry stays in
    // place until its lease is dropped, so a newer id still gets BUSY in between.
    registry.cancelled_up_to = std::max(registry.cancelled_up_to, request_id);
    if (registry.running && registry.running->first == request_id)
        registry.running->second->store(true, std::memory_order_seq_cst);
}

Status start_prepared_input_level(std::uint64_t request_id) {
    auto& registry = checks();
    std::lock_guard lock(registry.mu);
    if (registry.running && registry.running->first == request_id &&
        !registry.running->second->load(std::memory_order_acquire) && registry.route_start) {
        (*registry.route_start)->set_once(Clock::now());
        return {};
    }
    return err(kCancelled);
}

}  // namespace parlanto::audio::input_level
