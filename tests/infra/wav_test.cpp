// WAV decoding (16-bit and float PCM, chunk walking, cut-off data) and the
// duration measure of the text-to-speech guard.
#include <gtest/gtest.h>

#include <cstring>

#include "support/wav.h"
#include "infra/tts_command.h"
#include "standin_tts.h"
#include "support/codec.h"

namespace parlanto {
namespace {

// Builds RIFF/WAVE files chunk by chunk.
struct WavBuilder {
    std::string bytes = std::string("RIFF\0\0\0\0WAVE", 12);

    static void u16(std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    }
    static void u32(std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    WavBuilder& chunk(const char* id, const std::string& body, std::optional<std::uint32_t> claimed = {}) {
        bytes.append(id, 4);
        u32(bytes, claimed.value_or(static_cast<std::uint32_t>(body.size())));
        bytes += body;
        if (body.size() % 2 && !claimed) bytes.push_back('\0');
        return *this;
    }
    WavBuilder& fmt(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
        std::string b;
        u16(b, format);
        u16(b, channels);
        u32(b, rate);
        u32(b, rate * channels * (bits / 8u));
        u16(b, static_cast<std::uint16_t>(channels * (bits / 8u)));
        u16(b, bits);
        return chunk("fmt ", b);
    }
    static std::string i16(std::initializer_list<std::int16_t> values) {
        std::string s;
        for (auto v : values) u16(s, static_cast<std::uint16_t>(v));
        return s;
    }
    std::vector<std::uint8_t> data() const { return {bytes.begin(), bytes.end()}; }
    std::string base64() const { return support::base64_encode(bytes); }
};

TEST(DecodeWav, SixteenBitAndFloatSamples) {
    auto w = WavBuilder().fmt(1, 2, 48000, 16).chunk("data", WavBuilder::i16({-32768, 32767, 0, 16384}));
    auto d = support::decode_wav(w.data());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->sample_rate, 48000u);
    EXPECT_EQ(d->channels, 2u);
    EXPECT_EQ(d->samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}));

    std::string floats(8, '\0');
    float a = 0.25f, b = -2.0f;
    std::memcpy(floats.data(), &a, 4);
    std::memcpy(floats.data() + 4, &b, 4);
    auto f = support::decode_wav(WavBuilder().fmt(3, 1, 24000, 32).chunk("data", floats).data());
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->samples, (std::vector<float>{0.25f, -2.0f}));
}

TEST(DecodeWav, ChunkWalkingAndCutOffData) {
    // An odd "LIST" chunk before "data" is skipped with its pad byte.
    auto listed = WavBuilder().fmt(1, 1, 16000, 16).chunk("LIST", "abc").chunk("data", WavBuilder::i16({100, -100}));
    auto d = support::decode_wav(listed.data());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->samples.size(), 2u);
    // A "data" chunk claiming more than follows: the bytes present, the odd
    // trailing byte ignored.
    auto cut = WavBuilder().fmt(1, 1, 16000, 16).chunk("data", WavBuilder::i16({1, 2, 3}) + "x", 1000);
    auto c = support::decode_wav(cut.data());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->samples.size(), 3u);
    // A chunk size near 4 GiB must not wrap the walk around.
    auto huge = WavBuilder().fmt(1, 1, 16000, 16).chunk("JUNK", "", 0xFFFFFFFFu).chunk("data", "ab");
    EXPECT_EQ(support::decode_wav(huge.data()).error(), "WAV 中没有 data 块");
}

TEST(DecodeWav, ErrorTexts) {
    struct Case {
        std::string bytes;
        std::string want;
    } cases[] = {
        {"RIFF", "不是有效的 WAV 文件"},
        {WavBuilder().fmt(1, 1, 16000, 16).bytes + std::string(20, '\0'), "WAV 中没有 data 块"},
        {[] {
             auto w = WavBuilder().fmt(1, 1, 16000, 16).chunk("data", "");
             w.bytes[0] = 'X';
             return w.bytes;
         }(),
         "不是有效的 WAV 文件"},
        // 44 bytes: header, 16-byte fmt, empty data.
        {WavBuilder().fmt(1, 1, 16000, 16).chunk("data", "").bytes, "WAV 中没有 data 块"},
        {WavBuilder().fmt(0xFFFE, 1, 16000, 16).chunk("data", "abcd").bytes,
         "不支持的 WAV 格式: format=65534, bits=16"},
        {WavBuilder().fmt(1, 1, 16000, 24).chunk("data", "abcdef").bytes, "不支持的 WAV 格式: format=1, bits=24"},
        // "data" before any "fmt ".
        {WavBuilder().chunk("data", "abcd").fmt(1, 1, 16000, 16).bytes, "不支持的 WAV 格式: format=0, bits=0"},
        // A "fmt " chunk cut off by the end of the file.
        {WavBuilder().chunk("JUNK", std::string(20, 'j')).bytes + std::string("fmt \x10\0\0\0\x01\0", 10),
         "WAV fmt 块数据不完整"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> v(c.bytes.begin(), c.bytes.end());
        auto d = support::decode_wav(v);
        ASSERT_FALSE(d) << c.want;
        EXPECT_EQ(d.error(), c.want);
    }
}

TEST(DecodeWav, Base64MustBeStrict) {
    auto w = WavBuilder().fmt(1, 1, 24000, 16).chunk("data", WavBuilder::i16({5, 6}));
    auto ok = support::decode_wav_base64(w.base64());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->samples.size(), 2u);
    std::string b64 = w.base64();
    for (std::string bad :
         {b64.substr(0, b64.size() - 1), " " + b64, b64.substr(0, 8) + "\n" + b64.substr(8), std::string("@@@@")}) {
        auto d = support::decode_wav_base64(bad);
        ASSERT_FALSE(d);
        EXPECT_TRUE(d.error().starts_with("Base64 解码失败: ")) << d.error();
    }
}

TEST(WavDuration, MeasuredFromTheByteRate) {
    using infra::tts::measure_wav_base64;
    using infra::tts::wav_base64_duration_sec;
    // 1.5 s of 24 kHz mono 16-bit: 72000 data bytes at 48000 bytes/s.
    std::string tone = standin::make_wav(1.5);
    auto m = measure_wav_base64(support::base64_encode(tone));
    EXPECT_DOUBLE_EQ(m.seconds, 1.5);
    EXPECT_EQ(m.bytes, tone.size());

    struct Case {
        std::string bytes;
        double seconds;
    } cases[] = {
        // 4 bytes of data at 16000 Hz mono 16-bit (32000 bytes/s) behind an odd LIST chunk.
        {WavBuilder().fmt(1, 1, 16000, 16).chunk("LIST", "abcde").chunk("data", "abcd").bytes, 4.0 / 32000},
        // "data" claims 64000 bytes but only 8 follow.
        {WavBuilder().fmt(1, 1, 16000, 16).chunk("data", "abcdefgh", 64000).bytes, 8.0 / 32000},
        // "data" before "fmt ".
        {WavBuilder().chunk("data", "abcd").fmt(1, 1, 16000, 16).bytes, 0.0},
        // A short "fmt " chunk.
        {WavBuilder().chunk("fmt ", std::string(14, '\x01')).chunk("data", std::string(20, 'a')).bytes, 0.0},
        {"RIFF....WAVE", 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(wav_base64_duration_sec(support::base64_encode(c.bytes)), c.seconds) << c.bytes.size();
    EXPECT_EQ(wav_base64_duration_sec("not base64!"), 0.0);
    EXPECT_EQ(measure_wav_base64("QQ").bytes, 0u);  // unpadded: does not decode
}

}  // namespace
}  // namespace parlanto
