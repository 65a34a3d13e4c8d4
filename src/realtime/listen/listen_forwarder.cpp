#include "realtime/listen/listen_forwarder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/remote_config.h"
#include "support/console.h"
#include "support/json_strict.h"

namespace parlanto::realtime {

namespace asio = boost::asio;

namespace {

constexpr float kSilenceFloor = 1e-7f;
// "VAD silent but audio present" is printed for the first few such frames,
// then for every 100th, so a long quiet stretch does not flood the log.
constexpr std::uint64_t kSilentNoticeFirst = 3;
constexpr std::uint64_t kSilentNoticeEvery = 100;

float peak_of(std::span<const float> v) {
    float p = 0.0f;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

float rms_of(std::span<const float> v) {
    if (v.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    return std::sqrt(sum / static_cast<float>(v.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// downmix

std::string DownmixDecision::text() const {
    switch (kind) {
        case Kind::Mono: return "Mono";
        case Kind::Silence: return "Silence";
        case Kind::SelectChannel: return fmt::format("SelectChannel({})", value);
        case Kind::AverageActive: return fmt::format("AverageActive({})", value);
    }
    return "Mono";
}

DownmixOutput downmix_for_asr(std::span<const float> samples, std::uint16_t channels) {
    using Kind = DownmixDecision::Kind;
    DownmixOutput out;
    const std::size_t c = std::max<std::size_t>(channels, 1);
    if (samples.size() < c) {
        out.decision = {Kind::Silence, 0};
        return out;
    }
    const std::size_t n = samples.size() / c;

    if (c == 1) {
        out.samples.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        out.decision = {Kind::Mono, 0};
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sum += samples[i] * samples[i];
        out.left_rms = std::sqrt(sum / static_cast<float>(n));
        out.left_peak = peak_of(samples.first(n));
        return out;
    }

    // Per-channel sums on the stack for the usual channel counts: the only
    // allocation per frame is the output block.
    boost::container::small_vector<float, 8> sq(c, 0.0f), peak(c, 0.0f), rms(c, 0.0f);
    float cross = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float* frame = samples.data() + i * c;
        for (std::size_t k = 0; k < c; ++k) {
            sq[k] += frame[k] * frame[k];
            peak[k] = std::max(peak[k], std::fabs(frame[k]));
        }
        cross += frame[0] * frame[1];
    }
    for (std::size_t k = 0; k < c; ++k) rms[k] = std::sqrt(sq[k] / static_cast<float>(n));
    const float energy = std::sqrt(sq[0] * sq[1]);
    if (energy > kSilenceFloor) out.correlation = std::clamp(cross / energy, -1.0f, 1.0f);
    out.left_rms = rms[0];
    out.right_rms = rms[1];
    out.left_peak = peak[0];
    out.right_peak = peak[1];

    std::size_t loudest = 0;
    for (std::size_t k = 1; k < c; ++k)
        if (rms[k] > rms[loudest]) loudest = k;
    const float m = rms[loudest];
    if (m <= kSilenceFloor) {
        out.samples.assign(n, 0.0f);
        out.decision = {Kind::Silence, 0};
        return out;
    }
    const float threshold = std::max(0.1f * m, kSilenceFloor);
    boost::container::small_vector<std::size_t, 8> active;
    for (std::size_t k = 0; k < c; ++k)
        if (rms[k] >= threshold) active.push_back(k);

    const bool both_front_active = rms[0] >= threshold && rms[1] >= threshold;
    if (active.size() == 1 || (out.correlation && *out.correlation <= -0.25f && both_front_active)) {
        out.samples.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.samples[i] = samples[i * c + loudest];
        out.decision = {Kind::SelectChannel, loudest};
        return out;
    }

    out.samples.resize(n);
    const float count = static_cast<float>(active.size());
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::size_t k : active) sum += samples[i * c + k];
        out.samples[i] = sum / count;
    }
    out.decision = {Kind::AverageActive, active.size()};
    const float o = rms_of(out.samples);
    const float q = peak_of(out.samples);
    float g = o > kSilenceFloor ? std::clamp(m / o, 1.0f, 2.0f) : 1.0f;
    if (q > 0.0f) g = std::min(g, std::max(1.0f / q, 1.0f));
    if (g > 1.0f)
        for (float& x : out.samples) x *= g;
    out.gain = g;
    return out;
}

// ---------------------------------------------------------------------------
// resampling

namespace {

// Windows of source/target inputs, each averaged into one output.
std::vector<float> box_decimate(std::span<const float> samples, double ratio, std::vector<float>& carry) {
    carry.insert(carry.end(), samples.begin(), samples.end());
    const std::size_t e = carry.size();
    std::vector<float> out;
    if (static_cast<double>(e) < ratio) return out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(e) / ratio) + 1);
    double l = 0.0, h = ratio;
    while (h <= static_cast<double>(e)) {
        const std::size_t lo = static_cast<std::size_t>(std::floor(l));
        const std::size_t hi = std::min(e, static_cast<std::size_t>(std::floor(h)));
        if (hi > lo) {
            float sum = 0.0f;
            for (std::size_t i = lo; i < hi; ++i) sum += carry[i];
            out.push_back(sum / static_cast<float>(hi - lo));
        }
        l = h;
        h += ratio;
    }
    const std::size_t consumed = std::min(e, static_cast<std::size_t>(std::floor(l)));
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(consumed));
    return out;
}

// Linear interpolation for a source slower than the target. The position is
// kept relative to the last input of the previous call, so blocks join
// without a seam and the output keeps the stream's speed.
std::vector<float> interpolate(std::span<const float> samples, double step, ResampleCarry& carry) {
    std::vector<float> out;
    if (samples.empty()) return out;
    // v: the previous call's last input (when there is one), then this block.
    const bool has_last = carry.last.has_value();
    const std::size_t len = samples.size() + (has_last ? 1 : 0);
    auto at = [&](std::size_t i) -> float { return has_last ? (i == 0 ? *carry.last : samples[i - 1]) : samples[i]; };
    out.reserve(static_cast<std::size_t>(static_cast<double>(len) / step) + 1);
    double pos = carry.position;
    for (;;) {
        const std::size_t i = static_cast<std::size_t>(std::floor(pos));
        if (i + 1 >= len) break;
        const float frac = static_cast<float>(pos - static_cast<double>(i));
        out.push_back(at(i) + frac * (at(i + 1) - at(i)));
        pos += step;
    }
    carry.position = std::max(0.0, pos - static_cast<double>(len - 1));
    carry.last = samples.back();
    return out;
}

}  // namespace

std::vector<float> resample_to_mono_rate(std::span<const float> samples, std::uint32_t source_rate,
                                         std::uint32_t target_rate, ResampleCarry& carry) {
    if (source_rate == target_rate) return {samples.begin(), samples.end()};
    if (source_rate == 0 || target_rate == 0) return {};
    const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
    if (source_rate > target_rate) return box_decimate(samples, ratio, carry.buffer);
    return interpolate(samples, ratio, carry);
}

TrySendOutcome try_send_asr_frame(const AsrAudioSender& sender, AsrAudioFrame frame) {
    switch (sender.try_send(std::move(frame))) {
        case runtime::SendResult::Ok: return TrySendOutcome::Sent;
        case runtime::SendResult::Full: return TrySendOutcome::Full;
        case runtime::SendResult::Closed: return TrySendOutcome::Closed;
    }
    return TrySendOutcome::Closed;
}

// ---------------------------------------------------------------------------
// the listen forwarder

ForwardSettings ForwardSettings::from_client_config() {
    const auto& cfg = app::remote_config::get();
    return {cfg.vad.rms_threshold, cfg.vad.rms_exit_threshold, cfg.vad.hangover_frames, cfg.features.debug_forward_stats};
}

ListenForwarder::ListenForwarder(ForwardSettings settings, std::uint32_t capture_rate, std::uint16_t capture_channels,
                                 std::uint32_t asr_rate, PipelineRole role, std::string session_id)
    : settings_(settings), capture_rate_(capture_rate), capture_channels_(capture_channels), asr_rate_(asr_rate),
      role_(role), session_id_(session_id), timing_(std::move(session_id)) {}

ForwardStep ListenForwarder::process(const audio::CapturedFrame& frame, const ListenProcessingGate& gate,
                                     std::atomic<bool>& vad_speech, const AsrAudioSender& out) {
    timing_.record(frame);
    const audio::Instant forwarded_at = audio::Instant::clock::now();
    ++received_;
    const auto captured = frame.samples.span();
    DownmixOutput mono = downmix_for_asr(captured, capture_channels_);

    if (settings_.debug && capture_channels_ >= 2 && (received_ < 4 || received_ % 100 == 0)) {
        console::out(
            "[realtime:{}] channel_stats frame#{}: L(rms={:.6f}, peak={:.6f}) R(rms={:.6f}, peak={:.6f}) corr={}, "
            "downmix={}, gain={:.3f}",
            role_name(role_), received_, mono.left_rms, mono.left_peak, mono.right_rms, mono.right_peak,
            mono.correlation ? fmt::format("{:.3f}", *mono.correlation) : std::string("n/a"), mono.decision.text(),
            mono.gain);
    }

    if (!gate.active()) return ForwardStep::Inactive;

    std::vector<float> resampled = resample_to_mono_rate(mono.samples, capture_rate_, asr_rate_, carry_);
    ForwardStep step;
    if (resampled.empty()) {
        ++empty_;
        step = ForwardStep::Empty;
    } else {
        const float rms = rms_of(resampled);
        bool send = true;
        if (!in_speech_) {
            if (rms >= settings_.entry_threshold) {
                in_speech_ = true;
                quiet_frames_ = 0;
                vad_speech.store(true, std::memory_order_release);
            } else {
                send = false;
                vad_speech.store(false, std::memory_order_release);
                ++vad_skipped_;
                const float max_amp = peak_of(captured);
                if (max_amp > 0.001f) {
                    ++silent_with_audio_;
                    if (silent_with_audio_ <= kSilentNoticeFirst || silent_with_audio_ % kSilentNoticeEvery == 0)
                        console::out(
                            "[realtime:{}] ⚠ VAD silent but audio present: max_amp={:.6f}, rms={:.6f}, "
                            "entry_threshold={:.6f}, exit_threshold={:.6f}, hangover={}, frame=#{}",
                            role_name(role_), max_amp, rms, settings_.entry_threshold, settings_.exit_threshold,
                            settings_.hangover, received_);
                }
            }
        }
        if (send) {
            if (rms < settings_.exit_threshold) {
                if (++quiet_frames_ >= settings_.hangover) {
                    in_speech_ = false;
                    quiet_frames_ = 0;
                    vad_speech.store(false, std::memory_order_release);
                }
            } else {
                quiet_frames_ = 0;
            }
            const std::size_t count = resampled.size();
            AsrAudioFrame asr;
            asr.samples = std::move(resampled);
            infra::asr::AsrFrameSource source;
            source.session_id = session_id_;
            source.input_id = frame.stamp;
            source.sequence = frame.sequence;
            source.source_sample_start = frame.sample_offset;
            source.source_samples = captured.size();
            source.source_rate = capture_rate_;
            source.source_channels = capture_channels_;
            source.source_frame_at = frame.arrival;
            source.forwarded_at = forwarded_at;
            asr.source = std::move(source);
            if (try_send_asr_frame(out, std::move(asr)) == TrySendOutcome::Sent) {
                ++sent_;
                gate.add_forwarded(count);
                step = ForwardStep::Sent;
            } else {
                ++dropped_;
                step = ForwardStep::Dropped;
            }
        } else {
            step = ForwardStep::VadSkipped;
        }
    }

    if (settings_.debug && received_ % 100 == 0) {
        console::out(
            "[realtime:{}] forward_task frame#{}: input={}, max_amp={:.6f}, asr_sent={}, asr_drop={}, asr_empty={}, "
            "vad_skip={}, leftover={}, active={}, speech={}",
            role_name(role_), received_, captured.size(), peak_of(captured), sent_, dropped_, empty_, vad_skipped_,
            carry_.leftover(), gate.active(), in_speech_);
    }
    return step;
}

nlohmann::json ListenForwarder::asr_send_json() const {
    nlohmann::json j;
    j["session_id"] = session_id_;
    j["stage"] = "asr_send";
    j["sent_frames"] = sent_;
    j["dropped_frames"] = dropped_;
    j["empty_frames"] = empty_;
    j["vad_skipped_frames"] = vad_skipped_;
    return j;
}

void ListenForwarder::report() const { console::record("[capture-timing]", json::dump_compact(asr_send_json())); }

namespace {

bool stop_given(const runtime::WatchReceiver<bool>& stop) { return stop.has_changed() || stop.is_closed(); }

}  // namespace

FrameWake::FrameWake(const asio::any_io_executor& ex, int fd) {
    if (fd < 0) return;
    int copy = ::dup(fd);
    if (copy >= 0) sd_.emplace(ex, copy);
}

runtime::Task<void> FrameWake::readable() {
    co_await sd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

void FrameWake::reset() {
    std::uint64_t n;
    [[maybe_unused]] auto r = ::read(sd_->native_handle(), &n, sizeof n);
}

runtime::Task<bool> FrameWake::next_or_stop(runtime::WatchReceiver<bool>& stop) {
    // Raced as plain operations: the one that loses ends with an error code,
    // so waiting for a frame throws nothing.
    if (!usable()) {
        asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        co_return co_await runtime::race(poll.async_wait(asio::deferred), stop.async_changed(asio::deferred)) == 1;
    }
    const auto first =
        co_await runtime::race(sd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred),
                               stop.async_changed(asio::deferred));
    reset();
    co_return first == 1;
}

runtime::Task<void> forward_task_with(ForwardSettings settings, audio::FrameReceiver frames, AsrAudioSender asr_tx,
                                      ListenProcessingGate gate, VadSpeech vad_speech,
                                      audio::CaptureObservation observation, runtime::WatchReceiver<bool> stop,
                                      std::uint32_t capture_rate, std::uint16_t capture_channels,
                                      std::uint32_t asr_rate, PipelineRole role) {
    const auto name = role_name(role);
    console::out("[realtime:{}] forward_task started, capture={}Hz/{}ch→ASR={}Hz/mono", name, capture_rate,
                 capture_channels, asr_rate);
    ListenForwarder forwarder(settings, capture_rate, capture_channels, asr_rate, role, observation.session_id());
    FrameWake wake(co_await asio::this_coro::executor, frames.wake_fd());
    for (;;) {
        if (stop_given(stop)) {
            console::out("[realtime:{}] forward_task stop signal", name);
            break;
        }
        if (auto frame = frames.try_recv()) {
            forwarder.process(*frame, gate, *vad_speech, asr_tx);
            continue;
        }
        if (frames.closed_and_drained()) {
            console::out("[realtime:{}] forward_task: audio channel closed", name);
            break;
        }
        if (co_await wake.next_or_stop(stop)) {
            console::out("[realtime:{}] forward_task stop signal", name);
            break;
        }
    }
    forwarder.timing().report();
    forwarder.report();
    console::out("[realtime:{}] forward_task stopped", name);
}

runtime::Task<void> forward_task(audio::FrameReceiver frames, AsrAudioSender asr_tx, ListenProcessingGate gate,
                                 VadSpeech vad_speech, audio::CaptureObservation observation,
                                 runtime::WatchReceiver<bool> stop, std::uint32_t capture_rate,
                                 std::uint16_t capture_channels, std::uint32_t asr_rate, PipelineRole role) {
    co_await forward_task_with(ForwardSettings::from_client_config(), std::move(frames), std::move(asr_tx),
                               std::move(gate), std::move(vad_speech), std::move(observation), std::move(stop),
                               capture_rate, capture_channels, asr_rate, role);
}

}  // namespace parlanto::realtime
