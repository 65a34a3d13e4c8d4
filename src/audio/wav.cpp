/*
 * Turns WAV bytes into interleaved float samples and converts such samples between rates and
 * channel counts. decode_wav walks the chunk list, keeps the fields of the latest "fmt " chunk and
 * hands the first "data" chunk to decode_samples; the Base64 entry only decodes the text before
 * taking the same path. The resampling half keeps no state and is separate from decoding:
 * resampled_len and resample share output_frames and the same early exits, so the announced length
 * and the produced length agree.
 */
#include "audio/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "support/codec.h"
#include "support/console.h"

namespace parlanto::audio {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    // Little-endian: bytes 34 12 (hex) give 0x1234. The caller must make sure that at + 1 is
    // inside the span.
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 as
    // an int would reach the sign bit.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The array bound of 5 is four characters plus the terminator; only the four are compared. The
// caller guarantees that they lie inside the span.
bool id_is(std::span<const std::uint8_t> b, std::size_t at, const char (&id)[5]) {
    return std::memcmp(b.data() + at, id, 4) == 0;
}

Result<std::vector<float>> decode_samples(std::span<const std::uint8_t> data, std::uint16_t format,
                                          std::uint16_t bits) {
    std::vector<float> out;
    // The cast to int16 restores the sign before scaling: 0xC000 becomes -16384 and then -0.5.
    // Results run from -1.0 to just under 1.0.
    if (format == 1 && bits == 16) {
        out.resize(data.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<float>(static_cast<std::int16_t>(u16_at(data, i * 2))) * (1.0f / 32768.0f);
        return out;
    }
    if (format == 3 && bits == 32) {
        out.resize(data.size() / 4);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The bits are assembled as little-endian and copied unchanged, so float samples are
            // neither scaled nor clamped.
            std::uint32_t raw = u32_at(data, i * 4);
            std::memcpy(&out[i], &raw, sizeof raw);
        }
        return out;
    }
    // A "data" chunk with no "fmt " chunk before it also ends here, with format=0 and bits=0.
    return err(fmt::format("不支持的 WAV 格式: format={}, bits={}", format, bits));
}

}  // namespace

Result<DecodedWav> decode_wav(std::span<const std::uint8_t> bytes) {
    const std::size_t len = bytes.size();
    // The minimum of 44 bytes also covers the first chunk header, read at offsets 12 to 19 before
    // any check inside the loop.
    if (len < 44 || !id_is(bytes, 0, "RIFF") || !id_is(bytes, 8, "WAVE")) return err(std::string(kNotAWav));
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    // Offsets are 64-bit: a chunk size near 4 GiB must not wrap around.
    std::uint64_t header = 12;
    for (;;) {
        const std::uint64_t data_start = header + 8;
        const std::uint32_t size = u32_at(bytes, static_cast<std::size_t>(header + 4));
        if (id_is(bytes, static_cast<std::size_t>(header), "fmt ")) {
            // The 8-byte chunk header plus 16 body bytes; the last field read below ends exactly
            // at header + 24.
            if (header + 24 > len) return err(std::string(kFmtIncomplete));
            const auto at = static_cast<std::size_t>(data_start);
            format = u16_at(bytes, at);
            channels = u16_at(bytes, at + 2);
            rate = u32_at(bytes, at + 4);
            bits = u16_at(bytes, at + 14);
        } else if (id_is(bytes, static_cast<std::size_t>(header), "data")) {
            // data_start never exceeds len here, so the subtraction cannot wrap. With len 1044,
            // data_start 44 and a claimed size of 0xFFFFFFFF, 1000 bytes are used.
            const std::uint64_t available = std::min<std::uint64_t>(size, len - data_start);
            if (available == 0) return err(std::string(kNoDataChunk));
            auto samples = decode_samples(
                bytes.subspan(static_cast<std::size_t>(data_start), static_cast<std::size_t>(available)), format, bits);
            if (!samples) return err(samples.error());
            return DecodedWav{std::move(*samples), rate, channels};
        }
        // Chunks are padded to even length: a chunk at 36 with size 5 puts the next header at 36 +
        // 8 + 5 + 1 = 50.
        header = data_start + size + (size & 1u);
        // Keeps the next pass's header reads in bounds; each pass advances by at least 8, so the
        // loop ends.
        if (header + 8 > len) return err(std::string(kNoDataChunk));
    }
}

Result<DecodedWav> decode_wav_base64(std::string_view text) {
    auto bytes = support::base64_decode(text);
    if (!bytes) return err(fmt::format("Base64 解码失败: {}", bytes.error()));
    auto wav = decode_wav(*bytes);
    if (!wav) return wav;
    console::out("[audio] play_wav: rate={}, channels={}, samples={}", wav->sample_rate, wav->channels,
                 wav->samples.size());
    return wav;
}

}  // namespace parlanto::audio

namespace parlanto::audio {

namespace {

std::uint64_t output_frames(std::size_t input_frames, std::uint32_t source_rate, std::uint32_t target_rate) {
    // 100 frames from 44100 to 48000 give 108.84, so 108 frames.
    const double frames = double(target_rate) * double(input_frames) / double(source_rate);
    return static_cast<std::uint64_t>(frames);  // truncated
}

}  // namespace

std::uint64_t resampled_len(std::size_t samples, std::uint32_t source_rate, std::uint32_t target_rate,
                            std::uint16_t source_channels, std::uint16_t target_channels) {
    if (source_rate == target_rate && source_channels == target_channels) return samples;
    if (source_rate == 0 || target_channels == 0) return 0;
    const std::size_t framing = source_channels == 0 ? 1 : source_channels;
    return output_frames(samples / framing, source_rate, target_rate) * target_channels;
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t source_rate, std::uint32_t target_rate,
                            std::uint16_t source_channels, std::uint16_t target_channels) {
    if (source_rate == target_rate && source_channels == target_channels)
        return std::vector<float>(samples.begin(), samples.end());
    if (source_rate == 0 || target_channels == 0) return {};
    // A source channel count of 0 is treated as mono, which avoids dividing by zero.
    const std::size_t framing = source_channels == 0 ? 1 : source_channels;
    const std::size_t input_frames = samples.size() / framing;
    const std::uint64_t frames = output_frames(input_frames, source_rate, target_rate);
    std::vector<float> out(std::size_t(frames) * target_channels);
    const std::size_t last = input_frames == 0 ? 0 : input_frames - 1;
    for (std::uint64_t j = 0; j < frames; ++j) {
        // Computed afresh from j, so rounding errors do not add up. From 44100 to 48000, j = 1
        // reads at 0.91875, between input frames 0 and 1.
        const double position = double(source_rate) * double(j) / double(target_rate);
        const double floor = std::floor(position);
        const double fraction = position - floor;
        const std::size_t a = std::min(static_cast<std::size_t>(floor), last);
        const std::size_t b = std::min(a + 1, last);
        float* o = &out[std::size_t(j) * target_channels];
        for (std::size_t k = 0; k < target_channels; ++k) {
            // Source channels repeat in turn: two into four gives 0, 1, 0, 1.
            const std::size_t c = k % framing;
            o[k] = static_cast<float>((1.0 - fraction) * double(samples[a * framing + c]) +
                                      fraction * double(samples[b * framing + c]));
        }
    }
    return out;
}

}  // namespace parlanto::audio
