#pragma once
// The network side of a diagnostics bundle upload: one HTTP client per
// upload (system resolver, no redirects followed).
#include "diagnostics/upload.h"

namespace parlanto::infra {

diagnostics::UploadSender bundle_upload_sender();

}  // namespace parlanto::infra
