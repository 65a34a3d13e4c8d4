/*
 * Sends one prepared bundle to a target supplied from outside. The target is validated before the
 * bundle is looked up, then a blocking job reads the bundle into memory and makes the connection,
 * and the coroutine resumes to send the PUT and judge the status. Each stage ends the upload with
 * its own error text. Transport errors have the URL removed before they are returned.
 */
#include "diagnostics/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "diagnostics/bundle.h"
#include "support/http_headers.h"
#include "support/stored_file.h"

namespace parlanto::diagnostics {

namespace {

// A bundle holds at most kBundleTailBytes of the event log and of each of
// three log files, and its manifest; anything far larger is no bundle of
// ours.
constexpr std::size_t kMaxUploadBundleBytes = 16u << 20;

// Only A to Z change; other bytes, including those of non-ASCII characters, pass through, so the
// result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Replaces every occurrence of `secret` in `text`.
void redact(std::string& text, std::string_view secret) {
    // An empty search text matches at every position, so without this return the marker would be
    // inserted without end.
    if (secret.empty()) return;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
        text.replace(pos, secret.size(), "[REDACTED]");
        // Steps over the 10 characters of the marker just written, so that a secret which occurs
        // inside the marker is not replaced again.
        pos += 10;
    }
}

struct PreparedUpload {
    std::string body;
    std::unique_ptr<UploadConnection> connection;
};

// Off the async threads: the bundle's bytes and a client for the request.
Result<PreparedUpload> prepare_request(const fs::path& path, const UploadOptions& options) {
    // The size limit is 16 << 20 bytes, which is 16 MiB; the whole bundle is held in memory as the
    // request body.
    auto bytes = support::read_stored_file(path, kMaxUploadBundleBytes);
    if (!bytes) return err(fmt::format("open diagnostic upload bundle: {}", bytes.error().reason));
    PreparedUpload out;
    out.body = std::move(*bytes);

    if (!options.sender) return err("build diagnostic upload client: no HTTP client");
    auto connection = options.sender(options.timeout);
    if (!connection) return err(fmt::format("build diagnostic upload client: {}", connection.error()));
    out.connection = std::move(*connection);
    return out;
}

}  // namespace

bool is_allowed_upload_header(std::string_view name) {
    std::string lower = ascii_lower(name);
    return lower == "content-type" || lower == "x-diagnostic-upload-token" || lower.starts_with("x-amz-");
}

bool is_s3_host(std::string_view host, std::string_view s3_endpoint_domain) {
    std::string h = ascii_lower(host);
    if (h.empty() || s3_endpoint_domain.empty()) return false;
    // The leading dot makes the domain match at a label boundary: "b.s3.amazonaws.com" passes this
    // test, "xamazonaws.com" does not.
    std::string suffix = ".";
    suffix += ascii_lower(s3_endpoint_domain);
    if (!h.ends_with(suffix)) return false;
    // The domain alone is not enough, since it serves other hosts too: "s3.amazonaws.com" and
    // "b.s3-x.amazonaws.com" pass, "ec2.amazonaws.com" fails.
    return h.starts_with("s3.") || h.find(".s3.") != std::string::npos || h.find(".s3-") != std::string::npos;
}

bool same_origin(const support::Url& url, std::string_view other) {
    auto o = support::parse_url(other);
    if (!o) return false;
    return url.scheme == o->scheme && url.host == o->host && url.effective_port() == o->effective_port();
}

Result<UploadTarget> validate_upload_target(std::string_view url, std::string_view method, const UploadHeaders& headers,
                                            const std::optional<std::string>& api_base_url,
                                            std::string_view s3_endpoint_domain) {
    if (ascii_lower(method) != "put") return err("diagnostic upload method must be PUT");

    auto parsed = support::parse_url(url);
    if (!parsed || !parsed->username.empty() || !parsed->password.empty() || parsed->fragment)
        return err("diagnostic upload url is invalid");

    // The API origin is taken with whatever scheme and port the base URL has. The HTTPS and
    // no-port conditions below bind only the storage hosts.
    bool api_origin = api_base_url && same_origin(*parsed, *api_base_url);
    if (!api_origin) {
        bool storage =
            parsed->scheme == "https" && !parsed->port && is_s3_host(parsed->host.value_or(""), s3_endpoint_domain);
        if (!storage) return err("diagnostic upload host is not allowed");
    }

    // The "x-amz-" prefix leaves the rest of a name open, so the name's syntax is checked as well
    // as the list. The first bad header refuses the whole target.
    for (const auto& [name, value] : headers) {
        if (!is_allowed_upload_header(name) || !support::valid_header_name(name))
            return err(fmt::format("diagnostic upload header is not allowed: {}", name));
        if (!support::valid_header_value(value))
            return err(fmt::format("diagnostic upload header value is not allowed: {}", name));
    }
    return UploadTarget{std::move(*parsed), headers};
}

runtime::Task<Status> upload_bundle(DiagnosticsState state, std::string bundle_id, std::string url, std::string method,
                                    UploadHeaders headers, UploadOptions options) {
    auto target = validate_upload_target(url, method, headers, options.api_base_url, options.s3_endpoint_domain);
    if (!target) co_return err(target.error());

    auto path = upload_bundle_path(state, bundle_id);
    if (!path) co_return err("diagnostic upload bundle was not found");

    // The job owns copies of the path and options, because it runs outside this coroutine's
    // thread.
    auto job = [path = *path, options] { return prepare_request(path, options); };
    Result<PreparedUpload> prepared = co_await runtime::run_blocking(std::move(job));
    if (!prepared) co_return err(prepared.error());

    // Kept apart from the request, which is moved into put(), because the redaction below still
    // needs the text.
    std::string request_url = target->url.serialize();
    UploadRequest request;
    request.url = request_url;
    for (const auto& [name, value] : target->headers) request.headers.emplace_back(name, value);
    request.body = std::move(prepared->body);

    // Only the status matters; the reply body is not read.
    auto status = co_await prepared->connection->put(std::move(request));
    if (!status) {
        std::string text = status.error();
        // Whole URLs go first, then the bare query. In the other order the query's replacement
        // would break the match of the full URL and leave its host and path in the text. Both the
        // serialized and the given form are covered, as they can differ.
        redact(text, request_url);
        redact(text, url);
        if (target->url.query) redact(text, *target->url.query);
        co_return err(fmt::format("send diagnostic bundle: {}", text));
    }
    if (*status < 200 || *status > 299)
        co_return err(fmt::format("diagnostic bundle upload failed with HTTP {}", *status));
    co_return Status{};
}

}  // namespace parlanto::diagnostics
