#include "realtime/core/frame_forwarding.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "realtime/core/voice_gate.h"

namespace parlanto::realtime {

namespace asio = boost::asio;

namespace {

constexpr float kSilenceFloor = 1e-7f;

float peak_of(std::span<const float> v) {
    float p = 0.0f;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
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
    if (c == 2) {
        // Stereo, the usual capture: the sums stay in registers (the general
        // loop below stores them on every sample, as they may alias the
        // input). Same additions in the same order, so the same results.
        float sq0 = 0.0f, sq1 = 0.0f, peak0 = 0.0f, peak1 = 0.0f;
        const float* p = samples.data();
        for (std::size_t i = 0; i < n; ++i, p += 2) {
            const float l = p[0], r = p[1];
            sq0 += l * l;
            peak0 = std::max(peak0, std::fabs(l));
            sq1 += r * r;
            peak1 = std::max(peak1, std::fabs(r));
            cross += l * r;
        }
        sq[0] = sq0, sq[1] = sq1, peak[0] = peak0, peak[1] = peak1;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const float* frame = samples.data() + i * c;
            for (std::size_t k = 0; k < c; ++k) {
                sq[k] += frame[k] * frame[k];
                peak[k] = std::max(peak[k], std::fabs(frame[k]));
            }
            cross += frame[0] * frame[1];
        }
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
// waiting for captured frames

struct FrameWake::Link {
    Link(const asio::any_io_executor& ex, int fd) : sd(ex, fd) {}
    asio::posix::stream_descriptor sd;
    asio::cancellation_signal unpark;  // ends the stop wait when the wake goes
    bool watching = false;             // the stop wait is parked
    bool stopped = false;              // the stop signal came
    std::uint64_t count = 0;           // the eventfd's count, read into here
};

FrameWake::FrameWake(const asio::any_io_executor& ex, int fd) {
    if (fd < 0) return;
    int copy = ::dup(fd);
    if (copy >= 0) link_ = std::make_shared<Link>(ex, copy);
}

FrameWake::~FrameWake() {
    if (link_ && link_->watching) link_->unpark.emit(asio::cancellation_type::all);
}

runtime::Task<bool> FrameWake::next_or_stop(runtime::WatchReceiver<bool>& stop) {
    if (!usable()) {
        // Raced as plain operations: the one that loses ends with an error
        // code, so waiting throws nothing.
        asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        co_return co_await runtime::race(poll.async_wait(asio::deferred), stop.async_changed(asio::deferred)) == 1;
    }
    Link& link = *link_;
    if (!link.watching && !link.stopped) {
        // The stop signal is watched once for the whole stream, not raced
        // against every frame: when it comes it cancels the read in flight.
        link.watching = true;
        auto done = [l = link_](boost::system::error_code ec) {
            l->watching = false;
            if (ec) return;  // the wake went first
            l->stopped = true;
            l->sd.cancel();
        };
        stop.async_changed(asio::bind_cancellation_slot(
            link.unpark.slot(), asio::bind_executor(co_await asio::this_coro::executor, std::move(done))));
    }
    if (link.stopped) co_return true;
    // Reading the count is the wait: a wake already signalled is taken by one
    // read, without a readiness wait (which re-arms the descriptor with a
    // system call each time) and a second read to clear it.
    auto [ec, n] = co_await link.sd.async_read_some(asio::buffer(&link.count, sizeof link.count),
                                                    asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (link.stopped) co_return true;
    if (ec == asio::error::operation_aborted) {
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
    }
    co_return false;
}

}  // namespace parlanto::realtime
