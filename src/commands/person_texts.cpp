#include "commands/person_texts.h"

namespace parlanto::commands {

Error make_person_error(std::string_view code, std::string_view text, std::vector<ErrorDetail> details) {
    std::string filled;
    std::size_t next = 0;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find("{}", from);
        filled.append(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        if (next < details.size()) filled.append(details[next++].text);
        from = at + 2;
    }
    return Error(std::move(filled), code, std::move(details));
}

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
