/*
 * Finds a shared module by trying a short, ordered list of paths, then loads it and looks up its
 * entry symbol. The first path that exists settles the outcome: if loading it fails, later paths
 * are not tried. Callers test entry, and read error when it is null.
 */
#include "support/program_module.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace parlanto::support {

namespace fs = std::filesystem;

ProgramModule load_program_module(const std::string& file, const std::string& build_path, const char* entry,
                                  const std::string& what) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    // Resolves to the running binary itself, whatever the working directory; if this fails, only
    // build_path is left to try.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        candidates.push_back(exe.parent_path() / file);
        candidates.push_back(exe.parent_path().parent_path() / "lib" / "parlanto" / file);
    }
    if (!build_path.empty() &&
        std::find(candidates.begin(), candidates.end(), fs::path(build_path)) == candidates.end())
        candidates.push_back(build_path);

    ProgramModule r;
    std::string looked;
    for (const auto& path : candidates) {
        if (!fs::exists(path, ec)) {
            looked += (looked.empty() ? "" : ", ") + path.string();
            continue;
        }
        // RTLD_NOW makes unresolved functions fail here instead of at their first call, and
        // RTLD_LOCAL keeps the module's symbols out of later lookups by other libraries.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            r.error = "cannot load the " + what + " module " + path.string() + ": " + (why ? why : "unknown error");
            return r;
        }
        r.path = path.string();
        r.entry = ::dlsym(handle, entry);
        if (!r.entry) r.error = "the " + what + " module " + path.string() + " does not belong to this build";
        return r;
    }
    r.error = "the " + what + " module " + file + " was not found (looked in " + looked + ")";
    return r;
}

}  // namespace parlanto::support
