// Push-to-talk end to end: the application on its headless shell, the
// stand-in over HTTPS and WSS, and a shared SimHAL world on the real-time
// clock whose microphone plays a spoken WAV. The send into the meeting
// microphone is granted to no window; speak_voice_meeting_test drives it
// through the dispatcher in process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "../audio_platform/sim_fixture.h"
#include "headless_app.h"
#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"
#include "standin.h"
#include "standin_llm.h"
#include "standin_ws.h"

namespace {

namespace fs = std::filesystem;
namespace hal = parlanto::platform::simhal;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_test","clientId":"test-client"}})";
}

// Spoken English from espeak-ng; a tone when it is not installed.
fs::path speech_wav(const fs::path& dir) {
    // Both ways of making the file write to this one path, so a failed espeak-ng run that left
    // something behind is overwritten by the tone.
    const fs::path out = dir / "speech.wav";
    // The single quotes keep a path with spaces as one shell argument, and the redirect keeps a
    // "not found" message out of the test output.
    const std::string cmd = "espeak-ng -w '" + out.string() + "' 'Hello there, see you on Friday.' 2>/dev/null";
    // A zero exit status alone is not enough; the file must exist too before it is handed to the
    // simulated microphone.
    if (std::system(cmd.c_str()) == 0 && fs::exists(out)) return out;
    // One second of mono sound: 48000 samples at 48000 Hz, so the 300 Hz sine repeats every 160
    // samples. A tone will do because the transcript comes from the script and not from the sound.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * float(std::sin(2 * M_PI * 300.0 * double(i) / 48000));
    // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and cannot be
    // used in a function that returns a path.
    EXPECT_TRUE(hal::write_wav(out, hal::WavData{48000, 1, tone}));
    return out;
}

// Drives one request id through start, finish and send. The first two succeed against scripted
// answers; the third must come back as a permission error.
TEST(SpeakVoiceHeadless, RecordAndFinishThroughTheShellWhileTheSendIsNotGranted) {
    auto s = parlanto::standin::start_trusted();
    ASSERT_TRUE(s) << s.error();
    auto& svc = **s;
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));
    parlanto::standin::AsrScript script;
    script.steps = {parlanto::standin::AsrStep::send(
        16000, R"({"type":"asr_final","text":"Hello there, see you on Friday.","isFinal":true,"speechFinal":true,"confidence":0.9,"wordConfidence":0.9})")};
    auto asr = parlanto::standin::AsrStreamService::attach(svc, script);
    auto llm = parlanto::standin::LlmTranslateService::attach(svc);
    // The key is the scripted transcript, letter for letter. Of the three findings only the first
    // reaches the draft: "profanity" and the capitalised "Name" are dropped, and neither of them
    // carries a translated list.
    llm->set_reply("Hello there, see you on Friday.",
                   parlanto::standin::llm_translate_reply(
                       "你好，周五见，安娜。", std::nullopt,
                       Json::array({{{"kind", "name"}, {"source", {"Anna"}}, {"translated", {"安娜"}}},
                                    {{"kind", "profanity"}, {"source", {"x"}}},
                                    {{"kind", "Name"}, {"source", {"Bo"}}}})));

    parlanto::testing::HeadlessHome home;
    const fs::path world_dir = home.root() / "world";
    fs::create_directories(world_dir);
    // The world's microphone speaks the WAV.
    {
        // This world handle lives only inside the block. It is gone before the application starts
        // and finds the same world through the directory.
        hal::WorldOptions o;
        o.dir = world_dir;
        o.clock = hal::ClockMode::Passive;
        auto world = hal::World::open(o);
        ASSERT_TRUE(world) << world.error();
        hal::DeviceDesc mic{"SpeechMic", "Speech Microphone", hal::kTransportBuiltIn, 48000, 0, hal::InputDesc{}};
        // The device accepts a range of rates from 16000 to 96000 Hz on one channel, and its
        // default of 48000 Hz lies inside that range.
        mic.input->configs = {{1, 16000, 96000, hal::SampleFormat::F32}};
        mic.input->default_config = hal::InputStreamConfig{1, 48000, hal::SampleFormat::F32};
        mic.input->source.kind = hal::InputSource::Kind::Wav;
        mic.input->source.path = speech_wav(home.root()).string();
        ASSERT_TRUE((*world)->add_device(mic));
        // The default is set by the device's id, so the device has to be added first.
        ASSERT_TRUE((*world)->set_default_input("SpeechMic"));
    }

    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc(svc.base_url());
    env["PARLANTO_SIMHAL_WORLD"] = world_dir.string();
    if (const char* ca = std::getenv("SSL_CERT_FILE")) env["SSL_CERT_FILE"] = ca;
    auto app = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
    parlanto::testing::HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, app)) << "no headless socket; stderr:\n" << app.err_buf;
    // Sends a command as the "main" window and drops the answer's id, so callers can compare the
    // whole dump with a fixed string. When no object comes back it records a failure with the
    // application's stderr and returns an empty object, which makes the caller's comparison fail
    // too instead of stopping the test here.
    auto call = [&](const char* cmd, const OJson& args) {
        auto r = client.call("main", cmd, args, &app, 60s);
        if (!r.is_object()) {
            ADD_FAILURE() << cmd << ": no answer; stderr:\n" << app.err_buf;
            return OJson::object();
        }
        r.erase("id");
        return r;
    };
    // The token goes in before the capture starts, so it is there when the recogniser and the
    // translator are first contacted.
    EXPECT_EQ(call("set_server_auth_token", {{"token", "tok-ptt"}}).dump(), R"({"ok":null})");

    // Record, then finish into a draft: only the name finding stays.
    EXPECT_EQ(call("start_speak_voice_capture",
                   {{"config", {{"request_id", 1}, {"source_lang", "en"}, {"target_lang", "zh"}, {"send_mode", "safe"}}}})
                  .dump(),
              R"({"ok":null})") << app.err_buf;
    // Waits at most 400 times 20 ms, about 8 seconds, for the recogniser connection to appear.
    for (int i = 0; i < 400 && asr->sessions().empty(); ++i) app.pump(20ms);
    // Finishing too early would leave the recogniser without enough sound to reach its scripted
    // step, so this waits up to about 10 seconds for 40000 units of pcm. Running out of time is
    // not an error here; the draft comparison shows it.
    for (int i = 0; i < 500; ++i) {
        auto sessions = asr->sessions();
        if (!sessions.empty() && sessions.back().pcm.size() >= 20000 * 2) break;
        app.pump(20ms);
    }
    // Asked for while the capture is still running, since the level belongs to the recording and
    // not to the draft.
    auto level = client.wait_event("speak-voice-level", 5s, &app);
    EXPECT_FALSE(level.is_null());
    // Uses the request id the capture was started with.
    auto draft = call("finish_speak_voice_capture", {{"config", {{"request_id", 1}}}});
    EXPECT_EQ(draft.dump(),
              R"({"ok":{"original_text":"Hello there, see you on Friday.","translated_text":"你好，周五见，安娜。","safety_items":[{"kind":"name","source":["Anna"],"translated":["安娜"]}]}})")
        << app.err_buf;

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

    ::kill(app.pid, SIGTERM);
    app.wait(30s);
}

}  // namespace
