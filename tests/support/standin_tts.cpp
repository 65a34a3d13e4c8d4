/*
 * Renders quiet tones as WAV files in memory and serves them, Base64-encoded, in the JSON envelope
 * of whole speech synthesis. For each request the handler picks a length, make_wav renders it,
 * tts_envelope works out the duration and encodes the bytes, and tts_reply wraps the result.
 * Between requests only the counter that picks the length changes.
 */
#include "standin_tts.h"

#include <atomic>
#include <cmath>
#include <memory>

#include "support/codec.h"

namespace parlanto::standin {

namespace {

// WAV fields are little-endian, so the low byte goes first whatever the host's order: 0x1234 is
// written as 0x34, 0x12.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string make_wav(double seconds, std::uint32_t sample_rate, std::uint16_t channels) {
    const auto frames = static_cast<std::uint32_t>(std::llround(seconds * sample_rate));
    const std::uint32_t data_size = frames * channels * 2u;
    std::string wav;
    wav.reserve(44 + data_size);
    wav += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes. One second
    // of mono at 24000 Hz has 48000 data bytes, a size field of 48036 and a file of 48044 bytes.
    put_u32(wav, 36 + data_size);
    wav += "WAVEfmt ";
    put_u32(wav, 16);
    put_u16(wav, 1);
    put_u16(wav, channels);
    put_u32(wav, sample_rate);
    put_u32(wav, sample_rate * channels * 2u);
    put_u16(wav, static_cast<std::uint16_t>(channels * 2u));
    put_u16(wav, 16);
    wav += "data";
    put_u32(wav, data_size);
    constexpr double kTwoPi = 6.283185307179586;
    for (std::uint32_t f = 0; f < frames; ++f) {
        auto v = static_cast<std::int16_t>(std::lround(3000.0 * std::sin(kTwoPi * 440.0 * f / sample_rate)));
        for (std::uint16_t c = 0; c < channels; ++c) put_u16(wav, static_cast<std::uint16_t>(v));
    }
    return wav;
}

nlohmann::json tts_envelope(const std::string& wav, std::uint32_t sample_rate) {
    std::uint64_t duration_ms = 0;
    // Expects the 44-byte header and mono 16-bit samples of make_wav: 48044 bytes at 24000 Hz give
    // 48000 * 1000 / 48000 = 1000 ms. The size test keeps the unsigned subtraction from wrapping.
    if (wav.size() >= 44) duration_ms = (wav.size() - 44) * 1000 / (2ull * sample_rate);
    return {
        {"result",
         {{"audio", support::base64_encode(wav)},
          {"audioFormat", "wav"},
          {"sampleRate", sample_rate},
          {"durationMs", duration_ms},
          {"provider", "standin"},
          {"model", "tone-1"}}},
        {"timing", {{"routeElapsedMs", 12}, {"providerElapsedMs", 9}}},
    };
}

Reply tts_reply(double seconds, std::uint32_t sample_rate) {
    return Reply::json(200, tts_envelope(make_wav(seconds, sample_rate), sample_rate));
}

Handler tts_synthesis_handler(std::vector<double> seconds) {
    // An empty list would make size() - 1 wrap in the handler, so it becomes a single length of
    // one second.
    if (seconds.empty()) seconds.push_back(1.0);
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto lengths = std::make_shared<const std::vector<double>>(std::move(seconds));
    return [next, lengths](const RecordedRequest&) {
        std::size_t i = next->fetch_add(1);
        if (i >= lengths->size()) i = lengths->size() - 1;
        return tts_reply((*lengths)[i]);
    };
}

void serve_tts_synthesis(ServiceStandin& standin, std::vector<double> seconds) {
    standin.on("POST", "/v1/tts/synthesize", tts_synthesis_handler(std::move(seconds)));
}

}  // namespace parlanto::standin
