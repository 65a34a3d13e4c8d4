#pragma once
// Worlds and simulated meeting applications for the audio platform tests.
#include <gtest/gtest.h>

#include <cmath>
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
