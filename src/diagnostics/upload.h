#pragma once
// Upload of a prepared diagnostics bundle to a target the web UI obtained
// from the service. The target comes from outside, so only a narrow set is
// admitted: a PUT, to the service's own API origin or to an HTTPS endpoint of
// the object-storage provider, without credentials or fragment in the URL,
// with only the headers such an upload needs and no control characters in
// their values. Redirects are not followed, and no error text carries the
// (possibly signed) URL.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "runtime/runtime.h"
#include "support/result.h"
#include "support/url.h"

namespace parlanto::diagnostics {

// The object-storage provider's S3 endpoint domain.
inline constexpr std::string_view kDefaultS3EndpointDomain = "amazonaws.com";
inline constexpr std::chrono::seconds kUploadTimeout{90};

using UploadHeaders = std::map<std::string, std::string>;

// One PUT of a bundle as it goes out.
struct UploadRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The network side of one upload: sends the PUT without following redirects
// and yields the reply's HTTP status (its body is not read), or the
// transport's error text.
class UploadConnection {
public:
    virtual ~UploadConnection() = default;
    virtual runtime::Task<Result<unsigned>> put(UploadRequest request) = 0;
};

// Makes the connection of one upload, bounded by `timeout` as a whole; called
// off the async threads. The service-client layer provides it
// (infra::bundle_upload_sender), so this folder needs no HTTP client.
using UploadSender = std::function<Result<std::unique_ptr<UploadConnection>>(std::chrono::milliseconds timeout)>;

struct UploadTarget {
    support::Url url;
    UploadHeaders headers;
};

struct UploadOptions {
    // The service's API base URL, when the deployment configuration has been
    // resolved. Without it only object-storage URLs pass.
    std::optional<std::string> api_base_url{};
    std::string s3_endpoint_domain = std::string(kDefaultS3EndpointDomain);
    std::chrono::milliseconds timeout = kUploadTimeout;
    // Required: without it every upload fails before anything is sent.
    UploadSender sender;
};

// True when the header name may be sent: "content-type",
// "x-diagnostic-upload-token" or any "x-amz-" name, in any letter case.
bool is_allowed_upload_header(std::string_view name);

// Host of the object-storage provider: ends with "." + domain and begins with
// "s3." or contains ".s3." or ".s3-" (ASCII case ignored).
bool is_s3_host(std::string_view host, std::string_view s3_endpoint_domain = kDefaultS3EndpointDomain);

// Same scheme, host and effective port; a URL that does not parse is never
// the same origin.
bool same_origin(const support::Url& url, std::string_view other);

// Errors: "diagnostic upload method must be PUT", "diagnostic upload url is
// invalid", "diagnostic upload host is not allowed", "diagnostic upload header
// is not allowed: {name}", "diagnostic upload header value is not allowed: {name}".
Result<UploadTarget> validate_upload_target(std::string_view url, std::string_view method, const UploadHeaders& headers,
                                            const std::optional<std::string>& api_base_url,
                                            std::string_view s3_endpoint_domain = kDefaultS3EndpointDomain);

// Body of upload_diagnostic_bundle: validates the target, then PUTs the
// bundle registered under `bundle_id`. The bundle and its registration stay
// in place whatever happens.
runtime::Task<Status> upload_bundle(DiagnosticsState state, std::string bundle_id, std::string url, std::string method,
                                    UploadHeaders headers, UploadOptions options);

}  // namespace parlanto::diagnostics
