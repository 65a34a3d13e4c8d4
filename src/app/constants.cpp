/*
 * Works out the application's folder under the user's configuration directory from the
 * environment.
 */
#include "app/constants.h"

namespace parlanto::app::constants {

std::filesystem::path app_data_dir(const support::EnvFn& env) {
    // A relative XDG_CONFIG_HOME is passed over, and HOME decides instead.
    if (auto v = support::non_blank(env, "XDG_CONFIG_HOME"); v && std::filesystem::path(*v).is_absolute())
        return std::filesystem::path(*v) / kAppIdentifier;
    if (auto home = support::non_blank(env, "HOME")) return std::filesystem::path(*home) / ".config" / kAppIdentifier;
    return kAppIdentifier;
}

std::filesystem::path app_data_dir() { return app_data_dir(support::process_env()); }

}  // namespace parlanto::app::constants
