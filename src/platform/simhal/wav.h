#pragma once
// Minimal WAV reading and writing for SimHAL's sources and tools: PCM 8, 16,
// 24 and 32-bit integers and 32-bit float in, 16-bit PCM or 32-bit float out.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/result.h"

namespace parlanto::platform::simhal {

struct WavData {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;  // interleaved
};

Result<WavData> read_wav(const std::filesystem::path& path);
Result<WavData> parse_wav(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> encode_wav(const WavData& wav, bool float32);
Status write_wav(const std::filesystem::path& path, const WavData& wav, bool float32 = false);

}  // namespace parlanto::platform::simhal
