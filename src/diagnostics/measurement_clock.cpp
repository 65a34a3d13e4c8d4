/*
 * Pairs one steady_clock instant with a host nanosecond count and a wall-clock time, then converts
 * other instants by adding their distance from that anchor. The process clock reads the wall clock
 * just once, so later changes to the system time do not move its timestamps. The duration and
 * wall-time helpers clamp negative input to 0.
 */
#include "diagnostics/measurement_clock.h"

#include <time.h>
#include <unistd.h>

#include <limits>
#include <type_traits>

namespace parlanto::diagnostics::latency {

namespace {

std::uint64_t ticks_to_ns(std::uint64_t ticks, HostTimebase tb) {
    // Multiplying first keeps the fraction: 3 ticks at 125/3 give 125, while dividing first would
    // give 123. The product can need 96 bits, hence the wide type. The denominator must not be
    // zero; callers check that.
    unsigned __int128 v = static_cast<unsigned __int128>(ticks) * tb.numer / tb.denom;
    return static_cast<std::uint64_t>(v);  // truncated to 64 bits
}

}  // namespace

std::optional<HostTimebase> host_timebase() {
    // CLOCK_MONOTONIC counts nanoseconds: the timebase is 1/1 whenever the
    // clock can be read at all.
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
    return HostTimebase{1, 1};
}

std::uint64_t host_absolute_ticks() {
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t host_monotonic_ns() {
    // Looked up on the first call and kept, failure included: without a timebase each later call
    // returns 0 too.
    static const std::optional<HostTimebase> tb = [] {
        auto t = host_timebase();
        if (t && t->denom == 0) t.reset();
        return t;
    }();
    if (!tb) return 0;
    return ticks_to_ns(host_absolute_ticks(), *tb);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::uint64_t whole_millis(Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Truncates, so 1,999,999 ns count as 1 ms.
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000ull;
}

double float_millis(Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0) return 0.0;
    // seconds + nanoseconds ÷ 10^9, times 1000
    auto secs = ns / 1'000'000'000;
    // For 1,500,000,000 ns, secs is 1 and sub is 500,000,000, which gives 1.5 × 1000 = 1500.0.
    auto sub = ns % 1'000'000'000;
    return (static_cast<double>(secs) + static_cast<double>(sub) / 1e9) * 1000.0;
}

MeasurementClock MeasurementClock::from_readings(std::optional<HostTimebase> timebase, std::uint64_t host_absolute,
                                                 Instant anchor, std::chrono::system_clock::time_point wall_at_anchor) {
    MeasurementClock c;
    if (timebase && timebase->denom != 0) {
        c.domain_ = kHostClockDomain;
        c.anchor_ns_ = ticks_to_ns(host_absolute, *timebase);
    } else {
        c.domain_ = kProcessClockDomain;
        c.anchor_ns_ = 0;
    }
    c.anchor_ = anchor;
    c.anchor_unix_ms_ = unix_millis(wall_at_anchor);
    c.process_id_ = static_cast<std::uint32_t>(::getpid());
    // Must come after the other fields are set, because metadata() reads them and the text is not
    // rebuilt later.
    c.metadata_json_ = c.metadata().dump();
    return c;
}

nlohmann::json MeasurementClock::metadata() const {
    nlohmann::json m = nlohmann::json::object();
    m["clock_domain"] = std::string(domain_);
    m["clock_anchor_ns"] = anchor_ns_;
    m["clock_anchor_unix_ms"] = anchor_unix_ms_;
    m["process_id"] = process_id_;
    return m;
}

// With anchor_ns_ at 1000, an instant 250 ns after the anchor gives 1250 and one 250 ns before it
// gives 1000.
std::uint64_t MeasurementClock::instant_ns(Instant instant) const {
    // steady_clock counts nanoseconds; subtract the raw counts so that far-off
    // instants cannot overflow.
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
    std::int64_t d = 0;
    std::uint64_t since = 0;
    // When the difference does not fit in 64 signed bits, only the direction matters: far after
    // the anchor saturates, far before it counts as 0.
    if (__builtin_sub_overflow(instant.time_since_epoch().count(), anchor_.time_since_epoch().count(), &d))
        since = instant > anchor_ ? std::numeric_limits<std::uint64_t>::max() : 0;
    else
        since = d <= 0 ? 0 : static_cast<std::uint64_t>(d);
    std::uint64_t out = 0;
    if (__builtin_add_overflow(anchor_ns_, since, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

const MeasurementClock& measurement_clock() {
    static const MeasurementClock clock = [] {
        auto tb = host_timebase();
        // The readings follow each other directly because a gap between the first two shifts every
        // timestamp: if the anchor is taken 40 ns after the ticks, results are 40 ns low.
        std::uint64_t ticks = tb ? host_absolute_ticks() : 0;
        auto anchor = Clock::now();
        auto wall = std::chrono::system_clock::now();
        return MeasurementClock::from_readings(tb, ticks, anchor, wall);
    }();
    return clock;
}

}  // namespace parlanto::diagnostics::latency
