// sanitize_text and sanitize_metadata on arbitrary bytes: never crash, always
// valid UTF-8 of at most 500 characters, no line breaks, no white space at
// either end unless the cap cut there, and metadata reduced to scalars of
// the allowed keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/sanitize.h"

using parlanto::diagnostics::PathMasks;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const PathMasks masks = {{"/tmp", "[TEMP]"}, {"/home/fuzz", "[HOME]"}, {"C:\\Users\\fz\\", "[HOME]"}};

    std::string out = parlanto::diagnostics::sanitize_text(input, masks);
    check(parlanto::diagnostics::is_valid_utf8(out));
    check(chars(out) <= 500);
    check(out.find_first_of("\r\n\t") == std::string::npos);
    // Folding drops leading and trailing white space; the cap that follows
    // may end the text on a space.
    check(out.empty() || (out.front() != ' ' && (out.back() != ' ' || chars(out) == 500)));

    // The same bytes as JSON metadata, when they parse.
    auto value = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
    if (!value.is_discarded()) {
        auto meta = parlanto::diagnostics::sanitize_metadata(value, masks);
        if (meta) {
            check(meta->is_object() && !meta->empty());
            for (auto& [k, v] : meta->items()) check(!v.is_structured());
            (void)meta->dump();
        }
    }
    return 0;
}
