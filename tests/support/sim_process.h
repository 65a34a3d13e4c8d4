#pragma once
// Child processes and world directories for tests that run SimHAL worlds
// across real processes (sim-meeting-app, simhal-ctl).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/simhal/simhal.h"
#include "temp_files.h"

extern char** environ;

namespace parlanto::test {

// One child process whose standard output is read through `out_fd`.
// Dropping it stops the child (SIGTERM) and reaps it.
struct ChildProcess {
    pid_t pid = -1;
    int out_fd = -1;

    ChildProcess() = default;
    ChildProcess(ChildProcess&& o) noexcept : pid(o.pid), out_fd(o.out_fd) { o.pid = -1, o.out_fd = -1; }
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess() { stop(); }

    // SIGTERM, reap, close the pipe.
    void stop() {
        signal_and_reap(SIGTERM);
        if (out_fd >= 0) {
            ::close(out_fd);
            out_fd = -1;
        }
    }
    // SIGKILL, then reap; the pipe stays open.
    void kill_now() { signal_and_reap(SIGKILL); }
    // Waits for the child to end: its exit code, -1 when a signal ended it
    // or there is no child.
    int wait() {
        if (pid <= 0) return -1;
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Reads standard output until a whole line containing `what` has
    // arrived; false at end of output.
    bool wait_for_line(const std::string& what) {
        for (std::string line; read_line(line);)
            if (line.find(what) != std::string::npos) return true;
        return false;
    }
    // The next whole line of standard output, without its newline; false at
    // end of output or when `until` passes first.
    bool read_line(std::string& line,
                   std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
        line.clear();
        for (;;) {
            int timeout = -1;
            if (until != std::chrono::steady_clock::time_point::max()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                timeout = int(std::min<std::int64_t>(left.count(), 1000));
            }
            pollfd p{out_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, timeout);
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            char c;
            if (::read(out_fd, &c, 1) != 1) return false;
            if (c == '\n') return true;
            line += c;
        }
    }
    // The rest of standard output, up to its end.
    std::string read_all() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
        return out;
    }

private:
    void signal_and_reap(int sig) {
        if (pid > 0) {
            ::kill(pid, sig);
            int st = 0;
            ::waitpid(pid, &st, 0);
            pid = -1;
        }
    }
};

// Starts `args` (args[0] is the program's path) with standard output on a
// pipe. With `world`, the child's environment names it as its SimHAL world;
// otherwise the child inherits this process's environment unchanged.
inline ChildProcess spawn_child(const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& world = std::nullopt) {
    ChildProcess child;
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);

    std::vector<std::string> env_s;
    std::vector<char*> envp;
    if (world) {
        const std::string key = std::string(platform::simhal::kWorldEnv) + "=";
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind(key, 0) != 0) env_s.push_back(*e);
        env_s.push_back(key + world->string());
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> args_copy = args;
    std::vector<char*> argv;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    int rc = posix_spawn(&child.pid, argv[0], &fa, nullptr, argv.data(), world ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    child.out_fd = p[0];
    EXPECT_EQ(rc, 0) << "cannot start " << args.front();
    if (rc != 0) child.pid = -1;
    return child;
}

// A SimHAL world (in `dir`, or in memory) for the test's lifetime; null,
// with a failure recorded, when it cannot be opened.
inline std::shared_ptr<platform::simhal::World> open_world(std::optional<std::filesystem::path> dir,
                                                           platform::simhal::ClockMode clock) {
    platform::simhal::WorldOptions o;
    o.dir = std::move(dir);
    o.clock = clock;
    auto w = platform::simhal::World::open(o);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? *w : nullptr;
}

}  // namespace parlanto::test
