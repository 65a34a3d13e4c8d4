#pragma once
// The desktop shell: windows from the application description, named
// commands checked against the per-window grants, events to windows, a
// type-keyed registry of shared state, run events and plugins. Two backends
// drive it: WebKitGTK windows and the headless JSON-lines socket.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app_context/description.h"
#include "platform/shell/invoke.h"
#include "support/result.h"

namespace parlanto::platform::shell {

class App;
class Backend;

enum class RunEvent { Ready, ExitRequested, Exit, Reopen };

// A plugin answers its own commands ("plugin:{name}|{command}") and may take
// part in the application's start and end.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called while the application is built, before any window exists. An
    // error ends the start. `*exit_now` set to a code ends the process at once
    // with it (the single-instance hand-over).
    virtual Status initialize(App&, std::optional<int>* exit_now) {
        (void)exit_now;
        return {};
    }
    // After the windows exist and the setup step ran.
    virtual void on_ready(App&) {}
    virtual void on_exit(App&) {}
    // Handles `command` (the part after "|"); false when it has no such command.
    virtual bool handle(App&, std::string_view command, Invoke& call) = 0;
};

enum class BackendKind { Headless, WebKit };

struct EventTarget {
    std::optional<std::string> label;  // none: every window
};

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- building ----
    void add_plugin(std::unique_ptr<Plugin> plugin);
    void set_command_handler(std::shared_ptr<CommandHandler> handler);
    void set_setup(std::function<Status(App&)> setup);
    void set_run_event_handler(std::function<void(App&, RunEvent)> handler);
    void set_window_event_handler(std::function<void(App&, std::string_view label, std::string_view event)> h);

    // Builds the application (plugins initialised), starts the backend, runs
    // the event loop (windows created, then the setup step) and answers the
    // process exit code. A setup error is printed and answers 1.
    int run(app_context::Description description, BackendKind kind);

    // ---- state registry ----
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mu_);
        auto [it, fresh] = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
        if (fresh) state_order_.emplace_back(typeid(T));
        return fresh;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    std::vector<std::type_index> state_order() const;

    // ---- commands ----
    // Entry of every call from a window (main thread): grants first, then the
    // plugin or the command handler.
    void invoke(std::string window_label, std::string command, Json args, bool from_app_origin, Resolver resolver);

    // ---- events ----
    // Payloads keep their key order (see OrderedJson): pass a record's
    // to_json() as it is.
    // To every window; never fails while the application runs.
    Status emit(std::string_view event, const OrderedJson& payload);
    // To one window; fails when that window does not exist.
    Status emit_to(std::string_view label, std::string_view event, const OrderedJson& payload);
    // Window-to-window events carry the sender's label.
    Status emit_from(std::string_view source, const EventTarget& target, std::string_view event,
                     const OrderedJson& payload);

    // ---- windows ----
    bool has_window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    Status create_window(const app_context::WindowConfig& config);
    Result<Json> window_op(std::string_view label, std::string_view op, const Json& args);

    // ---- loop ----
    // Runs fn on the main thread (thread-safe). Before the loop starts, fn
    // waits for it (after the start-up work); after the loop has ended, fn
    // is dropped.
    void post(std::function<void()> fn);
    // Asks the application to end with `code`: the Exit run event runs, then
    // the loop ends.
    void exit(int code);
    // Ends like exit(0) and starts the executable again with the same
    // arguments, less those given to keep_from_restart.
    void restart();
    // An argument of this launch that has been acted on (a deep link handed
    // to the page): a restart does not pass it again. One occurrence per call.
    void keep_from_restart(std::string_view arg);

    // Opens a message/open/save dialog; `done` gets the answer on the main thread.
    void dialog(Json request, std::function<void(Result<Json>)> done);

    const app_context::Description& description() const { return description_; }
    Backend* backend() const { return live_backend(); }
    Plugin* plugin(std::string_view name) const;
    std::vector<std::string> args() const { return args_; }
    void set_args(std::vector<std::string> args) { args_ = std::move(args); }
    bool running() const { return running_.load(std::memory_order_acquire); }

    // For tests and the headless backend: run with an already built backend.
    int run_with(app_context::Description description, std::unique_ptr<Backend> backend);

    // Called by the backend when the user activates the application again.
    void reopen();
    // Called by backends when a window closes or is destroyed.
    void window_event(std::string_view label, std::string_view event);

    // ---- close requests ----
    // The event a page listens to for its window's close request.
    static constexpr std::string_view kCloseRequested = "window://close-requested";
    // Its payload: none.
    static Json close_requested_payload() { return Json(nullptr); }
    // Called by a backend when the user asks to close a window. True when a
    // page of that window listens for the close request: the request went to
    // the page, and the window stays until the page closes or destroys it.
    // False: nobody listens, and the backend closes the window itself.
    bool close_requested(std::string_view label);
    bool listens_for_close(std::string_view label) const;
    // Whether some window's page listens for `event` now (main thread).
    bool listened(std::string_view event) const;
    // Called by a backend when a window starts a new document: the listeners
    // of the old one are gone with it.
    void page_started(std::string_view label);

private:
    bool handle_core(std::string_view plugin, std::string_view command, Invoke& call);
    void finish_exit();

    // The backend, published once run_with has it: callers on other
    // threads (events, window queries) read it through live_backend().
    Backend* live_backend() const { return backend_at_.load(std::memory_order_acquire); }

    app_context::Description description_;
    std::unique_ptr<Backend> backend_;
    std::atomic<Backend*> backend_at_ = nullptr;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::shared_ptr<CommandHandler> handler_;
    std::function<Status(App&)> setup_;
    std::function<void(App&, RunEvent)> run_event_;
    std::function<void(App&, std::string_view, std::string_view)> window_event_;
    mutable std::mutex state_mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::type_index> state_order_;
    std::vector<std::string> args_;
    // post() runs on any thread: it reaches the backend only through
    // post_target_, set while the loop runs, under post_mu_.
    std::mutex post_mu_;
    Backend* post_target_ = nullptr;
    bool loop_ended_ = false;
    std::vector<std::function<void()>> early_posts_;
    std::atomic<bool> running_ = false;
    bool exiting_ = false;
    bool restart_ = false;
    std::string exe_path_;  // the running executable, read at start
    std::uint64_t next_listener_ = 1;
    // Listener id -> label of the window whose page listens for its close
    // request (main thread only).
    std::map<std::uint64_t, std::string> close_listeners_;
    // Listener id -> (label of the listening window, event), for every event
    // (main thread only).
    std::map<std::uint64_t, std::pair<std::string, std::string>> listeners_;
    std::vector<std::string> kept_from_restart_;
};

template <class T>
Result<std::shared_ptr<T>> Invoke::state(std::string_view key) const {
    auto s = app ? app->try_state<T>() : nullptr;
    if (!s) return err(state_missing(key));
    return s;
}

// The backend a shell runs on. All methods except post() are called on the
// main thread.
class Backend {
public:
    virtual ~Backend() = default;
    virtual Status start(App& app) = 0;
    virtual Status create_window(const app_context::WindowConfig& config) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual Result<Json> window_op(std::string_view label, std::string_view op, const Json& args) = 0;
    // Delivers an event to one window's page.
    virtual void deliver_event(std::string_view label, std::string_view event, const OrderedJson& payload,
                               std::optional<std::string_view> source) = 0;
    virtual void dialog(Json request, std::function<void(Result<Json>)> done) = 0;
    // Called once the setup step ran (the headless backend starts serving).
    virtual Status ready() { return {}; }
    virtual void post(std::function<void()> fn) = 0;
    virtual int run_loop() = 0;
    virtual void quit(int code) = 0;
};

}  // namespace parlanto::platform::shell
