#pragma once
// The WebKitGTK backend lives in its own shared module ("parlanto-webkit.so"
// beside the executable), loaded only when a windowed backend is chosen, so a
// headless process never maps GTK, WebKit or their dependencies. The module
// calls back into the executable for the shell, the asset table and the
// console; the executable exports just those symbols (see CMakeLists.txt).
#include <cstddef>
#include <string>

#include "app_context/assets.h"

namespace parlanto::platform::shell {

class Backend;

// Bumped whenever this table or the types it passes change shape.
inline constexpr int kWebKitModuleInterface = 1;

struct WebKitModule {
    int interface_version;
    // A new backend (owned by the caller), or nullptr with *error set when no
    // display can be opened.
    Backend* (*make_backend)(std::string* error, const app_context::EmbeddedAsset* assets, std::size_t count);
    // A blocking error dialog with one OK button; false when no display.
    bool (*show_error_dialog)(const std::string& title, const std::string& message);
};

}  // namespace parlanto::platform::shell

// The module's one exported entry point.
#define PARLANTO_WEBKIT_MODULE_ENTRY "parlanto_webkit_module_v1"
#define PARLANTO_WEBKIT_MODULE_FILE "parlanto-webkit.so"
