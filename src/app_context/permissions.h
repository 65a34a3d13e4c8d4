#pragma once
// Per-window command grants of the application description. Every call a
// page makes is checked here before anything runs: the key must be a known
// command and the calling window must hold a grant for it. Only the
// application's own pages may call at all. The plugin commands' grants are
// listed here; each application command's grant sits in its row of the
// command table.
#include <span>
#include <string>
#include <string_view>

namespace parlanto::app_context {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSubtitleWindow = "subtitle";
inline constexpr std::string_view kMeetingRecapWindow = "meeting-recap";

// Bit set of window labels.
enum WindowMask : unsigned {
    kNone = 0,
    kMain = 1u << 0,
    kSubtitle = 1u << 1,
    kRecap = 1u << 2,
    kAll = kMain | kSubtitle | kRecap,
};

// One plugin command and the windows that may call it. The application's
// own commands carry their grant in the command table (src/commands), which
// the shell asks through its command handler.
struct CommandGrant {
    std::string_view name;
    unsigned windows;
};

// Every plugin command the shell knows, keyed "plugin:{plugin}|{command}",
// with its grants (kNone for commands that exist but no window may call).
std::span<const CommandGrant> plugin_commands();

enum class Access { Allowed, NotFound, NotAllowed };

// The check before dispatch. `from_app_origin` is false for a page that was
// not served by the application's own asset scheme: such a page may call
// nothing. `app_grant` is the window mask of the application command `key`
// (kNone for a name that is not one); plugin keys use their own table.
Access check_access(std::string_view key, std::string_view window_label, bool from_app_origin, unsigned app_grant);

// The shell's refusal texts.
std::string not_found_message(std::string_view key);    // "Command {} not found"
std::string not_allowed_message(std::string_view key);  // "Command {} not allowed by ACL"

// Window label to its bit; kNone for a label the description does not have.
unsigned window_bit(std::string_view label);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

// Permission identifiers of the application manifest: "allow-get-system-locale".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

}  // namespace parlanto::app_context
