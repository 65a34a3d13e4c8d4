#pragma once
// Binds the diagnostics bundle commands of the web UI to the dispatcher:
//   export_diagnostic_bundle           sync   path: text
//   prepare_diagnostic_upload_bundle   sync   none
//   delete_diagnostic_upload_bundle    sync   bundleId: text
//   upload_diagnostic_bundle           async  bundleId, url, method: text; headers: map
// All four run on the registered DiagnosticsState.
#include <functional>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "diagnostics/upload.h"

namespace parlanto::diagnostics {

// The API base URL of the resolved deployment configuration, asked at each
// upload; none while no configuration is resolved.
using ApiBaseUrlLookup = std::function<std::optional<std::string>()>;

// `options` supplies the upload's fixed settings (S3 endpoint domain,
// time-out, resolver); its API base URL is replaced at each call by what
// `api_base_url` answers (an empty lookup answers none).
void bind_bundle_commands(parlanto::commands::Dispatcher& d, ApiBaseUrlLookup api_base_url, UploadOptions options = {});

}  // namespace parlanto::diagnostics
