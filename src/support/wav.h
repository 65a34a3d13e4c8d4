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
// (commands/person_texts.h, above this folder): the catalogue takes these
// rows as they are written here, and each error is made from its row, with
// the row's code, its "{}" filled with the details in order. The
// dispatcher suite makes every row of kWavTexts from a real input and holds
// it to the catalogue's own making of that row.
struct WavText {
    std::string_view code;
    std::string_view text;
};
inline constexpr WavText kWavInvalid = {"WAV_INVALID", "不是有效的 WAV 文件"};
inline constexpr WavText kWavFmtIncomplete = {"WAV_FMT_INCOMPLETE", "WAV fmt 块数据不完整"};
inline constexpr WavText kWavNoData = {"WAV_NO_DATA", "WAV 中没有 data 块"};
inline constexpr WavText kWavFormatUnsupported = {"WAV_FORMAT_UNSUPPORTED", "不支持的 WAV 格式: format={}, bits={}"};
inline constexpr WavText kBase64DecodeFailed = {"BASE64_DECODE_FAILED", "Base64 解码失败: {}"};
// Every text the reader makes.
inline constexpr WavText kWavTexts[] = {kWavInvalid, kWavFmtIncomplete, kWavNoData, kWavFormatUnsupported,
                                        kBase64DecodeFailed};

struct DecodedWav {
    std::vector<float> samples;  // interleaved; counts values, not frames
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Decodes the first "data" chunk with the last "fmt " chunk before it. A
// "data" chunk that claims more bytes than follow is cut to the bytes
// present; a trailing partial sample is ignored. Errors: the rows above but
// the Base64 one.
Result<DecodedWav> decode_wav(std::span<const std::uint8_t> bytes);
// Base64-decodes then decodes; a Base64 fault fails with kBase64DecodeFailed
// (the decoder's words its detail). Logs "[audio] play_wav: rate=.., channels=.., samples=..".
Result<DecodedWav> decode_wav_base64(std::string_view text);

}  // namespace parlanto::support
