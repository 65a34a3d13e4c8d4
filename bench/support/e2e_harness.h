// The pieces the end-to-end benches share around the built program: a child
// process whose output lines are read by a thread, the headless socket with
// its events stamped on arrival, percentile figures, and the process's CPU and
// resident memory as /proc reports them.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace parlanto::bench {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double pct(double p) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())))];
    }
    void print(const char* name) {
        if (v.empty()) {
            std::printf("  %-46s (no samples)\n", name);
            return;
        }
        std::printf("  %-46s p50 %8.1f  p95 %8.1f  p99 %8.1f  max %8.1f  (n=%zu)\n", name, pct(50), pct(95), pct(99),
                    *std::max_element(v.begin(), v.end()), v.size());
    }
};

// A child process whose standard output and error are read by a thread, line
// by line, into `lines` (only those `keep` admits); every line also goes to
// `log` when one is named, and the last 40 are kept for error reports.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          std::function<bool(const std::string&)> keep, const std::string& log = {})
        : keep_(std::move(keep)) {
        if (!log.empty()) log_.open(log, std::ios::app);
        int p[2];
        if (::pipe(p) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        fd_ = p[0];
        reader_ = std::thread([this] { read_loop(); });
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    // SIGTERM, then SIGKILL after 5 s; the output is read to its end.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_), fd_ = -1;
    }
    bool wait_line(std::string_view text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // The kept lines so far, leaving none behind (for long runs).
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }
    std::vector<std::string> tail() {
        std::lock_guard lock(mu_);
        return tail_;
    }

private:
    void read_loop() {
        std::string buf;
        char tmp[65536];
        for (ssize_t n; (n = ::read(fd_, tmp, sizeof tmp)) > 0;) {
            buf.append(tmp, std::size_t(n));
            std::size_t start = 0;
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', start)) {
                std::string line = buf.substr(start, nl - start);
                start = nl + 1;
                std::lock_guard lock(mu_);
                if (log_.is_open()) log_ << line << '\n';
                tail_.push_back(line);
                if (tail_.size() > 40) tail_.erase(tail_.begin());
                if (keep_(line)) lines_.push_back(std::move(line));
            }
            buf.erase(0, start);
            cv_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::function<bool(const std::string&)> keep_;
    std::ofstream log_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_, tail_;
};

// The headless socket: answers by id, the main window's events stamped on
// arrival and kept in order.
class Link {
public:
    struct Event {
        std::string name;
        Json payload;
        Clock::time_point at;
    };

    bool connect(const std::filesystem::path& sock) {
        for (int i = 0; i < 600 && fd_ < 0; ++i) {
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                fd_ = s;
            else
                ::close(s), std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (fd_ < 0) return false;
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }
    ~Link() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        std::unique_lock lock(mu_);
        const std::uint64_t id = ++next_id_;
        std::string line = Json{{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) return nullptr;
        if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.count(id) > 0; })) return nullptr;
        return answers_[id];
    }
    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::size_t count(std::string_view name) {
        std::lock_guard lock(mu_);
        return std::size_t(
            std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
    }
    bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (count(name) < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return count(name) >= n;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

private:
    void read_loop() {
        std::string buf;
        char tmp[65536];
        for (ssize_t n; (n = ::read(fd_, tmp, sizeof tmp)) > 0;) {
            const auto at = Clock::now();
            buf.append(tmp, std::size_t(n));
            std::size_t start = 0;
            std::lock_guard lock(mu_);
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', start)) {
                auto j = Json::parse(buf.substr(start, nl - start), nullptr, false);
                start = nl + 1;
                if (!j.is_object()) continue;
                if (j.contains("id") && j["id"].is_number())
                    answers_[j["id"].get<std::uint64_t>()] = j;
                else if (j.contains("event") && j.value("window", "") == "main")  // each window gets a copy
                    events_.push_back({j["event"].get<std::string>(), j.value("payload", Json()), at});
            }
            buf.erase(0, start);
            cv_.notify_all();
        }
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Json> answers_;
    std::vector<Event> events_;
};

// User plus system CPU seconds of a process so far.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; rest >> field;) f.push_back(field);
    if (f.size() < 13) return 0;
    return double(std::stoull(f[11]) + std::stoull(f[12])) / double(::sysconf(_SC_CLK_TCK));
}

// Per-thread CPU of a process and of its children, so a figure can be split
// by where it is spent:
//   runtime  the runtime's io threads and blocking pool ("rt-*")
//   capture  the capture supervisor ("capture*")
//   simhal   the stand-in HAL's clock and notifier threads ("hal-*"), which
//            stand for the system's audio server and are not the program's own
//   helper   child processes (the renderer helper), with the share of the
//            stand-in HAL's threads inside them apart
//   other    everything else: the shell, the main thread, threads that ended
class CpuSplit {
public:
    explicit CpuSplit(pid_t pid) : pid_(pid) { take(start_); }

    struct Groups {
        double runtime = 0, capture = 0, simhal = 0, helper = 0, helper_simhal = 0, other = 0, total = 0;
    };
    // CPU seconds per group since construction.
    Groups since_start() const {
        Sample now;
        take(now);
        Groups g;
        double live = 0;  // the threads alive now, since the start or their own start
        for (const auto& [tid, t] : now.threads) {
            auto before = start_.threads.find(tid);
            double d = t.second - (before == start_.threads.end() ? 0 : before->second.second);
            live += d;
            if (t.first.starts_with("rt-"))
                g.runtime += d;
            else if (t.first.starts_with("capture"))
                g.capture += d;
            else if (t.first.starts_with("hal-"))
                g.simhal += d;
        }
        for (const auto& [child, c] : now.children) {
            auto before = start_.children.find(child);
            const bool known = before != start_.children.end();
            g.helper += c.cpu - (known ? before->second.cpu : 0);
            g.helper_simhal += c.hal - (known ? before->second.hal : 0);
        }
        // The process figure counts threads that ended too, but in whole
        // clock ticks (each reading up to one tick short); the live threads'
        // sum is exact. The process figure only when it is more than a tick
        // above the exact sum, i.e. when threads that ended ran meanwhile.
        const double ticks = now.process - start_.process;
        g.total = ticks > live + 1.0 / double(::sysconf(_SC_CLK_TCK)) ? ticks : live;
        g.other = std::max(0.0, g.total - g.runtime - g.capture - g.simhal);
        return g;
    }
    // One line: the total and each group, in ms of CPU per `seconds`.
    static std::string describe(const Groups& g, double seconds, const char* unit) {
        char buf[256];
        const double k = 1000 / seconds;
        std::snprintf(buf, sizeof buf,
                      "%.1f ms CPU per %s (runtime %.1f, capture %.1f, simhal %.1f, other %.1f; "
                      "helper process %.1f, of it simhal %.1f)",
                      g.total * k, unit, g.runtime * k, g.capture * k, g.simhal * k, g.other * k, g.helper * k,
                      g.helper_simhal * k);
        return buf;
    }

private:
    struct Sample {
        double process = 0;  // the whole process, threads that ended included (clock ticks)
        std::map<long, std::pair<std::string, double>> threads;  // tid -> (name, cpu seconds)
        struct Child {
            double cpu = 0;  // the whole process
            double hal = 0;  // its stand-in HAL threads
        };
        std::map<long, Child> children;  // pid -> cpu seconds
    };
    struct Stat {
        std::string name;
        long parent = 0;
        double cpu = 0;  // user plus system seconds
    };
    static Stat stat_of(const std::string& path) {
        std::ifstream in(path);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        auto open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > all.size()) return {};
        std::istringstream rest(all.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; rest >> field;) f.push_back(field);
        if (f.size() < 13) return {};
        return {all.substr(open + 1, close - open - 1), std::stol(f[1]),
                double(std::stoull(f[11]) + std::stoull(f[12])) / double(::sysconf(_SC_CLK_TCK))};
    }
    // A thread's CPU time to the nanosecond (the scheduler's own account),
    // else its stat figure in clock ticks: a tick is 10 ms, too coarse for a
    // thread that runs a few hundred microseconds a second.
    static double thread_cpu(const std::string& dir, double ticks) {
        std::ifstream in(dir + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns) return double(ns) / 1e9;
        return ticks;
    }
    void take(Sample& s) const {
        const std::string base = "/proc/" + std::to_string(pid_);
        s.process = stat_of(base + "/stat").cpu;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(base + "/task", ec)) {
            auto st = stat_of(e.path().string() + "/stat");
            s.threads[std::stol(e.path().filename().string())] = {st.name, thread_cpu(e.path().string(), st.cpu)};
        }
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            auto st = stat_of(e.path().string() + "/stat");
            if (st.parent != pid_) continue;
            Sample::Child& c = s.children[std::stol(name)];
            double threads = 0;
            for (const auto& t : std::filesystem::directory_iterator(e.path() / "task", ec)) {
                auto ts = stat_of(t.path().string() + "/stat");
                const double cpu = thread_cpu(t.path().string(), ts.cpu);
                threads += cpu;
                if (ts.name.starts_with("hal-")) c.hal += cpu;
            }
            c.cpu = threads;
        }
    }

    pid_t pid_;
    Sample start_;
};

inline double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("VmRSS:")) return std::stod(l.substr(6)) / 1024.0;
    return 0;
}

// The JSON object a record line carries after its tag.
inline Json record_of(const std::string& line) {
    auto brace = line.find('{');
    return brace == std::string::npos ? Json() : Json::parse(line.substr(brace), nullptr, false);
}

}  // namespace parlanto::bench
