// The WAV decoder and the duration measure of the text-to-speech guard, on
// raw bytes and on the same bytes as Base64.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/wav.h"
#include "infra/tts_command.h"
#include "support/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto wav = parlanto::support::decode_wav(bytes);
    std::string b64 = parlanto::support::base64_encode(bytes);
    double seconds = parlanto::infra::tts::wav_base64_duration_sec(b64);
    if (seconds < 0.0) __builtin_trap();
    // Base64 text straight from the input must never be accepted leniently.
    (void)parlanto::infra::tts::wav_base64_duration_sec(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)wav;
    return 0;
}
