/*
 * Implements the shell's plugins behind one interface and the open and reveal functions the opener
 * plugin uses. Returning true from handle() means the command was recognised, even when the call
 * was rejected; false leaves it to others. Two plugins own a thread: single-instance listens for
 * later launches and posts them to the App, where their links go on to the deep-link plugin, and
 * the updater works through a job queue. Both stop in the same order, signal then join, and can be
 * stopped twice, by on_exit() and by the destructor.
 */
#include "platform/shell/plugins.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <cstring>
#include <thread>

#include "app_context/permissions.h"
#include "platform/session/session_module.h"
#include "support/console.h"
#include "support/dirs.h"
#include "support/fd.h"
#include "support/files.h"
#include "platform/shell/shell_events.h"
#include "platform/shell/updater.h"
#include "platform/shell/wire.h"

extern char** environ;

namespace parlanto::platform::shell {

namespace fs = std::filesystem;

namespace {

// Bridges a Result to the call's resolver. A plain Json result is converted to OrderedJson on the
// way, so its keys go out in ascending order; records whose field order matters are resolved
// directly instead.
void answer(Invoke& call, Result<Json> r) {
    if (r)
        call.resolver.resolve(std::move(*r));
    else
        call.resolver.reject(r.error());
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot choose the uid it reports. A
    // failed lookup counts as another user. Both ends of the single-instance socket make this
    // check.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool fill_addr(sockaddr_un& addr, const fs::path& p) {
    auto s = p.string();
    // The terminating zero must fit as well. Linux has 108 bytes here, so a path of 107 characters
    // is accepted and one of 108 is refused rather than cut short.
    if (s.size() >= sizeof addr.sun_path) return false;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Reads one line (without the newline) within `timeout`; nullopt on failure.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout, std::size_t cap) {
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as expired. Stopping
        // here also keeps a negative value from poll(), which would take it as no time limit.
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char tmp[4096];
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        // A peer that closes without a newline still yields the bytes it sent; one that sent
        // nothing yields nullopt.
        if (n <= 0) return buf.empty() ? std::nullopt : std::optional<std::string>(buf);
        buf.append(tmp, static_cast<std::size_t>(n));
        if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
        // The cap is tested after each read and after the search for a newline, so the buffer can
        // pass it by up to one 4096-byte read before the line is given up.
        if (buf.size() > cap) return std::nullopt;
    }
}

// ------------------------------------------------------------ single instance

class DeepLinkPlugin;

class SingleInstancePlugin final : public Plugin {
public:
    SingleInstancePlugin(SecondInstanceFn cb, fs::path dir) : callback_(std::move(cb)), dir_(std::move(dir)) {}
    ~SingleInstancePlugin() override { stop(); }

    std::string_view name() const override { return "single-instance"; }

    Status initialize(App& app, std::optional<int>* exit_now) override {
        app_ = &app;
        if (auto st = support::ensure_owned_private_dir(dir_); !st) return st;
        const fs::path lock_path = dir_ / "single-instance.lock";
        sock_path_ = dir_ / "single-instance.sock";
        // The lock belongs to the open file, so the kernel releases it when the process dies and a
        // crash leaves no stale lock. O_CLOEXEC matters for the same reason: a spawned program
        // that inherited the descriptor would keep the lock after this process ended.
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd_ < 0) return err("cannot open " + lock_path.string() + ": " + std::strerror(errno));
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock_fd_);
            // Resetting the descriptor marks this process as not the owner, which keeps stop()
            // from removing the running instance's socket.
            lock_fd_ = -1;
            // Another instance owns the application: hand the arguments over.
            if (auto st = forward(app); !st) return st;
            *exit_now = 0;
            return {};
        }
        return serve();
    }

    void on_exit(App&) override { stop(); }

    bool handle(App&, std::string_view, Invoke&) override { return false; }

private:
    // Sends the arguments and working directory as one line of JSON and waits for the reply "ok".
    // Only a failed connect is retried; once connected, a foreign peer, a failed write or another
    // reply ends the attempt with an error.
    Status forward(App& app) {
        sockaddr_un addr{};
        if (!fill_addr(addr, sock_path_)) return err("single-instance socket path too long");
        Json msg{{"args", app.args()}, {"cwd", fs::current_path().string()}};
        // The running instance may still be binding its socket: retry briefly.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // Each attempt takes a new socket, because the state of one whose connect() failed is
            // unspecified. Fifty attempts with pauses of 100 ms give the other instance about five
            // seconds.
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return err(std::string("socket: ") + std::strerror(errno));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                if (!peer_is_same_user(fd)) {
                    ::close(fd);
                    return err("the running instance belongs to another user");
                }
                // Arguments and paths may hold bytes that are not UTF-8, on which dump() would
                // throw by default; `replace` substitutes them. Newlines inside strings are
                // escaped, so the one appended here is the only one and marks the end for
                // read_line().
                bool ok = support::write_all(fd, msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n") == 0;
                auto reply = ok ? read_line(fd, std::chrono::seconds(5), 64) : std::nullopt;
                ::close(fd);
                if (reply && *reply == "ok") return {};
                return err("the running instance did not accept the launch");
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return err("the running instance does not answer");
    }

    // Runs only while the lock is held. Descriptors are stored in members as soon as they exist,
    // so after an early error return stop() can still close them.
    Status serve() {
        struct stat st {};
        // A crashed owner leaves its socket file behind, and bind() would fail on the existing
        // path. lstat() looks at the entry itself, so a symbolic link is not taken for the socket
        // it points to.
        if (::lstat(sock_path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return err("refusing to replace " + sock_path_.string() + ": not a socket");
            ::unlink(sock_path_.c_str());
        }
        sockaddr_un addr{};
        if (!fill_addr(addr, sock_path_)) return err("single-instance socket path too long");
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) return err(std::string("socket: ") + std::strerror(errno));
        // bind() creates the socket file with the mode 0777 less the mask, here 0600, so there is
        // no moment at which other users could connect. The mask belongs to the whole process and
        // is put back at once.
        mode_t old = ::umask(0177);
        int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::umask(old);
        if (rc != 0 || ::listen(listen_fd_, 8) != 0)
            return err("single-instance socket " + sock_path_.string() + ": " + std::strerror(errno));
        // The pipe must exist before the thread starts, since accept_loop() polls its reading end
        // and stop() has no other way to wake it.
        if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return err(std::string("pipe: ") + std::strerror(errno));
        thread_ = std::thread([this] { accept_loop(); });
        return {};
    }

    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            // A byte in the pipe ends the loop even when a client is waiting as well.
            if (r < 0 || (p[1].revents & POLLIN)) return;
            // The listening socket is non-blocking, so a client that has gone between poll() and
            // this call gives an error and another round instead of blocking the thread beyond the
            // reach of stop().
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!peer_is_same_user(fd)) {
                ::close(fd);
                continue;
            }
            // Clients are served one after another; the two-second limit bounds how long a silent
            // one holds up the next, and the join in stop().
            auto line = read_line(fd, std::chrono::seconds(2), 1 << 20);
            auto launch = line ? parse_second_launch(*line) : std::nullopt;
            if (!launch) {
                ::close(fd);
                continue;
            }
            (void)support::write_all(fd, "ok\n");
            ::close(fd);
            // "ok" has already been sent, so it confirms that the line was understood, not that
            // the launch was handled. Posting keeps the callback and the deep-link plugin's
            // unlocked queue off this thread.
            app_->post([this, launch = std::move(*launch)] { second_launch(launch.args, launch.cwd); });
        }
    }

    void second_launch(const std::vector<std::string>& args, const std::string& cwd);

    void stop() {
        if (thread_.joinable()) {
            // The join comes before the descriptors are closed: the loop could otherwise poll a
            // number that has been closed or given to another file.
            [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
            thread_.join();
        }
        for (int* fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        // Only the lock's owner removes the socket file, and does so before letting the lock go.
        // In the other order a new instance could take the lock and bind in between, and its fresh
        // socket would be deleted.
        if (lock_fd_ >= 0) {
            ::unlink(sock_path_.c_str());
            ::close(lock_fd_);
            lock_fd_ = -1;
        }
    }

    SecondInstanceFn callback_;
    fs::path dir_, sock_path_;
    App* app_ = nullptr;
    int lock_fd_ = -1, listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

// ------------------------------------------------------------------ deep link

// A link is delivered once: the page takes the links nobody has had yet with
// "get_current" (the launch's own links, and later ones that arrived while
// no page listened), and a page that listens hears the later ones as they
// come. A link once delivered is gone from the plugin, so a rebuilt main page
// does not see an old sign-in callback again, and a restart does not pass
// the launch's delivered links to the new process.
class DeepLinkPlugin final : public Plugin {
public:
    explicit DeepLinkPlugin(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
    std::string_view name() const override { return "deep-link"; }

    Status initialize(App& app, std::optional<int>*) override {
        // These links are marked as the launch's own because they stand in this process's
        // arguments, which a restart would otherwise pass on.
        for (auto& url : collect(app.args())) pending_.push_back({std::move(url), true});
        return {};
    }

    bool handle(App& app, std::string_view command, Invoke& call) override {
        if (command == "get_current") {
            // No waiting links are answered with null, not with an empty array. The comma
            // expression is used throughout this file: answer() yields nothing, and `true` becomes
            // the return value.
            if (pending_.empty()) return answer(call, Json(nullptr)), true;
            Json urls = Json::array();
            for (auto& link : pending_) {
                urls.push_back(link.url);
                // Links from later launches are not in this process's arguments, so a restart
                // needs no note of them.
                if (link.from_launch) app.keep_from_restart(link.url);
            }
            pending_.clear();
            answer(call, std::move(urls));
            return true;
        }
        if (command == "is_registered") {
            auto scheme = call.arg<std::string>("protocol");
            if (!scheme) return answer(call, err(scheme.error())), true;
            answer(call, Json(std::find(schemes_.begin(), schemes_.end(), *scheme) != schemes_.end()));
            return true;
        }
        if (command == "register" || command == "unregister") {
            answer(call, err("deep-link schemes are fixed by the application description"));
            return true;
        }
        return false;
    }

    // A later launch's arguments: the deep links among them reach the windows
    // as "deep-link://new-url"; while no page listens for it they also wait
    // for the next "get_current".
    void receive(App& app, const std::vector<std::string>& args) {
        auto urls = collect(args);
        if (urls.empty()) return;
        if (!app.listened(kDeepLinkEvent)) {
            // The URLs are copied because the event below needs them too. Beyond 16 waiting links
            // the oldest go first: with 15 waiting and 3 arriving, 18 are held for a moment and
            // the two oldest are dropped.
            for (auto& url : urls) pending_.push_back({url, false});
            while (pending_.size() > kMaxPending) pending_.pop_front();
        }
        (void)app.emit(kDeepLinkEvent, deep_link_payload(urls));
    }

private:
    static constexpr std::size_t kMaxPending = 16;

    struct Link {
        std::string url;
        bool from_launch;  // one of this process's own arguments
    };

    std::vector<std::string> collect(const std::vector<std::string>& args) const {
        return deep_links_in(args, schemes_);
    }

    std::vector<std::string> schemes_;
    std::deque<Link> pending_;
};

// Defined here because dynamic_cast needs the complete DeepLinkPlugin. The callback runs before
// the links are delivered, and without a deep-link plugin the links are left alone.
void SingleInstancePlugin::second_launch(const std::vector<std::string>& args, const std::string& cwd) {
    if (callback_) callback_(*app_, args, cwd);
    if (auto* dl = dynamic_cast<DeepLinkPlugin*>(app_->plugin("deep-link"))) dl->receive(*app_, args);
}

// --------------------------------------------------------------------- opener

Status spawn_detached(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    // The pointers borrow the strings of `argv`, which outlive the spawn call. The cast only
    // satisfies the C signature; the strings are not modified.
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets an empty standard input, so it cannot take input from the application's
    // terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The program is searched for in PATH and started without a shell, so a URL or path with
    // spaces or special characters arrives as one argument.
    int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp() returns the error number itself, so `rc` is read here and not errno.
    if (rc != 0) return err("failed to run " + argv[0] + ": " + std::strerror(rc));
    // Reap it without holding up the caller.
    std::thread([pid] {
        int status;
        // Without a wait the finished child would stay as a zombie. Its exit status is dropped:
        // callers learn whether the program started, not whether it opened anything.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
}

std::string opener_program() {
#ifdef PARLANTO_DEV_OVERRIDES
    // Development and test builds may send openings to another program.
    if (auto p = support::non_blank(support::process_env(), "PARLANTO_OPENER")) return *p;
#endif
    return "xdg-open";
}

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
    bool handle(App&, std::string_view command, Invoke& call) override {
        if (command == "open_url") {
            auto url = call.arg<std::string>("url");
            if (!url) return answer(call, err(url.error())), true;
            auto st = open_url(*url);
            answer(call, st ? Result<Json>(Json(nullptr)) : Result<Json>(err(st.error())));
            return true;
        }
        if (command == "reveal_item_in_dir") {
            // A single "path" wins over the list in "paths", and the chosen form is turned into a
            // list so that one loop serves both.
            std::vector<std::string> paths;
            if (auto one = call.optional_arg<std::string>("path"); one && *one)
                paths.push_back(**one);
            else if (auto many = call.optional_arg<std::vector<std::string>>("paths"); many && *many)
                paths = **many;
            else
                return answer(call, err(call.missing_key("paths"))), true;
            for (auto& p : paths) {
                // The first failure ends the loop and becomes the answer; items before it have
                // already been shown.
                if (auto st = reveal_item_in_dir(p); !st) return answer(call, err(st.error())), true;
            }
            answer(call, Json(nullptr));
            return true;
        }
        if (command == "open_path") {
            auto p = call.arg<std::string>("path");
            if (!p) return answer(call, err(p.error())), true;
            auto st = open_path(*p);
            answer(call, st ? Result<Json>(Json(nullptr)) : Result<Json>(err(st.error())));
            return true;
        }
        return false;
    }
};

// --------------------------------------------------------------------- dialog

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
    bool handle(App& app, std::string_view command, Invoke& call) override {
        if (command != "message" && command != "open" && command != "save" && command != "ask" && command != "confirm")
            return false;
        Json request = call.args;
        // Set after the page's arguments are copied, so a "kind" or "window" sent by the page is
        // overwritten by the real command and the calling window.
        request["kind"] = std::string(command);
        request["window"] = call.window;
        // The copy shares its answer state with the call, so the dialog can answer after handle()
        // has returned and `call` is gone.
        Resolver r = call.resolver;
        app.dialog(std::move(request), [r](Result<Json> v) mutable {
            if (v)
                r.resolve(std::move(*v));
            else
                r.reject(v.error());
        });
        return true;
    }
};

// -------------------------------------------------------------------- process

class ProcessPlugin final : public Plugin {
public:
    std::string_view name() const override { return "process"; }
    bool handle(App& app, std::string_view command, Invoke& call) override {
        if (command == "restart") {
            // Answered before the restart begins, since nothing can be relied on to answer
            // afterwards.
            call.resolver.resolve(nullptr);
            app.restart();
            return true;
        }
        if (command == "exit") {
            auto code = call.optional_arg<std::uint32_t>("code");
            if (!code) return answer(call, err(code.error())), true;
            call.resolver.resolve(nullptr);
            // A missing or null code means 0.
            app.exit(static_cast<int>(code->value_or(0)));
            return true;
        }
        return false;
    }
};

// -------------------------------------------------------------------- updater

// The self-updater. Checks, downloads and installs run one at a time on the
// plugin's own thread; the answers and the download's events ("Started",
// "Progress", "Finished") reach the calling window from there.
class UpdaterPlugin final : public Plugin {
public:
    explicit UpdaterPlugin(updater::Fetch fetch) : fetch_(std::move(fetch)) {}
    ~UpdaterPlugin() override { stop(); }
    std::string_view name() const override { return "updater"; }

    // Fills settings_ completely before starting the worker. From then on the worker alone uses
    // it, which is why it needs no lock.
    Status initialize(App& app, std::optional<int>*) override {
        const auto& u = app.description().updater;
        if (u.endpoints.empty() || u.pubkey.empty()) return err("updater: endpoints and pubkey are required");
        settings_.endpoints = u.endpoints;
        settings_.pubkey = u.pubkey;
        settings_.require_signed_version = u.require_signed_version;
        settings_.current_version = app.description().version;
        settings_.fetch = fetch_;
#ifdef PARLANTO_TEST_SWITCHES
        // Test builds only: a stand-in channel and its signing key.
        if (const char* e = std::getenv("PARLANTO_UPDATER_ENDPOINT"); e && *e) settings_.endpoints = {e};
        if (const char* k = std::getenv("PARLANTO_UPDATER_PUBKEY"); k && *k) settings_.pubkey = k;
#endif
        if (auto prefix = updater::running_prefix()) settings_.prefix = *prefix;
        worker_ = std::thread([this] { run(); });
        return {};
    }
    void on_exit(App&) override { stop(); }

    bool handle(App& app, std::string_view command, Invoke& call) override {
        if (command == "check") {
            auto timeout = timeout_arg(call, 15'000);
            if (!timeout) return answer(call, err(timeout.error())), true;
            Resolver r = call.resolver;
            // The job holds copies of what it needs, because `call` belongs to the caller and may
            // be gone by the time the worker gets to it.
            return submit(r, [this, r, t = *timeout]() mutable { do_check(r, t); });
        }
        if (command == "download" || command == "install" || command == "download_and_install") {
            auto rid = call.arg<std::uint32_t>("rid");
            if (!rid) return answer(call, err(rid.error())), true;
            std::optional<std::uint64_t> on_event;
            // A plain install sends no events and so needs no "onEvent". The job reads *on_event
            // only when `download` is set, which is exactly when it was filled here.
            if (command != "install") {
                auto ev = call.arg<std::uint64_t>("onEvent");
                if (!ev) return answer(call, err(ev.error())), true;
                on_event = *ev;
            }
            auto timeout = timeout_arg(call, 120'000);
            if (!timeout) return answer(call, err(timeout.error())), true;
            Resolver r = call.resolver;
            const bool download = command != "install";
            const bool install = command != "download";
            return submit(r, [this, &app, r, id = *rid, on_event, window = call.window, t = *timeout, download,
                              install]() mutable {
                // A false return means the step has already rejected the call, so the job just
                // ends. The null result is sent once, after the last requested step.
                if (download && !do_download(app, r, id, window, *on_event, t)) return;
                if (install && !do_install(app, r, id)) return;
                r.resolve(nullptr);
            });
        }
        return false;
    }

private:
    struct Handle {
        updater::Release release;
        std::optional<updater::Staged> staged;
    };

    // A missing or null timeout takes the fallback in milliseconds: 15 seconds for a check and two
    // minutes for the commands on a handle.
    static Result<std::chrono::milliseconds> timeout_arg(Invoke& call, std::uint64_t fallback) {
        auto t = call.optional_arg<std::uint64_t>("timeout");
        if (!t) return err(t.error());
        return std::chrono::milliseconds(t->value_or(fallback));
    }

    // Returns true on both paths because the command was recognised. The lock is released before
    // reject(), so the resolver's sink does not run while mu_ is held.
    bool submit(Resolver r, std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            if (!stopping_) {
                jobs_.push_back(std::move(job));
                cv_.notify_one();
                return true;
            }
        }
        r.reject("the application is shutting down");
        return true;
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // Stopping wins over waiting jobs, so stop() waits for the job in progress at
                // most.
                if (stopping_) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock. A long download would otherwise block submit(), and its
            // `cancelled` callback, which takes mu_ itself, would deadlock.
            job();
        }
        // Unfinished updates leave nothing behind.
        for (auto& [id, h] : handles_)
            if (h.staged) drop_staging(*h.staged);
        // The cleanup happens on this thread and not in stop(), which keeps handles_ free of
        // locking.
        handles_.clear();
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            // Set under the mutex so that the change cannot fall between the worker's test of the
            // condition and its wait, where the notification would be lost.
            stopping_ = true;
            cv_.notify_one();
        }
        if (worker_.joinable()) worker_.join();
    }

    static void drop_staging(const updater::Staged& s) {
        // The error_code form does not throw on a failed removal; an exception leaving the worker
        // thread would end the process.
        std::error_code ec;
        fs::remove_all(s.dir, ec);
    }

    void do_check(Resolver& r, std::chrono::milliseconds timeout) {
        // A new check replaces the handles of earlier ones.
        for (auto& [id, h] : handles_)
            if (h.staged) drop_staging(*h.staged);
        // Earlier ids stop working even when this check finds nothing or fails.
        handles_.clear();
        auto found = updater::check(settings_, timeout);
        if (!found) return void(r.reject(found.error()));
        // An empty result is no error: the page gets null when there is no update to offer.
        if (!*found) return void(r.resolve(nullptr));
        // The counter is not reset with the handles, so a stale id cannot reach a newer release.
        // If the first check gave 1 and the second gives 2, a download with 1 is rejected.
        const auto id = next_rid_++;
        OrderedJson info = OrderedJson::object();
        info["rid"] = id;
        info["version"] = (*found)->version;
        info["currentVersion"] = settings_.current_version;
        info["date"] = (*found)->pub_date;
        info["body"] = (*found)->notes;
        info["rawJson"] = OrderedJson::parse((*found)->raw_json, nullptr, false);
        // The release is moved away only here, after its fields were copied into `info`.
        handles_[id] = Handle{std::move(**found), std::nullopt};
        r.resolve(std::move(info));
    }

    bool do_download(App& app, Resolver& r, std::uint32_t id, const std::string& window, std::uint64_t on_event,
                     std::chrono::milliseconds timeout) {
        auto it = handles_.find(id);
        if (it == handles_.end()) return r.reject("no update with this id"), false;
        // A repeated download first removes the earlier result, so a handle owns at most one
        // staging directory.
        if (it->second.staged) {
            drop_staging(*it->second.staged);
            it->second.staged.reset();
        }
        auto emit = [&app, window, on_event](const char* event, OrderedJson data) {
            // Posted work can run after this function has returned, so the payload is finished
            // here and moved into the task, and the window label is captured by value.
            OrderedJson payload = UpdateDownloadEvent{on_event, event, std::move(data)}.to_json();
            app.post([&app, window, payload = std::move(payload)] {
                (void)app.emit_to(window, kUpdateDownloadEvent, payload);
            });
        };
        std::size_t pending = 0;
        // Small chunks are added up to spare the page an event for each. With chunks of 20,000
        // bytes the fourth brings the sum to 80,000, past 65,536, and one "Progress" event reports
        // 80,000; the count then starts again at 0.
        auto flush = [&] {
            if (pending == 0) return;
            OrderedJson d = OrderedJson::object();
            d["chunkLength"] = pending;
            emit("Progress", std::move(d));
            pending = 0;
        };
        updater::Progress progress;
        progress.started = [&](std::optional<std::uint64_t> length) {
            OrderedJson d = OrderedJson::object();
            // A null length tells the page that the total size is unknown.
            d["contentLength"] = length ? OrderedJson(*length) : OrderedJson(nullptr);
            emit("Started", std::move(d));
        };
        progress.chunk = [&](std::size_t n) {
            pending += n;
            if (pending >= 64 * 1024) flush();
        };
        // Lets a running download notice stop(). stopping_ is a plain bool, so it is read under
        // the same mutex that guards its change.
        progress.cancelled = [this] {
            std::lock_guard lock(mu_);
            return stopping_;
        };
        auto staged = updater::download(settings_, it->second.release, timeout, progress);
        if (!staged) return r.reject(staged.error()), false;
        // Reports the rest below 64 KiB before "Finished", so the lengths of the "Progress" events
        // add up to the bytes counted.
        flush();
        emit("Finished", OrderedJson::object());
        // Stored only after success. After a failed download the handle keeps its release without
        // staged files, and the same id can be tried again.
        it->second.staged = std::move(*staged);
        return true;
    }

    bool do_install(App& app, Resolver& r, std::uint32_t id) {
        auto it = handles_.find(id);
        if (it == handles_.end() || !it->second.staged) return r.reject("the update has not been downloaded"), false;
        auto staged = *it->second.staged;
        // The handle gives up the staged files before installing, so a later check or the shutdown
        // no longer removes them, and another install with this id needs a new download.
        it->second.staged.reset();
        if (auto s = updater::install(settings_, it->second.release, staged); !s) return r.reject(s.error()), false;
        (void)app;
        return true;
    }

    updater::Fetch fetch_;
    updater::Settings settings_;
    std::map<std::uint32_t, Handle> handles_;  // worker thread only
    std::uint32_t next_rid_ = 1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

// ------------------------------------------------------------------------ log

class LogPlugin final : public Plugin {
public:
    explicit LogPlugin(LogSettings s) : settings_(std::move(s)) {}
    ~LogPlugin() override {
        // The id is set only if initialize() added the console sink, which happens only when the
        // log file was opened.
        if (sink_id_) console::remove_sink(*sink_id_);
    }
    std::string_view name() const override { return "log"; }

    Status initialize(App&, std::optional<int>*) override {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_pattern("%v");
        std::vector<spdlog::sink_ptr> sinks{out};
        // Without a usable directory the plugin still starts and writes to standard output alone.
        if (!settings_.dir.empty() && support::ensure_private_dir(settings_.dir)) {
            try {
                // The log is the user's: created private before the sink opens it.
                const auto path = settings_.dir / (settings_.file_stem + ".log");
                // The mode given to open() counts only when the file is created; the fchmod() call
                // also tightens a file left from an earlier run.
                if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
                    fd >= 0) {
                    ::fchmod(fd, 0600);
                    ::close(fd);
                }
                // spdlog counts the rotated files without the current one, hence the subtraction:
                // a setting of 5 gives the current file and 4 older ones. The test keeps a setting
                // of 0 from going below zero.
                file_ = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    (settings_.dir / (settings_.file_stem + ".log")).string(), settings_.max_file_size,
                    settings_.max_files > 0 ? settings_.max_files - 1 : 0);
                file_->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%l] %v");
                sinks.push_back(file_);
            } catch (const std::exception& e) {
                // The sink's constructor throws when it cannot open the file. That costs the file
                // log, not the start of the plugin.
                console::error("[shell] log file unavailable: {}", e.what());
            }
        }
        logger_ = std::make_shared<spdlog::logger>("webview", sinks.begin(), sinks.end());
        logger_->set_level(spdlog::level::info);
        logger_->flush_on(spdlog::level::info);
        if (file_) {
            // Console lines of the application also reach the log file.
            auto file_logger = std::make_shared<spdlog::logger>("parlanto", file_);
            file_logger->set_level(spdlog::level::info);
            file_logger->flush_on(spdlog::level::warn);
            sink_id_ = console::add_sink([file_logger](console::Stream s, std::string_view line) {
                // The line is passed as an argument to "{}" and not as the format, so braces in it
                // are printed as they are.
                file_logger->log(s == console::Stream::Err ? spdlog::level::err : spdlog::level::info, "{}", line);
            });
        }
        return {};
    }

    bool handle(App&, std::string_view command, Invoke& call) override {
        if (command != "log") return false;
        auto msg = call.arg<std::string>("message");
        if (!msg) return answer(call, err(msg.error())), true;
        auto level = call.optional_arg<std::uint32_t>("level");
        if (!level) return answer(call, err(level.error())), true;
        // Indexed by the page's number: 4 gives warn and 5 gives err, while a missing level counts
        // as 3, info, and 6 or more also becomes info. Levels 1 and 2 map to trace and debug,
        // which lie below the logger's own level and are not written.
        static constexpr spdlog::level::level_enum kLevels[] = {spdlog::level::info,  spdlog::level::trace,
                                                                spdlog::level::debug, spdlog::level::info,
                                                                spdlog::level::warn,  spdlog::level::err};
        auto lv = level->value_or(3);
        logger_->log(lv < 6 ? kLevels[lv] : spdlog::level::info, "{}", *msg);
        call.resolver.resolve(nullptr);
        return true;
    }

private:
    LogSettings settings_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file_;
    std::optional<int> sink_id_;
};

}  // namespace

fs::path default_runtime_dir() { return support::default_runtime_dir(support::process_env()); }

Status open_url(const std::string& url) {
    // The check sits here and not in the plugin, so direct callers of this function pass through
    // it too.
    if (!app_context::opener_url_allowed(url)) return err("Not allowed to open url " + url);
    return spawn_detached({opener_program(), url});
}

Status open_path(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return err("Not allowed to open path " + p.string() + ": it does not exist");
    // The absolute form does not depend on the child's view of the working directory, and it
    // starts with a slash, so a file named "-x" is not read as an option.
    return spawn_detached({opener_program(), fs::absolute(p, ec).string()});
}

Status reveal_item_in_dir(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return err("path does not exist: " + p.string());
    auto abs = fs::absolute(p, ec);
    // The file manager shows the file selected in its folder; without one
    // (or without a session bus) the folder itself is opened.
    if (auto* session = session::session_module(); session && session->show_item_in_file_manager(abs.string()))
        return {};
    // For /data/a.txt this opens /data; the file itself is not handed to the program.
    return spawn_detached({opener_program(), abs.parent_path().string()});
}

// The plugin classes are local to this file, so these factories are how other code creates them.
// They only construct; threads, sockets and files wait for initialize().
std::unique_ptr<Plugin> make_single_instance_plugin(SecondInstanceFn callback, fs::path runtime_dir) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback), std::move(runtime_dir));
}
std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> make_deep_link_plugin(std::vector<std::string> schemes) {
    return std::make_unique<DeepLinkPlugin>(std::move(schemes));
}
std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> make_updater_plugin(updater::Fetch fetch) {
    return std::make_unique<UpdaterPlugin>(std::move(fetch));
}
std::unique_ptr<Plugin> make_log_plugin(LogSettings settings) {
    return std::make_unique<LogPlugin>(std::move(settings));
}

}  // namespace parlanto::platform::shell
