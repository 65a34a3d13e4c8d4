/*
 * Gathers arrival, gap and outcome figures for one capture and turns them into a JSON record. The
 * constructor sets the session id and the time anchor, which stay unchanged afterwards and so need
 * no atomics. Each call to record turns the frame's arrival into nanoseconds since that anchor,
 * compares it with the previous one and updates the counters. The report reads the counters one by
 * one, so one made while frames still arrive can mix values from before and after a frame.
 */
#include "audio/capture_observation.h"

#include <fmt/format.h>

#include "diagnostics/measurement_clock.h"
#include "support/console.h"

namespace parlanto::audio {

namespace {
std::atomic<std::uint64_t> NEXT_CAPTURE_SESSION{1};

std::uint64_t saturating_ns(std::chrono::steady_clock::duration d) {
    // A time before the start point counts as 0 instead of wrapping to a huge unsigned value.
    if (d.count() <= 0) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? CaptureObservation::kNone : std::uint64_t(ns);
}

void atomic_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop also ends when another thread has meanwhile
    // stored a value at least as large as v.
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {}
}

void saturating_add(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        // The test subtracts from the maximum so that it cannot overflow itself: with cur at the
        // maximum minus 5 and v at 10, the sum would wrap, so the maximum is stored.
        next = cur > CaptureObservation::kNone - v ? CaptureObservation::kNone : cur + v;
    } while (!a.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

double ms(std::uint64_t ns) { return double(ns) / 1'000'000.0; }
}  // namespace

CaptureObservation::CaptureObservation(std::string_view label) : s_(std::make_shared<State>()) {
    // The atomic increment gives captures created at the same time on different threads different
    // numbers.
    std::uint64_t n = NEXT_CAPTURE_SESSION.fetch_add(1, std::memory_order_relaxed);
    s_->session_id = fmt::format("{}-{}", label, n);
    s_->anchor = diagnostics::latency::measurement_clock().anchor();
}

// A gap of 30 ms is past the bounds 11 and 26 but below 51, so it gets index 2; 1001 ms or more
// gets the last index, 7. The bounds must stay in step with gap_bucket_upper_ms in source_report.
std::size_t CaptureObservation::bucket_for_gap(std::uint64_t gap_ns) {
    static constexpr std::uint64_t kBounds[] = {11, 26, 51, 101, 251, 501, 1001};
    for (std::size_t i = 0; i < std::size(kBounds); ++i) {
        if (gap_ns < kBounds[i] * 1'000'000ull) return i;
    }
    return kBuckets - 1;
}

void CaptureObservation::record(Instant arrival, std::size_t values, ForwardOutcome outcome,
                                Instant send_start) const noexcept {
    State& s = *s_;
    const std::uint64_t at = saturating_ns(arrival - s.anchor);
    // The exchange reads the previous arrival and stores the new one in a single step.
    const std::uint64_t prev = s.last_arrival.exchange(at, std::memory_order_relaxed);
    // Zero stands for no earlier arrival, so the first frame adds no gap.
    if (prev != 0) {
        // An arrival not later than the previous one counts as a gap of 0, which lands in the
        // first bucket.
        const std::uint64_t gap = at > prev ? at - prev : 0;
        atomic_max(s.max_gap, gap);
        s.buckets[bucket_for_gap(gap)].fetch_add(1, std::memory_order_relaxed);
        // This limit has no slack, unlike the buckets: a gap of 500.5 ms is counted here but still
        // falls in the bucket labelled 500.
        if (gap > 500'000'000ull) s.gaps_over_500ms.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t zero = 0;
    // Succeeds only while the field is still 0, so later frames leave the first arrival alone. A
    // failed exchange overwrites the local variable, which is why it is set anew on each call.
    s.first_arrival.compare_exchange_strong(zero, at, std::memory_order_relaxed);
    s.frames.fetch_add(1, std::memory_order_relaxed);
    s.samples.fetch_add(values, std::memory_order_relaxed);
    // Each frame's values go to exactly one of the three sums, so together they match the samples
    // total once no call is in progress.
    switch (outcome) {
        case ForwardOutcome::Sent: s.sent_samples.fetch_add(values, std::memory_order_relaxed); break;
        case ForwardOutcome::DroppedFull:
            s.dropped_full.fetch_add(1, std::memory_order_relaxed);
            s.dropped_samples.fetch_add(values, std::memory_order_relaxed);
            break;
        case ForwardOutcome::Closed:
            s.closed.fetch_add(1, std::memory_order_relaxed);
            s.closed_samples.fetch_add(values, std::memory_order_relaxed);
            break;
    }
    // Measured from the moment the caller noted before the hand-over, and summed over all
    // outcomes, not just sent frames.
    saturating_add(s.send_wait, saturating_ns(std::chrono::steady_clock::now() - send_start));
    s.pending_send_start.store(kNone, std::memory_order_relaxed);
}

std::array<std::uint64_t, CaptureObservation::kBuckets> CaptureObservation::gap_buckets() const {
    std::array<std::uint64_t, kBuckets> out{};
    // Atomics cannot be copied as an array, so each one is loaded into a plain value.
    for (std::size_t i = 0; i < kBuckets; ++i) out[i] = s_->buckets[i].load(std::memory_order_relaxed);
    return out;
}

nlohmann::json CaptureObservation::source_report() const {
    const State& s = *s_;
    const auto& clock = diagnostics::latency::measurement_clock();
    nlohmann::json j;
    j["cancelled_samples"] = s.cancelled_samples.load(std::memory_order_relaxed);
    j["clock"] = clock.metadata();
    j["closed"] = s.closed.load(std::memory_order_relaxed);
    j["closed_samples"] = s.closed_samples.load(std::memory_order_relaxed);
    j["dropped_full"] = s.dropped_full.load(std::memory_order_relaxed);
    j["dropped_samples"] = s.dropped_samples.load(std::memory_order_relaxed);
    // Reads 0 when no frame has arrived, so check frames before relying on it; the same holds for
    // last_ms.
    j["first_ms"] = ms(s.first_arrival.load(std::memory_order_relaxed));
    j["frames"] = s.frames.load(std::memory_order_relaxed);
    j["gap_bucket_counts"] = gap_buckets();
    // One upper limit per bucket in the same order as the counts, with null for the unbounded last
    // one.
    j["gap_bucket_upper_ms"] = nlohmann::json::array({10, 25, 50, 100, 250, 500, 1000, nullptr});
    j["gaps_over_500ms"] = s.gaps_over_500ms.load(std::memory_order_relaxed);
    j["last_ms"] = ms(s.last_arrival.load(std::memory_order_relaxed));
    j["max_gap_ms"] = ms(s.max_gap.load(std::memory_order_relaxed));
    // Loaded once, so the test and the subtraction below work on the same value.
    const std::uint64_t pending = s.pending_send_start.load(std::memory_order_relaxed);
    if (pending == kNone) {
        j["pending_send_ms"] = nullptr;
    } else {
        const std::uint64_t now = clock.instant_ns(std::chrono::steady_clock::now());
        j["pending_send_ms"] = ms(now > pending ? now - pending : 0);
    }
    j["samples"] = s.samples.load(std::memory_order_relaxed);
    j["send_wait_ms"] = ms(s.send_wait.load(std::memory_order_relaxed));
    j["sent_samples"] = s.sent_samples.load(std::memory_order_relaxed);
    j["session_id"] = s.session_id;
    j["stage"] = "source";
    return j;
}

void CaptureObservation::report_source() const { console::record("[capture-timing]", source_report().dump()); }

}  // namespace parlanto::audio
