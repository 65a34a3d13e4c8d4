/*
 * Builds a float WAV in memory, header fields first and sample bytes last, and can return it as
 * base64 text for callers that need a string payload.
 */
#pragma once
// Real WAV files for the playback tests: 32-bit float or 16-bit PCM.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/codec.h"

namespace parlanto::audio::test {

// Lowest byte first, as RIFF requires on any host: 0x12345678 becomes 78 56 34 12.
inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}
inline void put16(std::string& s, std::uint16_t v) {
    s += char(v & 0xff);
    s += char(v >> 8);
}

// A RIFF/WAVE file of 32-bit float samples (interleaved).
inline std::string float_wav(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
    std::string data;
    for (float f : samples) {
        std::uint32_t raw;
        // Copies the bit pattern; a cast would convert the value instead.
        std::memcpy(&raw, &f, 4);
        put32(data, raw);
    }
    std::string s = "RIFF";
    // Everything after this field: 4 for WAVE, 24 for the fmt chunk, 8 for the data header, then
    // the samples.
    put32(s, std::uint32_t(36 + data.size()));
    s += "WAVEfmt ";
    put32(s, 16);
    // Format code 3 marks IEEE float samples.
    put16(s, 3);
    put16(s, channels);
    put32(s, rate);
    put32(s, rate * channels * 4);
    put16(s, std::uint16_t(channels * 4));
    put16(s, 32);
    s += "data";
    put32(s, std::uint32_t(data.size()));
    return s + data;
}

inline std::string float_wav_b64(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
    return support::base64_encode(float_wav(rate, channels, samples));
}

}  // namespace parlanto::audio::test
