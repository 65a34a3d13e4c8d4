// Finds and loads the session module the first time the Secret Service or the
// file manager is asked for.
#include "platform/session/session_module.h"
#include "support/program_module.h"

namespace parlanto::platform::session {

namespace {

struct Loaded {
    const SessionModule* module = nullptr;
    std::string error;
};

Loaded load_once() {
    auto found = support::load_program_module(PARLANTO_SESSION_MODULE_FILE, PARLANTO_SESSION_MODULE_BUILD_PATH,
                                              PARLANTO_SESSION_MODULE_ENTRY, "desktop session");
    Loaded r;
    if (!found.entry) {
        r.error = std::move(found.error);
        return r;
    }
    const SessionModule* m = reinterpret_cast<const SessionModule* (*)()>(found.entry)();
    if (!m || m->interface_version != kSessionModuleInterface)
        r.error = "the desktop session module " + found.path + " does not belong to this build";
    else
        r.module = m;
    return r;
}

}  // namespace

const SessionModule* session_module(std::string* error) {
    static const Loaded loaded = load_once();
    if (!loaded.module && error) *error = loaded.error;
    return loaded.module;
}

}  // namespace parlanto::platform::session
