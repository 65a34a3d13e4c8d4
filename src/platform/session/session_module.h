#pragma once
// The desktop session's D-Bus services, the Secret Service (through
// libsecret) and the file manager (through GIO), live in their own shared
// module ("parlanto-session.so" beside the executable), loaded the first time
// one of them is used, so a process that uses neither never maps GLib, GIO,
// libsecret and libgcrypt or runs their initialisers. The module calls
// nothing in the executable.
#include <string>
#include <string_view>

namespace parlanto::platform::session {

// Bumped whenever this table or the types it passes change shape.
inline constexpr int kSessionModuleInterface = 2;

// How a call to the Secret Service ended.
enum class SecretStatus { Ok, NotFound, NotAvailable, InteractionRequired, Failed };

struct SecretReply {
    SecretStatus status = SecretStatus::Ok;
    // The secret's bytes after a successful find; what went wrong otherwise.
    std::string text;
};

// The Secret Service: items keyed by (service, account) in the default
// collection. Never prompts while interaction is off: a locked collection or
// item answers InteractionRequired.
class SecretService {
public:
    virtual ~SecretService() = default;
    virtual void set_interaction_allowed(bool allowed) = 0;
    virtual SecretReply find(std::string_view service, std::string_view account) = 0;
    virtual SecretReply store(std::string_view service, std::string_view account, std::string_view value) = 0;
    virtual SecretReply remove(std::string_view service, std::string_view account) = 0;
};

struct SessionModule {
    int interface_version;
    // A new connection to the Secret Service (owned by the caller).
    SecretService* (*open_secret_service)();
    // Asks the file manager to show the file selected in its folder; false on
    // any D-Bus failure or after 2 s.
    bool (*show_item_in_file_manager)(const std::string& absolute_path);
};

// The loaded module, or nullptr with *error set (when error is not null).
const SessionModule* session_module(std::string* error = nullptr);

}  // namespace parlanto::platform::session

// The module's one exported entry point.
#define PARLANTO_SESSION_MODULE_ENTRY "parlanto_session_module_v1"
#define PARLANTO_SESSION_MODULE_FILE "parlanto-session.so"
