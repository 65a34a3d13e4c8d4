#pragma once
// The page-facing diagnostics routes of the service stand-in:
//
//   POST /v1/usage/events                       a telemetry batch; answers from the body: the same
//                                               requestId, every event accepted in order,
//                                               billableUsageRecorded false
//   POST /v1/diagnostics/reports/prepare        a report id and a relative upload URL on the upload
//                                               target (standin_upload.h) with a per-report
//                                               "x-diagnostic-upload-token"
//   PUT  /v1/diagnostics/uploads/bundle         the upload: token, Content-Length and the body's
//                                               SHA-256 must match the prepared report
//   POST /v1/diagnostics/reports/{id}/commit    submitted once the bundle arrived; a support request
//                                               id for signed-in reports
//   POST /__control/diagnostics                 faults for the routes above, each until changed:
//                                               {"billableUsageRecorded":bool, "retryAfter":text|null,
//                                                "usageDelayMs":n, "commitReportId":text|null}
//
// A request carrying a token the TokenGate does not accept gets 401; requests
// without a token pass (anonymous telemetry and reports). Every route needs an
// "x-device-id" of 64 hex digits. A scenario loaded afterwards replaces any of
// these routes to script faults (billable usage, retry-after, another report id).
#include <memory>

#include "standin.h"
#include "standin_auth.h"

namespace parlanto::standin {

class DiagnosticsService {
public:
    static std::shared_ptr<DiagnosticsService> install(ServiceStandin& standin, TokenGate& gate);

    struct Impl;
    explicit DiagnosticsService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace parlanto::standin
