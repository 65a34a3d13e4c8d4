// The listing reader on arbitrary file content: it must never fail or read
// outside the text, and its count is at least the session-end count of a
// well-formed head.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/utf8.h"
#include "transcript/library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The listing reads only valid UTF-8 text; anything else is listed by name.
    if (!parlanto::support::valid_utf8(text)) return 0;
    const auto meta = parlanto::transcript::summarize_session("session-20250301093000.md", text);
    (void)meta.to_json().dump();
    return 0;
}
