/*
 * Converts between WAV bytes and interleaved float samples, with integer formats scaled to the
 * range -1 to 1. parse_wav walks the RIFF chunks until it meets the data chunk, using the format
 * it saw on the way, and encode_wav builds a whole file image behind a fixed 44-byte header.
 * read_wav and write_wav wrap these two with file access and put the path in their error messages.
 */
#include "platform/simhal/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace parlanto::platform::simhal {

namespace {
// The top byte is widened to unsigned before the shift, since shifting a promoted int by 24 could
// reach its sign bit.
std::uint32_t u32le(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t u16le(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
// A chunk's four-letter name (or "WAVEfmt "), byte by byte.
void put_tag(std::vector<std::uint8_t>& b, const char* tag) {
    for (; *tag; ++tag) b.push_back(std::uint8_t(*tag));
}
}  // namespace

Result<WavData> parse_wav(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return err("not a RIFF/WAVE file");
    std::size_t pos = 12;
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool have_fmt = false;
    // Goes on only while a full 8-byte chunk header remains. Chunks other than fmt and data are
    // skipped by their size.
    while (pos + 8 <= bytes.size()) {
        const std::uint8_t* ck = bytes.data() + pos;
        std::uint32_t size = u32le(ck + 4);
        std::size_t body = pos + 8;
        std::size_t avail = bytes.size() - body;
        if (std::memcmp(ck, "fmt ", 4) == 0) {
            if (size < 16 || avail < 16) return err("WAV fmt chunk is truncated");
            format = u16le(ck + 8);
            channels = u16le(ck + 10);
            rate = u32le(ck + 12);
            bits = u16le(ck + 22);
            // 0xFFFE marks the extensible layout, where the real format code is the first two
            // bytes of the sub-format field, 24 bytes into the chunk body.
            if (format == 0xFFFE && size >= 40 && avail >= 40) format = u16le(ck + 8 + 24);
            have_fmt = true;
        } else if (std::memcmp(ck, "data", 4) == 0) {
            if (!have_fmt) return err("WAV data chunk before fmt chunk");
            if (channels == 0 || rate == 0) return err("WAV has no channels or rate");
            // The header may claim more data than the buffer holds; whatever is present is
            // decoded.
            std::size_t n = std::min<std::size_t>(size, avail);
            const std::uint8_t* d = bytes.data() + body;
            WavData out;
            out.sample_rate = rate;
            out.channels = channels;
            std::size_t width = bits / 8;
            if (width == 0) return err("unsupported WAV sample width");
            std::size_t count = n / width;
            // Drops an incomplete last frame: 11 bytes of 16-bit stereo give 5 samples, of which 4
            // are kept.
            count -= count % channels;
            out.samples.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* s = d + i * width;
                float v;
                if (format == 3 && bits == 32) {
                    std::memcpy(&v, s, 4);
                } else if (format == 1 && bits == 16) {
                    v = float(std::int16_t(u16le(s))) / 32768.0f;
                } else if (format == 1 && bits == 8) {
                    // 8-bit WAV samples are unsigned around 128, so 0 becomes -1.0, 128 becomes
                    // 0.0 and 255 becomes 0.9921875.
                    v = (float(s[0]) - 128.0f) / 128.0f;
                } else if (format == 1 && bits == 24) {
                    // The three bytes fill the top of the word so that the shift back down extends
                    // the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
                    std::int32_t x = std::int32_t((s[0] << 8) | (s[1] << 16) | (std::uint32_t(s[2]) << 24)) >> 8;
                    v = float(x) / 8388608.0f;
                } else if (format == 1 && bits == 32) {
                    v = float(double(std::int32_t(u32le(s))) / 2147483648.0);
                } else {
                    return err("unsupported WAV encoding");
                }
                out.samples.push_back(v);
            }
            return out;
        }
        // Chunks are padded to an even length and the pad byte is not part of size, so a 5-byte
        // body advances by 6.
        pos = body + size + (size & 1u);
    }
    return err("WAV has no data chunk");
}

Result<WavData> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("cannot open " + path.string());
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto wav = parse_wav(bytes);
    if (!wav) return err(path.string() + ": " + wav.error());
    return wav;
}

std::vector<std::uint8_t> encode_wav(const WavData& wav, bool float32) {
    const std::uint16_t bits = float32 ? 32 : 16;
    const std::uint32_t data_bytes = std::uint32_t(wav.samples.size() * (bits / 8));
    std::vector<std::uint8_t> b;
    b.reserve(44 + data_bytes);
    put_tag(b, "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 of header less 8 is 36, plus the data.
    put32(b, 36 + data_bytes);
    put_tag(b, "WAVEfmt ");
    put32(b, 16);
    put16(b, float32 ? 3 : 1);
    put16(b, wav.channels);
    put32(b, wav.sample_rate);
    // Bytes per second, followed by bytes per frame: 48000 Hz 16-bit stereo gives 192000 and 4.
    put32(b, wav.sample_rate * wav.channels * (bits / 8));
    put16(b, std::uint16_t(wav.channels * (bits / 8)));
    put16(b, bits);
    put_tag(b, "data");
    put32(b, data_bytes);
    for (float v : wav.samples) {
        if (float32) {
            std::uint32_t u;
            std::memcpy(&u, &v, 4);
            put32(b, u);
        } else {
            // NaN and both infinities become silence; only finite values are clamped.
            float c = std::clamp(std::isfinite(v) ? v : 0.0f, -1.0f, 1.0f);
            // 1.0 scales to 32768, one more than 16 bits can hold, so it is capped at 32767, while
            // -1.0 gives exactly -32768. The scale matches parse_wav, so 16-bit samples survive a
            // round trip unchanged.
            put16(b, std::uint16_t(std::int16_t(std::lrint(std::min(c * 32768.0f, 32767.0f)))));
        }
    }
    return b;
}

Status write_wav(const std::filesystem::path& path, const WavData& wav, bool float32) {
    auto bytes = encode_wav(wav, float32);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return err("cannot write " + path.string());
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) return err("cannot write " + path.string());
    return {};
}

}  // namespace parlanto::platform::simhal
