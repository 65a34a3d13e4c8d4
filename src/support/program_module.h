#pragma once
// The program's own shared modules (parlanto-*.so): code that needs a heavy
// library stack (WebKitGTK, cairo and pango, libsecret and GIO) lives in one,
// loaded the first time it is used, so a process that never uses it never
// maps the stack or runs its initialisers.
#include <string>

namespace parlanto::support {

struct ProgramModule {
    void* entry = nullptr;  // the entry symbol's address, when loaded
    std::string path;       // the file loaded
    std::string error;      // why not, otherwise
};

// Looks for `file` beside the executable (build tree, portable layout), then
// in ../lib/parlanto (installed layout), then at `build_path` (where the build
// tree put it, for programs living elsewhere), loads the first one that
// exists and answers the address of `entry` in it. A loaded module is never
// closed. `what` names the module in error texts ("the {what} module ...").
ProgramModule load_program_module(const std::string& file, const std::string& build_path, const char* entry,
                                  const std::string& what);

// A module's table of functions, as its entry answers it.
template <class Table>
struct LoadedModule {
    const Table* module = nullptr;  // when loaded and of this build
    std::string error;              // why not, otherwise
};

// Loads the module as above, calls its entry and keeps the table it answers
// when the table's `interface_version` is `version` (else the module is of
// another build).
template <class Table>
LoadedModule<Table> load_module_table(const std::string& file, const std::string& build_path, const char* entry,
                                      const std::string& what, int version) {
    auto found = load_program_module(file, build_path, entry, what);
    LoadedModule<Table> r;
    if (!found.entry) {
        r.error = std::move(found.error);
        return r;
    }
    const Table* table = reinterpret_cast<const Table* (*)()>(found.entry)();
    if (!table || table->interface_version != version)
        r.error = "the " + what + " module " + found.path + " does not belong to this build";
    else
        r.module = table;
    return r;
}

}  // namespace parlanto::support
