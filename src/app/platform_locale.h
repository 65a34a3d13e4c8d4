#pragma once
#include <string>

#include "support/env.h"

namespace parlanto::app::platform_locale {

// LANG if set and valid text (also when empty), else LC_ALL under the same
// rule, else "en-US". Returned unchanged.
std::string system_locale(const support::EnvFn& env);
std::string system_locale();

}  // namespace parlanto::app::platform_locale
