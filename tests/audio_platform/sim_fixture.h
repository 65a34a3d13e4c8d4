#pragma once
// Worlds and simulated meeting applications for the audio platform tests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/simhal/simhal.h"

extern char** environ;

namespace parlanto::audio_platform::test {

namespace hal = platform::simhal;
namespace fs = std::filesystem;

// A fresh world directory per test, removed afterwards.
struct TempDir {
    fs::path dir;
    TempDir() {
        static std::atomic<int> n{0};
        dir = fs::temp_directory_path() / ("tap-world-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
};

inline std::string sim_meeting_app() {
    const char* bin = std::getenv("PARLANTO_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/tools/sim-meeting-app/sim-meeting-app";
}

// One sim-meeting-app child process.
struct MeetingApp {
    pid_t pid = -1;
    int out_fd = -1;
    MeetingApp() = default;
    MeetingApp(MeetingApp&& o) noexcept : pid(o.pid), out_fd(o.out_fd) { o.pid = -1, o.out_fd = -1; }
    MeetingApp& operator=(MeetingApp&&) = delete;
    ~MeetingApp() { stop(); }
    // SIGKILL, then reap.
    void kill_now() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st = 0;
            ::waitpid(pid, &st, 0);
            pid = -1;
        }
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st = 0;
            ::waitpid(pid, &st, 0);
            pid = -1;
        }
        if (out_fd >= 0) {
            ::close(out_fd);
            out_fd = -1;
        }
    }
    bool wait_ready() {
        std::string buf;
        char c;
        while (::read(out_fd, &c, 1) == 1) {
            buf += c;
            if (buf.find("[sim-meeting-app] ready pid=") != std::string::npos && c == '\n') return true;
        }
        return false;
    }
};

// Starts `sim-meeting-app --world DIR ARGS...` and waits until it is visible.
inline MeetingApp start_meeting_app(const fs::path& world, const std::vector<std::string>& args) {
    std::vector<std::string> all{sim_meeting_app(), "--world", world.string()};
    all.insert(all.end(), args.begin(), args.end());
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    MeetingApp app;
    int rc = posix_spawn(&app.pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    app.out_fd = p[0];
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    if (rc != 0) {
        app.pid = -1;
        return app;
    }
    EXPECT_TRUE(app.wait_ready()) << "sim-meeting-app did not become ready";
    return app;
}

// A world installed for the test's lifetime.
inline std::shared_ptr<hal::World> open_world(std::optional<fs::path> dir, hal::ClockMode clock) {
    hal::WorldOptions o;
    o.dir = std::move(dir);
    o.clock = clock;
    auto w = hal::World::open(o);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? *w : nullptr;
}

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
