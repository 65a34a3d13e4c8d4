#pragma once
#include <filesystem>

#include "support/env.h"

namespace parlanto::app::constants {

inline constexpr const char* kAppIdentifier = "com.parlanto.desktop";

// The per-user configuration directory joined with "com.parlanto.desktop";
// the relative path "com.parlanto.desktop" when there is no such directory.
// Never fails and creates nothing.
std::filesystem::path app_data_dir(const support::EnvFn& env);
std::filesystem::path app_data_dir();

}  // namespace parlanto::app::constants
