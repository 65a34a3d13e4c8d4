/*
 * Sends arbitrary bytes through the URL parser and serialiser twice, comparing the two serialised
 * texts rather than the input, so a spelling that parsing normalises does not trap.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/url.h"

// Parsing is idempotent: a parsed URL's serialisation parses to itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = parlanto::support::parse_url(text);
    if (!url) return 0;
    auto s = url->serialize();
    auto again = parlanto::support::parse_url(s);
    if (!again || again->serialize() != s) __builtin_trap();
    (void)url->origin();
    (void)url->request_target();
    return 0;
}
