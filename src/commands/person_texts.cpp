/*
 * Puts the capture code and kind's name before an error's text, keeping its code and details.
 */
#include "commands/person_texts.h"

namespace parlanto::commands {

Error capture_error(ErrorKind kind, const Error& row) {
    const std::string_view name = error_kind_name(kind);
    return Error(fmt::format("AUDIO_CAPTURE_ERROR: {}: {}", name, row.text()), row.code(), row.details(), kind);
}

}  // namespace parlanto::commands
