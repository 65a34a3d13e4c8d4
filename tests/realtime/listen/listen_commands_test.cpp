// The listen commands in process: a shell with the realtime state, the
// recognition and language-model clients against the stand-in (WSS and
// HTTPS), SimHAL with a sim-meeting-app child (with injected hangs), and real
// transcript files in a temporary folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio_platform/macos/host.h"
#include "audio_platform/sim_fixture.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/listen/listen_commands.h"
#include "realtime/speak/speak_segment.h"
#include "realtime/listen/caption_task.h"
#include "shell_recorder.h"
#include "realtime_service.h"
#include "support/console.h"
#include "transcript/labels.h"
#include "transcript/storage.h"
#include "support/eventually.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
namespace at = audio_platform::test;
namespace hal = platform::simhal;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using test::eventually;

// A path that can't be opened yields an empty string, not an exception, so the tests' substring
// checks then fail as ordinary expectations.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Holds one complete in-process setup per test. Commands reach it through `shell_.app`, which
// SetUp fills with the shared state, the audio host and a transcript folder under `dir_`. Tests
// then observe results in three places: events recorded by `shell_`, log lines kept by `capture_`,
// and `state_` read under its mutexes.
class ListenCommands : public ::testing::Test {
protected:
    void SetUp() override {
        console::set_echo(false);
        // A fatal failure here returns from SetUp before the state is handed to the app.
        // GoogleTest then skips the test body but still runs TearDown, which needs only `state_`
        // itself.
        ASSERT_TRUE(service_.start());
        service_.manage_listen_clients(shell_.app);
        shell_.app.manage(state_);
        shell_.app.manage(std::shared_ptr<audio::AudioHost>(audio_platform::macos::make_audio_host()));
        shell_.app.manage(std::make_shared<transcript::TranscriptConfig>(transcript::TranscriptConfig{dir_.dir / "t"}));
    }
    void TearDown() override {
        {
            // The inner block ends the lock before the wait below, so the state mutex is not held
            // for up to 3 seconds while capture threads wind down.
            std::lock_guard lock(state_->mu);
            state_->state.listen_pipeline.reset();
        }
        // Capture threads are never joined: one of a dropped pipeline releases
        // its tap up to a polling interval later. The next test installs a
        // fresh world that numbers its objects from the same start, so a late
        // release would destroy that test's tap. Every pipeline of this test
        // (replaced, cancelled or dropped above) must have let go of its tap
        // while this world is still the current one.
        EXPECT_TRUE(eventually([] { return at::count_ids(hal::sel::kTapList) == 0; }, 3s))
            << "a capture thread still holds its process tap";
        console::set_echo(true);
        // A tap still held after the wait above counts as a failure too, so it also prints the
        // captured log. Echo was off during the test, which makes this dump the place to read what
        // happened; the frequent latency and delivery lines are left out.
        if (HasFailure())
            for (const auto& l : capture_.lines())
                if (!l.starts_with("[latency]") && !l.starts_with("[asr-delivery]"))
                    std::fprintf(stderr, "| %s\n", l.c_str());
    }

    // Blocks the calling thread until the start has succeeded or failed. The default device is the
    // bundle id given to `zoom_`, so the meeting app that the fixture launches is the one
    // captured.
    Status start(json config = json{{"source_lang", "en"}, {"target_lang", "ja"}, {"capture_device", "us.zoom.xos"}}) {
        return rt_.block_on(start_listen_pipeline(shell_.app, std::move(config), PipelineSettings{}));
    }
    // Runs the blocking start on a thread of its own, so a test can overlap it with another start
    // or a stop. Keep the returned future: one from std::async waits in its destructor, so
    // discarding it would make the call synchronous.
    std::future<Status> start_async(json config = json{{"source_lang", "en"},
                                                       {"target_lang", "ja"},
                                                       {"capture_device", "us.zoom.xos"}}) {
        return std::async(std::launch::async, [this, config] { return start(config); });
    }
    // Call this before the start or the speak segment that should open a transcript file; the
    // tests that use it read the session path right after that step.
    void auto_save() {
        std::lock_guard lock(state_->transcript->mu);
        state_->transcript->saved.auto_save = true;
    }
    // Returns a copy of the path, which stays usable after the lock is released and after a stop
    // has cleared the session. No open session gives nullopt.
    std::optional<std::filesystem::path> session_path() {
        std::lock_guard lock(state_->transcript->mu);
        if (!state_->transcript->saved.transcript_session) return std::nullopt;
        return state_->transcript->saved.transcript_session->path;
    }
    // Counts matching lines, not occurrences: each comparison adds 0 or 1, so a line containing
    // the text twice still counts once.
    std::size_t lines_with(std::string_view text) {
        std::size_t n = 0;
        for (const auto& l : capture_.lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    // Member order matters from here on. Members are built top to bottom and destroyed in reverse,
    // so the log capture outlasts all the others, and the simulated world outlives the shell,
    // runtime and service that work on top of it.
    console::Capture capture_;
    at::TempDir dir_;
    // Needs `dir_` to exist already. The world below is opened on the same directory.
    at::MeetingApp zoom_ =
        at::start_meeting_app(dir_.dir, {"--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"});
    std::shared_ptr<hal::World> world_ = at::open_world(dir_.dir, hal::ClockMode::RealTime);
    hal::ScopedWorld scoped_{world_};
    test::RecordedApp shell_;
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    test::RealtimeService service_;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
};

TEST_F(ListenCommands, StopSavesUnfinishedCaptionsAndRestartOpensANewFile) {
    // Only an interim result is scripted and no final follows, so the caption is still unfinished
    // when the stop arrives.
    standin::AsrScript script;
    script.steps = {standin::AsrStep::send(
        8000,
        R"({"type":"asr_interim","text":"Hello there my friends","isFinal":false,"speechFinal":false,"confidence":0.9,"wordConfidence":0.9})")};
    service_.asr->set_script(script);
    auto_save();
    ASSERT_TRUE(start());
    // The config has no start_processing key, so this line also pins its default of true.
    EXPECT_EQ(
        lines_with(R"([realtime:cmd] start_listen_pipeline: en→ja, device=Some("us.zoom.xos"), start_processing=true)"),
        1u);
    // Taken before the stop, because stopping clears the session and the path could no longer be
    // read from the state.
    const auto first = session_path();
    ASSERT_TRUE(first);
    // Stopping before the draft exists would leave nothing unfinished to report or save.
    ASSERT_TRUE(shell_.wait_for("realtime-caption-drafts", 1, 20s));
    stop_listen_pipeline(shell_.app);
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 2s));
    auto stopped = shell_.named("realtime-stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["direction"], "listen");
    ASSERT_EQ(stopped[0]["unfinished"].size(), 1u);
    EXPECT_EQ(stopped[0]["unfinished"][0]["original"], "Hello there my friends");
    EXPECT_FALSE(session_path());
    // The unfinished caption is written as a quoted line with the unconfirmed label, and it counts
    // as a segment in the closing marker.
    const std::string body = read_file(*first);
    EXPECT_NE(body.find("> " + transcript::unconfirmed_original("en", "Hello there my friends") + "\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<!-- session_end: segments=1"), std::string::npos) << body;

    // The pause is longer than a full second, so the clock's second must change: a stop at 5.95 s
    // is followed by a start at 7.05 s or later.
    std::this_thread::sleep_for(1100ms);  // file names carry the second
    ASSERT_TRUE(start());
    const auto second = session_path();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // A restart closes the running session's file and stops its pipeline.
    ASSERT_TRUE(start());
    // The count covers the whole test: the first event came from the explicit stop, the second
    // comes from the restart.
    EXPECT_TRUE(shell_.wait_for("realtime-stopped", 2, 2s));
    EXPECT_NE(read_file(*second).find("<!-- session_end: segments=0"), std::string::npos);
}

TEST_F(ListenCommands, ScenarioSentencesBecomeCaptionsAndPauseStops) {
    // One flag sets the type, isFinal and speechFinal together, so a step is either wholly interim
    // or wholly final.
    auto step = [](std::uint64_t after, std::string_view text, bool fin) {
        return json{{"after_samples", after},
                    {"json",
                     {{"type", fin ? "asr_final" : "asr_interim"},
                      {"text", text},
                      {"isFinal", fin},
                      {"speechFinal", fin},
                      {"confidence", 0.9},
                      {"wordConfidence", 0.9}}}};
    };
    // Each sentence arrives as an interim and then as a final 8000 samples later, giving six steps
    // but three segments. Translations are keyed by the exact source text, so a changed sentence
    // must be changed in both tables.
    json scenario = {
        {"asr",
         {{"delay_ms", 20u},
          {"steps",
           json::array({step(4000, "Good morning everyone.", false), step(12000, "Good morning everyone.", true),
                        step(20000, "Thanks for joining us.", false), step(28000, "Thanks for joining us.", true),
                        step(36000, "Let's begin now.", false), step(44000, "Let's begin now.", true)})}}},
        {"translate",
         {{"delay_ms", 100u},
          {"answers",
           {{"Good morning everyone.", "皆さん、おはようございます。"},
            {"Thanks for joining us.", "ご参加ありがとうございます。"},
            {"Let's begin now.", "では始めましょう。"}}}}}};
    auto loaded = service_.standin->load_scenario(scenario);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(start());
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 3, 30s));
    auto pending = shell_.named("realtime-segment-pending");
    auto segments = shell_.named("realtime-segment");
    ASSERT_EQ(pending.size(), 3u);
    const std::vector<std::string> translated = {"皆さん、おはようございます。", "ご参加ありがとうございます。",
                                                 "では始めましょう。"};
    for (std::size_t i = 0; i < 3; ++i) {
        // The pending event and the finished segment share an id, which ties a translation to the
        // original shown earlier. Ids end in a counter that starts at 1, so index 0 must end in
        // "-1".
        EXPECT_EQ(segments[i]["id"], pending[i]["id"]);
        EXPECT_EQ(segments[i]["translated"], translated[i]);
        EXPECT_TRUE(pending[i]["id"].get<std::string>().ends_with(fmt::format("-{}", i + 1)));
    }
    pause_listen_processing_inner(shell_.app);
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 2s));
    // All three sentences were finalised, so nothing is unfinished. The whole string can be
    // compared because nlohmann::json sorts object keys when dumping.
    EXPECT_EQ(shell_.named("realtime-stopped")[0].dump(), R"({"direction":"listen","unfinished":[]})");
}

TEST_F(ListenCommands, LaunchSettingsReachTheForwarder) {
    // Calls the command directly, since the fixture's `start` passes default settings.
    PipelineSettings settings;
    settings.debug_forward_stats = true;
    const json config{{"source_lang", "en"}, {"target_lang", "ja"}, {"capture_device", "us.zoom.xos"}};
    ASSERT_TRUE(rt_.block_on(start_listen_pipeline(shell_.app, config, settings)));
    // The debug switch of the settings makes the forwarder report every 100th frame.
    EXPECT_TRUE(eventually([&] { return lines_with("[realtime:Listen] forward_task frame#100:") == 1; }, 20s));
    stop_listen_pipeline(shell_.app);
}

TEST_F(ListenCommands, TwoStartsBackToBackLeaveTheSecond) {
    // The hang holds tap creation for 300 ms. The second start comes about 100 ms later, so it
    // lands while the first is still opening its capture and cancels it.
    world_->inject_fault(hal::kSystemObject, hal::op::kCreateTap,
                         hal::Fault{.kind = hal::Fault::Kind::Hang, .hang = 300ms});
    auto first = start_async();
    std::this_thread::sleep_for(100ms);
    auto second = start_async();
    auto a = first.get();
    auto b = second.get();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), kListenStartCancelledText);
    EXPECT_TRUE(b) << b.error();
    // Polled because the cancelled start may let go of its tap a little after its result is
    // returned.
    EXPECT_TRUE(eventually([&] { return at::count_ids(hal::sel::kTapList) == 1; }, 3s));
    EXPECT_TRUE(eventually(
        [&] {
            std::size_t live = 0;
            // A session is live if it was accepted and the client has not closed it. The cancelled
            // start may have opened one, so the test waits for the count to settle at one.
            for (const auto& s : service_.asr->sessions()) live += s.accepted && !s.client_closed;
            return live == 1;
        },
        10s));
    std::lock_guard lock(state_->mu);
    EXPECT_TRUE(state_->state.listen_pipeline);
    // With both starts finished, no start may remain registered as in progress.
    EXPECT_FALSE(state_->state.listen_starts.active_start);
}

TEST_F(ListenCommands, StopDuringLaunchCancelsTheStartSilently) {
    world_->inject_fault(hal::kSystemObject, hal::op::kCreateTap,
                         hal::Fault{.kind = hal::Fault::Kind::Hang, .hang = 300ms});
    auto started = start_async();
    std::this_thread::sleep_for(100ms);
    stop_listen_pipeline(shell_.app);
    // No pipeline is installed yet during the hang, so the stop logs that there is nothing to
    // stop, yet it still cancels the pending start.
    EXPECT_EQ(lines_with("[realtime:cmd] no listen pipeline to stop for stop_listen_pipeline"), 1u);
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kListenStartCancelledText);
    // Leaves time for a late event to show up before checking that none was sent.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(shell_.named("realtime-stopped").empty());
    std::lock_guard lock(state_->mu);
    EXPECT_FALSE(state_->state.listen_pipeline);
}

// A start whose meeting capture does not open says so by its kind, whatever
// its words: a source that is not playing (a catalogue row) and a tap the
// system refused (the shim's own words) alike.
TEST_F(ListenCommands, ACaptureThatDoesNotOpenFailsTheStartWithItsKind) {
    // No app with this bundle id is running in the fixture, so the source lookup fails without any
    // injected fault.
    auto absent = start(json{{"source_lang", "en"}, {"target_lang", "ja"}, {"capture_device", "com.microsoft.teams2"}});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code(), "MEETING_SOURCE_NOT_PLAYING") << absent.error();
    EXPECT_EQ(absent.error().kind(), "capture_failed");

    world_->inject_fault(hal::kSystemObject, hal::op::kCreateTap, hal::Fault{.kind = hal::Fault::Kind::Fail});
    auto refused = start();
    ASSERT_FALSE(refused);
    // Only the kind is compared here, since the wording comes from the layer below; the text is
    // printed on failure.
    EXPECT_EQ(refused.error().kind(), "capture_failed") << refused.error();
    world_->clear_faults();
}

TEST_F(ListenCommands, PauseResumeAndStartWithoutProcessing) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(get_pipeline_status(shell_.app)->listen_active);
    // Resuming an active pipeline succeeds and changes nothing except for the log line.
    auto resumed = resume_listen_processing(shell_.app);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(lines_with("[realtime:Listen] processing already active; resume ignored"), 1u);
    pause_listen_processing_inner(shell_.app);
    EXPECT_TRUE(shell_.wait_for("realtime-stopped", 1, 2s));
    // A pause ends the pipeline rather than suspending it, so a later resume is refused as not
    // running.
    auto after_pause = resume_listen_processing(shell_.app);
    ASSERT_FALSE(after_pause);
    EXPECT_EQ(after_pause.error(), kListenNotRunningText);

    // This pipeline is started without processing: the status reports it as inactive, and resume
    // is refused with a different text from the one after a pause.
    ASSERT_TRUE(start(json{
        {"source_lang", "en"}, {"target_lang", "ja"}, {"capture_device", "us.zoom.xos"}, {"start_processing", false}}));
    auto status = get_pipeline_status(shell_.app);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_json().dump(), R"({"listen_active":false,"speak_active":false})");
    auto no_processing = resume_listen_processing(shell_.app);
    ASSERT_FALSE(no_processing);
    EXPECT_EQ(no_processing.error(), kListenNoProcessingText);
    stop_listen_pipeline(shell_.app);
    // Stopping a pipeline that never processed still sends the event; the first of the two came
    // from the pause above.
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 2, 2s));
    EXPECT_EQ(shell_.named("realtime-stopped").back().dump(), R"({"direction":"listen","unfinished":[]})");
}

TEST_F(ListenCommands, FailedSessionRefusesResumeAndStopsQuietly) {
    standin::AsrScript script;
    // An error marked as not retryable ends the session by itself, so the stopped event arrives
    // without any stop command.
    script.steps = {standin::AsrStep::send(16000, R"({"type":"provider_error","message":"down","retryable":false})")};
    service_.asr->set_script(script);
    ASSERT_TRUE(start());
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 30s));
    EXPECT_EQ(shell_.named("realtime-error").size(), 1u);
    // The refusal differs from the not-running text seen after a pause: here the capture stopped
    // on its own.
    auto resumed = resume_listen_processing(shell_.app);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), kListenCaptureStoppedText);
    pause_listen_processing_inner(shell_.app);
    std::this_thread::sleep_for(200ms);
    // The failure has already announced the stop, so the pause must not send a second event.
    EXPECT_EQ(shell_.named("realtime-stopped").size(), 1u);
}

TEST_F(ListenCommands, StartKeepsASessionOpenedBySpeakSegments) {
    auto_save();
    // With auto-save on, a speak segment opens the transcript session before any listen pipeline
    // exists. The start must join that file rather than replace it.
    emit_speak_segment(RealtimeHost(shell_.app).outlets(), "你好", "Hello", "type", "zh", "en");
    const auto opened = session_path();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(start());
    EXPECT_EQ(session_path(), opened);
    EXPECT_EQ(lines_with("transcript auto-save session created"), 0u);
}

TEST_F(ListenCommands, RecordTranscriptSegmentTable) {
    auto_save();
    // Blank original with an empty translation: nothing is emitted or counted, which is why the
    // totals below cover only the next two calls.
    record_transcript_segment(shell_.app, "   ", "", "listen", std::nullopt, std::nullopt, std::nullopt);
    // The direction is matched exactly, so "Speak" with a capital is handled as listen. The
    // original is trimmed to "Hi." and the absent languages become "unknown".
    record_transcript_segment(shell_.app, " Hi. ", "やあ。", "Speak", std::nullopt, std::nullopt, std::nullopt);
    // Lower-case "speak" selects the other event. The given source language is kept, and only the
    // missing target becomes "unknown".
    record_transcript_segment(shell_.app, "Thanks.", "どうも。", "speak", std::nullopt, "en", std::nullopt);
    ASSERT_TRUE(shell_.wait_for("speak-transcript-segment", 1, 2s));
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 1, 2s));
    auto listen = shell_.named("realtime-segment");
    ASSERT_EQ(listen.size(), 1u);
    EXPECT_EQ(
        listen[0].dump(),
        R"({"id":null,"original":"Hi.","revision":null,"sourceLang":"unknown","targetLang":"unknown","translated":"やあ。"})");
    auto speak = shell_.named("speak-transcript-segment");
    ASSERT_EQ(speak.size(), 1u);
    EXPECT_EQ(
        speak[0].dump(),
        R"({"mode":"type","original":"Thanks.","sourceLang":"en","targetLang":"unknown","translated":"どうも。"})");
    auto path = session_path();
    ASSERT_TRUE(path);
    std::lock_guard lock(state_->transcript->mu);
    // Both directions share one session: one listen and one speak segment make 2.
    EXPECT_EQ(state_->transcript->saved.transcript_session->segment_count, 2u);
}

}  // namespace
}  // namespace parlanto::realtime
