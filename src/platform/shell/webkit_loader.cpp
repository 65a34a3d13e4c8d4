// Finds and loads the WebKitGTK module the first time a windowed backend or a
// native dialog is asked for. Headless runs never get here, so GTK and WebKit
// stay unmapped in them.
#include <string>

#include "platform/shell/backends.h"
#include "platform/shell/webkit_module.h"
#include "support/program_module.h"

namespace parlanto::platform::shell {

namespace {

#ifdef PARLANTO_WEBKIT_MODULE

const support::LoadedModule<WebKitModule>& loaded() {
    static const auto l = support::load_module_table<WebKitModule>(
        PARLANTO_WEBKIT_MODULE_FILE, PARLANTO_WEBKIT_MODULE_BUILD_PATH, PARLANTO_WEBKIT_MODULE_ENTRY,
        "windowed interface", kWebKitModuleInterface);
    return l;
}

#endif

}  // namespace

#ifdef PARLANTO_WEBKIT_MODULE

std::unique_ptr<Backend> make_webkit_backend(std::string* error, std::span<const app_context::EmbeddedAsset> assets) {
    const auto& l = loaded();
    if (!l.module) {
        if (error) *error = l.error;
        return nullptr;
    }
    return std::unique_ptr<Backend>(l.module->make_backend(error, assets.data(), assets.size()));
}

std::unique_ptr<Backend> make_webkit_backend(std::string* error) {
    return make_webkit_backend(error, app_context::embedded_assets());
}

bool webkit_available() { return true; }

bool show_native_error_dialog(const std::string& title, const std::string& message) {
    const auto& l = loaded();
    return l.module && l.module->show_error_dialog(title, message);
}

#else

std::unique_ptr<Backend> make_webkit_backend(std::string* error, std::span<const app_context::EmbeddedAsset>) {
    if (error) *error = "this build has no WebKitGTK backend";
    return nullptr;
}
std::unique_ptr<Backend> make_webkit_backend(std::string* error) { return make_webkit_backend(error, {}); }
bool webkit_available() { return false; }
bool show_native_error_dialog(const std::string&, const std::string&) { return false; }

#endif

}  // namespace parlanto::platform::shell
