/*
 * Picks the locale text from the environment, asking LANG before LC_ALL.
 */
#include "app/platform_locale.h"

#include "support/utf8.h"

namespace parlanto::app::platform_locale {

std::string system_locale(const support::EnvFn& env) {
    for (const char* name : {"LANG", "LC_ALL"}) {
        auto v = env(name);
        // LANG=de_DE.UTF-8 comes back whole, with its encoding suffix.
        if (v && support::valid_utf8(*v)) return *v;
    }
    return "en-US";
}

std::string system_locale() { return system_locale(support::process_env()); }

}  // namespace parlanto::app::platform_locale
