#pragma once
// An upload target on the service stand-in, standing for the service's own
// diagnostics upload path or a pre-signed object-storage URL: it accepts PUTs
// to one path (any query), optionally checks an upload token header, and
// answers a chosen status. Bodies and headers are kept by the stand-in's
// request record.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin.h"

namespace parlanto::standin {

inline constexpr std::string_view kUploadTargetPath = "/v1/diagnostics/uploads/bundle";

struct UploadTargetOptions {
    std::string path = std::string(kUploadTargetPath);
    // Answer to an accepted upload.
    unsigned status = 200;
    // When set, an upload whose "x-diagnostic-upload-token" differs gets 403.
    std::optional<std::string> required_token{};
};

// Registers (or replaces) the target's route.
void add_upload_target(ServiceStandin& standin, UploadTargetOptions options = {});

// The recorded requests to the target's path, in arrival order.
std::vector<RecordedRequest> upload_requests(const ServiceStandin& standin, std::string_view path = kUploadTargetPath);

}  // namespace parlanto::standin
