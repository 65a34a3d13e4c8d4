// The text_to_speech command through the shell's intake and the dispatcher,
// against the stand-in over HTTPS: the duration guard, its retries and its
// exact "[tts]" lines, the engines and the errors passed through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "commands/dispatcher.h"
#include "infra/tts_command.h"
#include "service_fixture.h"
#include "standin.h"
#include "standin_tts.h"
#include "support/codec.h"
#include "support/console.h"

namespace parlanto::infra::tts {
namespace {

using Json = nlohmann::json;

// The outcome of one command call: ok is the flag handed to the resolver, and value holds the
// command's result on success or its error on failure.
struct Answer {
    bool ok = false;
    Json value;
};

class TextToSpeechCommand : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        dispatcher_ = std::make_shared<commands::Dispatcher>(rt_);
        bind_tts_commands(*dispatcher_);
        app_.set_command_handler(dispatcher_);
        app_.manage<TTSProvider>(
            create_remote_tts_provider({standin_->base_url(), 15000, 120000, RemoteProviderMode::Remote}));
        ::unsetenv("SSL_CERT_FILE");
    }

    // Sends the command through the shell's intake and blocks until the resolver delivers, which
    // turns the asynchronous reply into a plain return value.
    Answer call(Json args) {
        // A promise can only be moved; holding it through a shared pointer keeps the lambda
        // copyable and the promise alive for as long as the resolver exists.
        auto done = std::make_shared<std::promise<Answer>>();
        auto fut = done->get_future();
        app_.invoke("main", "text_to_speech", std::move(args), true, platform::shell::Resolver([done](bool ok, Json v) {
                        done->set_value({ok, std::move(v)});
                    }));
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return fut.get();
    }
    // The defaults leave voiceId and language as JSON null; a test that needs them overwrites the
    // keys in the returned object.
    static Json args(std::string text, std::string speed = "normal", std::string engine = "default") {
        return {{"text", text},   {"engine", engine},   {"targetLang", "en"}, {"gender", "female"},
                {"speed", speed}, {"voiceId", nullptr}, {"language", nullptr}};
    }
    // The command's own lines ("[tts] ..." and the warnings), in order.
    static std::vector<std::string> tts_lines(const console::Capture& cap) {
        std::vector<std::string> out;
        // Two prefixes are needed because warnings begin with exclamation marks and would fail the
        // plain "[tts] " check. Other console output is dropped, so tests can address the
        // command's lines by index.
        for (const auto& l : cap.lines())
            if (l.starts_with("[tts] ") || l.starts_with("!!!!!!!! [tts] ")) out.push_back(l);
        return out;
    }

    // Declared first and so destroyed last: the dispatcher is built on this runtime, which has to
    // outlive both the dispatcher and the app.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    platform::shell::App app_;
    std::shared_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(TextToSpeechCommand, OverLongFirstResultIsAskedAgainAndTheSecondAccepted) {
    // Ten characters at normal speed are estimated at 3.0 s and allowed eight times that, 24.0 s.
    // The first reply of 25.0 s is over the limit, and the second of 20.0 s is under it.
    standin::serve_tts_synthesis(*standin_, {25.0, 20.0});
    const std::string second = support::base64_encode(standin::make_wav(20.0));
    console::Capture cap;
    Json a = args("0123456789");
    a["language"] = "en";
    a["voiceId"] = "v-en-1";
    auto answer = call(a);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, second);
    // The byte counts follow from 48000 bytes of audio per second plus a 44-byte WAV header: 25.0
    // s gives 1200044 and 20.0 s gives 960044. The audio_size in the last line is instead the
    // length of the base64 text.
    EXPECT_EQ(tts_lines(cap),
              (std::vector<std::string>{
                  "[tts] text_to_speech called, engine=default, target_lang=en, gender=female, speed=normal, "
                  "language=Some(\"en\"), text_len=10",
                  "[tts] duration check: estimated=3.0s, max_allowed=24.0s (chars=10)",
                  "[tts] attempt 1: audio duration=25.0s, bytes=1200044",
                  "!!!!!!!! [tts] WARNING: duration abnormal, retrying (1/3) - 音频时长 25.0s 超出合理上限 24.0s",
                  "[tts] attempt 2: audio duration=20.0s, bytes=960044",
                  fmt::format("[tts] cartesia success, audio_size={}", second.size()),
              }));
    auto reqs = standin_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A retry goes out as a new request with an id of its own, while the voice and the text stay
    // as the caller gave them.
    EXPECT_NE(reqs[0].header("x-request-id"), reqs[1].header("x-request-id"));
    auto body = Json::parse(reqs[1].body);
    EXPECT_EQ(body["voiceId"], "v-en-1");
    EXPECT_EQ(body["text"], "0123456789");
}

TEST_F(TextToSpeechCommand, ThreeOverLongResultsFail) {
    // An empty text allows 0 s: any audio is too long.
    standin::serve_tts_synthesis(*standin_, {0.3});
    console::Capture cap;
    auto answer = call(args(""));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value,
              "语音生成异常：音频时长 0.3s 超出合理上限 0.0s（可能因输入过短触发模型循环重复）。请重试或调整输入。");
    // The one duration listed is served for every attempt, so the command stops because it has
    // used up its three attempts.
    EXPECT_EQ(standin_->requests().size(), 3u);
    auto lines = tts_lines(cap);
    // Two opening lines plus two for each of three attempts make eight. Index 5 is therefore the
    // warning after attempt 2, and index 7 is the final failure line, which takes the place of a
    // third warning.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0],
              "[tts] text_to_speech called, engine=default, target_lang=en, gender=female, speed=normal, "
              "language=None, text_len=0");
    EXPECT_EQ(lines[1], "[tts] duration check: estimated=0.0s, max_allowed=0.0s (chars=0)");
    EXPECT_EQ(lines[5], "!!!!!!!! [tts] WARNING: duration abnormal, retrying (2/3) - 音频时长 0.3s 超出合理上限 0.0s");
    EXPECT_EQ(lines[7], "!!!!!!!! [tts] FAILED after 3 attempts: 音频时长 0.3s 超出合理上限 0.0s");
}

TEST_F(TextToSpeechCommand, EstimateFollowsSpeedAndCharacters) {
    // At 0.1 s the audio is below the smallest limit in the table, 9.6 s, so each call succeeds on
    // its first attempt.
    standin::serve_tts_synthesis(*standin_, {0.1});
    // The expected lines imply 0.3 s per character at normal speed, 0.5 at slow and 0.25 at fast,
    // with the limit at eight times the estimate. "FAST" gets the normal rate because speed names
    // are matched by exact case. Four Chinese characters give 4 x 0.3 = 1.2 s and a limit of 9.6
    // s.
    struct Case {
        std::string text;
        std::string speed;
        std::string line;
    } cases[] = {
        {"0123456789", "normal", "[tts] duration check: estimated=3.0s, max_allowed=24.0s (chars=10)"},
        {"0123456789", "slow", "[tts] duration check: estimated=5.0s, max_allowed=40.0s (chars=10)"},
        {"0123456789", "fast", "[tts] duration check: estimated=2.5s, max_allowed=20.0s (chars=10)"},
        {"0123456789", "FAST", "[tts] duration check: estimated=3.0s, max_allowed=24.0s (chars=10)"},
        {"你好世界", "normal", "[tts] duration check: estimated=1.2s, max_allowed=9.6s (chars=4)"},
    };
    for (const auto& c : cases) {
        console::Capture cap;
        auto answer = call(args(c.text, c.speed));
        ASSERT_TRUE(answer.ok) << c.speed << ": " << answer.value.dump();
        auto lines = tts_lines(cap);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.line);
        // The text_len figure counts UTF-8 bytes while the duration check counts characters: the
        // four Chinese characters are logged as text_len=12 but chars=4.
        EXPECT_TRUE(lines[0].ends_with(fmt::format("text_len={}", c.text.size()))) << lines[0];
    }
}

TEST_F(TextToSpeechCommand, EnginesAndPassedThroughErrors) {
    // The error carries a code and no message, so the text that reaches the caller is the bare
    // code.
    standin_->on("POST", "/v1/tts/synthesize", standin::Reply::json(503, {{"error", {{"code", "DOWN"}}}}));
    struct Case {
        std::string engine;
        std::string error;
        // Zero shows that the engine name is refused before anything goes over the network. Names
        // are compared by exact case, so "Default" is unknown.
        std::size_t requests;  // sent for this call
    } cases[] = {
        {"premium", "高级语音引擎（ElevenLabs）尚未配置", 0},
        {"Default", "未知的 TTS 引擎: Default", 0},
        {"", "未知的 TTS 引擎: ", 0},
        {"default", "DOWN", 1},  // the synthesis error, at once, without retries
    };
    for (const auto& c : cases) {
        standin_->clear_requests();
        console::Capture cap;
        auto answer = call(args("hello", "normal", c.engine));
        ASSERT_FALSE(answer.ok) << c.engine;
        EXPECT_EQ(answer.value, c.error);
        EXPECT_EQ(standin_->requests().size(), c.requests) << c.engine;
        // An attempt line reports the length of received audio, so none may appear when the engine
        // was refused or the synthesis itself failed.
        EXPECT_TRUE(cap.with_prefix("[tts] attempt").empty());
    }
    // A language in its debug form, escapes included.
    console::Capture cap;
    // The premium engine fails without a request, yet the opening line is still written, which is
    // all this check needs.
    Json a = args("hi", "normal", "premium");
    a["language"] = "z\"h\n";
    (void)call(a);
    EXPECT_TRUE(
        cap.contains("[tts] text_to_speech called, engine=premium, target_lang=en, gender=female, "
                     "speed=normal, language=Some(\"z\\\"h\\n\"), text_len=2"));
}

}  // namespace
}  // namespace parlanto::infra::tts
