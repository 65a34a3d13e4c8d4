// The NDJSON decoder of streamed speech: the input is cut into lines as the
// client cuts the body; the first byte picks synthesis or speech mode and
// whether a glossary was sent. No input may crash it, and its state must stay
// consistent with what it accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "infra/tts_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlanto::infra::tts::streaming;
    if (size == 0) return 0;
    const bool speech = data[0] & 1;
    const bool glossary = data[0] & 2;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    Decoder decoder("req_desktop_tts_1_1", speech, glossary);
    std::uint64_t chunks = 0;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.size() > kMaxLineBytes) return 0;
        auto event = decoder.event(line);
        if (!event) return 0;
        if (auto* audio = std::get_if<AudioEvent>(&*event)) {
            if (audio->samples.empty() || audio->samples.size() > kMaxChunkBytes / 4) std::abort();
            if (audio->seq != chunks++) std::abort();
        } else if (auto* done = std::get_if<DoneEvent>(&*event)) {
            if (done->chunks != chunks || chunks == 0) std::abort();
            return 0;
        }
        if (decoder.next_seq() != chunks) std::abort();
    }
    return 0;
}
