#pragma once
// Binds the diagnostics bundle commands of the web UI to the dispatcher:
//   export_diagnostic_bundle           sync   path: text
//   prepare_diagnostic_upload_bundle   sync   none
//   delete_diagnostic_upload_bundle    sync   bundleId: text
//   upload_diagnostic_bundle           async  bundleId, url, method: text; headers: map
// All four run on the registered DiagnosticsState.
#include "app/dispatcher.h"
#include "diagnostics/upload.h"

namespace parlanto::diagnostics {

// `options` supplies the upload's fixed settings (S3 endpoint domain,
// time-out, resolver); its API base URL is taken from the resolved
// deployment configuration at each call.
void bind_bundle_commands(app::Dispatcher& d, UploadOptions options = {});

}  // namespace parlanto::diagnostics
