#pragma once
// The counters of one capture session, written lock-free from the real-time
// audio callback (inside capture::forward_capture_frame) and printed once by
// the capture's owner as a "[capture-timing]" record when the capture ended.
//
// Copies share the counters: the copy that travels into the source with the
// CaptureConfig and the copy the owner keeps see the same values.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlanto::audio {

using Instant = std::chrono::steady_clock::time_point;

// Outcome of handing one frame to the capture queue.
enum class ForwardOutcome { Sent, DroppedFull, Closed };

class CaptureObservation {
public:
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::size_t kBuckets = 8;

    // Takes the next number of the process-wide session counter (from 1) and
    // builds the session id "{label}-{n}". Anchors the measurement clock.
    explicit CaptureObservation(std::string_view label);

    const std::string& session_id() const { return s_->session_id; }

    // Records one frame: called right after the queue hand-over, on the audio
    // thread. Relaxed atomics only; never blocks or allocates.
    void record(Instant arrival, std::size_t values, ForwardOutcome outcome, Instant send_start) const noexcept;

    // The record's object (keys in byte order), and the "[capture-timing] {}"
    // line on standard output.
    nlohmann::json source_report() const;
    void report_source() const;

    // Counter reads (statistics; not one consistent snapshot).
    std::uint64_t frames() const { return s_->frames.load(std::memory_order_relaxed); }
    std::uint64_t samples() const { return s_->samples.load(std::memory_order_relaxed); }
    std::uint64_t dropped_full() const { return s_->dropped_full.load(std::memory_order_relaxed); }
    std::uint64_t closed() const { return s_->closed.load(std::memory_order_relaxed); }
    std::uint64_t sent_samples() const { return s_->sent_samples.load(std::memory_order_relaxed); }
    std::uint64_t dropped_samples() const { return s_->dropped_samples.load(std::memory_order_relaxed); }
    std::uint64_t closed_samples() const { return s_->closed_samples.load(std::memory_order_relaxed); }
    std::uint64_t max_gap_ns() const { return s_->max_gap.load(std::memory_order_relaxed); }
    std::uint64_t gaps_over_500ms() const { return s_->gaps_over_500ms.load(std::memory_order_relaxed); }
    std::uint64_t first_arrival_ns() const { return s_->first_arrival.load(std::memory_order_relaxed); }
    std::uint64_t last_arrival_ns() const { return s_->last_arrival.load(std::memory_order_relaxed); }
    std::array<std::uint64_t, kBuckets> gap_buckets() const;
    Instant clock_anchor() const { return s_->anchor; }

    // Bucket of an arrival gap: bounds 10, 25, 50, 100, 250, 500, 1000 ms, each
    // with 1 ms of slack, the last bucket unbounded.
    static std::size_t bucket_for_gap(std::uint64_t gap_ns);

private:
    struct State {
        std::string session_id;
        std::atomic<std::uint64_t> frames{0};
        std::atomic<std::uint64_t> samples{0};
        std::atomic<std::uint64_t> dropped_full{0};
        std::atomic<std::uint64_t> closed{0};
        std::atomic<std::uint64_t> first_arrival{0};
        std::atomic<std::uint64_t> last_arrival{0};
        std::atomic<std::uint64_t> max_gap{0};
        std::atomic<std::uint64_t> gaps_over_500ms{0};
        std::atomic<std::uint64_t> send_wait{0};
        std::atomic<std::uint64_t> sent_samples{0};
        std::atomic<std::uint64_t> dropped_samples{0};
        std::atomic<std::uint64_t> closed_samples{0};
        std::atomic<std::uint64_t> cancelled_samples{0};
        std::atomic<std::uint64_t> pending_send_start{kNone};
        std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
        Instant anchor{};
    };
    std::shared_ptr<State> s_;
};

}  // namespace parlanto::audio
