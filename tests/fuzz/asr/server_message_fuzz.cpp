// The reader of the recognition service's messages, and what the client
// builds from a transcript.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infra/asr/asr_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlanto::infra::asr;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = parse_server_message(text);
    if (!msg) return 0;
    if (auto* t = std::get_if<RemoteAsrTranscriptMessage>(&*msg)) {
        auto r = remote_event_to_asr_result(*t);
        (void)r;
    } else if (auto* e = std::get_if<RemoteAsrProviderError>(&*msg)) {
        (void)remote_asr_error_message(*e);
    }
    return 0;
}
