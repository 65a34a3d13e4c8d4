/*
 * Turns RIFF/WAVE bytes into interleaved float samples. The decoder walks the chunk list once,
 * keeps the latest format fields in locals, and converts the first data chunk it meets with them,
 * so the format has to come before the data. The Base64 entry point adds text decoding in front
 * and a log line on success.
 */
#include "support/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/codec.h"
#include "support/console.h"

namespace parlanto::support {

namespace {

// Little-endian on a host of either byte order; the caller must have checked that at + 1 lies
// inside b.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The error of one of the reader's rows.
Error wav_error(const WavText& row, std::vector<ErrorDetail> details = {}) {
    return row_error(row.code, row.text, std::move(details));
}

bool id_is(std::span<const std::uint8_t> b, std::size_t at, const char (&id)[5]) {
    return std::memcmp(b.data() + at, id, 4) == 0;
}

Result<std::vector<float>> decode_samples(std::span<const std::uint8_t> data, std::uint16_t format,
                                          std::uint16_t bits) {
    std::vector<float> out;
    if (format == 1 && bits == 16) {
        out.resize(data.size() / 2);
        // Scaling by 1/32768 maps -32768 to -1.0 and 32767 to just under 1.0.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<float>(static_cast<std::int16_t>(u16_at(data, i * 2))) * (1.0f / 32768.0f);
        return out;
    }
    if (format == 3 && bits == 32) {
        out.resize(data.size() / 4);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The bits are assembled first and then copied, so the alignment of the input does not
            // matter and values are neither scaled nor clamped.
            std::uint32_t raw = u32_at(data, i * 4);
            std::memcpy(&out[i], &raw, sizeof raw);
        }
        return out;
    }
    return err(wav_error(kWavFormatUnsupported, {{std::to_string(format), {}}, {std::to_string(bits), {}}}));
}

}  // namespace

Result<DecodedWav> decode_wav(std::span<const std::uint8_t> bytes) {
    const std::size_t len = bytes.size();
    if (len < 44 || !id_is(bytes, 0, "RIFF") || !id_is(bytes, 8, "WAVE")) return err(wav_error(kWavInvalid));
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    // Offsets are 64-bit: a chunk size near 4 GiB must not wrap around.
    std::uint64_t header = 12;
    // Each pass starts with header + 8 <= len, held at first by the 44-byte minimum and later by
    // the check at the bottom, so the chunk id and size can be read.
    for (;;) {
        const std::uint64_t data_start = header + 8;
        const std::uint32_t size = u32_at(bytes, static_cast<std::size_t>(header + 4));
        if (id_is(bytes, static_cast<std::size_t>(header), "fmt ")) {
            // 8 bytes of chunk header plus the 16 bytes of fields read here; the chunk's own size
            // is not consulted.
            if (header + 24 > len) return err(wav_error(kWavFmtIncomplete));
            const auto at = static_cast<std::size_t>(data_start);
            format = u16_at(bytes, at);
            channels = u16_at(bytes, at + 2);
            rate = u32_at(bytes, at + 4);
            bits = u16_at(bytes, at + 14);
        } else if (id_is(bytes, static_cast<std::size_t>(header), "data")) {
            const std::uint64_t available = std::min<std::uint64_t>(size, len - data_start);
            if (available == 0) return err(wav_error(kWavNoData));
            // With no fmt chunk seen yet, format and bits are still 0 and the conversion fails as
            // unsupported.
            auto samples = decode_samples(
                bytes.subspan(static_cast<std::size_t>(data_start), static_cast<std::size_t>(available)), format, bits);
            if (!samples) return err(samples.error());
            return DecodedWav{std::move(*samples), rate, channels};
        }
        // Chunks are padded to an even length: a size of 5 moves on by 6 bytes.
        header = data_start + size + (size & 1u);
        if (header + 8 > len) return err(wav_error(kWavNoData));
    }
}

Result<DecodedWav> decode_wav_base64(std::string_view text) {
    auto bytes = support::base64_decode(text);
    if (!bytes) return err(wav_error(kBase64DecodeFailed, {{bytes.error(), {}}}));
    auto wav = decode_wav(*bytes);
    if (!wav) return wav;
    console::out("[audio] play_wav: rate={}, channels={}, samples={}", wav->sample_rate, wav->channels,
                 wav->samples.size());
    return wav;
}

}  // namespace parlanto::support
