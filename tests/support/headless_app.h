#pragma once
// The application as a child process on the headless shell: a temporary HOME
// with XDG directories, the process with its output pipes, and one client
// connection to the headless socket for many calls.
//
//   HeadlessHome home;
//   auto env = home.env();
//   env["PARLANTO_HEADLESS_SOCKET"] = (home.root() / "headless.sock").string();
//   HeadlessProcess app = HeadlessProcess::spawn(PARLANTO_EXE, env);
//   HeadlessClient client;
//   client.connect(home.root() / "headless.sock", app);
//   auto reply = client.call("main", "get_system_locale", nlohmann::ordered_json::object());
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlanto::testing {

class HeadlessHome {
public:
    HeadlessHome() {
        char tmpl[] = "/tmp/parlanto-app-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (auto d : {"home", "config", "cache", "data", "run"}) std::filesystem::create_directories(root_ / d);
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    }
    ~HeadlessHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    HeadlessHome(const HeadlessHome&) = delete;
    HeadlessHome& operator=(const HeadlessHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The application data directory under this HOME.
    std::filesystem::path app_data() const { return root_ / "config" / "com.parlanto.desktop"; }
    std::map<std::string, std::string> env() const {
        return {{"HOME", (root_ / "home").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"PATH", "/usr/bin:/bin"},
                {"TZ", "UTC"}};
    }

private:
    std::filesystem::path root_;
};

class HeadlessProcess {
public:
    static HeadlessProcess spawn(const std::string& exe, const std::map<std::string, std::string>& env,
                                 std::vector<std::string> args = {}) {
        int o[2], e[2];
        HeadlessProcess p;
        if (::pipe(o) != 0 || ::pipe(e) != 0) return p;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
        posix_spawn_file_actions_addclose(&fa, o[0]);
        posix_spawn_file_actions_addclose(&fa, e[0]);
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string path = exe;
        std::vector<char*> argv{path.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&p.pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) p.pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(o[1]);
        ::close(e[1]);
        p.out = o[0];
        p.err = e[0];
        return p;
    }

    HeadlessProcess() = default;
    HeadlessProcess(HeadlessProcess&& o) noexcept { *this = std::move(o); }
    HeadlessProcess& operator=(HeadlessProcess&& o) noexcept {
        std::swap(pid, o.pid);
        std::swap(out, o.out);
        std::swap(err, o.err);
        std::swap(out_buf, o.out_buf);
        std::swap(err_buf, o.err_buf);
        return *this;
    }
    ~HeadlessProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }

    // Reads what the process wrote, waiting up to `timeout` for something.
    void pump(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
        char buf[4096];
        if (fds[0].revents) {
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n > 0) out_buf.append(buf, static_cast<std::size_t>(n));
        }
        if (fds[1].revents) {
            ssize_t n = ::read(err, buf, sizeof buf);
            if (n > 0) err_buf.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Waits for the end (SIGKILL after `timeout`); the exit code, 128 + signal,
    // or -1 when it had to be killed.
    int wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pump(std::chrono::milliseconds(50));
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                for (int i = 0; i < 20; ++i) pump(std::chrono::milliseconds(10));
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }

    // Standard output (error) lines that start with `prefix`.
    std::vector<std::string> out_lines(std::string_view prefix = {}) const { return lines_of(out_buf, prefix); }
    std::vector<std::string> err_lines(std::string_view prefix = {}) const { return lines_of(err_buf, prefix); }

    static std::vector<std::string> lines_of(const std::string& buf, std::string_view prefix) {
        std::vector<std::string> v;
        std::size_t start = 0;
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', start)) {
            std::string line = buf.substr(start, nl - start);
            if (line.starts_with(prefix)) v.push_back(std::move(line));
            start = nl + 1;
        }
        return v;
    }

    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_buf, err_buf;
};

// One connection to the headless socket kept for many calls; lines that
// arrive between answers (events, dialogs) are kept aside.
class HeadlessClient {
public:
    bool connect(const std::filesystem::path& sock, HeadlessProcess& proc) {
        for (int i = 0; i < 800 && fd_ < 0; ++i) {
            proc.pump(std::chrono::milliseconds(1));
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = s;
            } else {
                ::close(s);
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        return fd_ >= 0;
    }
    ~HeadlessClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends one request; the parsed reply with the same id, or null when none
    // came within `timeout`. The process's output is drained meanwhile.
    nlohmann::ordered_json call(std::string_view window, std::string_view cmd, const nlohmann::ordered_json& args,
                                HeadlessProcess* proc = nullptr,
                                std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto id = send(window, cmd, args);
        if (!id) return nullptr;
        return reply(*id, proc, timeout);
    }

    // Sends one request without waiting for its answer; its id.
    std::optional<std::uint64_t> send(std::string_view window, std::string_view cmd,
                                      const nlohmann::ordered_json& args) {
        const std::uint64_t id = next_id_++;
        nlohmann::ordered_json request{{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}};
        std::string line = request.dump() + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        return id;
    }

    // The reply with this id, from those kept aside or arriving within
    // `timeout`; null when none came.
    nlohmann::ordered_json reply(std::uint64_t id, HeadlessProcess* proc = nullptr,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto is_it = [&](const nlohmann::ordered_json& m) { return m.contains("id") && m["id"] == id; };
        for (auto it = other_lines.begin(); it != other_lines.end(); ++it)
            if (is_it(*it)) {
                auto r = std::move(*it);
                other_lines.erase(it);
                return r;
            }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = next_line(deadline, proc);
            if (!line) return nullptr;
            if (is_it(*line)) return *line;
            other_lines.push_back(std::move(*line));
        }
        return nullptr;
    }

    // The first event line named `name`, from those kept aside or arriving
    // within `timeout`; null when none came.
    nlohmann::ordered_json wait_event(std::string_view name, std::chrono::milliseconds timeout,
                                      HeadlessProcess* proc = nullptr) {
        auto is_it = [&](const nlohmann::ordered_json& m) { return m.contains("event") && m["event"] == name; };
        for (auto it = other_lines.begin(); it != other_lines.end(); ++it)
            if (is_it(*it)) {
                auto event = std::move(*it);
                other_lines.erase(it);
                return event;
            }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = next_line(deadline, proc);
            if (!line) break;
            if (is_it(*line)) return *line;
            other_lines.push_back(std::move(*line));
        }
        return nullptr;
    }

    // Reads every line arriving within `timeout` into `other_lines`.
    void collect(std::chrono::milliseconds timeout, HeadlessProcess* proc = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = next_line(deadline, proc)) other_lines.push_back(std::move(*line));
    }

    std::vector<nlohmann::ordered_json> other_lines;

private:
    // The next whole line from the socket, parsed; nullopt at the deadline or
    // when the connection ends.
    std::optional<nlohmann::ordered_json> next_line(std::chrono::steady_clock::time_point deadline,
                                                    HeadlessProcess* proc) {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                auto line = nlohmann::ordered_json::parse(buf_.substr(0, nl));
                buf_.erase(0, nl + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            if (proc) proc->pump(std::chrono::milliseconds(0));
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char tmp[65536];
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::uint64_t next_id_ = 1;
    std::string buf_;
};

}  // namespace parlanto::testing
