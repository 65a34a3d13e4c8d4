// Finds and loads the session module the first time the Secret Service or the
// file manager is asked for.
#include "platform/session/session_module.h"
#include "support/program_module.h"

namespace parlanto::platform::session {

const SessionModule* session_module(std::string* error) {
    static const auto loaded = support::load_module_table<SessionModule>(
        PARLANTO_SESSION_MODULE_FILE, PARLANTO_SESSION_MODULE_BUILD_PATH, PARLANTO_SESSION_MODULE_ENTRY,
        "desktop session", kSessionModuleInterface);
    if (!loaded.module && error) *error = loaded.error;
    return loaded.module;
}

}  // namespace parlanto::platform::session
