#include "standin_upload.h"

#include <utility>

namespace parlanto::standin {

void add_upload_target(ServiceStandin& standin, UploadTargetOptions options) {
    // Copied out first, since the lambda's capture moves options away.
    std::string path = options.path;
    standin.on("PUT", std::move(path), [options = std::move(options)](const RecordedRequest& r) -> Reply {
        if (options.required_token && r.header("x-diagnostic-upload-token") != *options.required_token)
            return Reply::text(403, "<Error><Code>AccessDenied</Code></Error>", "application/xml");
        // A declared length that disagrees with the body is a broken upload.
        auto length = r.header("content-length");
        // A missing length is refused as well, so a chunked upload gets 400 even when its body is
        // whole.
        if (!length || *length != std::to_string(r.body.size()))
            return Reply::text(400, "<Error><Code>IncompleteBody</Code></Error>", "application/xml");
        Reply reply;
        reply.status = options.status;
        reply.headers.emplace_back("ETag", "\"standin\"");
        return reply;
    });
}

std::vector<RecordedRequest> upload_requests(const ServiceStandin& standin, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : standin.requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

}  // namespace parlanto::standin
