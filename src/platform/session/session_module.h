#pragma once
// The desktop session's D-Bus services, the Secret Service (through
// libsecret) and the file manager (through GIO), live in their own shared
// module ("parlanto-session.so" beside the executable), loaded the first time
// one of them is used, so a process that uses neither never maps GLib, GIO,
// libsecret and libgcrypt or runs their initialisers. The module calls
// nothing in the executable.
#include <string>

namespace parlanto::platform::secrets {
class SecretStore;
}

namespace parlanto::platform::session {

// Bumped whenever this table or the types it passes change shape.
inline constexpr int kSessionModuleInterface = 1;

struct SessionModule {
    int interface_version;
    // A new store on the Secret Service (owned by the caller); see
    // secrets::make_libsecret_store.
    secrets::SecretStore* (*make_secret_store)();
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
