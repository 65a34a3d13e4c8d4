/*
 * Copies the system's text for an errno value into a string.
 */
#include "support/errno_text.h"

#include <cstring>

namespace parlanto::support {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace parlanto::support
