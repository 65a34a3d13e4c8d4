#pragma once
// Per-user directories on Linux (XDG), read through an injectable environment.
#include <filesystem>
#include <optional>

#include "support/env.h"

namespace parlanto::support {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.parlanto.desktop";

struct Dirs {
    fs::path config_home;                 // $XDG_CONFIG_HOME or ~/.config
    fs::path cache_home;                  // $XDG_CACHE_HOME or ~/.cache
    fs::path data_home;                   // $XDG_DATA_HOME or ~/.local/share
    std::optional<fs::path> runtime_dir;  // $XDG_RUNTIME_DIR when set
    fs::path temp_dir;                    // $TMPDIR or /tmp

    fs::path app_data() const { return config_home / kAppIdentifier; }
    fs::path app_cache() const { return cache_home / kAppIdentifier; }
    fs::path app_logs() const { return data_home / kAppIdentifier / "logs"; }
    fs::path installation_id_fallback() const { return data_home / "Parlanto" / "installation-id"; }
};

// nullopt when neither the XDG variable nor HOME is set.
std::optional<Dirs> resolve_dirs(const EnvFn& env);

// The directory for sockets and locks: $XDG_RUNTIME_DIR/parlanto-audio, else
// $TMPDIR/parlanto-audio-{euid} (/tmp when TMPDIR is unset or relative).
fs::path default_runtime_dir(const EnvFn& env);

}  // namespace parlanto::support
