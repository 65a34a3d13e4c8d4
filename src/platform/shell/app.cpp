/*
 * Runs a desktop application on a windowing backend and answers the calls its pages make. run_with
 * initialises the plugins, starts the backend, queues the start-up work as the loop's first job
 * and, once the loop ends, tells the plugins and restarts the process if asked to. A page's call
 * enters through invoke, which checks access and passes it to a registered plugin, to handle_core
 * or to the application's command handler. Events pass through emit_from and post, which holds
 * work back until the backend can take it and drops it after the loop has ended.
 */
#include "platform/shell/app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app_context/permissions.h"
#include "platform/shell/command_grants.h"
#include "support/console.h"
#include "support/dirs.h"

namespace parlanto::platform::shell {

namespace ac = parlanto::app_context;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellVersion = "1.0.0";

// Written as ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// UTF-8 characters are refused. The empty name needs its own test, because all_of is true for an
// empty range.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

// "label", or {"kind":"AnyLabel","label":...}, or {"kind":"Any"}.
Result<EventTarget> parse_target(const Json& t) {
    // Null and kind "Any" give a target without a label, which emit_from takes as all windows. An
    // object without a kind counts as "Any" even if it has a label; with any other kind the label
    // decides.
    if (t.is_null()) return EventTarget{};
    if (t.is_string()) return EventTarget{t.get<std::string>()};
    if (t.is_object()) {
        auto kind = t.value("kind", std::string("Any"));
        if (kind == "Any") return EventTarget{};
        if (t.contains("label") && t["label"].is_string()) return EventTarget{t["label"].get<std::string>()};
    }
    return err("invalid event target");
}

Result<Json> path_command(std::string_view cmd, const Invoke& call) {
    auto str = [&](std::string_view key) { return call.arg<std::string>(key); };
    if (cmd == "join") {
        auto paths = call.arg<std::vector<std::string>>("paths");
        if (!paths) return err(paths.error());
        fs::path p;
        // An absolute part starts the path over: "a", "/b", "c" gives "/b/c". Any ".." stays as
        // written, unlike in normalize and resolve.
        for (auto& s : *paths) p /= s;
        return Json(p.string());
    }
    if (cmd == "normalize") {
        auto p = str("path");
        if (!p) return err(p.error());
        return Json(fs::path(*p).lexically_normal().string());
    }
    if (cmd == "resolve") {
        auto paths = call.arg<std::vector<std::string>>("paths");
        if (!paths) return err(paths.error());
        // Starting at the working directory makes relative parts absolute: in /home/u, "a" and
        // "../b" give /home/u/b. The normalising works on the text alone, so links are not
        // followed and the path need not exist.
        fs::path p = fs::current_path();
        for (auto& s : *paths) p /= s;
        return Json(p.lexically_normal().string());
    }
    if (cmd == "dirname" || cmd == "extname" || cmd == "basename" || cmd == "is_absolute") {
        auto p = str("path");
        if (!p) return err(p.error());
        fs::path path(*p);
        if (cmd == "is_absolute") return Json(path.is_absolute());
        if (cmd == "dirname") {
            if (!path.has_parent_path()) return err("Path does not have a parent");
            return Json(path.parent_path().string());
        }
        if (cmd == "extname") {
            auto e = path.extension().string();
            if (e.empty()) return err("Path does not have an extension");
            // extension() includes the dot: archive.tar.gz gives ".gz" and the reply is "gz". A
            // name like .profile has no extension and has been refused above.
            return Json(e.substr(1));
        }
        auto name = path.filename().string();
        if (name.empty()) return err("Path does not have a basename");
        // ext is a result that holds an optional, hence the two tests before its text is used. The
        // suffix is compared as plain text, so "notes.txt" becomes "notes" with ".txt" but
        // "notes." with "txt".
        if (auto ext = call.optional_arg<std::string>("ext"); ext && *ext && name.ends_with(**ext))
            name.resize(name.size() - (*ext)->size());
        return Json(name);
    }
    if (cmd == "resolve_directory") {
        auto dirs = support::resolve_dirs(support::process_env());
        if (!dirs) return err("unknown path");
        auto dir = call.optional_arg<std::string>("directory");
        fs::path base;
        const std::string which = dir && *dir ? **dir : "AppData";
        if (which == "AppData" || which == "AppConfig")
            base = dirs->app_data();
        else if (which == "AppCache")
            base = dirs->app_cache();
        else if (which == "AppLog")
            base = dirs->app_logs();
        else if (which == "AppLocalData")
            base = dirs->data_home / ac::kIdentifier;
        else if (which == "Config")
            base = dirs->config_home;
        else if (which == "Cache")
            base = dirs->cache_home;
        else if (which == "Data" || which == "LocalData")
            base = dirs->data_home;
        else if (which == "Temp")
            base = dirs->temp_dir;
        else if (which == "Home") {
            auto h = support::non_blank(support::process_env(), "HOME");
            if (!h) return err("unknown path");
            base = *h;
        } else
            return err("unknown path");
        if (auto sub = call.optional_arg<std::string>("path"); sub && *sub && !(*sub)->empty()) base /= **sub;
        return Json(base.string());
    }
    return err("unknown path command");
}

}  // namespace

App::App() = default;

App::~App() = default;

// The order of adding is the order in which run_with initialises the plugins, reports readiness
// and reports the exit.
void App::add_plugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

void App::set_command_handler(std::shared_ptr<CommandHandler> handler) { handler_ = std::move(handler); }

void App::set_setup(std::function<Status(App&)> setup) { setup_ = std::move(setup); }

void App::set_run_event_handler(std::function<void(App&, RunEvent)> handler) { run_event_ = std::move(handler); }

void App::set_window_event_handler(std::function<void(App&, std::string_view, std::string_view)> h) {
    window_event_ = std::move(h);
}

// Returns a copy, so the caller can walk the list without holding state_mu_.
std::vector<std::type_index> App::state_order() const {
    std::lock_guard lock(state_mu_);
    return state_order_;
}

// The first match in the order of adding wins. The App keeps ownership, and an unknown name gives
// nullptr.
Plugin* App::plugin(std::string_view name) const {
    for (auto& p : plugins_)
        if (p->name() == name) return p.get();
    return nullptr;
}

int App::run_with(app_context::Description description, std::unique_ptr<Backend> backend) {
    // The executable's path, read now: after an update has replaced the file,
    // /proc/self/exe names the old, deleted one, and a restart must start
    // the installed one.
    {
        std::error_code ec;
        exe_path_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec) exe_path_ = "/proc/self/exe";
    }
    description_ = std::move(description);
    for (auto& p : plugins_) {
        // A plugin that sets exit_now ends the run with that code before the backend is started.
        // Plugins after it are not initialised, and on_exit is not called, as that belongs to a
        // loop that has run.
        std::optional<int> exit_now;
        if (auto st = p->initialize(*this, &exit_now); !st) {
            console::error("[shell] error while building the application: plugin {} failed: {}", p->name(), st.error());
            return 1;
        }
        if (exit_now) return *exit_now;
    }
    backend_ = std::move(backend);
    // Published before start(), so that calls the backend makes while starting can already find
    // it. The release order lets a thread that loads the pointer with acquire see the finished
    // object.
    backend_at_.store(backend_.get(), std::memory_order_release);
    if (auto st = backend_->start(*this); !st) {
        console::error("[shell] error while running application: {}", st.error());
        return 1;
    }
    running_ = true;
    // Runs inside the loop, in a fixed order: the windows exist before setup, setup is done before
    // ready(), and the plugins hear of readiness before the application does. A step that fails
    // skips the rest and has the backend quit with 1.
    auto start_up = [this] {
        for (const auto& w : description_.windows) {
            if (auto st = backend_->create_window(w); !st) {
                console::error("[shell] error while running application: window {}: {}", w.label, st.error());
                backend_->quit(1);
                return;
            }
        }
        if (setup_) {
            if (auto st = setup_(*this); !st) {
                console::error("[shell] error while running application: setup failed: {}", st.error());
                // Marks the exit as under way, so an exit() job queued behind this one does
                // nothing and code 1 stands.
                exiting_ = true;
                backend_->quit(1);
                return;
            }
        }
        if (auto st = backend_->ready(); !st) {
            console::error("[shell] error while running application: {}", st.error());
            exiting_ = true;
            backend_->quit(1);
            return;
        }
        for (auto& p : plugins_) p->on_ready(*this);
        if (run_event_) run_event_(*this, RunEvent::Ready);
    };
    {
        // From here on other threads post straight to the backend; what they
        // posted before runs after the start-up work, in order.
        std::lock_guard lock(post_mu_);
        post_target_ = backend_.get();
        // post_mu_ stays held until the early posts are handed over, so a post() from another
        // thread waits and lands behind them, not among them.
        post_target_->post(std::move(start_up));
        for (auto& fn : early_posts_) post_target_->post(std::move(fn));
        early_posts_.clear();
    }
    int code = backend_->run_loop();
    {
        // Cleared under the lock, so that no post() is halfway into the backend while the target
        // goes away. From here on post() drops its work, because no loop is left to run it.
        std::lock_guard lock(post_mu_);
        post_target_ = nullptr;
        loop_ended_ = true;
    }
    running_ = false;
    for (auto& p : plugins_) p->on_exit(*this);
    // Comes after on_exit, because a successful execv replaces the process and leaves the plugins
    // no later chance to wind up.
    if (restart_) {
        std::vector<char*> argv;
        for (std::size_t i = 0; i < args_.size(); ++i) {
            // An entry takes out one matching argument and is then used up: "app --hidden
            // --hidden" with a single entry "--hidden" restarts as "app --hidden". The program
            // name at index 0 is kept in any case.
            auto kept = std::find(kept_from_restart_.begin(), kept_from_restart_.end(), args_[i]);
            if (i > 0 && kept != kept_from_restart_.end()) {
                kept_from_restart_.erase(kept);
                continue;
            }
            argv.push_back(args_[i].data());
        }
        // execv reads the list up to a null pointer. The other entries point into args_, which
        // must not change before the call.
        argv.push_back(nullptr);
        if (!args_.empty()) {
            ::execv(exe_path_.c_str(), argv.data());
            // Reached only when execv has failed, as it does not return on success. The run then
            // ends with the loop's code.
            console::error("[shell] restart failed: {}", std::strerror(errno));
        }
    }
    return code;
}

// The backend is called with post_mu_ held, so its post() has to queue the function and not run it
// on the spot: a job that calls post() itself would lock the mutex a second time.
void App::post(std::function<void()> fn) {
    std::lock_guard lock(post_mu_);
    if (post_target_) {
        post_target_->post(std::move(fn));
    } else if (!loop_ended_) {
        early_posts_.push_back(std::move(fn));
    }
}

void App::exit(int code) {
    // The test and the events run on the loop, where requests from several threads line up. The
    // first one decides: exit(0) followed by exit(3) quits with 0, and the events are sent once.
    post([this, code] {
        if (exiting_) return;
        exiting_ = true;
        if (run_event_) run_event_(*this, RunEvent::ExitRequested);
        if (run_event_) run_event_(*this, RunEvent::Exit);
        backend_->quit(code);
    });
}

void App::restart() {
    // Set before the exit is posted, so run_with finds it when the loop ends. The restart itself
    // happens there, not here.
    restart_ = true;
    exit(0);
}

// Entries are counted, not merged: an argument that occurs twice has to be passed twice to be left
// out both times.
void App::keep_from_restart(std::string_view arg) { kept_from_restart_.emplace_back(arg); }

void App::reopen() {
    if (run_event_) run_event_(*this, RunEvent::Reopen);
}

void App::window_event(std::string_view label, std::string_view event) {
    // The page went with its window, so its listeners are dropped before the application's handler
    // runs. A new window under the same label then starts without them.
    if (event == "destroyed") page_started(label);
    if (window_event_) window_event_(*this, label, event);
}

bool App::listens_for_close(std::string_view label) const {
    return std::any_of(close_listeners_.begin(), close_listeners_.end(),
                       [&](const auto& entry) { return entry.second == label; });
}

// False tells the caller that no page will get the request, because none listens for it or the
// emit failed. True means that the request is queued, not that the page has seen it.
bool App::close_requested(std::string_view label) {
    if (!listens_for_close(label)) return false;
    return emit_to(label, kCloseRequested, close_requested_payload()).has_value();
}

// A new page starts without the listeners of the page before it in that window. Both tables have
// to be cleared: an entry left in close_listeners_ would make close_requested count on a page that
// no longer listens.
void App::page_started(std::string_view label) {
    std::erase_if(close_listeners_, [&](const auto& entry) { return entry.second == label; });
    std::erase_if(listeners_, [&](const auto& entry) { return entry.second.first == label; });
}

bool App::listened(std::string_view event) const {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [&](const auto& entry) { return entry.second.second == event; });
}

// Without a backend, done runs before dialog returns, so the caller must not hold a lock that done
// needs.
void App::dialog(Json request, std::function<void(Result<Json>)> done) {
    Backend* backend = live_backend();
    if (!backend) {
        done(err("the application is not running"));
        return;
    }
    backend->dialog(std::move(request), std::move(done));
}

bool App::has_window(std::string_view label) const {
    Backend* backend = live_backend();
    return backend && backend->has_window(label);
}

std::vector<std::string> App::window_labels() const {
    Backend* backend = live_backend();
    return backend ? backend->window_labels() : std::vector<std::string>{};
}

Status App::create_window(const app_context::WindowConfig& config) {
    Backend* backend = live_backend();
    if (!backend) return err("the application is not running");
    // Windows are looked up by label throughout, so a second window with the same label is refused
    // before the backend is asked.
    if (backend->has_window(config.label)) return err("a webview with label `" + config.label + "` already exists");
    return backend->create_window(config);
}

Result<Json> App::window_op(std::string_view label, std::string_view op, const Json& args) {
    Backend* backend = live_backend();
    if (!backend) return err("the application is not running");
    if (!backend->has_window(label)) return err("window not found");
    return backend->window_op(label, op, args);
}

Status App::emit(std::string_view event, const OrderedJson& payload) {
    return emit_from({}, EventTarget{}, event, payload);
}

Status App::emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) {
    return emit_from({}, EventTarget{std::string(label)}, event, payload);
}

Status App::emit_from(std::string_view source, const EventTarget& target, std::string_view event,
                      const OrderedJson& payload) {
    // Name, backend and target are checked at once, while the delivery is left to the loop.
    // Success therefore means queued. An empty source stands for the application itself and
    // reaches the backend as nullopt.
    if (!valid_event_name(event))
        return err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    Backend* backend = live_backend();
    if (!backend) return err("the application is not running");
    if (target.label) {
        if (!backend->has_window(*target.label)) return err("window `" + *target.label + "` not found");
        // The views and the payload reference may be gone by the time the job runs, so it works on
        // copies.
        std::string label = *target.label, name(event), from(source);
        OrderedJson p = payload;
        auto deliver = [this, label, name, p, from] {
            // Asked again on the loop, since the window may have closed after the check above; the
            // event is then dropped.
            if (backend_->has_window(label))
                backend_->deliver_event(label, name, p,
                                        from.empty() ? std::nullopt : std::optional<std::string_view>(from));
        };
        post(std::move(deliver));
        return {};
    }
    std::string name(event), from(source);
    OrderedJson p = payload;
    post([this, name, p, from] {
        // The labels are read at delivery: a window opened since the emit gets the event, and one
        // closed since is left out.
        for (const auto& label : backend_->window_labels())
            backend_->deliver_event(label, name, p,
                                    from.empty() ? std::nullopt : std::optional<std::string_view>(from));
    });
    return {};
}

namespace {

// A page asked for a command it may not call or that does not exist: a fault
// in the page, so it is logged besides the page's rejection.
void refuse(Resolver& resolver, std::string_view window_label, std::string message) {
    console::error("[shell] refused a call from {}: {}", window_label, message);
    resolver.reject(std::move(message));
}

}  // namespace

// Checks access first, then the form of the arguments, then routes by name. The call gets a copy
// of resolver, so this function can still reject after the call has been moved into the handler. A
// handler that returns true has taken charge of the reply; false and exceptions are answered here.
void App::invoke(std::string window_label, std::string command, Json args, bool from_app_origin, Resolver resolver) {
    // window_label is moved into the call further down, but a refusal after that still needs the
    // name.
    const std::string call_label = window_label;
    // Each application command's grant comes from the handler that knows it.
    const auto* grants = dynamic_cast<const CommandGrants*>(handler_.get());
    // Plugin commands get no application grant, and neither does any command when the handler is
    // not a CommandGrants or there is no handler.
    const unsigned app_grant = grants && !command.starts_with("plugin:") ? grants->granted_windows(command) : ac::kNone;
    switch (ac::check_access(command, window_label, from_app_origin, app_grant)) {
        case ac::Access::NotFound: refuse(resolver, call_label, ac::not_found_message(command)); return;
        case ac::Access::NotAllowed: refuse(resolver, call_label, ac::not_allowed_message(command)); return;
        case ac::Access::Allowed: break;
    }
    // Null stands for a call without arguments and becomes an empty object, so that lookups by key
    // work. Arrays and plain values are refused.
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) {
        resolver.reject("invalid args for command `" + command + "`: the arguments must be a JSON object");
        return;
    }
    Invoke call{command, std::move(window_label), std::move(args), resolver, this};
    if (command.starts_with("plugin:")) {
        std::string_view key(command);
        // Drops the 7 characters of "plugin:", so "plugin:event|listen" gives "event" and
        // "listen". Without a bar, find returns npos and npos + 1 wraps to 0, so the name and the
        // command are both the whole key.
        key.remove_prefix(7);
        auto bar = key.find('|');
        std::string_view plugin_name = key.substr(0, bar), cmd = key.substr(bar + 1);
        bool handled = false;
        try {
            // A registered plugin comes before the built-in one of the same name. If it does not
            // know the command, handle_core is not tried.
            if (auto* p = plugin(plugin_name))
                handled = p->handle(*this, cmd, call);
            else
                handled = handle_core(plugin_name, cmd, call);
        } catch (const std::exception& e) {
            // A Json value of the wrong type throws, for example; the page gets a rejection and
            // the application goes on.
            resolver.reject(std::string("command panicked: ") + e.what());
            return;
        }
        if (!handled) refuse(resolver, call_label, ac::not_found_message(command));
        return;
    }
    if (!handler_) {
        refuse(resolver, call_label, ac::not_found_message(command));
        return;
    }
    bool handled = false;
    try {
        handled = handler_->handle(std::move(call));
    } catch (const std::exception& e) {
        resolver.reject(std::string("command panicked: ") + e.what());
        return;
    }
    if (!handled) refuse(resolver, call_label, ac::not_found_message(command));
}

// Serves the plugin names that have no registered plugin. True means that a reply was given, be it
// an error; false makes invoke reject the call as not found, so a branch must not reply and then
// return false.
bool App::handle_core(std::string_view plugin, std::string_view cmd, Invoke& call) {
    auto answer = [&](Result<Json> r) {
        if (r)
            call.resolver.resolve(std::move(*r));
        else
            call.resolver.reject(r.error());
    };
    if (plugin == "event") {
        if (cmd == "listen") {
            auto ev = call.arg<std::string>("event");
            // The comma expression rejects the call and still returns true, because it has been
            // answered.
            if (!ev) return call.resolver.reject(ev.error()), true;
            if (!valid_event_name(*ev))
                return call.resolver.reject(
                           "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."),
                       true;
            // The page gets the id back as its handle for unlisten. The window is stored beside
            // the event so that page_started can clear by window.
            const std::uint64_t id = next_listener_++;
            listeners_.emplace(id, std::pair{call.window, *ev});
            // A page hears its own window's close request unless it aimed the
            // listener at another window.
            if (*ev == kCloseRequested) {
                auto target = call.args.contains("target") ? parse_target(call.args["target"])
                                                           : Result<EventTarget>(EventTarget{});
                if (target && (!target->label || *target->label == call.window))
                    close_listeners_.emplace(id, call.window);
            }
            call.resolver.resolve(Json(id));
            return true;
        }
        if (cmd == "unlisten") {
            auto ev = call.arg<std::string>("event");
            if (!ev) return call.resolver.reject(ev.error()), true;
            auto id = call.arg<std::uint64_t>("eventId");
            if (!id) return call.resolver.reject(id.error()), true;
            // Both tables use the same id. An entry goes only if it belongs to the calling window;
            // another window's id or an unknown one changes nothing, and the call resolves all the
            // same, so unlistening twice does no harm.
            if (auto it = close_listeners_.find(*id); it != close_listeners_.end() && it->second == call.window)
                close_listeners_.erase(it);
            if (auto it = listeners_.find(*id); it != listeners_.end() && it->second.first == call.window)
                listeners_.erase(it);
            call.resolver.resolve(nullptr);
            return true;
        }
        if (cmd == "emit" || cmd == "emit_to") {
            auto ev = call.arg<std::string>("event");
            if (!ev) return call.resolver.reject(ev.error()), true;
            // A missing payload is sent as null.
            Json payload = call.args.contains("payload") ? call.args["payload"] : Json();
            // For emit the target stays without a label and means all windows, the caller's
            // included. emit_to has to name its target, and leaving it out is an error.
            EventTarget target;
            if (cmd == "emit_to") {
                auto t = call.args.contains("target") ? parse_target(call.args["target"])
                                                      : Result<EventTarget>(err("missing target"));
                if (!t) return call.resolver.reject(call.invalid("target", t.error())), true;
                target = *t;
            }
            // Passes the calling window as the source, where App::emit passes none.
            auto st = emit_from(call.window, target, *ev, payload);
            if (st)
                call.resolver.resolve(nullptr);
            else
                call.resolver.reject(st.error());
            return true;
        }
        return false;
    }
    if (plugin == "app") {
        if (cmd == "version") return answer(Json(description_.version)), true;
        if (cmd == "name") return answer(Json(description_.product_name)), true;
        if (cmd == "identifier") return answer(Json(description_.identifier)), true;
        if (cmd == "bundle_type") return answer(Json("deb")), true;
        if (cmd == "shell_version") return answer(Json(kShellVersion)), true;
        if (cmd == "supports_multiple_windows") return answer(Json(true)), true;
        if (cmd == "register_listener" || cmd == "remove_listener") return answer(Json(nullptr)), true;
        return false;
    }
    if (plugin == "window") {
        // Window commands act on the window named by "label", else on the caller.
        std::string label = call.window;
        if (auto l = call.optional_arg<std::string>("label"); l && *l) label = **l;
        // Answered before the window check, as the list does not depend on the label.
        if (cmd == "get_all_windows") return answer(Json(window_labels())), true;
        if (!has_window(label)) return call.resolver.reject("window not found"), true;
        answer(window_op(label, cmd, call.args));
        return true;
    }
    if (plugin == "webview") {
        if (cmd == "get_all_webviews") {
            Json out = Json::array();
            // A webview and its window go by one label here, so the two fields are equal.
            for (auto& l : window_labels()) out.push_back({{"label", l}, {"windowLabel", l}});
            return answer(out), true;
        }
        if (cmd == "webview_position" || cmd == "webview_size") {
            std::string label = call.window;
            if (auto l = call.optional_arg<std::string>("label"); l && *l) label = **l;
            // The webview's size and position are read as the inner size and position of its
            // window.
            answer(window_op(label, cmd == "webview_size" ? "inner_size" : "inner_position", call.args));
            return true;
        }
        if (cmd == "internal_toggle_devtools") return answer(Json(nullptr)), true;
        if (cmd == "create_webview_window") {
            Json opts = call.args.value("options", Json::object());
            if (!opts.is_object()) return call.resolver.reject(call.invalid("options", "expected a map")), true;
            auto label = opts.value("label", std::string());
            if (label.empty()) return call.resolver.reject(call.invalid("options", "missing field `label`")), true;
            // Starts from the configured window with this label, if there is one, and lets the
            // options replace single fields: configured as 800 by 600, a call with only "width":
            // 1000 gives 1000 by 600. A field of the wrong type makes value() throw, which invoke
            // turns into a rejection before a window is created.
            ac::WindowConfig cfg;
            if (const auto* known = description_.window(label)) cfg = *known;
            cfg.label = label;
            cfg.url = opts.value("url", cfg.url.empty() ? std::string("/") : cfg.url);
            // A scheme with a host is caught by its "://". "//host" has no scheme of its own but
            // would take the current page's, so the prefix is tested as well.
            if (cfg.url.find("://") != std::string::npos || cfg.url.starts_with("//"))
                return call.resolver.reject("remote URLs are not allowed for application windows"), true;
            cfg.title = opts.value("title", cfg.title);
            cfg.width = opts.value("width", cfg.width);
            cfg.height = opts.value("height", cfg.height);
            // Set only when given, so the configured minimum stays otherwise. The 0.0 fixes the
            // type that value() returns; the key is known to be present.
            if (opts.contains("minWidth")) cfg.min_width = opts.value("minWidth", 0.0);
            if (opts.contains("minHeight")) cfg.min_height = opts.value("minHeight", 0.0);
            cfg.visible = opts.value("visible", cfg.visible);
            cfg.resizable = opts.value("resizable", cfg.resizable);
            cfg.decorations = opts.value("decorations", cfg.decorations);
            cfg.transparent = opts.value("transparent", cfg.transparent);
            cfg.always_on_top = opts.value("alwaysOnTop", cfg.always_on_top);
            auto st = create_window(cfg);
            if (st)
                call.resolver.resolve(nullptr);
            else
                call.resolver.reject(st.error());
            return true;
        }
        return false;
    }
    if (plugin == "path") {
        // path_command answers an unknown command with an error, so the call counts as handled
        // either way.
        answer(path_command(cmd, call));
        return true;
    }
    if (plugin == "image" || plugin == "menu" || plugin == "tray" || plugin == "resources") {
        // Granted by default but not part of this desktop shell.
        call.resolver.reject("plugin:" + std::string(plugin) + "|" + std::string(cmd) +
                             " is not supported on this platform");
        return true;
    }
    return false;
}

}  // namespace parlanto::platform::shell
