/*
 * Turns a program's command line into one that first mounts a size-limited tmpfs, and runs it to
 * its end while collecting both output streams. The command builder only assembles strings; the
 * probe and the public runner both hand its result to one process runner, which owns the child,
 * its pipes and the time-out. The probe's verdict is kept for the life of the process, so the
 * trial mount is paid for once.
 */
#include "small_disk.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

namespace parlanto::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

SmallDiskRun run_command(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
                         std::chrono::seconds timeout) {
    SmallDiskRun run;
    int out[2], err[2];
    // The child keeps only the copies that dup2 puts on 1 and 2, as those lose the close-on-exec
    // flag. Any other copy of a write end would hold back the end of output.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> envs;
    // All strings are in place before the first pointer is taken: a later push_back could move
    // them and leave envp dangling. The same goes for args and argv below.
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next, since a pipe reports its end only when no write end
    // is left anywhere.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    // Both pipes are read until they close, the program's end bounded by the
    // time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* bufs[2] = {&run.out, &run.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The kill happens once; the loop then goes on, so output written before it is still
        // collected.
        if (left.count() <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // With 250 ms left this waits 250 ms, with 5000 ms left only 1000. Here left is positive
        // unless the child was killed, so the wait is never negative and thus never endless.
        if (::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents too, and the read that follows returns 0, which closes the
            // pipe. poll ignores an entry whose fd is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                bufs[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The time-out wins over the status. Otherwise a program ended by signal 11 gives 128 + 11 =
    // 139.
    if (killed)
        run.exit_code = -1;
    else
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

// For 64 * 1024 bytes the script says size=65536. The shell takes the word after its script as $0
// and the rest as $@. The program starts only if the mount succeeds, and exec keeps the process
// id, so a kill reaches the program itself.
std::vector<std::string> small_disk_command(const fs::path& mount_point, std::size_t bytes,
                                            const std::vector<std::string>& argv) {
    // -U -r: a user namespace in which this user is root, so that -m's mount
    // namespace may mount; the mount point and the program come in as the
    // shell's positional parameters, never inside its script.
    std::vector<std::string> command = {
        kUnshare,
        "-Urm",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=0700 tmpfs \"$0\" && exec \"$@\"",
        mount_point.string()};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::optional<std::string> small_disk_unavailable() {
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        if (::access(kUnshare, X_OK) != 0) return std::string("no ") + kUnshare + " on this machine";
        // mkdtemp writes the final name over the X characters, so it needs this string's own
        // buffer.
        std::string tmpl = (fs::temp_directory_path() / "parlanto-small-disk-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return std::string("cannot make a temporary directory");
        // The trial takes the same path as a real run. PATH is given because the environment is
        // otherwise empty and the shell must find mount.
        auto run = run_command(small_disk_command(tmpl, 64 * 1024, {"/bin/true"}), {{"PATH", "/usr/bin:/bin"}},
                               std::chrono::seconds(60));
        std::error_code ec;
        // A plain remove is enough: the tmpfs existed only in the child's mount namespace, so the
        // directory is empty here.
        fs::remove(tmpl, ec);
        if (run.exit_code != 0)
            return "a user and mount namespace with a tmpfs cannot be made here (unshare -Urm, then mount): " +
                   (run.err.empty() ? std::string("exit ") + std::to_string(run.exit_code) : run.err);
        return std::nullopt;
    }();
    return why;
}

SmallDiskRun run_on_small_disk(const fs::path& mount_point, std::size_t bytes, const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env, std::chrono::seconds timeout) {
    return run_command(small_disk_command(mount_point, bytes, argv), env, timeout);
}

}  // namespace parlanto::testing
