// Push-to-talk end to end: the application on its headless shell, the
// stand-in over HTTPS and WSS, and a shared SimHAL world on the real-time
// clock whose microphone plays a spoken WAV. The send into the meeting
// microphone is granted to no window; speak_voice_meeting_test drives it
// through the dispatcher in process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "headless_realtime.h"
#include "sim_devices.h"
#include "standin.h"
#include "standin_llm.h"
#include "standin_ws.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class SpeakVoiceHeadless : public parlanto::testing::HeadlessRealtimeTest {};

TEST_F(SpeakVoiceHeadless, RecordAndFinishThroughTheShellWhileTheSendIsNotGranted) {
    auto s = parlanto::standin::start_trusted();
    ASSERT_TRUE(s) << s.error();
    auto& svc = **s;
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, parlanto::testing::deployment_document(svc.base_url()).dump(),
                                          "application/json"));
    parlanto::standin::AsrScript script;
    script.steps = {parlanto::standin::AsrStep::send(
        16000,
        R"({"type":"asr_final","text":"Hello there, see you on Friday.","isFinal":true,"speechFinal":true,"confidence":0.9,"wordConfidence":0.9})")};
    auto asr = parlanto::standin::AsrStreamService::attach(svc, script);
    auto llm = parlanto::standin::LlmTranslateService::attach(svc);
    llm->set_reply("Hello there, see you on Friday.",
                   parlanto::standin::llm_translate_reply(
                       "你好，周五见，安娜。", std::nullopt,
                       Json::array({{{"kind", "name"}, {"source", {"Anna"}}, {"translated", {"安娜"}}},
                                    {{"kind", "profanity"}, {"source", {"x"}}},
                                    {{"kind", "Name"}, {"source", {"Bo"}}}})));

    const fs::path world = home_.root() / "world";
    ASSERT_TRUE(parlanto::test::speaking_world(
        world, parlanto::test::speech_wav(home_.root(), "Hello there, see you on Friday.")));
    const char* ca = std::getenv("SSL_CERT_FILE");
    ASSERT_TRUE(start_app(world, svc.base_url(), ca ? ca : "", "tok-ptt"));

    // Record, then finish into a draft: only the name finding stays.
    EXPECT_EQ(
        call("start_speak_voice_capture",
             {{"config", {{"request_id", 1}, {"source_lang", "en"}, {"target_lang", "zh"}, {"send_mode", "safe"}}}})
            .dump(),
        R"({"ok":null})")
        << app_.err_buf;
    // The recording holds the microphone: no input-level check meanwhile (the
    // refusal's code goes beside its text, for the page to read).
    EXPECT_EQ(call("sample_input_level", {{"requestId", 1}, {"source", "microphone"}}).dump(),
              R"({"err":"AUDIO_LEVEL_BUSY","code":"AUDIO_LEVEL_BUSY","details":[]})");
    for (int i = 0; i < 400 && asr->sessions().empty(); ++i) app_.pump(20ms);
    for (int i = 0; i < 500; ++i) {
        auto sessions = asr->sessions();
        if (!sessions.empty() && sessions.back().pcm.size() >= 20000 * 2) break;
        app_.pump(20ms);
    }
    auto level = client_.wait_event("speak-voice-level", 5s, &app_);
    EXPECT_FALSE(level.is_null());
    auto draft = call("finish_speak_voice_capture", {{"config", {{"request_id", 1}}}});
    EXPECT_EQ(
        draft.dump(),
        R"({"ok":{"original_text":"Hello there, see you on Friday.","translated_text":"你好，周五见，安娜。","safety_items":[{"kind":"name","source":["Anna"],"translated":["安娜"]}]}})")
        << app_.err_buf;

    // No window is granted the send: the shell refuses it before the
    // dispatcher. The send into the meeting microphone runs in process in
    // speak_voice_meeting_test.
    auto sent = call("send_speak_voice", {{"config",
                                           {{"request_id", 1},
                                            {"translated_text", "你好，周五见，安娜。"},
                                            {"target_lang", "zh"},
                                            {"voice_gender", "female"},
                                            {"voice_speed", "normal"},
                                            {"monitor_speaker", false}}}});
    EXPECT_EQ(sent.dump(), R"({"err":"Command send_speak_voice not allowed by ACL"})");

    ::kill(app_.pid, SIGTERM);
    app_.wait(30s);
}

}  // namespace
