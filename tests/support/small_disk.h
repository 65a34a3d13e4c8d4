#pragma once
// A small disk that fills, made without root privileges: a tmpfs of a given
// size mounted over a directory inside a user and mount namespace of its own,
// with one program running there. The mount is seen by that program (and its
// children) alone and goes when it ends; everything outside the mount point
// stays the ordinary file system, so the program can leave its findings
// beside it and a Unix socket it creates outside the mount is reachable.
//
//   if (auto why = small_disk_unavailable()) GTEST_SKIP() << *why;
//   auto run = run_on_small_disk(dir / "disk", 64 * 1024, {WRITER, args...}, env);
//   EXPECT_EQ(run.exit_code, 0) << run.err;
//
// To keep a long-running program under the helpers of headless_app.h, spawn
// "/usr/bin/unshare" with the arguments of small_disk_command(...) after the
// first.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlanto::testing {

// Why a small disk cannot be made on this machine (no unshare, user
// namespaces refused, tmpfs not mountable in one), or nothing when it can.
// Tried once per process.
std::optional<std::string> small_disk_unavailable();

// The whole command line that runs `argv` (argv[0] a path) with a tmpfs of
// `bytes` mounted over `mount_point`, an existing directory: unshare, then a
// shell that mounts and execs the program.
std::vector<std::string> small_disk_command(const std::filesystem::path& mount_point, std::size_t bytes,
                                            const std::vector<std::string>& argv);

struct SmallDiskRun {
    // The program's exit code, 128 + the signal that ended it, or -1 when it
    // could not be started or had to be killed at the time-out.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `argv` on the small disk to its end with exactly the environment
// `env`, collecting its output; a program still running after `timeout` is
// killed.
SmallDiskRun run_on_small_disk(const std::filesystem::path& mount_point, std::size_t bytes,
                               const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                               std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace parlanto::testing
