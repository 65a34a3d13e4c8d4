#include "commands/person_texts.h"

namespace parlanto::commands {

std::string_view capture_failure_kind(CaptureFailure kind) {
    switch (kind) {
        case CaptureFailure::TargetExited: return "target_exited";
        case CaptureFailure::Cancelled: return "cancelled";
        case CaptureFailure::Stopped: return "stopped";
    }
    return "stopped";
}

Error capture_error(CaptureFailure kind, const Error& row) {
    const std::string_view name = capture_failure_kind(kind);
    return Error(fmt::format("AUDIO_CAPTURE_ERROR: {}: {}", name, row.text()), row.code(), row.details(), name);
}

}  // namespace parlanto::commands
