// The NDJSON decoder, the WAV fallback's chunking and the request bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "infra/tts_stream.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "standin_tts_stream.h"
#include "support/codec.h"
#include "infra/glossary_context.h"

namespace parlanto::infra::tts::streaming {
namespace {

namespace nd = standin::ndjson;
constexpr std::string_view kId = "req_desktop_tts_1_1";

// The builders in nd end a line with a line feed, while the decoder is given lines that have
// already been split.
std::string no_lf(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Builds an audio event whose decoded payload has exactly this many bytes. Sizes divisible by 4
// hold floats of 0.25; others cannot, so raw zero bytes replace them. 6 bytes, for instance, would
// be one and a half samples.
std::string audio_of_bytes(std::size_t bytes) {
    std::vector<float> samples(bytes / 4, 0.25f);
    std::string b64 = nd::pcm_base64(samples);
    if (bytes % 4 != 0) {
        std::string raw(bytes, '\0');
        b64 = support::base64_encode(raw);
    }
    return no_lf(nd::line({{"type", "audio"}, {"requestId", kId}, {"seq", 0}, {"audio", b64}}));
}

// One scripted conversation with the decoder. The two flags go to its constructor unchanged, and
// lines must hold at least one entry because the test reads back().
struct Case {
    const char* name;
    bool speech;
    bool glossary;
    std::vector<std::string> lines;  // all but the last must decode
    std::string error;               // of the last line; empty: it decodes too
};

class DecoderCases : public ::testing::TestWithParam<Case> {};

// Feeds the lines to one decoder in order, since the outcome of an event depends on those before
// it. The leading lines are asserted, so an error in the preparation cannot pass for the error
// expected of the last line.
TEST_P(DecoderCases, LastLineGivesTheExpectedOutcome) {
    const Case& c = GetParam();
    Decoder d(std::string(kId), c.speech, c.glossary);
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) {
        auto r = d.event(c.lines[i]);
        ASSERT_TRUE(r) << "line " << i << ": " << r.error();
    }
    auto last = d.event(c.lines.back());
    if (c.error.empty()) {
        EXPECT_TRUE(last) << last.error();
    } else {
        ASSERT_FALSE(last);
        EXPECT_EQ(last.error(), c.error);
    }
}

// The table below is built from these shared lines. They are initialised from top to bottom, so
// kOne has to stay above the audio lines that use it.
const auto kOne = nd::ramp(4);
const std::string kStart = no_lf(nd::start(kId));
const std::string kA0 = no_lf(nd::audio(kId, 0, kOne));
const std::string kA1 = no_lf(nd::audio(kId, 1, kOne));
// Skips ahead on purpose: placed straight after kA0 it has sequence 2 where 1 is due.
const std::string kA2 = no_lf(nd::audio(kId, 2, kOne));
const std::string kTr = no_lf(nd::translation(kId, "hello"));

// For events the nd builders are not used for, such as ones with a missing field or a value of the
// wrong type. dump() adds no line feed, so no_lf is not needed.
std::string with(nlohmann::json e) { return e.dump(); }

// The rows sit on the limits where there is one. A PCM block of 16384 bytes, or 4096 floats,
// passes while 16388 bytes, one float more, fails; rates of 7999 and 192001 are both refused. The
// number type matters too: "chunks" given as 1.0 fails although one block came. An error event is
// accepted before the translation, unlike start and audio. Its code 5 is not text and becomes
// TTS_ERROR, but " C " with an empty message stays as it is and gives " C : ".
INSTANTIATE_TEST_SUITE_P(
    Table, DecoderCases,
    ::testing::Values(
        Case{"full_stream", false, false, {kStart, kA0, kA1, no_lf(nd::done(kId, 2))}, ""},
        Case{"sequence_gap", false, false, {kStart, kA0, kA2}, "TTS stream sequence mismatch"},
        Case{"done_without_audio", false, false, {kStart, no_lf(nd::done(kId, 0))}, "invalid TTS stream event order"},
        Case{"done_before_start", false, false, {no_lf(nd::done(kId, 0))}, "invalid TTS stream event order"},
        Case{"chunk_count",
             false,
             false,
             {kStart, kA0, kA1, no_lf(nd::done(kId, 3))},
             "TTS stream chunk count mismatch"},
        Case{"chunks_not_unsigned",
             false,
             false,
             {kStart, kA0, with({{"type", "done"}, {"requestId", kId}, {"chunks", 1.0}})},
             "TTS stream chunk count mismatch"},
        Case{"speech_start_first", true, false, {kStart}, "speech PCM arrived before translation"},
        Case{"speech_audio_first", true, false, {kA0}, "speech PCM arrived before translation"},
        Case{"speech_error_first", true, false, {no_lf(nd::error(kId, "QUOTA", "over limit"))}, "QUOTA: over limit"},
        Case{"speech_in_order", true, false, {kTr, kStart, kA0, no_lf(nd::done(kId, 1))}, ""},
        Case{"second_translation", true, false, {kTr, kTr}, "invalid TTS stream event order"},
        Case{"translation_in_synthesis", false, false, {kTr}, "invalid TTS stream event order"},
        Case{"glossary_missing",
             true,
             true,
             {kTr},
             "server does not support the selected glossary library; update server"},
        Case{"glossary_null",
             true,
             true,
             {no_lf(nd::translation(kId, "hi", nlohmann::json(nullptr)))},
             "server does not support the selected glossary library; update server"},
        Case{"glossary_present", true, true, {no_lf(nd::translation(kId, "hi", nlohmann::json::object()))}, ""},
        Case{"blank_translation", true, false, {no_lf(nd::translation(kId, " \u3000\t"))}, "empty speech translation"},
        Case{"error_defaults",
             false,
             false,
             {with({{"type", "error"}, {"requestId", kId}, {"code", 5}})},
             "TTS_ERROR: TTS stream failed"},
        Case{"error_untrimmed", false, false, {no_lf(nd::error(kId, " C ", ""))}, " C : "},
        Case{"pcm_6_bytes", false, false, {kStart, audio_of_bytes(6)}, "invalid TTS PCM length"},
        Case{"pcm_16388_bytes", false, false, {kStart, audio_of_bytes(16388)}, "invalid TTS PCM length"},
        Case{"pcm_16384_bytes", false, false, {kStart, audio_of_bytes(16384)}, ""},
        Case{"pcm_empty", false, false, {kStart, audio_of_bytes(0)}, "invalid TTS PCM length"},
        Case{"bad_base64",
             false,
             false,
             {kStart, with({{"type", "audio"}, {"requestId", kId}, {"seq", 0}, {"audio", "AAA"}})},
             "invalid TTS audio base64"},
        Case{"missing_audio",
             false,
             false,
             {kStart, with({{"type", "audio"}, {"requestId", kId}, {"seq", 0}})},
             "missing TTS audio"},
        Case{"nan_sample",
             false,
             false,
             {kStart, no_lf(nd::audio(kId, 0, std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()}))},
             "non-finite TTS PCM sample"},
        Case{"audio_before_start", false, false, {kA0}, "TTS audio arrived before start"},
        Case{"second_start", false, false, {kStart, kStart}, "invalid TTS stream event order"},
        Case{"rate_too_low", false, false, {no_lf(nd::start(kId, 7999))}, "invalid TTS stream sample rate"},
        Case{"rate_too_high", false, false, {no_lf(nd::start(kId, 192001))}, "invalid TTS stream sample rate"},
        Case{"stereo",
             false,
             false,
             {with({{"type", "start"},
                    {"requestId", kId},
                    {"sampleRate", 24000},
                    {"channels", 2},
                    {"audioFormat", "pcm_f32le"}})},
             "unsupported TTS PCM format"},
        Case{"s16",
             false,
             false,
             {with({{"type", "start"},
                    {"requestId", kId},
                    {"sampleRate", 24000},
                    {"channels", 1},
                    {"audioFormat", "pcm_s16le"}})},
             "unsupported TTS PCM format"},
        Case{"other_request", false, false, {no_lf(nd::start("req_other"))}, "TTS stream request ID mismatch"},
        Case{"request_id_not_text",
             false,
             false,
             {with({{"type", "start"}, {"requestId", 7}})},
             "TTS stream request ID mismatch"},
        Case{"blank_line", false, false, {""}, "invalid TTS stream JSON"},
        Case{"crlf_line", false, false, {kStart + "\r"}, ""},
        Case{"duplicate_key",
             false,
             false,
             {R"({"type":"start","type":"start","requestId":"x"})"},
             "invalid TTS stream JSON"},
        Case{"unknown_type",
             false,
             false,
             {with({{"type", "ping"}, {"requestId", kId}})},
             "invalid TTS stream event order"},
        Case{"bad_done_timing",
             false,
             false,
             {kStart, kA0, no_lf(nd::done(kId, 1, nlohmann::json{{"routeElapsedMs", -1}}))},
             "invalid TTS timing"},
        Case{"bad_audio_timing",
             false,
             false,
             {kStart, no_lf(nd::audio(kId, 0, kOne, nlohmann::json("x")))},
             "invalid TTS first audio timing"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The rate is named once, in the start event, and the decoder copies it into the audio event.
// next_seq() moves to 1 after the first block, which is also the count the done event must report.
TEST(Decoder, AudioCarriesSamplesRateAndTiming) {
    Decoder d(std::string(kId), false, false);
    ASSERT_TRUE(d.event(no_lf(nd::start(kId, 16000))));
    // The second argument shifts the ramp's start, so the samples differ from those of a ramp
    // starting at zero.
    auto samples = nd::ramp(3, 7);
    auto r =
        d.event(no_lf(nd::audio(kId, 0, samples, nlohmann::json{{"routeElapsedMs", 4}, {"providerElapsedMs", 3}})));
    ASSERT_TRUE(r) << r.error();
    const auto& a = std::get<AudioEvent>(*r);
    EXPECT_EQ(a.samples, samples);
    EXPECT_EQ(a.sample_rate, 16000u);
    ASSERT_TRUE(a.timing);
    EXPECT_EQ(a.timing->route_elapsed_ms, 4u);
    EXPECT_EQ(d.next_seq(), 1u);
    // Written by hand to carry an explicit null for "timing", which must be taken as no timing and
    // not as a malformed one.
    auto t = d.event(R"({"type":"done","requestId":")" + std::string(kId) + R"(","chunks":1,"timing":null})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_FALSE(std::get<DoneEvent>(*t).timing);
}

// Takes what is in the queue now and stops at the first empty read, so it must run after the
// sender has finished. Items that are not PCM are dropped without notice.
std::vector<TtsPcm> drain(runtime::Receiver<PcmItem>& rx) {
    std::vector<TtsPcm> out;
    while (auto item = rx.try_receive())
        if (auto* p = std::get_if<TtsPcm>(&*item)) out.push_back(std::move(*p));
    return out;
}

// 20000 interleaved samples in two channels are 10000 frames, cut into 4096 + 4096 + 1808. Counted
// in samples that is 8192 + 8192 + 3616, so a cut never separates the two channels of a frame.
TEST(SendWav, CutsIntoBlocksOf4096Frames) {
    runtime::Runtime rt;
    // Room for 8 items is more than the 3 blocks need. Nothing reads before block_on returns, so a
    // queue smaller than the number of blocks would leave the sender waiting forever.
    auto [tx, rx] = runtime::make_channel<PcmItem>(8);
    std::vector<float> samples(20000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 40000.0f;
    auto ok = rt.block_on(send_wav(samples, 22050, 2, std::move(tx)));
    ASSERT_TRUE(ok) << ok.error();
    auto blocks = drain(rx);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].samples.size(), 8192u);
    EXPECT_EQ(blocks[1].samples.size(), 8192u);
    EXPECT_EQ(blocks[2].samples.size(), 3616u);
    EXPECT_EQ(blocks[2].samples.back(), samples.back());
    EXPECT_EQ(blocks[1].channels, 2);
    EXPECT_EQ(blocks[1].sample_rate, 22050u);
    EXPECT_TRUE(rx.is_drained());  // the sender was dropped at the end
}

// Covers the refusals of send_wav, with an empty input between them that succeeds without sending
// anything.
TEST(SendWav, RefusesBadFormatsAndAClosedReceiver) {
    runtime::Runtime rt;
    struct Bad {
        std::vector<float> samples;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    // Each row breaks one rule: a rate just below or above the range, 0 or 9 channels, or an
    // infinite sample. In the last row the first sample is good, yet the queue must stay empty, so
    // the samples are checked before a block goes out.
    const std::vector<Bad> bad = {
        {{0.0f}, 7999, 1}, {{0.0f}, 192001, 1}, {{0.0f}, 24000, 0}, {{0.0f}, 24000, 9}, {{0.0f, INFINITY}, 24000, 1},
    };
    for (const auto& b : bad) {
        auto [tx, rx] = runtime::make_channel<PcmItem>(8);
        auto r = rt.block_on(send_wav(b.samples, b.rate, b.channels, std::move(tx)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid TTS WAV format");
        EXPECT_EQ(rx.size(), 0u);
    }
    auto [tx, rx] = runtime::make_channel<PcmItem>(8);
    // The sender is passed as a copy here, which keeps the channel open for the call after it.
    EXPECT_TRUE(rt.block_on(send_wav({}, 24000, 1, tx)));  // empty: nothing sent
    EXPECT_EQ(rx.size(), 0u);
    { auto gone = std::move(rx); }
    // rx was moved into a local of the block above and destroyed at its closing brace, so this
    // send meets a channel without a receiver. The samples are valid, which leaves the closed
    // channel as the cause of the error.
    auto closed = rt.block_on(send_wav(std::vector<float>(10, 0.0f), 24000, 1, std::move(tx)));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "TTS playback stream closed");
}

// Compares the complete text, which works because nlohmann::json keeps object keys sorted. The
// text comes from the translation request, so "ignored" must not appear, and a missing voice
// leaves out the voiceId key instead of writing null.
TEST(Bodies, SpeechBodyKeysSortedAndContextSplit) {
    LlmTranslationRequest tr;
    tr.role = LlmRole::Speak;
    tr.source_language = "zh";
    tr.target_language = "en";
    tr.input_text = "你好";
    tr.context_pack_prompt = "meeting about budgets";
    TtsRequest req{"ignored", "en", "female", "fast", std::nullopt, "en"};
    auto body = speech_body(tr, req, "req_desktop_tts_9_9");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->dump(),
              R"({"contextPackPrompt":"meeting about budgets","gender":"female","glossaryContext":null,)"
              R"("inputText":"你好","protocolVersion":"2026-09-14.phase1","requestId":"req_desktop_tts_9_9",)"
              R"("role":"speak","safetyCheck":false,"sourceLanguage":"zh","speed":"fast","targetLanguage":"en",)"
              R"("translationKind":"speak_send"})");

    req.voice_id = "v-1";
    infra::GlossaryContext g;
    g.library_version = "1";
    g.topic = "budget";
    // A glossary travels in the same string field as a plain context. speech_body has to tell the
    // two apart: this one must end up as an object under glossaryContext with contextPackPrompt
    // null, the reverse of the first body.
    tr.context_pack_prompt = infra::glossary_context::to_transport(g);
    auto with_glossary = speech_body(tr, req, "r");
    ASSERT_TRUE(with_glossary) << with_glossary.error();
    EXPECT_TRUE((*with_glossary)["contextPackPrompt"].is_null());
    EXPECT_TRUE((*with_glossary)["glossaryContext"].is_object());
    EXPECT_EQ((*with_glossary)["voiceId"], "v-1");
}

// The request id appears twice, as requestId and as idempotencyKey. An empty voice is still a
// voice that was given, so the key is written with "" and, by sort order, comes last.
TEST(Bodies, SynthesisBodyIsTheRecordValueWithIdAndVoice) {
    TtsRequest req{"hello", "en", "male", "normal", std::string(""), std::nullopt};
    auto body = synthesis_body(req, "req_desktop_tts_3_4");
    const std::string text = body.dump();
    EXPECT_TRUE(text.starts_with(R"({"format":"wav","gender":"male","idempotencyKey":"req_desktop_tts_3_4",)")) << text;
    EXPECT_TRUE(text.ends_with(R"("voiceId":""})")) << text;
    EXPECT_EQ(body["requestId"], "req_desktop_tts_3_4");
    EXPECT_EQ(body["sampleRate"], 24000);
}

}  // namespace
}  // namespace parlanto::infra::tts::streaming
