// The transcript reader of the recap: any bytes (a session file, damaged or
// not) give a session whose segments are numbered densely from 1, whose
// texts are valid UTF-8 of at most 800 characters, and whose JSON form
// writes without error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recap/transcript_parse.h"
#include "text/unicode.h"

using namespace parlanto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Files that are not UTF-8 are refused before the reader sees them.
    if (!text::is_valid_utf8(bytes)) return 0;
    auto session = recap::parse_transcript_text("fuzz.md", bytes);
    if (session.segment_count < session.segments.size()) __builtin_trap();
    for (std::size_t i = 0; i < session.segments.size(); ++i) {
        const auto& s = session.segments[i];
        if (s.index != i + 1) __builtin_trap();
        if (s.original.empty() && s.translated.empty()) __builtin_trap();
        for (const auto* t : {&s.original, &s.translated}) {
            if (!text::is_valid_utf8(*t) || text::char_count(*t) > recap::kSegmentTextChars) __builtin_trap();
        }
        if (s.direction != "speak" && s.direction != "listen") __builtin_trap();
    }
    (void)recap::to_json(session).dump();
    return 0;
}
