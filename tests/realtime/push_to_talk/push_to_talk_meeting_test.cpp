// Push-to-talk into the meeting, in process: the commands through the
// dispatcher, a real-time SimHAL world shared with child processes, the
// stand-in's recogniser over WSS and its translation and synthesis over
// HTTPS, the virtual microphone with the built executable as its renderer
// helper, and a sim-meeting-app recording "Parlanto Microphone".
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "audio/playback_manager.h"
#include "audio_platform/macos/host.h"
#include "audio_platform/macos/virtual_mic.h"
#include "audio_platform/sim_fixture.h"
#include "platform/simhal/wav.h"
#include "realtime/core/realtime_state.h"
#include "realtime/push_to_talk/push_to_talk_commands.h"
#include "realtime_service.h"
#include "shell_recorder.h"
#include "sim_devices.h"
#include "sound_match.h"
#include "standin_tts.h"
#include "support/console.h"
#include "support/eventually.h"
#include "transcript/storage.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
namespace at = audio_platform::test;
namespace hal = platform::simhal;
namespace shell = platform::shell;
using nlohmann::json;
using OJson = nlohmann::ordered_json;
using test::audible_seconds;
using test::best_correlation;
using test::channel0;
using test::eventually;
using test::resample;

// Used both to generate the samples and to label the synthesis reply, so the two cannot disagree
// about the speech's length.
constexpr std::uint32_t kRate = 24000;

// What the stand-in synthesises: two tone bursts of different pitch with
// silence around and between them, so the recording shows whether the whole
// WAV arrived, in order and without its gaps filled.
hal::WavData synthesised_speech() {
    // A frequency of 0 marks silence.
    struct Part {
        double seconds, freq;
    };
    // The parts add up to 1.7 s, or 40800 samples at 24000 Hz, of which 0.5 + 0.7 = 1.2 s is
    // sound. The test's length checks rest on these sums.
    const Part parts[] = {{0.10, 0}, {0.50, 440}, {0.30, 0}, {0.70, 660}, {0.10, 0}};
    hal::WavData wav{kRate, 1, {}};
    for (const auto& p : parts) {
        // Rounded, not truncated: a product such as 0.70 * 24000 may land just below 16800 in
        // floating point and would lose a sample.
        const auto n = std::size_t(std::lround(p.seconds * kRate));
        // The phase restarts at zero for each part. The bursts hold 220 and 462 whole cycles, so
        // both begin and end near zero and meet the silence without a jump.
        for (std::size_t i = 0; i < n; ++i)
            wav.samples.push_back(p.freq == 0 ? 0.0f : float(0.3 * std::sin(2 * M_PI * p.freq * double(i) / kRate)));
    }
    return wav;
}

// What the resolver delivered: the result when ok is true, otherwise the error. The ordered JSON
// keeps its keys in insertion order, which the tests rely on when they compare dumped text.
struct Answer {
    bool ok = false;
    OJson value;
};

class SpeakVoiceMeeting : public ::testing::Test {
protected:
    void SetUp() override {
        console::set_echo(false);
        ASSERT_TRUE(world_);
        // The renderer helper finds the same world through its environment.
        ::setenv(hal::kWorldEnv, world_dir_.dir.c_str(), 1);
        // The device has to exist before it can be made the default input that the recording uses.
        ASSERT_TRUE(world_->add_device(test::tone_microphone("desk-mic", "Desk Microphone")));
        ASSERT_TRUE(world_->set_default_input("desk-mic"));

        ASSERT_TRUE(service_.start());
        // Encoded once and captured by value below, since the handler goes on answering after
        // SetUp has returned.
        const std::string wav = [] {
            auto bytes = hal::encode_wav(synthesised_speech(), false);
            return std::string(bytes.begin(), bytes.end());
        }();
        service_.standin->on("POST", "/v1/tts/synthesize", [wav](const standin::RecordedRequest&) {
            return standin::Reply::json(200, standin::tts_envelope(wav, kRate));
        });
        // Synthesis runs with the process-wide token, as in the application.
        infra::ServerAuth::shared()->set_token("good");
        auto& app = shell_.app;
        service_.manage_speak_clients(app, {service_.base_url(), 15000, 120000});
        app.manage(state_);
        app.manage(std::shared_ptr<audio::AudioHost>(audio_platform::macos::make_audio_host()));
        app.manage(std::make_shared<audio::PlaybackManager>());
        audio_platform::macos::VirtualMicOptions options;
        options.base_dir = run_dir_.dir;
        // Without PARLANTO_BINARY_DIR the helper is looked for as ./parlanto in the working
        // directory.
        options.executable =
            std::string(std::getenv("PARLANTO_BINARY_DIR") ? std::getenv("PARLANTO_BINARY_DIR") : ".") + "/parlanto";
        auto mic_manager = std::make_unique<audio_platform::macos::VirtualMicManager>(options);
        // Ownership moves into the managed state on the next line; mic_ is a borrowed pointer that
        // lets the tests and TearDown reach the manager.
        mic_ = mic_manager.get();
        app.manage(std::make_shared<audio::SpeakOutputState>(audio::SpeakOutputState{std::move(mic_manager)}));
        app.manage(std::make_shared<transcript::TranscriptConfig>(transcript::TranscriptConfig{dir_.dir / "t"}));
        bind_speak_voice_commands(*dispatcher_, [] { return PipelineSettings{}; });
    }
    void TearDown() override {
        // Still null if an assertion ended SetUp early, as TearDown runs even then.
        if (mic_) mic_->shutdown();
        // Polled, because a stream may close slightly after the shutdown call.
        EXPECT_TRUE(eventually([this] { return world_->open_input_streams() == 0; }, 3s)) << "a microphone stays open";
        ::unsetenv(hal::kWorldEnv);
        console::set_echo(true);
        // The captured console lines are printed for a failed test, leaving out three groups of
        // timing and delivery lines.
        if (HasFailure())
            for (const auto& l : capture_.lines())
                if (!l.starts_with("[latency]") && !l.starts_with("[asr-delivery]") &&
                    !l.starts_with("[capture-timing]"))
                    std::fprintf(stderr, "| %s\n", l.c_str());
    }

    // One command straight into the dispatcher, as the shell hands it over
    // once the window's grants allow it.
    Answer call(const std::string& command, json args) {
        // Shared with the resolver, which may answer after this function has timed out and
        // returned; a local promise would be gone by then.
        auto done = std::make_shared<std::promise<Answer>>();
        auto answer = done->get_future();
        shell::Invoke invoke{command, "main", std::move(args), shell::Resolver([done](bool ok, OJson v) {
                                 done->set_value({ok, std::move(v)});
                             }),
                             &shell_.app};
        EXPECT_TRUE(dispatcher_->handle(std::move(invoke))) << command;
        // The limit turns a missing answer into a test failure instead of a hang.
        if (answer.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << command << ": no answer";
            return {false, "no answer"};
        }
        return answer.get();
    }

    std::size_t collected() { return test::speak_voice_results(*state_); }

    // Declared first, so it is in place while the other members are built and is destroyed after
    // them.
    console::Capture capture_;
    test::TempDir dir_{"ptt-meeting-"};
    test::TempDir world_dir_{"ptt-world-"};
    test::TempDir run_dir_{"ptt-run-", false};
    std::shared_ptr<hal::World> world_ = test::open_world(world_dir_.dir, hal::ClockMode::RealTime);
    hal::ScopedWorld scoped_{world_};
    test::RecordedApp shell_;
    // Must precede dispatcher_, which is constructed from it.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    test::RealtimeService service_;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
    std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(rt_);
    audio_platform::macos::VirtualMicManager* mic_ = nullptr;
};

TEST_F(SpeakVoiceMeeting, RecordFinishAndSendIntoTheMeetingMicrophone) {
    standin::AsrScript script;
    script.steps = {standin::AsrStep::send(
        8000,
        R"({"type":"asr_final","text":"Hello there, see you on Friday.","isFinal":true,"speechFinal":true,"confidence":0.9,"wordConfidence":0.9})")};
    service_.asr->set_script(script);
    // The reply is keyed by the recognised sentence, so this text has to match the scripted result
    // exactly.
    service_.llm->set("Hello there, see you on Friday.", "你好，周五见。");

    // The meeting application records the meeting microphone from its first frame on.
    ASSERT_TRUE(mic_->ensure(shell_.app, false, std::nullopt));
    const auto recording = dir_.dir / "meeting.wav";
    auto meeting =
        at::start_meeting_app(world_dir_.dir, {"--bundle-id", "us.zoom.xos", "--name", "zoom.us", "--record",
                                               "Parlanto Microphone", "--out", recording.string(), "--seconds", "40"});
    // Nothing is sent until recording has begun; otherwise the start of the speech could be
    // missed.
    ASSERT_TRUE(meeting.wait_for_line("[sim-meeting-app] first frame monotonic_ns="));

    // Record, then finish into a draft.
    auto started = call("start_speak_voice_capture",
                        {{"config", {{"request_id", 1}, {"source_lang", "en"}, {"target_lang", "zh"}}}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_EQ(started.value.dump(), "null");
    // Finishing before a result has been collected could leave the draft without its text.
    ASSERT_TRUE(eventually([&] { return collected() > 0; }, 20s));
    auto draft = call("finish_speak_voice_capture", {{"config", {{"request_id", 1}}}});
    ASSERT_TRUE(draft.ok) << draft.value.dump();
    EXPECT_EQ(
        draft.value.dump(),
        R"({"original_text":"Hello there, see you on Friday.","translated_text":"你好，周五见。","safety_items":[]})");
    // Checked without waiting: the microphone must already be closed when the finish command
    // answers.
    EXPECT_EQ(world_->open_input_streams(), 0u);

    // Send: the synthesised WAV's length, one playback owned by push-to-talk.
    auto sent = call("send_speak_voice", {{"config",
                                           {{"request_id", 1},
                                            {"original_text", "Hello there, see you on Friday."},
                                            {"translated_text", " 你好，周五见。 "},
                                            {"target_lang", "zh"},
                                            {"voice_gender", "female"},
                                            {"voice_speed", "normal"},
                                            {"monitor_speaker", false}}}});
    ASSERT_TRUE(sent.ok) << sent.value.dump();
    const auto wav = synthesised_speech();
    // 40800 samples / 1 channel / 24000 Hz = 1.7 s. Computed from the samples because the
    // comparison below is on dumped text and needs the same number to the last digit.
    const double duration = double(wav.samples.size()) / wav.channels / wav.sample_rate;
    const auto playback_id = sent.value["playbackId"].get<std::uint64_t>();
    EXPECT_EQ(sent.value.dump(), (OJson{{"playbackId", playback_id}, {"durationSec", duration}}).dump());
    // The command was given the translation with a blank on either side, but synthesis receives it
    // trimmed, and so does the transcript segment below. Reading back() relies on synthesis being
    // the latest request.
    EXPECT_EQ(json::parse(service_.standin->requests().back().body)["text"], "你好，周五见。");

    ASSERT_TRUE(shell_.wait_for("speak-transcript-segment", 1, 5s));
    EXPECT_EQ(
        shell_.named("speak-transcript-segment")[0].dump(),
        R"({"mode":"confirm","original":"Hello there, see you on Friday.","sourceLang":"unknown","targetLang":"zh","translated":"你好，周五见。"})");
    ASSERT_TRUE(shell_.wait_for("playback-done", 1, 20s));
    auto done = shell_.named("playback-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].dump(),
              json({{"owner", "speakVoice"}, {"playbackId", playback_id}, {"reason", "completed"}}).dump());

    // The meeting heard the whole WAV: as much sound, the same sound.
    const double expected = audible_seconds(channel0(wav), wav.sample_rate);
    // Checks the measuring tool on the clean source first: the two bursts make 0.5 + 0.7 = 1.2 s.
    EXPECT_NEAR(expected, 1.2, 0.011);
    // The recorder may lag behind the playback event, so stopping waits until about 1.15 s of
    // sound has been heard; otherwise the tail could be cut off.
    ASSERT_TRUE(at::wait_heard(meeting, expected - 0.05));
    meeting.stop();
    auto heard = hal::read_wav(recording);
    ASSERT_TRUE(heard) << heard.error();
    const auto heard_mono = channel0(*heard);
    // The 0.05 s tolerance is far smaller than either burst or the 0.3 s gap, so a lost burst or a
    // filled gap fails here.
    EXPECT_NEAR(audible_seconds(heard_mono, heard->sample_rate), expected, 0.05);
    // Duration alone would not notice swapped bursts or a wrong pitch; correlation does. The
    // source is first brought to the recording's sample rate, as samples can only be compared at
    // equal rates.
    EXPECT_GT(best_correlation(resample(channel0(wav), wav.sample_rate, heard->sample_rate), heard_mono), 0.99);
}

}  // namespace
}  // namespace parlanto::realtime
