#pragma once
// Text split into lines.
#include <string_view>
#include <vector>

namespace parlanto::support {

// The lines of `text` at each "\n", a "\r" just before it dropped; nothing
// follows a final "\n", and a last line without one is kept as it stands.
// The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace parlanto::support
