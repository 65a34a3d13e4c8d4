#pragma once
// RIFF/WAVE decoding of 16-bit integer and 32-bit float PCM, from file bytes
// or from Base64 text (standard alphabet, canonical padding, nothing else).
// Shared by the synthesis client (whole-WAV answers) and audio playback.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace parlanto::support {

// The reader's errors are rows of the catalogue of person-facing texts
// (commands/person_texts.h, above this folder): each is made here with the
// row's code and words, which the catalogue's tests hold equal.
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

}  // namespace parlanto::support
