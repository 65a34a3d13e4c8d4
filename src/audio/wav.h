#pragma once
// RIFF/WAVE decoding of 16-bit integer and 32-bit float PCM, from file bytes
// or from Base64 text (standard alphabet, canonical padding, nothing else).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace parlanto::audio {

inline constexpr std::string_view kNotAWav = "不是有效的 WAV 文件";
inline constexpr std::string_view kFmtIncomplete = "WAV fmt 块数据不完整";
inline constexpr std::string_view kNoDataChunk = "WAV 中没有 data 块";

struct DecodedWav {
    std::vector<float> samples;  // interleaved; counts values, not frames
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Decodes the first "data" chunk with the last "fmt " chunk before it. A
// "data" chunk that claims more bytes than follow is cut to the bytes
// present; a trailing partial sample is ignored. Errors: the texts above and
// "不支持的 WAV 格式: format={}, bits={}".
Result<DecodedWav> decode_wav(std::span<const std::uint8_t> bytes);
// Base64-decodes then decodes; a Base64 fault fails with
// "Base64 解码失败: {}". Logs "[audio] play_wav: rate=.., channels=.., samples=..".
Result<DecodedWav> decode_wav_base64(std::string_view text);

// Linear interpolation between sample rates and channel counts, interleaved
// in and out. Mono becomes stereo by repeating the channel, stereo becomes
// mono by keeping the first; the last input frame is held at the end. Equal
// rates and channel counts give a copy; a source rate of 0 gives nothing.
std::vector<float> resample(std::span<const float> samples, std::uint32_t source_rate, std::uint32_t target_rate,
                            std::uint16_t source_channels, std::uint16_t target_channels);
// The number of values `resample` answers for these arguments (to bound it
// before allocating).
std::uint64_t resampled_len(std::size_t samples, std::uint32_t source_rate, std::uint32_t target_rate,
                            std::uint16_t source_channels, std::uint16_t target_channels);

}  // namespace parlanto::audio
