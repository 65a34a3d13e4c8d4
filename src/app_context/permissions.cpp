/*
 * Decides which window may call which command. Plugin keys are looked up in a fixed table that
 * pairs each name with a bit mask of windows; for other keys the caller passes the mask in.
 * check_access turns the window label into its bit through window_bit and allows the call only
 * when that bit is in the mask and the page comes from the application's own origin. The remaining
 * functions build the refusal texts and permission names and test the schemes the opener accepts.
 * All data is constant, so calls do not depend on one another.
 */
#include "app_context/permissions.h"

#include <algorithm>

namespace parlanto::app_context {
namespace {

// Short names for the masks keep the table's rows readable. As numbers they are M = 1, MS = 1 | 2
// = 3, ALL = 7 and NO = 0.
constexpr unsigned M = kMain;
constexpr unsigned MS = kMain | kSubtitle;
constexpr unsigned ALL = kAll;
constexpr unsigned NO = kNone;

// A new plugin command needs a row here, or check_access reports it as not found whichever window
// asks. A row with NO is refused too, but as not allowed, which tells a known but closed command
// from an unknown one. Row order does not affect the result as long as names stay unique.
constexpr CommandGrant kPluginCommands[] = {
    // event
    {"plugin:event|listen", ALL},
    {"plugin:event|unlisten", ALL},
    {"plugin:event|emit", ALL},
    {"plugin:event|emit_to", ALL},
    // app
    {"plugin:app|version", ALL},
    {"plugin:app|name", ALL},
    {"plugin:app|identifier", ALL},
    {"plugin:app|bundle_type", ALL},
    {"plugin:app|shell_version", ALL},
    {"plugin:app|supports_multiple_windows", ALL},
    {"plugin:app|register_listener", ALL},
    {"plugin:app|remove_listener", ALL},
    {"plugin:app|app_show", NO},
    {"plugin:app|app_hide", NO},
    {"plugin:app|default_window_icon", NO},
    {"plugin:app|set_app_theme", NO},
    // window: information queries
    {"plugin:window|get_all_windows", ALL},
    {"plugin:window|scale_factor", ALL},
    {"plugin:window|inner_position", ALL},
    {"plugin:window|outer_position", ALL},
    {"plugin:window|inner_size", ALL},
    {"plugin:window|outer_size", ALL},
    {"plugin:window|is_fullscreen", ALL},
    {"plugin:window|is_minimized", ALL},
    {"plugin:window|is_maximized", ALL},
    {"plugin:window|is_focused", ALL},
    {"plugin:window|is_decorated", ALL},
    {"plugin:window|is_resizable", ALL},
    {"plugin:window|is_maximizable", ALL},
    {"plugin:window|is_minimizable", ALL},
    {"plugin:window|is_closable", ALL},
    {"plugin:window|is_visible", ALL},
    {"plugin:window|is_enabled", ALL},
    {"plugin:window|title", ALL},
    {"plugin:window|theme", ALL},
    {"plugin:window|is_always_on_top", ALL},
    {"plugin:window|current_monitor", ALL},
    {"plugin:window|primary_monitor", ALL},
    {"plugin:window|monitor_from_point", ALL},
    {"plugin:window|available_monitors", ALL},
    {"plugin:window|cursor_position", ALL},
    {"plugin:window|activity_name", ALL},
    {"plugin:window|scene_identifier", ALL},
    {"plugin:window|internal_toggle_maximize", ALL},
    // window: operations
    {"plugin:window|show", ALL},
    {"plugin:window|hide", ALL},
    {"plugin:window|close", ALL},
    {"plugin:window|destroy", ALL},
    {"plugin:window|set_focus", ALL},
    {"plugin:window|set_title", ALL},
    {"plugin:window|set_size", ALL},
    {"plugin:window|set_size_constraints", ALL},
    {"plugin:window|set_position", ALL},
    {"plugin:window|set_fullscreen", ALL},
    {"plugin:window|set_simple_fullscreen", ALL},
    {"plugin:window|start_dragging", ALL},
    {"plugin:window|unminimize", MS},
    {"plugin:window|minimize", M},
    {"plugin:window|set_always_on_top", M},
    // window commands no window may call
    {"plugin:window|create", NO},
    {"plugin:window|maximize", NO},
    {"plugin:window|unmaximize", NO},
    {"plugin:window|toggle_maximize", NO},
    {"plugin:window|center", NO},
    {"plugin:window|request_user_attention", NO},
    {"plugin:window|set_min_size", NO},
    {"plugin:window|set_max_size", NO},
    {"plugin:window|set_background_color", NO},
    {"plugin:window|set_resizable", NO},
    {"plugin:window|set_maximizable", NO},
    {"plugin:window|set_minimizable", NO},
    {"plugin:window|set_closable", NO},
    {"plugin:window|set_decorations", NO},
    {"plugin:window|set_shadow", NO},
    {"plugin:window|set_effects", NO},
    {"plugin:window|set_always_on_bottom", NO},
    {"plugin:window|set_visible_on_all_workspaces", NO},
    {"plugin:window|set_content_protected", NO},
    {"plugin:window|set_skip_taskbar", NO},
    {"plugin:window|set_cursor_grab", NO},
    {"plugin:window|set_cursor_visible", NO},
    {"plugin:window|set_cursor_icon", NO},
    {"plugin:window|set_cursor_position", NO},
    {"plugin:window|set_ignore_cursor_events", NO},
    {"plugin:window|set_icon", NO},
    {"plugin:window|set_progress_bar", NO},
    {"plugin:window|set_badge_count", NO},
    {"plugin:window|set_badge_label", NO},
    {"plugin:window|set_overlay_icon", NO},
    {"plugin:window|set_title_bar_style", NO},
    {"plugin:window|set_theme", NO},
    {"plugin:window|set_enabled", NO},
    {"plugin:window|set_focusable", NO},
    {"plugin:window|start_resize_dragging", NO},
    // webview
    {"plugin:webview|get_all_webviews", ALL},
    {"plugin:webview|webview_position", ALL},
    {"plugin:webview|webview_size", ALL},
    {"plugin:webview|internal_toggle_devtools", ALL},
    {"plugin:webview|create_webview_window", M},
    {"plugin:webview|create_webview", NO},
    {"plugin:webview|webview_close", NO},
    {"plugin:webview|webview_show", NO},
    {"plugin:webview|webview_hide", NO},
    {"plugin:webview|set_webview_size", NO},
    {"plugin:webview|set_webview_position", NO},
    {"plugin:webview|set_webview_focus", NO},
    {"plugin:webview|set_webview_zoom", NO},
    {"plugin:webview|set_webview_background_color", NO},
    {"plugin:webview|clear_all_browsing_data", NO},
    {"plugin:webview|reparent", NO},
    // dialog
    {"plugin:dialog|save", MS},
    {"plugin:dialog|open", M},
    {"plugin:dialog|message", M},
    {"plugin:dialog|ask", NO},
    {"plugin:dialog|confirm", NO},
    // opener
    {"plugin:opener|open_url", M},
    {"plugin:opener|reveal_item_in_dir", M},
    {"plugin:opener|open_path", NO},
    // updater
    {"plugin:updater|check", M},
    {"plugin:updater|download", M},
    {"plugin:updater|install", M},
    {"plugin:updater|download_and_install", M},
    // process
    {"plugin:process|restart", M},
    {"plugin:process|exit", NO},
    // deep links
    {"plugin:deep-link|get_current", M},
    {"plugin:deep-link|register", NO},
    {"plugin:deep-link|unregister", NO},
    {"plugin:deep-link|is_registered", NO},
    // log
    {"plugin:log|log", ALL},
    // image
    {"plugin:image|new", ALL},
    {"plugin:image|from_bytes", ALL},
    {"plugin:image|from_path", ALL},
    {"plugin:image|rgba", ALL},
    {"plugin:image|size", ALL},
    // menu (22)
    {"plugin:menu|new", ALL},
    {"plugin:menu|append", ALL},
    {"plugin:menu|prepend", ALL},
    {"plugin:menu|insert", ALL},
    {"plugin:menu|remove", ALL},
    {"plugin:menu|remove_at", ALL},
    {"plugin:menu|items", ALL},
    {"plugin:menu|get", ALL},
    {"plugin:menu|popup", ALL},
    {"plugin:menu|create_default", ALL},
    {"plugin:menu|set_as_app_menu", ALL},
    {"plugin:menu|set_as_window_menu", ALL},
    {"plugin:menu|text", ALL},
    {"plugin:menu|set_text", ALL},
    {"plugin:menu|is_enabled", ALL},
    {"plugin:menu|set_enabled", ALL},
    {"plugin:menu|set_accelerator", ALL},
    {"plugin:menu|set_as_windows_menu_for_nsapp", ALL},
    {"plugin:menu|set_as_help_menu_for_nsapp", ALL},
    {"plugin:menu|is_checked", ALL},
    {"plugin:menu|set_checked", ALL},
    {"plugin:menu|set_icon", ALL},
    // path
    {"plugin:path|resolve_directory", ALL},
    {"plugin:path|resolve", ALL},
    {"plugin:path|normalize", ALL},
    {"plugin:path|join", ALL},
    {"plugin:path|dirname", ALL},
    {"plugin:path|extname", ALL},
    {"plugin:path|basename", ALL},
    {"plugin:path|is_absolute", ALL},
    // resources
    {"plugin:resources|close", ALL},
    // tray (12)
    {"plugin:tray|new", ALL},
    {"plugin:tray|get_by_id", ALL},
    {"plugin:tray|remove_by_id", ALL},
    {"plugin:tray|set_icon", ALL},
    {"plugin:tray|set_menu", ALL},
    {"plugin:tray|set_tooltip", ALL},
    {"plugin:tray|set_title", ALL},
    {"plugin:tray|set_visible", ALL},
    {"plugin:tray|set_temp_dir_path", ALL},
    {"plugin:tray|set_icon_as_template", ALL},
    {"plugin:tray|set_icon_with_as_template", ALL},
    {"plugin:tray|set_show_menu_on_left_click", ALL},
};

// Scans the table from the top and compares whole keys, case included. If a name were listed
// twice, the first row would decide and the second would have no effect. The result is null when
// no row matches.
const CommandGrant* find(std::span<const CommandGrant> table, std::string_view key) {
    auto it = std::find_if(table.begin(), table.end(), [&](const CommandGrant& g) { return g.name == key; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

// The span views the constant table without copying it and stays valid for the whole run of the
// program.
std::span<const CommandGrant> plugin_commands() { return kPluginCommands; }

// Labels must match the constants exactly. Renaming a window in the description without changing
// its constant would leave that window with no bit, and so with no grants.
unsigned window_bit(std::string_view label) {
    if (label == kMainWindow) return kMain;
    if (label == kSubtitleWindow) return kSubtitle;
    if (label == kMeetingRecapWindow) return kRecap;
    // Zero shares no bit with any mask, so an unknown label is refused even for commands granted
    // to ALL.
    return kNone;
}

// The order of the tests decides which refusal is given: an unknown plugin key is reported as not
// found before the page's origin is looked at, while a known key from a foreign page is not
// allowed.
Access check_access(std::string_view key, std::string_view window_label, bool from_app_origin, unsigned app_grant) {
    unsigned windows = app_grant;
    // The prefix alone selects the source of the mask. For a plugin key app_grant is ignored, so a
    // caller cannot widen a plugin grant through that argument.
    if (key.starts_with("plugin:")) {
        // A plugin key that no plugin knows is not found.
        const CommandGrant* grant = find(kPluginCommands, key);
        // Tested before the mask is read, because grant is null here for an unlisted key.
        if (!grant) return Access::NotFound;
        windows = grant->windows;
    }
    // The application's manifest covers every name without "plugin:": a name
    // it does not list holds no grant, so it is simply not allowed.
    if (!from_app_origin) return Access::NotAllowed;
    // For "plugin:window|minimize" from "subtitle" the mask is 1 and the window bit is 2, so 1 & 2
    // = 0 and the call is refused. For "plugin:window|unminimize" the mask is 3, and 3 & 2 = 2
    // allows it.
    return (windows & window_bit(window_label)) ? Access::Allowed : Access::NotAllowed;
}

std::string not_found_message(std::string_view key) { return "Command " + std::string(key) + " not found"; }

std::string not_allowed_message(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

bool opener_url_allowed(std::string_view url) {
    return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
           url.starts_with("https://");
}

namespace {
// Joins the prefix and the command, turning each underscore into a hyphen and copying other
// characters as they are: "allow-" with "set_focus" gives "allow-set-focus". Two commands that
// differ only in "_" against "-" would therefore share one identifier.
std::string permission(std::string_view prefix, std::string_view command) {
    std::string out(prefix);
    for (char c : command) out.push_back(c == '_' ? '-' : c);
    return out;
}
}  // namespace

// Both names go through the same helper, so the allow and deny identifiers of one command differ
// only in their prefix.
std::string allow_permission(std::string_view command) { return permission("allow-", command); }
std::string deny_permission(std::string_view command) { return permission("deny-", command); }

}  // namespace parlanto::app_context
