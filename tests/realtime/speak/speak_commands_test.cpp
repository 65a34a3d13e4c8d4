// The live speak commands in process: a shell with the realtime state, the
// speak recognition and language-model clients against the stand-in (WSS and
// HTTPS), a real-time SimHAL world whose microphone plays a tone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/commands.h"
#include "commands/dispatcher.h"
#include "audio_platform/macos/host.h"
#include "audio_platform/sim_fixture.h"
#include "realtime/core/realtime_state.h"
#include "realtime/speak/speak_pipeline.h"
#include "realtime_service.h"
#include "shell_recorder.h"
#include "sim_devices.h"
#include "support/console.h"
#include "support/env.h"
#include "support/eventually.h"
#include "transcript/storage.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
namespace at = audio_platform::test;
namespace hal = platform::simhal;
using nlohmann::json;
using test::eventually;

// The device name has to match the microphone SetUp adds to the world, and the first test expects
// the language pair, voice, speed and monitor values word for word in a log line, so change them
// together.
json speak_config() {
    return json{{"source_lang", "en"},          {"target_lang", "ja"},     {"capture_device", "USB Mic"},
                {"voice_gender", "male"},       {"voice_speed", "normal"}, {"monitor_speaker", false},
                {"asr_keyterms", json::array()}};
}

class SpeakCommands : public ::testing::Test {
protected:
    void SetUp() override {
        console::set_echo(false);
        ASSERT_TRUE(service_.start());
        asr_service_ = service_.asr;
        llm_service_ = service_.llm;
        service_.manage_speak_clients(shell_.app, {service_.base_url(), 5000, 5000});
        // The application gets the same state object the tests hold, so what a test reads or
        // plants in its slots under the lock is what the commands see.
        shell_.app.manage(state_);
        shell_.app.manage(std::shared_ptr<audio::AudioHost>(audio_platform::macos::make_audio_host()));
        shell_.app.manage(std::make_shared<transcript::TranscriptConfig>(transcript::TranscriptConfig{dir_.dir / "t"}));

        ASSERT_TRUE(world_->add_device(test::tone_microphone("usb-mic", "USB Mic")));
    }
    void TearDown() override {
        {
            // Clears both slots even when a failed ASSERT left the test before its stop(). The
            // inner scope gives the lock back before the wait below, which can last 3 s.
            std::lock_guard lock(state_->mu);
            state_->state.speak_pipeline.reset();
            state_->state.speak_voice_session.reset();
        }
        // Capture threads are never joined: let them release the microphone
        // while this world is still the current one.
        EXPECT_TRUE(
            eventually([&] { return lines_with("capture thread stopping") >= lines_with("[capture] device="); }, 3s));
        // The echo was off during the test, so a failed one prints its captured lines here,
        // without the two noisy kinds.
        console::set_echo(true);
        if (HasFailure())
            for (const auto& l : capture_.lines())
                if (!l.starts_with("[latency]") && !l.starts_with("[asr-delivery]"))
                    std::fprintf(stderr, "| %s\n", l.c_str());
    }

    // Blocks the test thread until the launch has succeeded or been refused; a false Status
    // carries the refusal text. The stage starter is the fixture's, which a test may replace
    // first.
    Status start(json config = speak_config()) {
        return rt_.block_on(start_speak_pipeline(shell_.app, std::move(config), PipelineSettings{}, stage_));
    }
    void stop(std::chrono::milliseconds deadline = kSpeakStopDeadline) {
        rt_.block_on(stop_speak_pipeline(shell_.app, deadline));
    }
    // Tells only that the slot is filled, not that the tasks behind it still work: it stays true
    // after the recogniser has ended by itself.
    bool running() {
        std::lock_guard lock(state_->mu);
        return state_->state.speak_pipeline.has_value();
    }
    // PCM bytes (f32 at 16 kHz) of the first recognition session.
    std::size_t received_samples() {
        // Gives 0 until a session exists, so it can be polled right after start(). At four bytes a
        // sample, 64000 bytes count as 16000 samples, one second.
        auto sessions = asr_service_->sessions();
        return sessions.empty() ? 0 : sessions[0].pcm.size() / 4;
    }
    // Counts lines, not occurrences, and matches any part of a line, so "graceful shutdown" finds
    // both the completed and the timed-out ending. TearDown compares two such counts; with no
    // capture started, 0 >= 0 passes at once.
    std::size_t lines_with(std::string_view text) {
        std::size_t n = 0;
        for (const auto& l : capture_.lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    // A push-to-talk recording in the state's slot; never looked into here.
    void push_to_talk_recording() {
        std::lock_guard lock(state_->mu);
        state_->state.speak_voice_session.emplace();  // an empty recording: no threads, no tasks
    }

    // Declaration order matters from here on: the world's initialiser reads dir_, and scoped_
    // needs the world. Destruction runs backwards, so the capture goes last and the directory
    // outlasts this handle on the world.
    console::Capture capture_;
    at::TempDir dir_;
    std::shared_ptr<hal::World> world_ = at::open_world(dir_.dir, hal::ClockMode::RealTime);
    hal::ScopedWorld scoped_{world_};
    test::RecordedApp shell_;
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    test::RealtimeService service_;
    std::shared_ptr<standin::AsrStreamService> asr_service_;
    std::shared_ptr<standin::LlmTranslateService> llm_service_;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
    // The real starter by default; a test wraps it to act in the middle of a launch.
    SpeakStageStarter stage_ = start_speak_stage;
};

TEST_F(SpeakCommands, StartRunsTheMicrophoneThroughRecognitionAndStopEndsIt) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(running());
    EXPECT_TRUE(lines_with("[realtime:cmd] start_speak_pipeline: en→ja, gender=male, speed=normal, monitor=false"));
    EXPECT_TRUE(lines_with("[realtime:Speak] pipeline started with TTS"));
    EXPECT_TRUE(lines_with("[realtime:cmd] speak pipeline launched"));
    // The tone reaches the UI as a voice level and recognition as audio.
    ASSERT_TRUE(shell_.wait_for("speak-voice-level", 3, 3000ms));
    auto level = shell_.named("speak-voice-level")[0]["level"].get<double>();
    EXPECT_GT(level, 0.9) << "a 0.2 tone is louder than full scale";
    // More than one second of audio, which a real-time world needs at least that long to deliver.
    ASSERT_TRUE(eventually([&] { return received_samples() > 16000; }, 5s));

    stop();
    // The slot is already empty when stop() returns, while the event is given time to arrive.
    EXPECT_FALSE(running());
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 2000ms));
    EXPECT_EQ(lines_with("[realtime:Speak] graceful shutdown completed"), 1u);
    EXPECT_EQ(lines_with("[realtime:cmd] speak pipeline stopped"), 1u);
    auto stopped = shell_.named("realtime-stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0], json({{"direction", "speak"}}));
    // One latency line for the whole run, although more than a second of audio was sent.
    EXPECT_EQ(lines_with("\"stage\":\"asr_send\""), 1u);
    EXPECT_TRUE(shell_.named("realtime-speak-interrupted").empty()) << "a stopped recogniser is not an interruption";
}

TEST_F(SpeakCommands, SecondStartAndStartDuringPushToTalkAreRefused) {
    ASSERT_TRUE(start());
    auto again = start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kSpeakAlreadyRunningText);
    {
        // The scope ends the lock before stop(), which has to empty the same slot.
        std::lock_guard lock(state_->mu);
        ASSERT_TRUE(state_->state.speak_pipeline);
        EXPECT_FALSE(state_->state.speak_pipeline->stop_tx.borrow()) << "the running pipeline is left alone";
    }
    stop();

    // The pipeline slot is empty again, so the refusal below can only come from the recording.
    push_to_talk_recording();
    auto during = start();
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), kSpeakVoiceRecordingText);
    EXPECT_FALSE(running());
}

TEST_F(SpeakCommands, PushToTalkStartingDuringTheLaunchWinsTheMicrophone) {
    // The slot is still free when start() begins and is filled just before the real stage starts,
    // so a check at the beginning alone would miss it.
    stage_ = [this](SpeakStageInputs in) {
        push_to_talk_recording();
        return start_speak_stage(std::move(in));
    };
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kSpeakVoiceRecordingText);
    EXPECT_FALSE(running());
    EXPECT_EQ(lines_with("[realtime:Speak] graceful shutdown"), 1u) << "the new pipeline was stopped";
    EXPECT_EQ(lines_with("[realtime:cmd] speak pipeline launched"), 0u);
}

TEST_F(SpeakCommands, PcmTestPipelineRefusesAndLeavesTheRealtimeSlotsAlone) {
    auto dispatcher = std::make_shared<commands::Dispatcher>(rt_);
    app::bind_all_commands(*dispatcher, support::env_from({}));
    auto pcm_test = [&] {
        // Shared with the resolver, so the promise lives as long as either side needs it,
        // whichever thread answers.
        auto answered = std::make_shared<std::promise<std::pair<bool, json>>>();
        auto answer = answered->get_future();
        platform::shell::Invoke call{"start_speak_pcm_test_pipeline", "main", json{{"config", speak_config()}},
                                     platform::shell::Resolver([answered](bool ok, json v) {
                                         answered->set_value({ok, std::move(v)});
                                     }),
                                     &shell_.app};
        EXPECT_TRUE(dispatcher->handle(std::move(call)));
        EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
        return answer.get();
    };
    // Both slots are read under one lock, so the pair shows a single moment.
    auto slots = [&] {
        std::lock_guard lock(state_->mu);
        return std::pair{state_->state.speak_pipeline.has_value(), state_->state.speak_voice_session.has_value()};
    };
    const auto lines_before = capture_.lines().size();
    EXPECT_EQ(pcm_test(), std::pair(false, json("Pilot test only")));
    EXPECT_EQ(slots(), std::pair(false, false)) << "no pipeline was started";
    EXPECT_EQ(capture_.lines().size(), lines_before) << "the refusal logs nothing";

    // A running pipeline is left running.
    ASSERT_TRUE(start());
    EXPECT_EQ(pcm_test(), std::pair(false, json("Pilot test only")));
    EXPECT_EQ(slots(), std::pair(true, false));
    {
        std::lock_guard lock(state_->mu);
        EXPECT_FALSE(state_->state.speak_pipeline->stop_tx.borrow());
    }
    stop();
    EXPECT_EQ(lines_with("graceful shutdown completed"), 1u);
    EXPECT_TRUE(shell_.named("realtime-speak-interrupted").empty());
}

TEST_F(SpeakCommands, StopWithoutAPipelineStillTellsTheUi) {
    stop();
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 2000ms));
    EXPECT_EQ(lines_with("graceful shutdown"), 0u);
    EXPECT_EQ(lines_with("[realtime:cmd] speak pipeline stopped"), 0u);
}

TEST_F(SpeakCommands, StartRefusals) {
    // Several fields are missing here; the error has to name at least target_lang.
    auto bad = start(json{{"source_lang", "en"}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("target_lang"), std::string::npos) << bad.error();
    EXPECT_FALSE(running());
}

TEST_F(SpeakCommands, RecogniserEndingByItselfInterruptsOnce) {
    standin::AsrScript script;
    standin::AsrStep close;
    // Half a second of audio at 16 kHz.
    close.after_samples = 8000;
    close.action = standin::AsrStep::Action::Close;
    // 1000 is WebSocket's normal closure: even a clean end counts as an interruption when nobody
    // asked for a stop.
    close.close_code = 1000;
    script.steps = {close};
    // Set before start(), which opens the session that follows the script.
    asr_service_->set_script(script);
    ASSERT_TRUE(start());
    ASSERT_TRUE(shell_.wait_for("realtime-speak-interrupted", 1, 5000ms));
    auto interrupted = shell_.named("realtime-speak-interrupted")[0];
    EXPECT_EQ(interrupted["direction"], "speak");
    EXPECT_EQ(interrupted["stage"], "asr");
    EXPECT_FALSE(interrupted["message"].get<std::string>().empty());
    EXPECT_TRUE(running()) << "the UI decides whether to stop";
    EXPECT_EQ(lines_with("[realtime:Speak] live pipeline interrupted by asr exit: "), 1u);
    stop();
    // The later stop must not report a second interruption.
    EXPECT_EQ(shell_.named("realtime-speak-interrupted").size(), 1u);
}

TEST_F(SpeakCommands, StuckRecogniserIsAbortedWithEveryLaterTask) {
    standin::AsrScript script;
    script.silent_on_finalize = true;  // the session never closes on its own
    asr_service_->set_script(script);
    ASSERT_TRUE(start());
    // Waits for 0.2 s of audio, so the stop meets a session that is open and receiving.
    ASSERT_TRUE(eventually([&] { return received_samples() > 3200; }, 5s));
    const auto begun = std::chrono::steady_clock::now();
    stop(300ms);
    // Ten times the deadline leaves room for a slow machine, yet still fails if the stop waits for
    // the silent session.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_EQ(lines_with("[realtime:Speak] graceful shutdown timed out after 300ms; aborted remaining tasks"), 1u);
    EXPECT_EQ(lines_with("[realtime:Speak] live forward_task stopped"), 1u)
        << "the forwarder ended before the deadline";
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 2000ms));
    EXPECT_TRUE(shell_.named("realtime-speak-interrupted").empty());
}

}  // namespace
}  // namespace parlanto::realtime
