// Finds and loads the WebKitGTK module the first time a windowed backend or a
// native dialog is asked for. Headless runs never get here, so GTK and WebKit
// stay unmapped in them.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/backends.h"
#include "platform/shell/webkit_module.h"

namespace parlanto::platform::shell {

namespace {

namespace fs = std::filesystem;

#ifdef PARLANTO_WEBKIT_MODULE

// Beside the executable (build tree and portable layout), then the installed
// layout, then where this build tree put it (test programs living elsewhere).
std::vector<fs::path> module_candidates() {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        out.push_back(exe.parent_path() / PARLANTO_WEBKIT_MODULE_FILE);
        out.push_back(exe.parent_path().parent_path() / "lib" / "parlanto" / PARLANTO_WEBKIT_MODULE_FILE);
    }
    fs::path built = PARLANTO_WEBKIT_MODULE_BUILD_PATH;
    if (std::find(out.begin(), out.end(), built) == out.end()) out.push_back(built);
    return out;
}

struct Loaded {
    const WebKitModule* module = nullptr;
    std::string error;
};

Loaded load_once() {
    Loaded r;
    std::string looked;
    for (const auto& path : module_candidates()) {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            looked += (looked.empty() ? "" : ", ") + path.string();
            continue;
        }
        // Never closed: the backend's code must outlive every window.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            r.error = "cannot load the windowed interface module " + path.string() + ": " +
                      (why ? why : "unknown error");
            return r;
        }
        using Entry = const WebKitModule* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, PARLANTO_WEBKIT_MODULE_ENTRY));
        const WebKitModule* m = entry ? entry() : nullptr;
        if (!m || m->interface_version != kWebKitModuleInterface) {
            r.error = "the windowed interface module " + path.string() + " does not belong to this build";
            return r;
        }
        r.module = m;
        return r;
    }
    r.error = "the windowed interface module " PARLANTO_WEBKIT_MODULE_FILE " was not found (looked in " + looked + ")";
    return r;
}

const Loaded& loaded() {
    static const Loaded l = load_once();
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
