// The update channel's unsigned inputs from arbitrary bytes: the input is
// split at the first NUL into a .minisig text and a release document.
// Invariants: an accepted signature has a one-line trusted comment and a
// version token without blanks; an accepted release offers an https package
// and a version equal to itself; version order is antisymmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/shell/updater.h"

namespace up = parlanto::platform::shell::updater;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nul = input.find('\0');
    std::string_view sig_text = input.substr(0, nul);
    std::string_view release_text = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

    if (auto sig = up::parse_signature(sig_text)) {
        check(sig->trusted_comment.find('\n') == std::string::npos);
        if (auto v = up::signed_version(sig->trusted_comment)) {
            check(!v->empty());
            check(v->find_first_of(" \t") == std::string::npos);
        }
    }
    (void)up::parse_public_key(sig_text);

    if (auto r = up::parse_release(release_text, "linux-x86_64")) {
        check(r->url.rfind("https://", 0) == 0);
        auto self = up::compare_versions(r->version, r->version);
        check(self && *self == 0);
        auto a = up::compare_versions(r->version, "1.0.1");
        auto b = up::compare_versions("1.0.1", r->version);
        check(a && b && *a == -*b);
        (void)up::parse_signature(r->signature);
    }
    return 0;
}
