// The recognition protocol: addresses, handshake headers, PCM encoding, the
// start message, the reader of service messages and the result mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "infra/asr/asr_protocol.h"
#include "infra/asr/asr_remote.h"

namespace parlanto::infra::asr {
namespace {

// Each base goes through the same steps: outer blanks and trailing slashes go, http becomes ws and
// https becomes wss, and the stream path is appended after any path already there. A port is kept
// as written.
TEST(AsrWsUrl, DerivesTheStreamAddress) {
    struct Case {
        std::optional<std::string> base;
        std::string expected;  // "!text": the error text
    };
    const std::string scheme_error = "!remote ASR server URL must start with http://, https://, ws://, or wss://";
    const Case cases[] = {
        {"  https://api.example.com/// ", "wss://api.example.com/v1/asr/stream"},
        {"http://127.0.0.1:8080/base/", "ws://127.0.0.1:8080/base/v1/asr/stream"},
        {"wss://h.example:9/x", "wss://h.example:9/x/v1/asr/stream"},
        {"ws://h", "ws://h/v1/asr/stream"},
        {"HTTPS://api.example.com", scheme_error},
        {"ftp://api.example.com", scheme_error},
        {"///", scheme_error},
        {std::nullopt, "!remote ASR server URL is not configured"},
        {"   ", "!remote ASR server URL is not configured"},
    };
    for (const auto& c : cases) {
        auto r = remote_asr_ws_url(c.base);
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(r) << c.base.value_or("<none>");
            // Drops the "!" marker, which belongs to the table and not to the error text.
            EXPECT_EQ(r.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.expected);
        }
    }
}

// The headers are compared as an ordered list, so adding or moving one in the builder fails this
// test even if the values stay right.
TEST(AsrWsRequest, AddsIdentityThenTokenHeadersAndRefusesBadValues) {
    auto r =
        remote_asr_ws_request("wss://h.example:8443/v1/asr/stream", "req_desktop_asr_1_1", "dev", std::string("tok"));
    // The assertion leaves the test on failure, which the dereferences below depend on.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->tls);
    EXPECT_EQ(r->host, "h.example");
    EXPECT_EQ(r->port_or_default(), 8443);
    EXPECT_EQ(r->target, "/v1/asr/stream");
    std::vector<std::string> names;
    for (const auto& [n, v] : r->headers) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"x-client-protocol-version", "x-client-version", "x-request-id",
                                               "x-device-id", "authorization", "x-parlanto-auth-token"}));
    // Positions 0 and 4 rely on the order checked just above: the protocol version comes first and
    // the bearer token right after the four identity headers.
    EXPECT_EQ(r->headers[0].second, "2026-09-14.phase1");
    EXPECT_EQ(r->headers[4].second, "Bearer tok");

    auto no_token = remote_asr_ws_request("ws://h/v1/asr/stream", "id", "dev", std::nullopt);
    ASSERT_TRUE(no_token);
    // Without a token both authorization headers are left out, not sent empty: six minus two
    // leaves four.
    EXPECT_EQ(no_token->headers.size(), 4u);
    EXPECT_EQ(no_token->port_or_default(), 80);

    // A CR LF inside a value would end the header line and start another one, so the whole request
    // is refused. Each bad field below has its own error text, which tells the caller which value
    // was at fault.
    auto bad_id = remote_asr_ws_request("ws://h/v1/asr/stream", "id\r\nx: y", "dev", std::nullopt);
    ASSERT_FALSE(bad_id);
    EXPECT_TRUE(bad_id.error().starts_with("remote ASR request id header failed: ")) << bad_id.error();
    auto bad_dev = remote_asr_ws_request("ws://h/v1/asr/stream", "id", std::string("d\x01", 2), std::nullopt);
    ASSERT_FALSE(bad_dev);
    EXPECT_TRUE(bad_dev.error().starts_with("remote ASR installation id header failed: "));
    auto bad_token = remote_asr_ws_request("ws://h/v1/asr/stream", "id", "dev", std::string("a\nb"));
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error(), "server auth token is not a valid header value");
    // The opening bracket of the IPv6 host is never closed, so the address itself cannot be read.
    auto bad_url = remote_asr_ws_request("ws://[zz/v1/asr/stream", "id", "dev", std::nullopt);
    ASSERT_FALSE(bad_url);
    EXPECT_TRUE(bad_url.error().starts_with("remote ASR request could not be built: ")) << bad_url.error();
}

TEST(AsrPcm, ConvertsToSixteenBitLittleEndian) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {1.5f, -1.5f, 0.5f, -0.5f, 0.00001f, nan, 1.0f, -1.0f};
    // Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
    // 16383, and 0.00001 gives about 0.33 and so 0. NaN becomes silence. The scale is symmetric,
    // so -1.0 gives -32767 and -32768 does not appear.
    const std::vector<std::int16_t> want = {32767, -32767, 16383, -16383, 0, 0, 32767, -32767};
    std::string bytes = frames_to_i16le(in);
    ASSERT_EQ(bytes.size(), in.size() * 2);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Going through an unsigned byte prevents sign extension: the low byte of 16383 is 0xFF,
        // which as a signed char would be -1 and set every higher bit in the OR below.
        auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        EXPECT_EQ(static_cast<std::int16_t>(lo | (hi << 8)), want[i]) << i;
    }
    EXPECT_TRUE(frames_to_i16le({}).empty());
}

// The whole JSON text is compared, so the order of the keys counts as well as their values.
TEST(AsrStartMessage, KeepsWireOrderAndLeavesOutBlankModelAndPresence) {
    AsrConfig config;
    config.source_language = "auto";
    config.keyterms = {"A", "B"};
    // A model of blanks only is treated as unset, and its key is missing from the message.
    config.model = "  ";
    auto m = make_start_message(config, AsrRole::Listen, "req_desktop_asr_5_1", std::nullopt);
    EXPECT_EQ(m.to_json(), R"({"type":"start","protocolVersion":"2026-09-14.phase1","requestId":"req_desktop_asr_5_1",)"
                           R"("role":"listen","sampleRate":16000,"channels":1,"encoding":"linear16",)"
                           R"("language":{"sourceLanguage":"auto","targetLanguage":"unknown","languageMode":"linked"},)"
                           R"("keyterms":["A","B"],"punctuate":true,"interimResults":true})");

    // A model that is not blank is sent as it stands, with its outer blanks.
    config.model = " nova ";
    // Unlike a blank model, an empty term list is still written, as "keyterms":[].
    config.keyterms.clear();
    config.punctuate = false;
    // When an observation is given, it is written ahead of "type"; when absent, as above, its key
    // is left out.
    presence::ObservationContext obs{"sess", 3, "linux", "1.0.1"};
    auto with = make_start_message(config, AsrRole::Speak, "r", obs);
    EXPECT_EQ(with.to_json(),
              R"({"observation":{"appSessionId":"sess","pipelineGeneration":3,"os":"linux","appVersion":"1.0.1"},)"
              R"("type":"start","protocolVersion":"2026-09-14.phase1","requestId":"r","role":"speak",)"
              R"("sampleRate":16000,"channels":1,"encoding":"linear16",)"
              R"("language":{"sourceLanguage":"auto","targetLanguage":"unknown","languageMode":"linked"},)"
              R"("keyterms":[],"model":" nova ","punctuate":false,"interimResults":true})");
}

TEST(AsrProviderErrorText, CombinesCodeMessageProviderAndRetryable) {
    struct Case {
        RemoteAsrProviderError e;
        std::string want;
    };
    // The initialisers run code, message, retryable, provider, but the text names provider before
    // retryable. The fallback sentence appears only when code and message are both missing; a code
    // alone stands without a colon. The brackets appear only if at least one detail is set, and
    // retryable=false counts as set.
    const Case cases[] = {
        {{"E1", "boom", std::nullopt, "deep"}, "E1: boom (provider=deep)"},
        {{std::nullopt, std::nullopt, false, std::nullopt}, "remote ASR returned an unknown error (retryable=false)"},
        {{}, "remote ASR returned an unknown error"},
        {{"E2", std::nullopt, true, "p"}, "E2 (provider=p, retryable=true)"},
        {{std::nullopt, "only", std::nullopt, std::nullopt}, "only"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_asr_error_message(c.e), c.want);
}

TEST(AsrServerMessage, ReadsOrRefusesAsTheRulesSay) {
    struct Case {
        std::string text;
        std::string error;  // empty: readable; else a part of the reader's message
    };
    // The braces are left off so that each case can append fields before closing the object.
    const std::string base = R"("type":"asr_final","text":"hi","isFinal":true,"speechFinal":false,"confidence":1)";
    // Unknown fields are skipped and "type" may come last, but a repeated known field is refused.
    // Null is accepted for an optional code yet refused for the language list. The sample rate
    // must be an integer that fits 32 unsigned bits: 16000.0 fails for its form, and 4294967296 is
    // one past the largest value.
    const Case cases[] = {
        {"{" + base + R"(,"wordConfidence":0.5,"foo":1})", ""},
        {"{" + base + "}", "missing field `wordConfidence`"},
        {"{" + base + R"(,"wordConfidence":0.5,"detectedLanguages":null})", "invalid type: null"},
        {"{" + base + R"(,"wordConfidence":0.5,"text":"again"})", "duplicate field `text`"},
        {"{" + base + R"(,"wordConfidence":0.5,"words":[{"confidence":1}]})", "missing field `word`"},
        {R"({"type":"asr_ready","provider":"p","model":"m","sampleRate":16000.0})", "u32"},
        {R"({"sampleRate":16000,"extra":[1],"model":"m","provider":"p","type":"asr_ready"})", ""},
        {R"({"type":"asr_ready","provider":"p","model":"m","sampleRate":4294967296})", "invalid value"},
        {R"({"type":"nope"})", "unknown variant `nope`"},
        {R"({"provider":"p"})", "missing field `type`"},
        {R"([1,2])", "internally tagged enum RemoteAsrServerMessage"},
        {R"({"type":"provider_error","code":null})", ""},
        {R"({"type":"closed"})", ""},
        {R"({"type":"closed","reason":5})", "invalid type"},
        {"not json", "syntax error"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_server_message(c.text);
        // Empty text is refused, but its empty error column would mean readable to the check
        // below, so it is handled apart and its message is not compared.
        if (c.text.empty()) {
            EXPECT_FALSE(r);
            continue;
        }
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            // Only a part of the message is looked for, so the reader may add details such as a
            // position around it.
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
        }
    }
}

TEST(AsrServerMessage, TranscriptBecomesAResult) {
    auto m = parse_server_message(
        R"({"type":"asr_interim","text":"a b","isFinal":false,"speechFinal":true,"confidence":0.7,)"
        R"("wordConfidence":0.6,"audioStartSecs":1,"audioDurationSecs":null,"utteranceEndSecs":2.5,)"
        R"("detectedLanguages":[" EN ","","zh-CN","  ","ÉS"],)"
        R"("words":[{"word":"a","confidence":0.9},{"word":"b","punctuatedWord":"B.","startSecs":0.5,"endSecs":0.75,"confidence":0.8}]})");
    ASSERT_TRUE(m) << m.error();
    // The get throws if the reader chose another message kind, so it also checks that asr_interim
    // is read as a transcript.
    auto r = remote_event_to_asr_result(std::get<RemoteAsrTranscriptMessage>(*m));
    EXPECT_EQ(r.text, "a b");
    EXPECT_FALSE(r.is_final);
    EXPECT_TRUE(r.speech_final);
    EXPECT_DOUBLE_EQ(r.confidence, 0.7);
    // The whole number 1 in the JSON is accepted for a fractional field.
    EXPECT_EQ(r.audio_start_secs, 1.0);
    // An explicit null for the duration reads the same as a missing field.
    EXPECT_FALSE(r.audio_duration_secs);
    EXPECT_EQ(r.utterance_end_secs, 2.5);
    // Tags are trimmed and lowercased, and blank ones are dropped, so five entries leave three.
    // Lowercasing reaches beyond ASCII, as "És" in capitals shows.
    EXPECT_EQ(r.detected_languages, (std::vector<std::string>{"en", "zh-cn", "és"}));
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_FALSE(r.words[0].start_secs);
    EXPECT_FALSE(r.words[0].end_secs);
    EXPECT_EQ(r.words[1].punctuated_word, "B.");
    EXPECT_EQ(r.words[1].end_secs, 0.75);
    // The mapping leaves delivery and trace unset; nothing in the service message fills them.
    EXPECT_FALSE(r.delivery);
    EXPECT_FALSE(r.trace);

    // Only the required fields are present. Missing lists become empty ones, and a final result
    // with empty text is still a result.
    auto bare = parse_server_message(
        R"({"type":"asr_final","text":"","isFinal":true,"speechFinal":false,"confidence":0,"wordConfidence":0})");
    ASSERT_TRUE(bare);
    auto br = remote_event_to_asr_result(std::get<RemoteAsrTranscriptMessage>(*bare));
    EXPECT_TRUE(br.words.empty());
    EXPECT_TRUE(br.detected_languages.empty());
    // Normalising keeps duplicates: both spellings become "en" and both stay.
    EXPECT_EQ(normalize_detected_languages({"en", "EN"}), (std::vector<std::string>{"en", "en"}));
}

// The key counts as present only when the mode is Remote or Auto and the address is not blank.
// Local mode reports it empty even with an address set.
TEST(AsrProvider, EmptyApiKeyRule) {
    struct Case {
        RemoteProviderMode mode;
        std::optional<std::string> url;
        bool empty;
    };
    const Case cases[] = {
        {RemoteProviderMode::Local, "https://x", true}, {RemoteProviderMode::Remote, std::nullopt, true},
        {RemoteProviderMode::Auto, "   ", true},        {RemoteProviderMode::Remote, "  https://x  ", false},
        {RemoteProviderMode::Auto, "https://x", false},
    };
    for (const auto& c : cases) {
        AsrProviderSettings s;
        s.mode = c.mode;
        s.server_url = c.url;
        RemoteBackedAsrProvider p(s, AsrRole::Listen, nullptr);
        EXPECT_EQ(p.is_empty_api_key(), c.empty) << c.url.value_or("<none>");
    }
}

}  // namespace
}  // namespace parlanto::infra::asr
