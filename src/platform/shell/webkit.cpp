// WebKitGTK backend: one GTK window with one web view per window of the
// application description. Pages come from the embedded asset table through
// the "parlanto-app" URI scheme; calls travel over a script message handler,
// and the label of the calling window is taken from the web view that sent
// the message. Built into its own module (webkit_module.h), which the
// executable loads only when it opens windows. It stays one file of about
// 800 lines: the windows, their web views and the GTK loop share one state
// that only the GTK thread touches.
//
// Builds configured for tests (PARLANTO_TEST_SWITCHES) also honour three
// environment switches; other builds carry none of their code:
//   PARLANTO_WEBDRIVER=1            WebKitWebDriver may automate the windows
//   PARLANTO_DEV_TRUSTED_CERT=FILE  the web views trust this server
//                                   certificate for 127.0.0.1 only
//   PARLANTO_DEV_DIALOG_ANSWERS=FILE  native dialogs are answered from this
//                                   JSON-lines queue, in order
#include "platform/shell/backends.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/webkit_module.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "app_context/assets.h"
#include "app_context/permissions.h"
#include "platform/shell/plugins.h"
#include "platform/shell/shell_events.h"
#include "support/console.h"
#include "support/error_keys.h"

namespace parlanto::platform::shell {
namespace {

namespace ac = parlanto::app_context;

// This name is registered with the web context in start() and also begins kOrigin. The two
// constants must change together, or is_app_uri() would refuse the pages that on_scheme() serves.
constexpr const char* kScheme = "parlanto-app";
// Has no trailing slash: create_window() adds one before a path, and is_app_uri() tests for the
// bare origin or the origin followed by "/".
constexpr const char* kOrigin = "parlanto-app://localhost";

// The desktop's names for the application: the GApplication id (also the
// desktop entry's name, com.parlanto.desktop.desktop), and the X11 WM_CLASS
// its StartupWMClass matches.
constexpr const char* kApplicationId = "com.parlanto.desktop";
constexpr const char* kProgramClass = "Parlanto";

// The program name is set before GTK starts; the class after, since GTK
// derives the class from the program name when it starts.
bool start_gtk() {
    // A name set earlier in the process is kept; the application id is used when there is none.
    if (!g_get_prgname()) g_set_prgname(kApplicationId);
    // Unlike gtk_init(), this returns false without a display instead of ending the process, so
    // make_backend() can hand its caller an error.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    gdk_set_program_class(kProgramClass);
    return true;
}

// Results and payloads are written as they come: an OrderedJson keeps its key
// order, a Json its ascending order.
template <class J>
std::string dump(const J& v) {
    // With the replace handler, a byte sequence that is not UTF-8 becomes U+FFFD. The default
    // handler would throw, and several callers run inside GTK callbacks. The indent of -1 keeps
    // the text on one line.
    return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

// State of one window. Signal handlers hold its raw address as user data, so a View lives on the
// heap behind a unique_ptr (its address survives growth of the list) and must not be freed before
// its widgets are destroyed.
struct View {
    // The key that find() matches, and the identity under which the page's commands and events
    // run.
    std::string label;
    // Not owned through this pointer: GTK holds toplevel windows until gtk_widget_destroy(), which
    // destroy() and run_loop() call.
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    // The description as given at creation. window_op() answers is_maximizable and is_minimizable
    // from it.
    ac::WindowConfig config;
    // GtkWindow has no getters for these. on_state() writes the first two from what the window
    // manager reports; always_on_top holds the last request.
    bool minimized = false, fullscreen = false, always_on_top = false;
    // Last reported frame position and size (logical), from the requested
    // geometry until the first configure event.
    std::pair<int, int> position{0, 0}, size{0, 0};
};

class WebKitBackend;
// The live backend, for handlers whose user data is a View. The constructor sets it and the
// destructor clears it, so one backend may exist at a time and the handlers test it for null.
WebKitBackend* g_backend = nullptr;

// start() must come first, since it sets app_ and context_; then create_window() per window, then
// run_loop() until quit(). A page is served by on_scheme(); its calls enter through on_message(),
// go to App::invoke() and return by a resolver that posts the reply to the GTK thread. Events go
// the other way, as script run by deliver_event(). When destroy() removes the last window it asks
// the App to exit.
class WebKitBackend final : public Backend {
public:
    // The asset table is referred to, not copied: it must outlive the backend, because on_scheme()
    // reads it for every page request.
    explicit WebKitBackend(std::span<const ac::EmbeddedAsset> assets) : assets_(assets) { g_backend = this; }
    ~WebKitBackend() override { g_backend = nullptr; }

    // Runs before the first create_window(): the web views are built on context_, and their first
    // load needs the URI scheme in place.
    Status start(App& app) override {
        app_ = &app;
        context_ = webkit_web_context_get_default();
        auto* sec = webkit_web_context_get_security_manager(context_);
        // Marking the scheme secure gives the pages the web features reserved for secure origins,
        // such as microphone capture. CORS support lets requests to the scheme succeed under the
        // headers on_scheme() sends.
        webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
        // The backend is the handler's user data and there is no destroy callback, so it has to
        // live as long as the context may ask for pages.
        webkit_web_context_register_uri_scheme(context_, kScheme, &WebKitBackend::on_scheme, this, nullptr);
#ifdef PARLANTO_TEST_SWITCHES
        if (auto st = apply_test_switches(); !st) return st;
#endif
        // The loop is only created here, in the stopped state; run_loop() runs it.
        loop_ = g_main_loop_new(nullptr, FALSE);
        register_activation();
        return {};
    }

    // Builds the View first, because the handlers connected below take its address, and adds it to
    // the list last. Until then handlers can already use their View while find() does not know the
    // label.
    Status create_window(const ac::WindowConfig& c) override {
        auto view = std::make_unique<View>();
        view->label = c.label;
        view->config = c;
        view->always_on_top = c.always_on_top;

        auto* ucm = webkit_user_content_manager_new();
        std::string script = kBridgeScript;
        // The placeholder is nine characters long and its first occurrence is replaced by a JSON
        // string with its quotes: the label main becomes "main", and quotes or backslashes in a
        // label are escaped. The script must contain the placeholder, since replace() throws when
        // find() returns npos.
        script.replace(script.find("__LABEL__"), 9, dump(Json(c.label)));
        // Injected at document start, the bridge exists before the page's own scripts run. Frames
        // inside the page do not get it.
        auto* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        // The content manager holds its own reference, so the local one is dropped.
        webkit_user_script_unref(us);
        // The null world name means the page's normal script world, so its own scripts can reach
        // the handler. The name here must equal the detail after "::" in the signal below, or
        // on_message() would not be called.
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "parlanto", nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::parlanto", G_CALLBACK(&WebKitBackend::on_message),
                         view.get());

        // All three properties can be set only during construction, hence g_object_new() rather
        // than setters. For the same reason automated_ must be decided in start(), before any
        // window exists.
        auto* web =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                         "is-controlled-by-automation", automated_ ? TRUE : FALSE, nullptr));
        view->web = web;
        auto* settings = webkit_web_view_get_settings(web);
        // Keeps the web inspector out of the windows.
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Scripts may not open windows without a user gesture; a request that does come through is
        // refused by on_create().
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The voice library records through the page; what may record is decided per request.
        webkit_settings_set_enable_media_stream(settings, TRUE);
#ifdef PARLANTO_DEV_OVERRIDES
        // Development aid: the pages' console messages on standard output.
        if (const char* c = std::getenv("PARLANTO_WEBVIEW_CONSOLE"); c && std::string_view(c) == "1")
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
        // The handlers are connected before the load below, since the first navigation already
        // passes through on_policy() and can already fail.
        g_signal_connect(web, "decide-policy", G_CALLBACK(&WebKitBackend::on_policy), view.get());
        g_signal_connect(web, "create", G_CALLBACK(&WebKitBackend::on_create), view.get());
        g_signal_connect(web, "load-failed", G_CALLBACK(&WebKitBackend::on_load_failed), view.get());
        g_signal_connect(web, "web-process-terminated", G_CALLBACK(&WebKitBackend::on_terminated), view.get());
        g_signal_connect(web, "load-changed", G_CALLBACK(&WebKitBackend::on_load_changed), view.get());
        g_signal_connect(web, "permission-request", G_CALLBACK(&WebKitBackend::on_permission), view.get());
        // No user data: on_context_menu() decides from the menu and the hit test alone.
        g_signal_connect(web, "context-menu", G_CALLBACK(&WebKitBackend::on_context_menu), nullptr);

        auto* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        view->window = win;
        gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(c.width), static_cast<int>(c.height));
        gtk_window_set_resizable(GTK_WINDOW(win), c.resizable);
        gtk_window_set_decorated(GTK_WINDOW(win), c.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(win), c.always_on_top);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skip_taskbar);
        gtk_window_set_focus_on_map(GTK_WINDOW(win), c.focus);
        // A new window gets at most a minimum size; a maximum comes only from a later
        // set_size_constraints.
        apply_constraints(*view, c.min_width, c.min_height, std::nullopt, std::nullopt);
        if (c.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(win);
            if (gdk_screen_is_composited(screen)) {
                // The visual has to be set before the window is realized, so this stands ahead of
                // the first gtk_widget_show().
                if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
                // Stops GTK from painting the theme's background, which would cover the
                // transparency.
                gtk_widget_set_app_paintable(win, TRUE);
                GdkRGBA clear{0, 0, 0, 0};
                webkit_web_view_set_background_color(web, &clear);
            } else {
                // Without a compositor nothing blends the window with what lies
                // behind it, and a clear background leaves every earlier frame
                // under the new one: the view paints on an opaque dark ground.
                GdkRGBA ground{0.07, 0.09, 0.08, 1};
                webkit_web_view_set_background_color(web, &ground);
            }
        }
        // The container takes over the view's floating reference, so destroying the window also
        // releases the web view.
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(web));
        // Without a window manager a window mapped where it asked gets no
        // configure event: what it asked for is the starting point.
        gtk_window_get_position(GTK_WINDOW(win), &view->position.first, &view->position.second);
        // on_configure() reports differences from this value: a window requested at 800 by 600
        // whose first configure event says 800 by 600 causes no resize event.
        view->size = {static_cast<int>(c.width), static_cast<int>(c.height)};
        // From here on the events of the window itself are followed; they need the starting
        // position and size stored above.
        g_signal_connect(win, "delete-event", G_CALLBACK(&WebKitBackend::on_delete), view.get());
        g_signal_connect(win, "window-state-event", G_CALLBACK(&WebKitBackend::on_state), view.get());
        g_signal_connect(win, "focus-in-event", G_CALLBACK(&WebKitBackend::on_focus_in), view.get());
        g_signal_connect(win, "focus-out-event", G_CALLBACK(&WebKitBackend::on_focus_out), view.get());
        g_signal_connect(win, "configure-event", G_CALLBACK(&WebKitBackend::on_configure), view.get());

        std::string url = std::string(kOrigin) + (c.url.starts_with("/") ? "" : "/") + c.url;
        webkit_web_view_load_uri(web, url.c_str());
        // The view is shown even in a hidden window. A later "show" calls gtk_widget_show() on the
        // window alone, which does not reach its children, so the view must be marked visible
        // already.
        gtk_widget_show(GTK_WIDGET(web));
        if (c.visible) gtk_widget_show(win);
        // The lock covers just the append. The work above touches no list, and other threads are
        // not kept waiting while WebKit sets up a view.
        std::lock_guard lock(views_mu_);
        views_.push_back(std::move(view));
        return {};
    }

    // Any thread (events are emitted from every thread).
    bool has_window(std::string_view label) const override {
        // find() does no locking itself, so a caller off the GTK thread must hold the mutex around
        // it, as here.
        std::lock_guard lock(views_mu_);
        return find(label) != nullptr;
    }

    // Returns copies of the labels, so the result stays usable after the lock is released and
    // windows have gone.
    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(views_mu_);
        std::vector<std::string> out;
        for (auto& v : views_) out.push_back(v->label);
        return out;
    }

    // Runs one named operation on the GTK thread, which is why find() is called without the lock.
    // Queries return a value, actions return null, and an unknown label or operation is an error.
    // GTK measures in logical units; positions and sizes are returned multiplied by the scale
    // factor. `args` has to be a JSON object, since value() throws on anything else.
    Result<Json> window_op(std::string_view label, std::string_view op, const Json& args) override {
        View* v = find(label);
        if (!v) return err("window not found");
        auto* w = GTK_WINDOW(v->window);
        // A missing `value` counts as false; one that is not a boolean makes value() throw.
        auto flag = [&]() { return args.value("value", false); };
        int width = 0, height = 0, x = 0, y = 0;
        gtk_window_get_size(w, &width, &height);
        gtk_window_get_position(w, &x, &y);
        double scale = gtk_widget_get_scale_factor(v->window);
        if (op == "scale_factor") return Json(scale);
        if (op == "inner_position" || op == "outer_position") return Json{{"x", x * scale}, {"y", y * scale}};
        // For example, a window 800 by 600 at scale factor 2 is reported as 1600 by 1200.
        if (op == "inner_size" || op == "outer_size") return Json{{"width", width * scale}, {"height", height * scale}};
        if (op == "is_fullscreen") return Json(v->fullscreen);
        if (op == "is_minimized") return Json(v->minimized);
        if (op == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(w)));
        if (op == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(w)));
        if (op == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(w)));
        if (op == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(w)));
        if (op == "is_maximizable") return Json(v->config.maximizable);
        if (op == "is_minimizable") return Json(v->config.minimizable);
        if (op == "is_closable") return Json(static_cast<bool>(gtk_window_get_deletable(w)));
        if (op == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(v->window)));
        if (op == "is_enabled") return Json(static_cast<bool>(gtk_widget_get_sensitive(v->window)));
        // GTK returns a null pointer for a window without a title, and a std::string must not be
        // built from one.
        if (op == "title") return Json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
        if (op == "theme") return Json("light");
        if (op == "is_always_on_top") return Json(v->always_on_top);
        if (op == "current_monitor" || op == "primary_monitor" || op == "monitor_from_point")
            return monitor_json(v->window);
        if (op == "available_monitors") return Json::array({monitor_json(v->window)});
        if (op == "cursor_position") return Json{{"x", 0.0}, {"y", 0.0}};
        if (op == "activity_name" || op == "scene_identifier") return Json(nullptr);
        // Decided from the window's present state, so a maximization done through the window
        // manager is undone too.
        if (op == "internal_toggle_maximize") {
            if (gtk_window_is_maximized(w))
                gtk_window_unmaximize(w);
            else
                gtk_window_maximize(w);
            return Json(nullptr);
        }
        // The comma runs the GTK call, which returns nothing, and then yields the JSON null that
        // becomes the result. Other one-line actions below use the same form.
        if (op == "show") return gtk_widget_show(v->window), Json(nullptr);
        if (op == "hide") return gtk_widget_hide(v->window), Json(nullptr);
        // Closes without asking the page, unlike on_delete(): this is also how a page that held
        // back a close request finally closes. destroy() frees the View, so `v` and `w` must not
        // be used after it.
        if (op == "close" || op == "destroy") {
            destroy(label);
            return Json(nullptr);
        }
        // Presenting also shows a hidden window and restores a minimized one.
        if (op == "set_focus") return gtk_window_present(w), Json(nullptr);
        if (op == "minimize") return gtk_window_iconify(w), Json(nullptr);
        if (op == "unminimize") return gtk_window_deiconify(w), Json(nullptr);
        if (op == "set_title") {
            // The type is checked first, because get<std::string>() throws on any other type; a
            // page's wrong argument becomes an error reply instead.
            auto t = args.value("value", Json());
            if (!t.is_string()) return err("invalid args `value` for command `set_title`");
            gtk_window_set_title(w, t.get<std::string>().c_str());
            return Json(nullptr);
        }
        if (op == "set_size" || op == "set_position") {
            Json val = args.value("value", Json());
            // The pair may come wrapped, as {"Logical": {...}} or {"Physical": {...}}, or bare.
            // Either wrapper is removed here so that the check below sees one shape.
            if (val.is_object() && val.contains("Logical"))
                val = val["Logical"];
            else if (val.is_object() && val.contains("Physical"))
                val = val["Physical"];
            // The two operations differ in field names and in the final call, and share one check.
            // After it the get<int>() calls cannot throw, and a fraction is cut off.
            const char* a = op == "set_size" ? "width" : "x";
            const char* b = op == "set_size" ? "height" : "y";
            if (!val.is_object() || !val.contains(a) || !val.contains(b) || !val[a].is_number() || !val[b].is_number())
                return err("invalid args `value` for command `" + std::string(op) + "`");
            if (op == "set_size")
                gtk_window_resize(w, val[a].get<int>(), val[b].get<int>());
            else
                gtk_window_move(w, val[a].get<int>(), val[b].get<int>());
            return Json(nullptr);
        }
        if (op == "set_size_constraints") {
            Json val = args.value("value", Json::object());
            // A field that is absent, null or not a number gives nullopt, which means no limit on
            // that side.
            auto num = [&](const char* k) -> std::optional<double> {
                if (val.is_object() && val.contains(k) && val[k].is_number()) return val[k].get<double>();
                return std::nullopt;
            };
            // The hints are replaced as a whole, so a limit left out of this call is lifted even
            // if an earlier call had set it.
            apply_constraints(*v, num("minWidth"), num("minHeight"), num("maxWidth"), num("maxHeight"));
            return Json(nullptr);
        }
        // v->fullscreen is not written here: the window manager may refuse, and on_state() records
        // what really happened.
        if (op == "set_fullscreen" || op == "set_simple_fullscreen") {
            if (flag())
                gtk_window_fullscreen(w);
            else
                gtk_window_unfullscreen(w);
            return Json(nullptr);
        }
        if (op == "set_always_on_top") {
            // Stored as well as applied, since is_always_on_top has no GTK getter to ask.
            v->always_on_top = flag();
            gtk_window_set_keep_above(w, v->always_on_top);
            return Json(nullptr);
        }
        if (op == "start_dragging") {
            // Begins a move with the pointer at its current place.
            GdkDisplay* display = gtk_widget_get_display(v->window);
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = gdk_seat_get_pointer(seat);
            int px = 0, py = 0;
            gdk_device_get_position(pointer, nullptr, &px, &py);
            // The coordinates are relative to the root window, as the call expects. Button 1 is
            // the primary button, and GDK_CURRENT_TIME stands in for an event time because the
            // request comes from the page and not from a GDK event.
            gtk_window_begin_move_drag(w, 1, px, py, GDK_CURRENT_TIME);
            return Json(nullptr);
        }
        return err("unsupported window operation " + std::string(op));
    }

    // Hands an event to a page by running a script in its view; an event for an unknown label is
    // dropped. find() takes no lock, so this belongs on the GTK thread.
    void deliver_event(std::string_view label, std::string_view event, const OrderedJson& payload,
                       std::optional<std::string_view> source) override {
        View* v = find(label);
        if (!v) return;
        // The guard in front makes the script do nothing in a document without the bridge. Name,
        // payload and source are written as JSON and so are valid script literals: event "a" with
        // payload 1 and no source ends in __deliver("a",1,undefined).
        std::string js = "window.__PARLANTO__&&window.__PARLANTO__.__deliver(" + dump(Json(std::string(event))) + "," +
                         dump(payload) + "," + (source ? dump(Json(std::string(*source))) : "undefined") + ")";
        // The length of -1 means the text ends at its NUL, and without a callback the result of
        // the script is not waited for.
        webkit_web_view_evaluate_javascript(v->web, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // Shows a dialog and calls `done` with the answer before returning. The GTK run calls below
    // start a nested main loop, so other events and posted functions run while the dialog is open,
    // and code here must not assume the window list is unchanged afterwards.
    void dialog(Json request, std::function<void(Result<Json>)> done) override {
#ifdef PARLANTO_TEST_SWITCHES
        if (!dialog_answers_.empty()) {
            done(answer_from_queue(request));
            return;
        }
#endif
        const std::string kind = request.value("kind", std::string("message"));
        GtkWindow* parent = nullptr;
        // A missing or unknown window name leaves the parent null; the dialog is then shown
        // without one.
        if (View* v = find(request.value("window", std::string()))) parent = GTK_WINDOW(v->window);
        if (kind == "open" || kind == "save") {
            // The chooser's settings may sit under "options" or directly in the request; in the
            // second case the request itself serves as the options.
            Json opts = request.value("options", request);
            bool save = kind == "save";
            auto* chooser = gtk_file_chooser_native_new(
                opts.value("title", std::string(save ? "Save" : "Open")).c_str(), parent,
                save ? GTK_FILE_CHOOSER_ACTION_SAVE
                     : (opts.value("directory", false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN),
                nullptr, nullptr);
            auto* fc = GTK_FILE_CHOOSER(chooser);
            // This also fixes the shape of the answer: an array of paths when several may be
            // chosen, even if only one was, and otherwise a single string. Saving has one target
            // and ignores the setting.
            bool multiple = !save && opts.value("multiple", false);
            gtk_file_chooser_set_select_multiple(fc, multiple);
            // The chooser itself asks before an existing file is named, so an accepted path needs
            // no second question.
            if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            if (auto dp = opts.value("defaultPath", std::string()); !dp.empty()) {
                if (save)
                    gtk_file_chooser_set_current_name(fc, g_path_get_basename(dp.c_str()));
                else
                    gtk_file_chooser_set_current_folder(fc, dp.c_str());
            }
            if (opts.contains("filters") && opts["filters"].is_array()) {
                for (auto& f : opts["filters"]) {
                    auto* filter = gtk_file_filter_new();
                    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
                    // Extensions come without a dot: "png" becomes the pattern "*.png". Entries
                    // that are not strings are skipped.
                    if (f.contains("extensions") && f["extensions"].is_array())
                        for (auto& e : f["extensions"])
                            if (e.is_string())
                                gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
                    // The chooser takes over the filter's floating reference, so there is nothing
                    // to release here.
                    gtk_file_chooser_add_filter(fc, filter);
                }
            }
            int r = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
            // Null is the answer to a cancelled chooser, as distinct from an array or a path.
            Json value = nullptr;
            if (r == GTK_RESPONSE_ACCEPT) {
                if (multiple) {
                    value = Json::array();
                    // The caller owns both the list and each name in it. Each name is copied into
                    // the JSON array before it is freed, and the list cells go last.
                    GSList* files = gtk_file_chooser_get_filenames(fc);
                    for (GSList* it = files; it; it = it->next) {
                        value.push_back(static_cast<char*>(it->data));
                        g_free(it->data);
                    }
                    g_slist_free(files);
                } else if (char* f = gtk_file_chooser_get_filename(fc)) {
                    value = f;
                    g_free(f);
                }
            }
            // A native dialog is not a widget: it is released by dropping the reference, not by
            // gtk_widget_destroy().
            g_object_unref(chooser);
            done(value);
            return;
        }
        const std::string title = request.value("title", std::string());
        const std::string message = request.value("message", std::string());
        // "kind" already says which dialog is wanted, so the severity has its own keys:
        // "kind_level" first, then "level", then "info".
        const std::string level = request.value("kind_level", request.value("level", std::string("info")));
        GtkMessageType type = level == "error"     ? GTK_MESSAGE_ERROR
                              : level == "warning" ? GTK_MESSAGE_WARNING
                                                   : GTK_MESSAGE_INFO;
        // The text goes through "%s" because the argument is a printf format; a percent sign in a
        // message would otherwise be read as a directive.
        auto* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        // Buttons: "Ok", "OkCancel", "YesNo", "YesNoCancel", or custom labels.
        Json buttons = request.value("buttons", Json("Ok"));
        // The order of this list is the order of the buttons, and an entry's index is its response
        // id.
        std::vector<std::pair<std::string, std::string>> labels;  // (label, answer)
        if (buttons.is_string()) {
            auto b = buttons.get<std::string>();
            if (b == "OkCancel")
                labels = {{"Cancel", "Cancel"}, {"OK", "Ok"}};
            else if (b == "YesNo")
                labels = {{"No", "No"}, {"Yes", "Yes"}};
            else if (b == "YesNoCancel")
                labels = {{"Cancel", "Cancel"}, {"No", "No"}, {"Yes", "Yes"}};
            else
                labels = {{"OK", "Ok"}};
        } else if (buttons.is_object()) {
            // Custom labels appear in this fixed order, whatever the order in the request. The
            // answer is the label itself and not its key: {"Yes": "Keep", "No": "Drop"} shows
            // Drop, then Keep, and answers "Keep" or "Drop".
            for (auto key : {"Cancel", "No", "Yes", "Ok"}) {
                if (buttons.contains(key) && buttons[key].is_string())
                    labels.emplace_back(buttons[key].get<std::string>(), buttons[key].get<std::string>());
            }
            // Without any usable label the dialog would have no button to leave it by.
            if (labels.empty()) labels = {{"OK", "Ok"}};
        }
        // GTK's predefined responses, such as closing the dialog by its frame, are negative, so
        // ids counted from 0 cannot be confused with them.
        for (std::size_t i = 0; i < labels.size(); ++i)
            gtk_dialog_add_button(GTK_DIALOG(dlg), labels[i].first.c_str(), static_cast<int>(i));
        int r = gtk_dialog_run(GTK_DIALOG(dlg));
        // Taken down before `done` runs, so the callback does not work behind a modal dialog.
        gtk_widget_destroy(dlg);
        // A dialog closed without a button gives its only button's answer, since there was no
        // choice to make: a plain "Ok" box answers "Ok". With two or more buttons it answers
        // "Cancel", even for "YesNo", which has no such button.
        if (r >= 0 && static_cast<std::size_t>(r) < labels.size())
            done(Json(labels[r].second));
        else
            done(Json(labels.size() == 1 ? labels[0].second : std::string("Cancel")));
    }

    // Runs `fn` once on the GTK thread. GLib allows sources to be added from any thread, which
    // makes this the way for other threads to reach the windows. The function is boxed on the
    // heap, and the destroy callback frees the box after the run or when the source is removed
    // without one.
    void post(std::function<void()> fn) override {
        auto* boxed = new std::function<void()>(std::move(fn));
        // Plain idle priority would let redraws and input go first; at default priority, replies
        // and events are not held back by a busy window.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* f = static_cast<std::function<void()>*>(p);
                (*f)();
                // Removing the source is what makes the function run a single time.
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    // Blocks until quit(), then takes the windows down and returns the exit code.
    int run_loop() override {
        g_main_loop_run(loop_);
        // The activation goes first, so that a reopen request no longer arrives for windows that
        // are being destroyed.
        if (activation_) g_clear_object(&activation_);
        // The widgets are destroyed directly and not through destroy(), which would send
        // "destroyed" events and ask the App to exit again. The Views stay in place until all
        // widgets are gone, because the handlers still point at them.
        for (auto& v : views_)
            if (v->window) gtk_widget_destroy(v->window);
        {
            // Other threads may still call has_window() at this stage, so emptying the list needs
            // the lock.
            std::lock_guard lock(views_mu_);
            views_.clear();
        }
        return code_;
    }

    void quit(int code) override {
        // Stored before the loop is stopped, since run_loop() returns it.
        code_ = code;
        if (loop_) g_main_loop_quit(loop_);
    }

private:
    // The desktop activates a running application through its GApplication
    // on the session bus (org.freedesktop.Application.Activate, sent by a
    // dock, a launcher or `gapplication launch`): that is the reopen event.
    // Only the activation is taken from GApplication; the loop, the windows
    // and the single instance stay ours. Without a session bus there is
    // nothing to register and the application runs on.
    void register_activation() {
        activation_ = g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
        // Connected before registering, so an activation that follows directly on the registration
        // has its handler.
        g_signal_connect(activation_, "activate", G_CALLBACK(&WebKitBackend::on_activate), this);
        GError* error = nullptr;
        if (!g_application_register(activation_, nullptr, &error)) {
            console::error("[shell] desktop activation unavailable: {}", error ? error->message : "unknown error");
            if (error) g_error_free(error);
            // Clearing also sets the pointer to null, which is how run_loop() knows there is
            // nothing to release.
            g_clear_object(&activation_);
        } else if (g_application_get_is_remote(activation_)) {
            // Another process of this session holds the name (the single
            // instance lock is per runtime directory): it gets the activations.
            console::error("[shell] desktop activation unavailable: {} is held by another process", kApplicationId);
            g_clear_object(&activation_);
        }
    }

    static void on_activate(GApplication*, gpointer self_ptr) {
        auto* self = static_cast<WebKitBackend*>(self_ptr);
        if (self->app_) self->app_->reopen();
    }

    // Takes no lock: the caller is on the GTK thread, where the list changes, or already holds
    // views_mu_. Locking here would deadlock has_window(), as std::mutex is not recursive. The
    // pointer is good until destroy() runs for that label.
    View* find(std::string_view label) const {
        for (auto& v : views_)
            if (v->label == label) return v.get();
        return nullptr;
    }

    // Removes a window for good; an unknown label does nothing, so a repeated close is harmless.
    // The View leaves the list first, so has_window() already denies it, but stays alive in a
    // local variable while the widgets go, because their handlers may still fire with its address.
    void destroy(std::string_view label) {
        for (auto it = views_.begin(); it != views_.end(); ++it) {
            if ((*it)->label != label) continue;
            auto view = std::move(*it);
            {
                std::lock_guard lock(views_mu_);
                views_.erase(it);
            }
            gtk_widget_destroy(view->window);
            // Sent after the removal, with the label read from the local View, which is freed only
            // when this function returns.
            app_->window_event(view->label, "destroyed");
            // The last window gone ends the application.
            if (views_.empty()) app_->exit(0);
            return;
        }
    }

    // Window events go to the window concerned, positions and sizes physical.
    void emit_window_event(const View& v, std::string_view event, const Json& payload) {
        // The result is discarded: a window signal has no caller that could receive the error.
        if (app_) (void)app_->emit_to(v.label, event, payload);
    }

    // Turns the optional limits into GDK hints. Within a pair the missing half is filled with a
    // value that does not restrict: a minimum width of 400 alone becomes 400 by 0, and a missing
    // maximum becomes G_MAXSHORT.
    static void apply_constraints(View& v, std::optional<double> min_w, std::optional<double> min_h,
                                  std::optional<double> max_w, std::optional<double> max_h) {
        GdkGeometry g{};
        int mask = 0;
        if (min_w || min_h) {
            g.min_width = static_cast<int>(min_w.value_or(0));
            g.min_height = static_cast<int>(min_h.value_or(0));
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (max_w || max_h) {
            g.max_width = static_cast<int>(max_w.value_or(G_MAXSHORT));
            g.max_height = static_cast<int>(max_h.value_or(G_MAXSHORT));
            mask |= GDK_HINT_MAX_SIZE;
        }
        // A mask of 0 is passed on deliberately as well: the call replaces the earlier hints, so
        // it lifts all limits.
        gtk_window_set_geometry_hints(GTK_WINDOW(v.window), nullptr, &g, static_cast<GdkWindowHints>(mask));
    }

    // Describes the monitor that shows the window, or returns JSON null when the display has none.
    static Json monitor_json(GtkWidget* w) {
        GdkDisplay* d = gtk_widget_get_display(w);
        // Null until the window is realized. The primary monitor is asked then, and the first
        // monitor if no primary one is named.
        GdkWindow* gw = gtk_widget_get_window(w);
        GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
        if (!m) m = gdk_display_get_monitor(d, 0);
        if (!m) return nullptr;
        GdkRectangle geo, work;
        gdk_monitor_get_geometry(m, &geo);
        gdk_monitor_get_workarea(m, &work);
        // GDK gives geometry in logical units, while the description is in physical ones: a width
        // of 1920 at scale 2 is reported as 3840. The work area is the part left free by panels.
        int s = gdk_monitor_get_scale_factor(m);
        const char* model = gdk_monitor_get_model(m);
        return {{"name", model ? model : ""},
                {"size", {{"width", geo.width * s}, {"height", geo.height * s}}},
                {"position", {{"x", geo.x * s}, {"y", geo.y * s}}},
                {"workArea",
                 {{"position", {{"x", work.x * s}, {"y", work.y * s}}},
                  {"size", {{"width", work.width * s}, {"height", work.height * s}}}}},
                {"scaleFactor", static_cast<double>(s)}};
    }

    static bool is_app_uri(const char* uri) {
        if (!uri) return false;
        std::string_view u(uri);
        return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
    }

    // Whether `target` loads the document `current` shows (or, before the
    // first load, any of the application's pages); queries and fragments
    // aside, "/" and "/index.html" being one.
    static bool same_page(const char* target, const char* current) {
        if (!current || !is_app_uri(current)) return true;
        auto document = [](std::string_view u) {
            u = u.substr(0, u.find_first_of("?#"));
            u.remove_prefix(std::string_view(kOrigin).size());
            return u.empty() || u == "/index.html" ? std::string_view("/") : u;
        };
        return document(target) == document(current);
    }

    // Answers one request for an embedded asset, or fails it with code 404 when resolve_asset()
    // finds none.
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<WebKitBackend*>(self_ptr);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto asset = ac::resolve_asset(self->assets_, path ? path : "/");
        if (!asset) {
            GError* e = g_error_new_literal(g_quark_from_static_string("parlanto"), 404, asset.error().c_str());
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        // The bytes are moved out of the asset; its MIME type is still read below.
        std::string body = std::move(asset->bytes);
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (asset->mime == "text/html") {
            // A fresh nonce per response goes both into the script tags and into the policy
            // header. The two must come from the same value, or the browser would refuse the
            // page's scripts. This changes the body, so its length may be taken only afterwards.
            const std::string nonce = ac::fresh_nonce();
            body = ac::add_script_nonces(body, nonce);
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        ac::csp_header(self->app_->description(), nonce).c_str());
        }
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        // g_bytes_new() copies the body, so WebKit can read the stream after this function has
        // returned.
        auto* bytes = g_bytes_new(body.data(), body.size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        // The response takes ownership of the headers, which is why they are not released with the
        // other objects below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Entry point of a page's calls. Each path sends a reply, at once for a malformed call and
    // through the resolver otherwise, because the page waits on a promise. TRUE tells WebKit that
    // the reply is handled, even if it comes later.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer view_ptr) {
        // The View was bound when the signal was connected, so nothing in the message can claim
        // another window's label.
        auto* view = static_cast<View*>(view_ptr);
        WebKitBackend* self = g_backend;
        // For replies given while the handler is still running; `reply` and `message` need no
        // extra references then.
        auto send = [](WebKitScriptMessageReply* r, JSCValue* ctx_value, const std::string& json) {
            JSCContext* ctx = jsc_value_get_context(ctx_value);
            JSCValue* v = jsc_value_new_string(ctx, json.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
        };
        if (!self || !jsc_value_is_string(message)) {
            send(reply, message, dump(Json{{"err", "invalid call"}}));
            return TRUE;
        }
        char* raw = jsc_value_to_string(message);
        // Parsing without exceptions turns malformed text into a discarded value, which is not an
        // object and is refused by the next check.
        Json msg = Json::parse(raw ? raw : "", nullptr, false);
        g_free(raw);
        if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            send(reply, message, dump(Json{{"err", "invalid call"}}));
            return TRUE;
        }
        // The caller's window is the view that sent the message; its origin
        // decides whether any command may run.
        const bool app_origin = is_app_uri(webkit_web_view_get_uri(view->web));
        // The command may finish long after this handler returns, so both objects are kept alive
        // here. The matching releases are in the posted function, so the count balances when the
        // resolver fires once.
        webkit_script_message_reply_ref(reply);
        g_object_ref(message);
        Resolver resolver([self, reply, message](bool ok, OrderedJson value, const Error* error) {
            // Built on whichever thread finishes the command: a result 3 becomes {"ok":3}. For a
            // failure the extra text is placed inside the same object after the value, so it has
            // to be empty or start with a comma.
            std::string text = ok ? "{\"ok\":" + dump(value) + "}"
                                  : "{\"err\":" + dump(value) + (error ? error_keys_text(*error) : std::string()) + "}";
            // JavaScriptCore values and the reply belong to the GTK thread, so only the finished
            // text crosses over to it.
            self->post([reply, message, text] {
                JSCContext* ctx = jsc_value_get_context(message);
                JSCValue* v = jsc_value_new_string(ctx, text.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
                g_object_unref(message);
            });
        });
        // The origin test is passed along rather than applied here, and missing arguments become
        // an empty object.
        self->app_->invoke(view->label, msg["cmd"].get<std::string>(), msg.value("args", Json::object()), app_origin,
                           std::move(resolver));
        return TRUE;
    }

    // The web view's own menu is a browser's (Back, Forward, Stop, Reload,
    // Open Link…): a window shows none of it. An editable field keeps its
    // editing items. A page that makes its own menu cancels the page's
    // "contextmenu" event, and this is not asked at all.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
        // Returning TRUE suppresses the menu.
        if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
        // Iterates over a copy, because removing an item changes the menu's own list.
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* it = items; it; it = it->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_CUT:
                case WEBKIT_CONTEXT_MENU_ACTION_COPY:
                case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
                case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
                case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
                case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: break;
                // Everything not listed above goes, separators included, so an item new to WebKit
                // stays out until it is added to the list.
                default: webkit_context_menu_remove(menu, item);
            }
        }
        g_list_free(items);
        // If no item is left the menu is suppressed, since an empty one would still pop up.
        return webkit_context_menu_get_n_items(menu) == 0;
    }

    static gboolean on_policy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer) {
        // Response decisions keep WebKit's default handling. The cast below is valid only for the
        // two types that pass this test.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        // A window keeps its one page: it has no history to go back or
        // forward in (a mouse's back button, a swipe), and no other page of
        // the application replaces it.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
            const bool back_forward =
                webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
            // A reload or a change of the fragment stays on the same document and goes on; other
            // pages of the application are ignored here.
            if (back_forward || !same_page(uri, webkit_web_view_get_uri(web))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (is_app_uri(uri) || (uri && std::string_view(uri) == "about:blank")))
            return FALSE;
        // Anything else leaves the application: the system browser gets it.
        webkit_policy_decision_ignore(decision);
        // An address that opener_url_allowed() refuses is dropped without a message. When opening
        // fails, the log gets a fixed phrase, so the address itself is not written there.
        if (uri && app_context::opener_url_allowed(uri)) {
            if (auto st = open_url(uri); !st) console::error("[shell] could not open {}", "external link");
        }
        return TRUE;
    }

    // Only the main window's own pages may open the microphone, and only for sound:
    // every other capture, device or permission request is refused.
    static gboolean on_permission(WebKitWebView* web, WebKitPermissionRequest* request, gpointer view_ptr) {
        auto* view = static_cast<View*>(view_ptr);
        bool grant = false;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            // The kinds are tested one by one because a single request can ask for sound and
            // picture together; such a request is denied as a whole.
            grant = view->label == "main" && is_app_uri(webkit_web_view_get_uri(web)) &&
                    webkit_user_media_permission_is_for_audio_device(media) &&
                    !webkit_user_media_permission_is_for_video_device(media) &&
                    !webkit_user_media_permission_is_for_display_device(media);
        }
        if (grant)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        // Every request has been answered at this point, so WebKit's default handling must not
        // follow.
        return TRUE;
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer view_ptr) {
        auto* view = static_cast<View*>(view_ptr);
        // Addresses outside the application are replaced by a general phrase, which keeps them out
        // of the log.
        const bool ours = is_app_uri(uri);
        console::error("[shell] window {} could not load {}: {}", view->label, ours ? uri : "an external page",
                       error ? error->message : "unknown error");
        // FALSE lets WebKit go on with its own handling of the failed load.
        return FALSE;
    }

    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer view_ptr) {
        auto* view = static_cast<View*>(view_ptr);
        console::error("[shell] the web process of window {} ended ({})", view->label,
                       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    }

    // Returning null refuses a new web view, so a page cannot open a second window by script or by
    // link target.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // The user asks to close a window: a page that listens for the request
    // decides (and closes or destroys the window itself); otherwise the
    // window closes.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer view_ptr) {
        auto* view = static_cast<View*>(view_ptr);
        if (g_backend) {
            std::string label = view->label;
            g_backend->app_->window_event(label, "close-requested");
            if (g_backend->app_->close_requested(label)) return TRUE;
            // The function holds a copy of the label, not the View, and tests g_backend again,
            // because either may be gone when it runs.
            g_backend->post([label] {
                if (g_backend) g_backend->destroy(label);
            });
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer view_ptr) {
        auto* view = static_cast<View*>(view_ptr);
        // Committed is the point at which the new document replaces the old one, so this also
        // fires on a reload.
        if (event == WEBKIT_LOAD_COMMITTED && g_backend) g_backend->app_->page_started(view->label);
    }

    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer view_ptr) {
        if (g_backend)
            g_backend->emit_window_event(*static_cast<View*>(view_ptr), kWindowFocus, window_focus_payload());
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer view_ptr) {
        if (g_backend) g_backend->emit_window_event(*static_cast<View*>(view_ptr), kWindowBlur, window_blur_payload());
        return FALSE;
    }

    // Configure events also arrive when nothing relevant changed, so the values are compared with
    // the last ones. Comparison is logical, payloads are physical: a move from (10, 10) to (20,
    // 10) at scale 2 sends 40 and 20 as moved and no resize.
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer view_ptr) {
        auto* view = static_cast<View*>(view_ptr);
        if (!g_backend) return FALSE;
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        const int scale = gtk_widget_get_scale_factor(widget);
        const std::pair position{x, y}, size{width, height};
        if (view->position != position)
            g_backend->emit_window_event(*view, kWindowMoved, window_moved_payload(x * scale, y * scale));
        if (view->size != size)
            g_backend->emit_window_event(*view, kWindowResized, window_resized_payload(width * scale, height * scale));
        // Updated only after both comparisons, which need the earlier values.
        view->position = position;
        view->size = size;
        return FALSE;
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer view_ptr) {
        auto* view = static_cast<View*>(view_ptr);
        // new_window_state holds the complete state and not just the changed bits, so both flags
        // can be overwritten each time.
        view->minimized = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        view->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        return FALSE;
    }

#ifdef PARLANTO_TEST_SWITCHES
    Status apply_test_switches() {
        if (const char* v = std::getenv("PARLANTO_WEBDRIVER"); v && std::string_view(v) == "1") {
            // Has to be set before the first window is built, because a view takes this property
            // only at construction.
            automated_ = true;
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(&WebKitBackend::on_automation_started), this);
            console::out("[shell] automation allowed");
        }
        if (const char* cert_file = std::getenv("PARLANTO_DEV_TRUSTED_CERT"); cert_file && *cert_file) {
            GError* error = nullptr;
            GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file, &error);
            if (!cert) {
                std::string why = error ? error->message : "unknown error";
                if (error) g_error_free(error);
                // A certificate that was named but cannot be read makes start() fail, instead of
                // leaving a test to run into TLS errors later.
                return err("cannot read the trusted test certificate " + std::string(cert_file) + ": " + why);
            }
            webkit_web_context_allow_tls_certificate_for_host(context_, cert, "127.0.0.1");
            // The context keeps its own reference to the certificate.
            g_object_unref(cert);
            console::out("[shell] trusting the test certificate for 127.0.0.1");
        }
        if (const char* answers = std::getenv("PARLANTO_DEV_DIALOG_ANSWERS"); answers && *answers)
            dialog_answers_ = answers;
        return {};
    }

    // The automation session sees the windows' views; a request for a new
    // browsing context gets the main window's view.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
        auto* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "parlanto");
        webkit_application_info_set_version(info, 1, 0, 1);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&WebKitBackend::on_automation_view), self_ptr);
    }

    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
        auto* self = static_cast<WebKitBackend*>(self_ptr);
        View* main = self->find("main");
        // Without a window labelled main the oldest remaining one is offered, and null if there is
        // none.
        if (!main && !self->views_.empty()) main = self->views_.front().get();
        return main ? main->web : nullptr;
    }

    // The next answer of the queue: one JSON object a line,
    // {"value": ANSWER} with an optional "kind" ("message", "open", "save")
    // the dialog must have. The file is read again for every dialog, so a
    // test may add answers while the application runs. A dialog that finds
    // no answer, or one of another kind, is answered as cancelled.
    Result<Json> answer_from_queue(const Json& request) {
        const std::string kind = request.value("kind", std::string("message"));
        const bool message = kind != "open" && kind != "save";
        // Matches what dialog() gives for a cancelled dialog: "Cancel" for a message and null for
        // a chooser.
        Json cancelled = message ? Json("Cancel") : Json(nullptr);
        std::ifstream in(dialog_answers_);
        std::string line;
        std::size_t index = 0;
        Json entry;
        while (std::getline(in, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            // Counts only lines that are not blank. With one dialog already answered and the lines
            // A, blank, B, this one gets B.
            if (index++ == dialogs_answered_) {
                entry = Json::parse(line, nullptr, false);
                break;
            }
        }
        // The count advances whatever was found. A dialog that met an empty queue has used up its
        // place, and a line added there afterwards is skipped.
        const std::size_t number = ++dialogs_answered_;
        Json value = cancelled;
        std::string note;
        if (entry.is_null())
            note = "queue empty";
        else if (!entry.is_object() || !entry.contains("value"))
            note = "unreadable answer";
        else if (entry.contains("kind") && entry["kind"] != kind)
            note = "answer for another kind";
        else
            value = entry["value"];
        Json record = Json::object();
        record["n"] = number;
        record["kind"] = kind;
        record["window"] = request.value("window", std::string());
        // The title is looked for in the same two places that dialog() accepts.
        record["title"] = request.contains("options") && request["options"].is_object()
                              ? request["options"].value("title", std::string())
                              : request.value("title", std::string());
        record["answer"] = value;
        if (!note.empty()) record["note"] = note;
        console::out("[shell:dialog] {}", dump(record));
        return value;
    }

    // Only the path is kept; when it is unset, dialog() shows real dialogs.
    std::string dialog_answers_;
    std::size_t dialogs_answered_ = 0;
#endif

    std::span<const ac::EmbeddedAsset> assets_;
    bool automated_ = false;
    // Not owned. Set by start(), so null before that.
    App* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    GApplication* activation_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // The list changes on the main thread only, under views_mu_; other
    // threads read it (has_window, window_labels) under the same lock.
    mutable std::mutex views_mu_;
    std::vector<std::unique_ptr<View>> views_;
    int code_ = 0;
};

}  // namespace

// The caller receives ownership of the returned backend. Null means that GTK found no display, and
// `error` may be null if the reason is not wanted.
Backend* make_backend(std::string* error, const ac::EmbeddedAsset* assets, std::size_t count) {
    if (!start_gtk()) {
        if (error) *error = "cannot open a display for GTK";
        return nullptr;
    }
    return new WebKitBackend(std::span<const ac::EmbeddedAsset>(assets, count));
}

// Usable without a backend, since it starts GTK itself. False tells the caller that nothing could
// be shown.
bool show_error_dialog(const std::string& title, const std::string& message) {
    if (!start_gtk()) return false;
    auto* dlg =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dlg));
    // Destroying only queues the removal from the screen. No main loop need follow here, so the
    // pending events are processed by hand to make the dialog disappear.
    gtk_widget_destroy(dlg);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

// Has static storage, so the address handed out below stays valid for as long as the module is
// loaded.
constexpr WebKitModule kModule{kWebKitModuleInterface, &make_backend, &show_error_dialog};

}  // namespace parlanto::platform::shell

// C linkage keeps the symbol name unmangled so that it can be looked up by that name, and default
// visibility exports it even when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const parlanto::platform::shell::WebKitModule*
parlanto_webkit_module_v1() {
    return &parlanto::platform::shell::kModule;
}
