#pragma once
// The system's words for an errno value, which the errors of the file, stored
// file and descriptor helpers (and their callers) are made with.
#include <string>

namespace parlanto::support {

// The system's text for an errno value ("No space left on device").
std::string errno_text(int e);

}  // namespace parlanto::support
