/*
 * Checks how a clock places steady-clock instants on a nanosecond scale that other processes on
 * the host can share. Most tests build a clock through from_readings with a chosen timebase, tick
 * count, instant and wall time, so the expected numbers are exact. Every instant is then measured
 * as a distance from that one anchor. Other tests use the single process-wide clock and compare it
 * with a direct host reading, and the last covers the millisecond helpers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <thread>
#include <vector>

#include "diagnostics/measurement_clock.h"

namespace parlanto::diagnostics::latency {
namespace {

using namespace std::chrono_literals;

TEST(MeasurementClock, AnchorUsesHostTimebaseIn128BitArithmetic) {
    const auto anchor = Clock::now();
    const auto wall = std::chrono::system_clock::time_point(1'700'000'000'123ms);
    // 2^63 ticks × 125 / 3 overflows 64 bits before the division.
    const std::uint64_t ticks = 1ull << 63;
    // The quotient is about 3.8e20, still above the 64-bit range, so the anchor keeps its low 64
    // bits, as the cast below does.
    auto c = MeasurementClock::from_readings(HostTimebase{125, 3}, ticks, anchor, wall);
    const unsigned __int128 expect = static_cast<unsigned __int128>(ticks) * 125 / 3;
    EXPECT_EQ(c.anchor_ns(), static_cast<std::uint64_t>(expect));
    EXPECT_EQ(c.clock_domain(), "host_mach_absolute");
    EXPECT_EQ(c.anchor_unix_ms(), 1'700'000'000'123u);
    EXPECT_EQ(c.anchor(), anchor);
}

TEST(MeasurementClock, UnknownTimebaseFallsBackToProcessInstant) {
    const auto anchor = Clock::now();
    // A missing timebase and a zero denominator must take the same path. The 5'000 ticks are then
    // ignored and the scale starts at 0 at the anchor, so 7 ns later reads as 7.
    for (auto tb : {std::optional<HostTimebase>{}, std::optional<HostTimebase>{HostTimebase{1, 0}}}) {
        auto c = MeasurementClock::from_readings(tb, 5'000, anchor, std::chrono::system_clock::now());
        EXPECT_EQ(c.clock_domain(), "process_instant");
        EXPECT_EQ(c.anchor_ns(), 0u);
        EXPECT_EQ(c.instant_ns(anchor + 7ns), 7u);
    }
}

TEST(MeasurementClock, WallClockBeforeEpochGivesZero) {
    auto c =
        MeasurementClock::from_readings(HostTimebase{}, 1, Clock::now(), std::chrono::system_clock::time_point(-5s));
    EXPECT_EQ(c.anchor_unix_ms(), 0u);
}

TEST(MeasurementClock, InstantNsClampsBeforeAnchorAndSaturates) {
    const auto anchor = Clock::now();
    // A default timebase counts one tick as one nanosecond, so 1'000 ticks put the anchor at 1'000
    // and 1500 ns later gives 2'500.
    auto c = MeasurementClock::from_readings(HostTimebase{}, 1'000, anchor, std::chrono::system_clock::now());
    EXPECT_EQ(c.instant_ns(anchor), 1'000u);
    EXPECT_EQ(c.instant_ns(anchor + 1500ns), 2'500u);
    EXPECT_EQ(c.instant_ns(anchor - 1s), 1'000u);
    EXPECT_EQ(c.instant_ns(Instant::min()), 1'000u);

    // The anchor sits 10 ns below the maximum, so adding a second must stick at the maximum;
    // wrapping would make a later instant look earlier.
    auto big = MeasurementClock::from_readings(HostTimebase{}, std::numeric_limits<std::uint64_t>::max() - 10, anchor,
                                               std::chrono::system_clock::now());
    EXPECT_EQ(big.instant_ns(anchor + 1s), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(big.instant_ns(Instant::max()), std::numeric_limits<std::uint64_t>::max());
}

TEST(MeasurementClock, MetadataKeysAndValues) {
    const auto& c = measurement_clock();
    auto m = c.metadata();
    // Comparing the text as well as the values pins the key order and spacing of the prepared
    // JSON.
    EXPECT_EQ(m.dump(), c.metadata_json());
    EXPECT_EQ(c.metadata_json().find("{\"clock_anchor_ns\":"), 0u);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m["clock_domain"], "host_mach_absolute");
    EXPECT_EQ(m["clock_anchor_ns"], c.anchor_ns());
    EXPECT_EQ(m["clock_anchor_unix_ms"], c.anchor_unix_ms());
    EXPECT_EQ(m["process_id"], static_cast<std::uint32_t>(::getpid()));
}

TEST(MeasurementClock, ProcessClockMatchesTheHostClock) {
    // Both processes read CLOCK_MONOTONIC: a reading of the process clock lies
    // between two host readings taken around it.
    const auto& c = measurement_clock();
    const auto before = host_monotonic_ns();
    const auto mid = c.instant_ns(Clock::now());
    const auto after = host_monotonic_ns();
    // The anchor is taken a moment after the host reading: allow that slack.
    EXPECT_LE(before, mid + 1'000'000);
    EXPECT_LE(mid, after + 1'000'000);
}

TEST(MeasurementClock, InitialisedOnceUnderRace) {
    // Each thread writes only its own slot, so the vector needs no lock.
    std::vector<const MeasurementClock*> seen(8);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &measurement_clock(); });
    // Destroying a jthread joins it, so all slots are filled before they are read.
    threads.clear();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(MeasurementClock, MillisecondConversions) {
    // Conversion cuts off and does not round: 1'999'999 ns is 1 ms. Negative durations become 0.
    EXPECT_EQ(whole_millis(1'999'999ns), 1u);
    EXPECT_EQ(whole_millis(2s + 5ms + 999us), 2'005u);
    EXPECT_EQ(whole_millis(-5ms), 0u);
    EXPECT_DOUBLE_EQ(float_millis(1'500us), 1.5);
    EXPECT_DOUBLE_EQ(float_millis(-1ms), 0.0);
}

}  // namespace
}  // namespace parlanto::diagnostics::latency
