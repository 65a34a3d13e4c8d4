#pragma once
// Per-window command grants of the application description. Every call a
// page makes is checked here before anything runs: the key must be a known
// command and the calling window must hold a grant for it. Only the
// application's own pages may call at all.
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

// One application command and the windows that may call it.
struct CommandGrant {
    std::string_view name;
    unsigned windows;
};

// The 94 application commands, in the order of the command table.
std::span<const CommandGrant> app_commands();

// Every plugin command the shell knows, keyed "plugin:{plugin}|{command}",
// with its grants (kNone for commands that exist but no window may call).
std::span<const CommandGrant> plugin_commands();

enum class Access { Allowed, NotFound, NotAllowed };

// The check before dispatch. `from_app_origin` is false for a page that was
// not served by the application's own asset scheme: such a page may call
// nothing.
Access check_access(std::string_view key, std::string_view window_label, bool from_app_origin);

// The shell's refusal texts.
std::string not_found_message(std::string_view key);    // "Command {} not found"
std::string not_allowed_message(std::string_view key);  // "Command {} not allowed by ACL"

// Window label to its bit; kNone for a label the description does not have.
unsigned window_bit(std::string_view label);

bool is_app_command(std::string_view name);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

// Permission identifiers of the application manifest: "allow-get-system-locale".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

}  // namespace parlanto::app_context
