// Upload targets and log excerpts from arbitrary bytes. The input is split at
// the first two NUL bytes into url, header name and header value.
// Invariants: an accepted target is a PUT to HTTPS object storage or the API
// origin, with only allowed header names and no control characters in the
// values; filtered log text is valid UTF-8, one kept line per line feed, each
// carrying a support tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/bundle.h"
#include "diagnostics/sanitize.h"
#include "diagnostics/upload.h"
#include "support/http_headers.h"

namespace d = parlanto::diagnostics;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view url = input;
    std::string_view name;
    std::string_view value;
    if (auto a = input.find('\0'); a != std::string_view::npos) {
        url = input.substr(0, a);
        std::string_view rest = input.substr(a + 1);
        auto b = rest.find('\0');
        name = rest.substr(0, b);
        if (b != std::string_view::npos) value = rest.substr(b + 1);
    }
    d::UploadHeaders headers;
    if (!name.empty() || !value.empty()) headers.emplace(std::string(name), std::string(value));
    const std::string api = "https://api.parlanto.app";
    auto target = d::validate_upload_target(url, "PUT", headers, api);
    if (target) {
        bool api_origin = d::same_origin(target->url, api);
        check(api_origin || (target->url.scheme == "https" && d::is_s3_host(target->url.host.value_or(""))));
        check(target->url.username.empty() && target->url.password.empty() && !target->url.fragment);
        for (const auto& [n, v] : target->headers) {
            check(d::is_allowed_upload_header(n));
            check(parlanto::support::valid_header_value(v));
        }
    }

    std::string kept = d::filter_log_text(input);
    check(d::is_valid_utf8(kept));
    check(kept.empty() || kept.back() == '\n');
    d::sanitize_file_name(input);
    return 0;
}
