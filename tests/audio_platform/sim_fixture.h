#pragma once
// Worlds and simulated meeting applications for the audio platform tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/sim_process.h"
#include "platform/simhal/simhal.h"

namespace parlanto::audio_platform::test {

namespace hal = platform::simhal;
namespace fs = std::filesystem;

// A fresh world directory per test, removed afterwards.
struct TempDir : parlanto::test::TempDir {
    TempDir() : parlanto::test::TempDir("tap-world-") {}
};

inline std::string sim_meeting_app() {
    const char* bin = std::getenv("PARLANTO_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/tools/sim-meeting-app/sim-meeting-app";
}

// One sim-meeting-app child process.
using MeetingApp = parlanto::test::ChildProcess;

// Starts `sim-meeting-app --world DIR ARGS...` and waits until it is visible.
inline MeetingApp start_meeting_app(const fs::path& world, const std::vector<std::string>& args) {
    std::vector<std::string> all{sim_meeting_app(), "--world", world.string()};
    all.insert(all.end(), args.begin(), args.end());
    MeetingApp app = parlanto::test::spawn_child(all);
    if (app.pid > 0) {
        EXPECT_TRUE(app.wait_for_line("[sim-meeting-app] ready pid=")) << "sim-meeting-app did not become ready";
    }
    return app;
}

// Waits, reading a recording meeting app's "audible_ms=A recorded_ms=R"
// lines, until it has heard at least `audible_s` seconds of sound and then
// `quiet_s` more of its own recorded time without any more: the sound has
// reached it, however late the device clock delivers it. A failure, saying
// what was heard, when that takes longer than `bound`. The app reports for
// 1 s of recorded time after the sound last grew, so `quiet_s` stays below it.
inline ::testing::AssertionResult wait_heard(MeetingApp& app, double audible_s, double quiet_s = 0.3,
                                             std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    const auto target_ms = std::uint64_t(std::max(0.0, audible_s) * 1000), quiet_ms = std::uint64_t(quiet_s * 1000);
    unsigned long long audible = 0, recorded = 0;
    std::uint64_t grew_at = 0;
    for (std::string line; app.read_line(line, until);) {
        unsigned long long a = 0, r = 0;
        if (std::sscanf(line.c_str(), "[sim-meeting-app] audible_ms=%llu recorded_ms=%llu", &a, &r) != 2) continue;
        if (a > audible) grew_at = r;
        audible = a;
        recorded = r;
        if (audible >= target_ms && recorded >= grew_at + quiet_ms) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the meeting heard " << audible << " ms of sound in " << recorded
                                         << " ms recorded; waited for " << target_ms << " ms, then " << quiet_ms
                                         << " ms without more, for " << bound.count() << " s";
}

using parlanto::test::open_world;

inline std::size_t count_ids(std::uint32_t selector) {
    auto r = hal::get_ids(hal::kSystemObject, {selector});
    return r.ok() ? r.value.size() : 0;
}

// Magnitude of one frequency in one channel of interleaved audio (Goertzel),
// normalised so a sine of amplitude A gives about A.
inline double tone_level(const std::vector<float>& interleaved, unsigned channels, unsigned channel, double freq,
                         double rate) {
    const std::size_t n = interleaved.size() / channels;
    if (n == 0) return 0;
    const double w = 2 * M_PI * freq / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Hann window against leakage from the neighbouring tones.
        const double win = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1 ? n - 1 : 1));
        const double s = double(interleaved[i * channels + channel]) * win + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(0.0, power)) / (double(n) * 0.5);
}

}  // namespace parlanto::audio_platform::test
