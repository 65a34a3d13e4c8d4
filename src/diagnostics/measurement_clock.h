#pragma once
// The measurement clock: one process-wide anchor that turns monotonic instants
// into nanosecond timestamps of the host clock domain, so that timestamps of
// the main process and of the renderer helper (which reads the same host
// clock) can be compared directly.
//
// On Linux the host clock is CLOCK_MONOTONIC with a 1/1 timebase, reported as
// the "host_mach_absolute" domain; std::chrono::steady_clock reads the same
// clock, so `instant_ns(steady_clock::now())` equals the host clock's reading.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlanto::diagnostics::latency {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The host timebase: host ticks × numer ÷ denom = nanoseconds.
struct HostTimebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

inline constexpr std::string_view kHostClockDomain = "host_mach_absolute";
inline constexpr std::string_view kProcessClockDomain = "process_instant";

class MeasurementClock {
public:
    // Builds a clock from explicit readings. `timebase` is nullopt (or has a
    // zero denominator) when the host timebase is unknown; the clock then
    // counts from 0 in the "process_instant" domain.
    static MeasurementClock from_readings(std::optional<HostTimebase> timebase, std::uint64_t host_absolute_ticks,
                                          Instant anchor, std::chrono::system_clock::time_point wall_at_anchor);

    std::string_view clock_domain() const { return domain_; }
    std::uint64_t anchor_ns() const { return anchor_ns_; }
    std::uint64_t anchor_unix_ms() const { return anchor_unix_ms_; }
    Instant anchor() const { return anchor_; }

    // {"clock_anchor_ns","clock_anchor_unix_ms","clock_domain","process_id"}.
    nlohmann::json metadata() const;
    // The same object as compact JSON, for writers that assemble lines by hand.
    const std::string& metadata_json() const { return metadata_json_; }

    // anchor_ns + (instant - anchor); instants before the anchor count as the
    // anchor; the sum saturates at the largest u64.
    std::uint64_t instant_ns(Instant instant) const;

private:
    MeasurementClock() = default;

    std::string_view domain_ = kProcessClockDomain;
    std::uint64_t anchor_ns_ = 0;
    std::uint64_t anchor_unix_ms_ = 0;
    Instant anchor_{};
    std::uint32_t process_id_ = 0;
    std::string metadata_json_;
};

// The process clock, anchored on first use (thread-safe) and never changed.
const MeasurementClock& measurement_clock();

// The host clock the process clock is anchored on: the timebase (nullopt when
// the host cannot tell it) and the current host absolute time in ticks.
std::optional<HostTimebase> host_timebase();
std::uint64_t host_absolute_ticks();
// Host absolute time in nanoseconds (ticks × numer ÷ denom in 128-bit
// arithmetic, truncated to 64 bits), or 0 without a known timebase.
std::uint64_t host_monotonic_ns();

// Unix time in whole milliseconds; 0 when the system clock is before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
std::uint64_t unix_millis_now();

// Whole milliseconds of a duration (seconds × 1000 + nanoseconds ÷ 10^6,
// truncated); negative durations count as 0.
std::uint64_t whole_millis(Clock::duration d);
// Milliseconds as a float; negative durations count as 0.
double float_millis(Clock::duration d);

}  // namespace parlanto::diagnostics::latency
