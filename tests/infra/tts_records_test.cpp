// The synthesis request body in both forms, the reply envelope reader, the
// body preview and the proxy rule for loopback servers.
#include <gtest/gtest.h>

#include "infra/tts.h"

namespace parlanto::infra::tts {
namespace {

// The last two fields, voice_id and language, start out unset, so each test adds only what it is
// about.
TtsRequest base_request() { return TtsRequest{"你好 world", "zh", "female", "normal", std::nullopt, std::nullopt}; }

// Uses ordered_json because a plain nlohmann::json object would sort the keys while parsing and
// hide the order that the bytes really had.
std::vector<std::string> ordered_keys(const std::string& bytes) {
    std::vector<std::string> keys;
    auto j = nlohmann::ordered_json::parse(bytes);
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(RemoteTtsRequestForms, ByteFormKeepsDeclarationOrderAndLeavesOutAbsentKeys) {
    // The one id passed in fills both requestId and idempotencyKey.
    auto r = RemoteTtsRequest::from_tts_request(base_request(), "req_1");
    std::string bytes = r.to_bytes();
    // Compared byte for byte: the Chinese text goes out as raw UTF-8 without escapes, and the
    // unset voice and language leave no null behind.
    EXPECT_EQ(bytes,
              "{\"protocolVersion\":\"2026-09-14.phase1\",\"requestId\":\"req_1\",\"role\":\"speak\","
              "\"targetLanguage\":\"zh\",\"text\":\"你好 world\",\"gender\":\"female\",\"speed\":\"normal\","
              "\"format\":\"wav\",\"sampleRate\":24000,\"idempotencyKey\":\"req_1\"}");

    auto full = base_request();
    full.voice_id = "v-7";
    full.language = "zh";
    // The optional keys appear at their declared places, voiceId after text and language after
    // speed, and are not appended at the end.
    EXPECT_EQ(ordered_keys(RemoteTtsRequest::from_tts_request(full, "r").to_bytes()),
              (std::vector<std::string>{"protocolVersion", "requestId", "role", "targetLanguage", "text", "voiceId",
                                        "gender", "speed", "language", "format", "sampleRate", "idempotencyKey"}));
}

// The two optional fields follow different rules. A language is trimmed and left out when nothing
// remains, so "  zh \n" is sent as "zh". A voice id is sent exactly as given whenever it is set,
// so " v2 " keeps its blanks.
TEST(RemoteTtsRequestForms, VoiceIdAndLanguageRules) {
    struct Case {
        std::optional<std::string> voice_id;
        std::optional<std::string> language;
        std::optional<std::string> want_voice;     // nullopt: key left out
        std::optional<std::string> want_language;  // nullopt: key left out
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, "", std::nullopt},  // an empty voice id is still sent
        {std::nullopt, "  \t ", std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt, std::nullopt},
        {"v1", "  zh \n", "v1", "zh"},
        {" v2 ", "ja", " v2 ", "ja"},  // the voice id goes unchanged
    };
    for (const auto& c : cases) {
        auto req = base_request();
        req.voice_id = c.voice_id;
        req.language = c.language;
        auto r = RemoteTtsRequest::from_tts_request(req, "req_x");
        // Both forms are held to the same rules, so a change to one that is not made in the other
        // fails here.
        for (const auto& j : {nlohmann::json::parse(r.to_bytes()), r.to_value()}) {
            // This has to be a fatal check: j is const, and operator[] on a const nlohmann object
            // must not be given a key that is absent.
            ASSERT_EQ(j.contains("voiceId"), c.want_voice.has_value());
            if (c.want_voice) {
                EXPECT_EQ(j["voiceId"], *c.want_voice);
            }
            ASSERT_EQ(j.contains("language"), c.want_language.has_value());
            if (c.want_language) {
                EXPECT_EQ(j["language"], *c.want_language);
            }
            EXPECT_EQ(j["sampleRate"], 24000);
            EXPECT_EQ(j["idempotencyKey"], j["requestId"]);
            EXPECT_EQ(j["requestId"], "req_x");
        }
    }
}

TEST(RemoteTtsRequestForms, ValueFormWritesKeysSorted) {
    auto req = base_request();
    req.voice_id = "v";
    req.language = "zh";
    // The value form is a plain nlohmann::json, which stores its keys sorted. The declaration
    // order exists only in to_bytes(), so code that depends on it cannot go through this form.
    std::string text = RemoteTtsRequest::from_tts_request(req, "id").to_value().dump();
    EXPECT_TRUE(text.starts_with("{\"format\":\"wav\",\"gender\""));
    EXPECT_TRUE(text.ends_with("\"voiceId\":\"v\"}"));
    EXPECT_EQ(ordered_keys(text), (std::vector<std::string>{"format", "gender", "idempotencyKey", "language",
                                                            "protocolVersion", "requestId", "role", "sampleRate",
                                                            "speed", "targetLanguage", "text", "voiceId"}));
}

TEST(RemoteTtsEnvelope, ReadsObjectsArraysNullsAndIgnoresExtraKeys) {
    // An unknown key is skipped at both levels, and a null timing reads the same as an absent one.
    // The audio text keeps its surrounding blanks, so the reader neither trims nor decodes it.
    auto env = parse_remote_tts_envelope(
        R"({"result":{"audio":" QUJD ","audioFormat":"wav","sampleRate":24000,"durationMs":1500,"provider":"p","model":"m","x":1},)"
        R"("timing":null,"extra":[1,2]})");
    ASSERT_TRUE(env) << env.error();
    ASSERT_TRUE(env->result);
    EXPECT_EQ(env->result->audio, " QUJD ");
    EXPECT_EQ(env->result->duration_ms, 1500u);
    EXPECT_FALSE(env->timing);
    EXPECT_FALSE(env->error);

    // In array form the position decides the meaning: result, error, timing for the envelope, and
    // audio, format, sample rate, duration, provider, model for the result. The error here has
    // just one element, so its message stays unset.
    auto arr = parse_remote_tts_envelope(
        R"([["QQ==","wav",16000,10,"p","m"],{"code":"C"},{"routeElapsedMs":3,"providerElapsedMs":2}])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->result->sample_rate, 16000u);
    EXPECT_EQ(arr->error->code, "C");
    EXPECT_FALSE(arr->error->message);
    ASSERT_TRUE(arr->timing);
    EXPECT_EQ(arr->timing->route_elapsed_ms, 3u);

    // Null is accepted for a whole record and also for a single field inside an error, where the
    // message survives without a code.
    auto nulls = parse_remote_tts_envelope(R"({"result":null,"error":{"code":null,"message":"m"}})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->result);
    EXPECT_EQ(nulls->error->message, "m");
}

// Fields of a result are required, unlike those of an error. A wrong JSON type is reported with
// the name of the record expected, and an array that is too short or too long with the number of
// elements expected. A negative sample rate fails because the field is unsigned. A repeated key is
// an error too, though an ordinary nlohmann parse would quietly keep one of the two values.
TEST(RemoteTtsEnvelope, ReaderErrorsNameTheKeyOrRecord) {
    struct Case {
        const char* body;
        const char* want;  // substring of the error
    } cases[] = {
        {R"({"result":{"audio":"A","audioFormat":"wav","sampleRate":1,"durationMs":1,"provider":"p"}})",
         "missing field `model`"},
        {R"({"result":{"audioFormat":"wav","sampleRate":1,"durationMs":1,"provider":"p","model":"m"}})",
         "missing field `audio`"},
        {R"({"error":{"code":"a","code":"b"}})", "duplicate field `code`"},
        {R"({"result":"x"})", "expected struct RemoteTtsResponse"},
        {R"("text")", "expected struct RemoteApiEnvelope"},
        {R"({"error":5})", "expected struct RemoteApiError"},
        {R"([1,2,3,4])", "expected struct RemoteApiEnvelope with 3 elements"},
        {R"({"result":["a","b"]})", "expected struct RemoteTtsResponse with 6 elements"},
        {R"({"error":["a","b","c"]})", "expected struct RemoteApiError with 2 elements"},
        {R"({"result":{"audio":"A","audioFormat":"wav","sampleRate":-1,"durationMs":1,"provider":"p","model":"m"}})",
         "u32"},
        {"<html>", ""},
    };
    for (const auto& c : cases) {
        auto env = parse_remote_tts_envelope(c.body);
        // Fatal, because error() on the next line has a meaning only when the parse failed.
        ASSERT_FALSE(env) << c.body;
        EXPECT_NE(env.error().find(c.want), std::string::npos) << c.body << " -> " << env.error();
    }
}

// Code and message are joined by a colon and a blank when both are set; with one of them the text
// is that one alone, and with neither a fixed sentence stands in.
TEST(RemoteTtsTexts, ErrorMessageForms) {
    EXPECT_EQ(remote_error_message({"QUOTA", "over the limit"}), "QUOTA: over the limit");
    EXPECT_EQ(remote_error_message({"QUOTA", std::nullopt}), "QUOTA");
    EXPECT_EQ(remote_error_message({std::nullopt, "only message"}), "only message");
    EXPECT_EQ(remote_error_message({"", ""}), ": ");
    EXPECT_EQ(remote_error_message({}), "remote TTS returned an unknown error");
    EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    // 599 has no registered reason phrase, so the number is followed by a placeholder.
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(RemoteTtsTexts, BodyPreviewCollapsesWhiteSpaceAndCutsAt500Characters) {
    // Each run of white space becomes one blank and the ends are trimmed. The result is then put
    // in quotes, with the quotes inside it escaped.
    EXPECT_EQ(remote_body_preview("  <html>\n\t<body>  x \"q\"  </body>\r\n"), R"("<html> <body> x \"q\" </body>")");
    EXPECT_EQ(remote_body_preview(""), "\"\"");
    std::string long_body;
    for (int i = 0; i < 300; ++i) long_body += "語 ";  // 599 characters once joined
    std::string p = remote_body_preview(long_body);
    std::string expect;
    // Builds 250 characters with 249 blanks between them, 499 in all; the blank in the expected
    // text below is the 500th. Each of these characters takes three bytes in UTF-8, so a limit
    // counted in bytes would cut far earlier.
    for (int i = 0; i < 250; ++i) expect += (i ? " 語" : "語");
    EXPECT_EQ(p, "\"" + expect + " ...\"");  // the 500th character is a blank
    std::string exact(500, 'a');
    // Trailing white space is gone before the length is measured, so this body counts as exactly
    // 500 characters and gets no dots. The next one comes to 502 and is cut.
    EXPECT_EQ(remote_body_preview(exact + "   "), "\"" + exact + "\"");
    EXPECT_EQ(remote_body_preview(exact + " b"), "\"" + exact + "...\"");
}

// The whole host is compared, without regard to case and after the URL's outer blanks are removed.
// Any address in 127.x.x.x counts as loopback, but in IPv6 ::1 does and ::2 does not.
// "localhost.example.com" merely starts with the name and keeps the proxy, as does a URL that is
// missing or cannot be parsed.
TEST(ProxyBypass, OnlyLoopbackHostsBypassProxies) {
    struct Case {
        std::optional<std::string> url;
        bool bypass;
    } cases[] = {
        {"https://LOCALHOST:8443", true},
        {"http://[::1]:8080/", true},
        {"  https://127.0.0.1  ", true},
        {"https://127.45.6.7/api", true},
        {"https://10.0.0.5", false},
        {"https://192.168.1.1:443", false},
        {"https://api.parlanto.app", false},
        {"https://localhost.example.com", false},
        {"https://[::2]", false},
        {"not a url", false},
        {"   ", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback_bypasses_proxy(c.url), c.bypass) << c.url.value_or("<none>");
        // Runs the same URL through the factory, to show that the provider's client was set up by
        // the same rule. Remote mode yields this provider type even for a URL that cannot be used,
        // so creation does not reject it.
        auto p = std::dynamic_pointer_cast<RemoteBackedTtsProvider>(
            create_remote_tts_provider({c.url, 15000, 120000, RemoteProviderMode::Remote}));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->bypasses_proxy(), c.bypass) << c.url.value_or("<none>");
        // The first of the two durations given to the factory, 15000, ends up as the client's
        // general timeout; the 120000 must not appear here.
        EXPECT_EQ(p->client().options().timeout, std::chrono::milliseconds(15000));
        EXPECT_TRUE(p->client().options().resolver);
    }
}

}  // namespace
}  // namespace parlanto::infra::tts
