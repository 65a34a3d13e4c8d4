/*
 * Carries captured frames from an audio callback to a consumer through a bounded queue, and
 * converts sample blocks to 32-bit float. Both ends hold the same queue through a shared pointer
 * and close it when destroyed or assigned over, which is how each side learns that the other has
 * gone. On the producing side, forward_capture_frame turns the result of try_send into counters
 * and a stop request. On the consuming side, the receiver may hold one frame already taken from
 * the queue, and hands that out first.
 */
#include "audio/capture.h"

#include <algorithm>
#include <utility>

#include "support/console.h"

namespace parlanto::audio {

// ---------------------------------------------------------------------------
// The capture queue.

std::pair<FrameSender, FrameReceiver> frame_queue(std::size_t capacity) {
    // A capacity of 0 is raised to 1, here and in what capacity() reports.
    auto q = std::make_shared<runtime::RealtimeQueue<CapturedFrame>>(std::max<std::size_t>(capacity, 1));
    FrameSender s;
    s.q_ = q;
    s.capacity_ = std::max<std::size_t>(capacity, 1);
    FrameReceiver r;
    r.q_ = std::move(q);
    return {std::move(s), std::move(r)};
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
    if (this != &other) {
        // The old queue is closed before it is let go, so its receiver sees the end instead of
        // waiting for more frames.
        if (q_) q_->close();
        q_ = std::move(other.q_);
        capacity_ = other.capacity_;
    }
    return *this;
}

FrameSender::~FrameSender() {
    // A moved-from sender holds no queue, so destroying it leaves the queue open for the new
    // owner.
    if (q_) q_->close();
}

TrySendResult FrameSender::try_send(CapturedFrame&& frame) noexcept {
    // An empty sender answers Closed rather than Full, so forward_capture_frame raises the stop
    // flag instead of counting drops.
    if (!q_) return TrySendResult::Closed;
    switch (q_->try_push(std::move(frame))) {
        case runtime::PushResult::Ok: return TrySendResult::Sent;
        case runtime::PushResult::Full: return TrySendResult::Full;
        case runtime::PushResult::Closed: return TrySendResult::Closed;
    }
    return TrySendResult::Closed;
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
    if (this != &other) {
        close();
        q_ = std::move(other.q_);
        peeked_ = std::move(other.peeked_);
    }
    return *this;
}

FrameReceiver::~FrameReceiver() { close(); }

void FrameReceiver::close() {
    if (q_) q_->close();
}

std::optional<CapturedFrame> FrameReceiver::try_recv() {
    // The held frame is older than anything still queued, so it goes first to keep the order; the
    // exchange empties the slot so that it is delivered once.
    if (peeked_) return std::exchange(peeked_, std::nullopt);
    return q_ ? q_->try_pop() : std::nullopt;
}

std::optional<CapturedFrame> FrameReceiver::recv_timeout(std::chrono::milliseconds timeout) {
    // A held frame is returned at once, without using the timeout.
    if (peeked_) return std::exchange(peeked_, std::nullopt);
    return q_ ? q_->pop_wait(timeout) : std::nullopt;
}

// Finding out whether anything is left means popping, so a frame found here is kept in peeked_.
// With one frame left in a closed queue, this returns false, try_recv delivers the frame, and the
// next call returns true. Call it from the consumer's thread, as peeked_ has no lock.
bool FrameReceiver::closed_and_drained() {
    if (peeked_) return false;
    if (!q_) return true;
    if (!q_->closed()) return false;
    peeked_ = q_->try_pop();
    return !peeked_.has_value();
}

DroppedFrameCounter::~DroppedFrameCounter() {
    std::uint64_t n = count();
    if (n > 0) console::out("[{}] dropped {} capture frames because the pipeline channel was full", label_, n);
}

// ---------------------------------------------------------------------------
// Shared capture functions.

namespace capture {

ForwardOutcome forward_capture_frame(FrameSender& frames, CapturedFrame&& frame, std::atomic<bool>& stop,
                                     DroppedFrameCounter& dropped, const CaptureObservation& observation) noexcept {
    const Instant start = std::chrono::steady_clock::now();
    // The arrival time and size are read before the frame is moved into the queue, as its samples
    // may be gone afterwards.
    const Instant arrival = frame.arrival;
    const std::size_t values = frame.samples.size();
    ForwardOutcome outcome;
    switch (frames.try_send(std::move(frame))) {
        case TrySendResult::Sent: outcome = ForwardOutcome::Sent; break;
        case TrySendResult::Full:
            dropped.add();
            outcome = ForwardOutcome::DroppedFull;
            break;
        default:
            stop.store(true, std::memory_order_release);
            outcome = ForwardOutcome::Closed;
            break;
    }
    // Dropped and refused frames are recorded too, so the statistics cover every frame the source
    // produced.
    observation.record(arrival, values, outcome, start);
    return outcome;
}

// Lowercases ASCII only and leaves other bytes alone. The first three names match anywhere in the
// device name; the last must be the whole name.
bool is_app_virtual_microphone_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return lower.find("parlanto microphone") != std::string::npos || lower.find("sokuji") != std::string::npos ||
           lower.find("vb-audio virtual cable") != std::string::npos || lower == "cable output";
}

namespace {

inline float to_f32(float v) { return v; }
// Maps -32768 to -1.0 and 32767 to just under 1.0.
inline float to_f32(std::int16_t v) { return float(v) * (1.0f / 32768.0f); }
// Unsigned samples are centred on 32768, which becomes 0.0; 0 becomes -1.0.
inline float to_f32(std::uint16_t v) { return float(int(v) - 32768) * (1.0f / 32768.0f); }

// With mono and two channels, five input values give two averages and the fifth is dropped. A
// channel count of 0 or 1 takes the plain path below, so the division never sees 0.
template <class T>
std::size_t convert_into(std::span<const T> in, std::uint16_t channels, bool mono, float* out) noexcept {
    if (mono && channels > 1) {
        const std::size_t frames = in.size() / channels;
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (std::uint16_t c = 0; c < channels; ++c) sum += to_f32(in[f * channels + c]);
            out[f] = sum / float(channels);
        }
        return frames;
    }
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = to_f32(in[i]);
    return in.size();
}

template <class T>
std::vector<float> convert(std::span<const T> in, std::uint16_t channels, bool mono) {
    // Sized for the largest possible result, then cut to the count actually written, which is
    // smaller after mixing to mono.
    std::vector<float> out(in.size());
    out.resize(convert_into(in, channels, mono, out.data()));
    return out;
}

}  // namespace

std::vector<float> convert_input_samples(std::span<const float> s, std::uint16_t ch, bool mono) {
    return convert(s, ch, mono);
}
std::vector<float> convert_input_samples(std::span<const std::int16_t> s, std::uint16_t ch, bool mono) {
    return convert(s, ch, mono);
}
std::vector<float> convert_input_samples(std::span<const std::uint16_t> s, std::uint16_t ch, bool mono) {
    return convert(s, ch, mono);
}
std::size_t convert_input_samples_into(std::span<const float> s, std::uint16_t ch, bool mono, float* out) noexcept {
    return convert_into(s, ch, mono, out);
}
std::size_t convert_input_samples_into(std::span<const std::int16_t> s, std::uint16_t ch, bool mono,
                                       float* out) noexcept {
    return convert_into(s, ch, mono, out);
}
std::size_t convert_input_samples_into(std::span<const std::uint16_t> s, std::uint16_t ch, bool mono,
                                       float* out) noexcept {
    return convert_into(s, ch, mono, out);
}

}  // namespace capture

}  // namespace parlanto::audio
