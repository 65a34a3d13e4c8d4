/*
 * Runs the application without a display: windows are plain records in memory, and one client at a
 * time drives them over a Unix socket. run_loop() alternates between queued tasks and poll();
 * lines from the client pass through read_client(), process_lines() and handle_line() to
 * App::invoke(), and the answers to calls return through post() and send_line(). start() has to
 * come before run_loop(), because it makes the descriptor that wakes the poll, and ready() opens
 * the socket. Client buffers and dialogs belong to the loop thread, while the task queue and the
 * window list have a lock each.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/shell/backends.h"
#include "platform/shell/wire.h"
#include "support/console.h"
#include "support/error_keys.h"

namespace parlanto::platform::shell {

#ifdef PARLANTO_HEADLESS_BACKEND

namespace {

namespace ac = parlanto::app_context;

// 64 MiB (64 * 1048576 = 67108864 bytes). read_client() checks it after the complete lines have
// been taken out, so it bounds one unfinished line, not a burst of finished ones.
constexpr std::size_t kMaxLine = 64u << 20;
// Unsent output kept for a client that reads slowly, 256 MiB. Beyond it send_line() drops the
// client, so that events cannot pile up in memory without end.
constexpr std::size_t kMaxOutbound = 256u << 20;

// Results and payloads are written as they come: an OrderedJson keeps its key
// order, a Json its ascending order.
template <class J>
std::string dump(const J& v) {
    // Indent -1 keeps the value on one line and JSON escapes a newline inside a string, so a value
    // cannot break the one-message-per-line framing. The replace handler turns invalid UTF-8 into
    // U+FFFD, where the default handler would throw.
    return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

// At most one of these has `focused` set: create_window() and the set_focus operation clear it on
// the others before they set it.
struct VirtualWindow {
    ac::WindowConfig config;
    bool visible = false, minimized = false, maximized = false, focused = false, fullscreen = false;
    bool simple_fullscreen = false, always_on_top = false, enabled = true;
    double x = 0, y = 0;
    std::optional<double> max_width, max_height;
};

// The nested braces make a JSON object, not an array, because each inner pair starts with a
// string.
Json size_json(double w, double h) { return {{"width", w}, {"height", h}}; }

// {"width":W,"height":H} or {"Logical":{...}} / {"Physical":{...}} / {"type":..., ...}
std::optional<std::pair<double, double>> read_size(const Json& v, const char* a, const char* b) {
    // Logical and Physical are read alike, since the scale factor here is 1.0:
    // {"Physical":{"width":800,"height":600}} and {"width":800,"height":600} both give (800, 600).
    // contains() has to come before [], which on a const Json requires the key to exist.
    const Json* s = &v;
    if (v.is_object() && v.contains("Logical"))
        s = &v["Logical"];
    else if (v.is_object() && v.contains("Physical"))
        s = &v["Physical"];
    if (!s->is_object() || !(*s).contains(a) || !(*s).contains(b)) return std::nullopt;
    if (!(*s)[a].is_number() || !(*s)[b].is_number()) return std::nullopt;
    return std::pair{(*s)[a].get<double>(), (*s)[b].get<double>()};
}

// Other threads may call only post(), has_window() and window_labels(). The rest works on state
// that belongs to the thread in run_loop().
class HeadlessBackend final : public Backend {
public:
    explicit HeadlessBackend(std::string path) : path_(std::move(path)) {}
    // Covers the ways out that skip the end of run_loop(), such as a failed start or a poll error.
    // After a normal end it finds nothing left to close.
    ~HeadlessBackend() override { close_all(); }

    Status start(App& app) override {
        app_ = &app;
        std::lock_guard lock(mu_);
        // Non-blocking, so that the draining read in run_loop() ends with EAGAIN once the counter
        // is 0 instead of hanging. The lock is held because post() reads the descriptor from other
        // threads.
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) return err(std::string("eventfd: ") + std::strerror(errno));
        return {};
    }

    Status ready() override { return listen_socket(); }

    Status create_window(const ac::WindowConfig& config) override {
        VirtualWindow w;
        w.config = config;
        w.visible = config.visible;
        w.always_on_top = config.always_on_top;
        w.fullscreen = config.fullscreen;
        // A window created hidden does not take the focus, even when its configuration asks for
        // it.
        w.focused = config.visible && config.focus;
        if (w.focused)
            for (auto& o : windows_) o.focused = false;
        // push_back may move the whole list, so readers on other threads must be kept out. It also
        // invalidates pointers that find() returned earlier.
        std::lock_guard lock(windows_mu_);
        windows_.push_back(std::move(w));
        return {};
    }

    // Any thread (events are emitted from every thread).
    bool has_window(std::string_view label) const override {
        std::lock_guard lock(windows_mu_);
        return find(label) != nullptr;
    }

    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(windows_mu_);
        std::vector<std::string> out;
        for (auto& w : windows_) out.push_back(w.config.label);
        return out;
    }

    Result<Json> window_op(std::string_view label, std::string_view op, const Json& args) override {
        // No lock is needed to read the list or change fields here: the list itself changes on
        // this thread only, and other threads read just the label, which no operation alters.
        VirtualWindow* w = find(label);
        if (!w) return err("window not found");
        auto& c = w->config;
        // An absent or non-boolean argument gives no value. The setters below then fall back to
        // false, so a malformed call switches the state off rather than failing.
        auto flag = [&](const char* key) -> std::optional<bool> {
            auto it = args.find(key);
            if (it == args.end() || !it->is_boolean()) return std::nullopt;
            return it->get<bool>();
        };
        if (op == "scale_factor") return Json(1.0);
        if (op == "inner_position" || op == "outer_position") return Json{{"x", w->x}, {"y", w->y}};
        if (op == "inner_size" || op == "outer_size") return size_json(c.width, c.height);
        if (op == "is_fullscreen") return Json(w->fullscreen || w->simple_fullscreen);
        if (op == "is_minimized") return Json(w->minimized);
        if (op == "is_maximized") return Json(w->maximized);
        if (op == "is_focused") return Json(w->focused);
        if (op == "is_decorated") return Json(c.decorations);
        if (op == "is_resizable") return Json(c.resizable);
        if (op == "is_maximizable") return Json(c.maximizable);
        if (op == "is_minimizable") return Json(c.minimizable);
        if (op == "is_closable") return Json(c.closable);
        if (op == "is_visible") return Json(w->visible);
        if (op == "is_enabled") return Json(w->enabled);
        if (op == "title") return Json(c.title);
        if (op == "theme") return Json("light");
        if (op == "is_always_on_top") return Json(w->always_on_top);
        if (op == "current_monitor" || op == "primary_monitor" || op == "monitor_from_point") return monitor();
        if (op == "available_monitors") return Json::array({monitor()});
        if (op == "cursor_position") return Json{{"x", 0.0}, {"y", 0.0}};
        if (op == "activity_name" || op == "scene_identifier") return Json(nullptr);
        if (op == "internal_toggle_maximize") {
            // A window that may not be maximized or resized keeps its state, and the caller still
            // gets a plain null answer.
            if (c.maximizable && c.resizable) w->maximized = !w->maximized;
            return Json(nullptr);
        }
        if (op == "show") {
            w->visible = true;
            return Json(nullptr);
        }
        if (op == "hide") {
            w->visible = false;
            w->focused = false;
            return Json(nullptr);
        }
        if (op == "close" || op == "destroy") {
            // Copied first, because `label` may be a view of the text inside the record about to
            // be erased. After the erase, `w` and `c` must not be used.
            std::string l(label);
            {
                std::lock_guard lock(windows_mu_);
                std::erase_if(windows_, [&](const VirtualWindow& v) { return v.config.label == l; });
            }
            // Called after the lock is released: windows_mu_ is not recursive, so an event handler
            // asking has_window() would deadlock under it. By now the window is already gone from
            // the list.
            app_->window_event(l, "destroyed");
            return Json(nullptr);
        }
        if (op == "set_focus") {
            for (auto& o : windows_) o.focused = false;
            w->focused = true;
            return Json(nullptr);
        }
        if (op == "minimize") {
            w->minimized = true;
            w->focused = false;
            return Json(nullptr);
        }
        if (op == "unminimize") {
            w->minimized = false;
            return Json(nullptr);
        }
        if (op == "set_title") {
            auto it = args.find("value");
            if (it == args.end() || !it->is_string()) return err("invalid args `value` for command `set_title`");
            c.title = it->get<std::string>();
            return Json(nullptr);
        }
        if (op == "set_size") {
            auto s = read_size(args.value("value", Json()), "width", "height");
            if (!s) return err("invalid args `value` for command `set_size`");
            // The minimum wins over the request: with a min_width of 400, asking for 300 gives
            // 400. Without a minimum the floor is 0, so a negative size becomes 0.
            c.width = std::max(s->first, c.min_width.value_or(0));
            c.height = std::max(s->second, c.min_height.value_or(0));
            return Json(nullptr);
        }
        if (op == "set_position") {
            auto s = read_size(args.value("value", Json()), "x", "y");
            if (!s) return err("invalid args `value` for command `set_position`");
            w->x = s->first;
            w->y = s->second;
            return Json(nullptr);
        }
        if (op == "set_size_constraints") {
            Json v = args.value("value", Json::object());
            auto num = [&](const char* k) -> std::optional<double> {
                if (v.is_object() && v.contains(k) && v[k].is_number()) return v[k].get<double>();
                return std::nullopt;
            };
            // The four limits are replaced together: a key that is absent or not a number clears
            // its limit instead of keeping the old one.
            c.min_width = num("minWidth");
            c.min_height = num("minHeight");
            w->max_width = num("maxWidth");
            w->max_height = num("maxHeight");
            return Json(nullptr);
        }
        if (op == "set_fullscreen") {
            w->fullscreen = flag("value").value_or(false);
            return Json(nullptr);
        }
        if (op == "set_simple_fullscreen") {
            w->simple_fullscreen = flag("value").value_or(false);
            return Json(nullptr);
        }
        if (op == "set_always_on_top") {
            w->always_on_top = flag("value").value_or(false);
            return Json(nullptr);
        }
        // There is no pointer to follow, so this succeeds without effect, whereas an operation not
        // listed here is an error.
        if (op == "start_dragging") return Json(nullptr);
        return err("unsupported window operation " + std::string(op));
    }

    void deliver_event(std::string_view label, std::string_view event, const OrderedJson& payload,
                       std::optional<std::string_view> source) override {
        // Joined as text so that the payload keeps its own key order; the names go through dump()
        // for their quotes and escapes. `source` is left out, not null, when no sender is given.
        std::string line = "{\"event\":" + dump(Json(std::string(event))) +
                           ",\"window\":" + dump(Json(std::string(label))) + ",\"payload\":" + dump(payload);
        if (source) line += ",\"source\":" + dump(Json(std::string(*source)));
        line += "}";
        send_line(line);
    }

    void dialog(Json request, std::function<void(Result<Json>)> done) override {
        std::string id = "d";
        id += std::to_string(next_dialog_++);
        // Stored before it is sent, so a dialog opened with no client connected is not lost:
        // accept_client() sends it to the next one. The counter is not reset between clients, so
        // ids run d1, d2, d3 for the whole run.
        dialogs_.emplace(id, PendingDialog{request, std::move(done)});
        send_line("{\"dialog\":" + dump(request) + ",\"id\":" + dump(Json(id)) + "}");
    }

    // Any thread. The wake-up descriptor is written under the task lock, so
    // close_all() cannot close it (and the number be reused) in between.
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(fn));
        std::uint64_t one = 1;
        // Without a descriptor the task is still kept, and run_loop() empties the queue before its
        // first poll.
        if (wake_fd_ >= 0) [[maybe_unused]]
            auto n = ::write(wake_fd_, &one, sizeof one);
    }

    // Only sets flags and wakes nothing, so it has to be called on the loop thread, from a task or
    // a request. The loop sees the flag once that work returns.
    void quit(int code) override {
        quit_ = true;
        code_ = code;
    }

    int run_loop() override {
        while (!quit_) {
            run_tasks();
            if (quit_) break;
            pollfd fds[3];
            int n = 0;
            fds[n++] = {wake_fd_, POLLIN, 0};
            int listen_idx = -1, client_idx = -1;
            // The listening socket is polled only while no client is connected. Further clients
            // wait in the listen backlog until the present one leaves.
            if (client_fd_ < 0 && listen_fd_ >= 0) {
                listen_idx = n;
                fds[n++] = {listen_fd_, POLLIN, 0};
            }
            if (client_fd_ >= 0) {
                client_idx = n;
                // POLLOUT is asked for only with output waiting. A socket is writable most of the
                // time, so asking regardless would keep the loop spinning.
                fds[n++] = {client_fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
            }
            int r = ::poll(fds, n, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                console::error("[shell:headless] poll failed: {}", std::strerror(errno));
                return 1;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                // The counter must be brought back to 0, or poll() would report the descriptor
                // readable again at once. Several posts may share one wake-up, as run_tasks()
                // takes the whole queue.
                while (::read(wake_fd_, &v, sizeof v) > 0) {}
            }
            if (listen_idx >= 0 && (fds[listen_idx].revents & POLLIN)) accept_client();
            if (client_idx >= 0 && client_fd_ >= 0) {
                short ev = fds[client_idx].revents;
                if (ev & POLLOUT) flush();
                // flush() may have dropped the client, hence the second check. A hang-up or error
                // also goes to read_client(), which takes the last lines and then meets the end of
                // the stream.
                if (client_fd_ >= 0 && (ev & (POLLIN | POLLHUP | POLLERR))) read_client();
            }
        }
        run_tasks();  // answers queued by the exit handlers
        // Has to follow run_tasks(), which puts the last answers into the buffer, and precede
        // close_all(), which closes the socket they leave by.
        flush_blocking();
        close_all();
        return code_;
    }

private:
    // The request is kept beside its callback so that it can be sent again to a client that
    // connects later.
    struct PendingDialog {
        Json request;
        std::function<void(Result<Json>)> done;
    };

    // The pointer is good only until the list next grows or shrinks.
    VirtualWindow* find(std::string_view label) {
        for (auto& w : windows_)
            if (w.config.label == label) return &w;
        return nullptr;
    }
    const VirtualWindow* find(std::string_view label) const {
        for (auto& w : windows_)
            if (w.config.label == label) return &w;
        return nullptr;
    }

    static Json monitor() {
        return {{"name", "headless"},
                {"size", {{"width", 1920}, {"height", 1080}}},
                {"position", {{"x", 0}, {"y", 0}}},
                {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}},
                {"scaleFactor", 1.0}};
    }

    Status listen_socket() {
        // sun_path also has to hold the terminating zero: with its 108 bytes on Linux, a path of
        // 107 characters fits and one of 108 is refused.
        if (path_.size() >= sizeof(sockaddr_un::sun_path)) return err("headless socket path too long: " + path_);
        struct stat st {};
        // A socket file left by an earlier run would make bind() fail, so it is removed. lstat()
        // does not follow links, so a symbolic link is refused like an ordinary file.
        if (::lstat(path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return err("refusing to replace " + path_ + ": not a socket");
            ::unlink(path_.c_str());
        }
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) return err(std::string("socket: ") + std::strerror(errno));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        // bind() creates the file with the mode 0777 less the umask: 0777 & ~0177 = 0600, so the
        // file starts out with its narrow mode. The umask belongs to the whole process and is put
        // back right after.
        mode_t old = ::umask(0177);
        int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::umask(old);
        if (rc != 0) return err("bind " + path_ + ": " + std::strerror(errno));
        ::chmod(path_.c_str(), 0600);
        // Set only once bind() has made the file, so that close_all() does not unlink a path this
        // backend failed to take.
        bound_ = true;
        if (::listen(listen_fd_, 8) != 0) return err(std::string("listen: ") + std::strerror(errno));
        return {};
    }

    void accept_client() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's credentials, not the client. A failed lookup counts as a
        // refusal.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
            console::error("[shell:headless] refused a client of another user");
            ::close(fd);
            return;
        }
        client_fd_ = fd;
        // Accepting and dropping both advance the number. If a client is accepted as 1 and dropped
        // (2), the next one is 3, and a late answer marked 1 matches neither.
        ++generation_;
        in_.clear();
        out_.clear();
        // Dialogs still waiting for an answer go to the new client.
        for (auto& [id, d] : dialogs_) send_line("{\"dialog\":" + dump(d.request) + ",\"id\":" + dump(Json(id)) + "}");
    }

    // Pending dialogs stay in dialogs_, as their callbacks still wait for an answer, but half-read
    // input and unsent output go with the connection.
    void drop_client() {
        if (client_fd_ >= 0) ::close(client_fd_);
        client_fd_ = -1;
        in_.clear();
        out_.clear();
        ++generation_;
    }

    void read_client() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(client_fd_, buf, sizeof buf);
            if (n > 0) {
                in_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EINTR) continue;
            // EOF or error: serve what arrived, then let the next client in.
            process_lines();
            drop_client();
            return;
        }
        process_lines();
        // Whatever remains here has no newline yet, so its size is that of one unfinished line.
        if (in_.size() > kMaxLine) {
            console::error("[shell:headless] request line too long; client dropped");
            drop_client();
        }
    }

    // With "a\nb\nc" in the buffer, a and b are handled, the first four characters are erased and
    // c waits for more input. Erasing once at the end avoids moving the rest of the buffer for
    // every line.
    void process_lines() {
        std::size_t start = 0;
        for (;;) {
            auto nl = in_.find('\n', start);
            if (nl == std::string::npos) break;
            // A copy, because handling the line may send something, and a failed send drops the
            // client and clears in_. The search then finds nothing more and the loop ends.
            std::string line = in_.substr(start, nl - start);
            start = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") != std::string::npos) handle_line(line);
        }
        in_.erase(0, start);
    }

    void handle_line(const std::string& line) {
        auto request = parse_headless_request(line);
        switch (request.kind) {
            case HeadlessRequest::Kind::Ignored: return;
            case HeadlessRequest::Kind::Refused:
                send_line("{\"id\":" + dump(request.id) + ",\"err\":" + dump(Json(request.error)) + "}");
                return;
            case HeadlessRequest::Kind::DialogAnswer: {
                auto it = dialogs_.find(request.dialog);
                // An answer to an unknown dialog, or a second answer to the same one, is ignored.
                if (it == dialogs_.end()) return;
                // The entry is removed before the callback runs, so the callback may open another
                // dialog and cannot be called twice for this one.
                auto done = std::move(it->second.done);
                dialogs_.erase(it);
                done(std::move(request.value));
                return;
            }
            case HeadlessRequest::Kind::Call: break;
        }
        std::uint64_t gen = generation_;
        // The text is built here, while `error` can still be read, and post() carries it to the
        // loop thread, the only one that may touch the client. The generation is compared when the
        // task runs, since the client may have changed by then.
        Resolver resolver([this, id = request.id, gen](bool ok, OrderedJson value, const Error* error) {
            // An error made from the catalogue of texts that reach a person
            // also carries its keys: {"id":N,"err":"text","code":"C","details":[...]}.
            std::string text = "{\"id\":" + dump(id) + (ok ? ",\"ok\":" : ",\"err\":") + dump(value) +
                               (error ? error_keys_text(*error) : std::string()) + "}";
            post([this, gen, text = std::move(text)] {
                if (gen == generation_) send_line(text);
            });
        });
        // `true` marks the call as coming from the application's own origin.
        app_->invoke(std::move(request.window), std::move(request.command), std::move(request.args), true,
                     std::move(resolver));
    }

    // With no client the line is discarded, so events sent meanwhile are not replayed. The caller
    // must expect that the client may be gone on return.
    void send_line(const std::string& line) {
        if (client_fd_ < 0) return;
        out_ += line;
        out_ += '\n';
        if (out_.size() > kMaxOutbound) {
            console::error("[shell:headless] client is not reading; dropped");
            drop_client();
            return;
        }
        flush();
    }

    // Sends as much as the socket takes. What is left stays in out_, and run_loop() then polls for
    // POLLOUT to continue.
    void flush() {
        while (client_fd_ >= 0 && !out_.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE
            // would by default end the process.
            ssize_t n = ::send(client_fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            if (n > 0) {
                out_.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            drop_client();
            return;
        }
    }

    // Gives the last output up to 100 waits of 10 ms, about one second, so a client that has
    // stopped reading cannot hold up the exit.
    void flush_blocking() {
        for (int i = 0; i < 100 && client_fd_ >= 0 && !out_.empty(); ++i) {
            flush();
            if (client_fd_ < 0 || out_.empty()) break;
            pollfd p{client_fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }

    void run_tasks() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mu_);
                // Taken out under the lock but run without it, since a task may call post(), which
                // needs the same lock. The loop repeats until the queue is empty, so tasks posted
                // by tasks run in the same call.
                batch.swap(tasks_);
            }
            if (batch.empty()) return;
            for (auto& t : batch) t();
        }
    }

    // May run more than once: each descriptor becomes -1 and bound_ false after its cleanup.
    void close_all() {
        if (client_fd_ >= 0) ::close(client_fd_);
        client_fd_ = -1;
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        if (bound_) ::unlink(path_.c_str());
        bound_ = false;
        std::lock_guard lock(mu_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        wake_fd_ = -1;
    }

    std::string path_;
    App* app_ = nullptr;
    int wake_fd_ = -1, listen_fd_ = -1, client_fd_ = -1;
    bool bound_ = false;
    // Guards tasks_, and wake_fd_ against being closed while post() writes to it.
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
    std::string in_, out_;
    std::uint64_t generation_ = 0;
    // The list changes on the loop thread only, under windows_mu_; other
    // threads read it (has_window, window_labels) under the same lock.
    mutable std::mutex windows_mu_;
    std::vector<VirtualWindow> windows_;
    std::map<std::string, PendingDialog> dialogs_;
    std::uint64_t next_dialog_ = 1;
    bool quit_ = false;
    int code_ = 0;
};

}  // namespace

// Nothing is opened yet; errors with the path appear when ready() is called.
std::unique_ptr<Backend> make_headless_backend(std::string socket_path) {
    return std::make_unique<HeadlessBackend>(std::move(socket_path));
}
bool headless_available() { return true; }

#else

// Keeps callers linking in a build without this backend; they must expect nullptr.
std::unique_ptr<Backend> make_headless_backend(std::string) { return nullptr; }
bool headless_available() { return false; }

#endif

}  // namespace parlanto::platform::shell
