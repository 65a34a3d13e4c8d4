// The renderer's control-line readers on both sides: whatever parses writes
// back to a line that parses to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio_platform/macos/renderer_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlanto::audio_platform::macos::renderer;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    if (auto c = parse_command(line)) {
        try {
            auto again = parse_command(encode_command(*c));
            if (!again || !(*again == *c)) std::abort();
        } catch (const std::exception&) {
            // A token that is not UTF-8 cannot be written; the writer reports it.
        }
    }
    if (auto e = parse_event(line)) {
        try {
            auto again = parse_event(encode_event(*e));
            if (!again || !(*again == *e)) std::abort();
        } catch (const std::exception&) {}
    }
    return 0;
}
