#pragma once
// Replacing a file the user chose (exports): written beside the target and
// renamed over it like write_atomic, but an existing regular file keeps its
// mode, and its owner and group where this user may set them; `new_mode`
// (less the umask) applies only when the target does not exist yet.
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace parlanto::support {

Status replace_file_keeping_mode(const std::filesystem::path& target, std::string_view bytes, unsigned new_mode = 0666);

}  // namespace parlanto::support
