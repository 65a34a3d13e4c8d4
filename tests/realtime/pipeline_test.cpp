// Whole listen pipelines: a sim-meeting-app child plays into a SimHAL world
// shared across processes, ProcessTapCapture taps it, the real recognition
// client streams to the stand-in's recognition service over WSS, and the
// events the UI would see are recorded from the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/remote_config.h"
#include "audio_platform/macos/process_tap.h"
#include "audio_platform/sim_fixture.h"
#include "infra/asr/asr_protocol.h"
#include "infra/asr/asr_remote.h"
#include "realtime/pipeline.h"
#include "realtime/realtime_state.h"
#include "shell_recorder.h"
#include "standin.h"
#include "standin_ws.h"
#include "support/console.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
namespace at = audio_platform::test;
namespace hal = platform::simhal;
using Clock = std::chrono::steady_clock;

// Polls the condition at 5 ms intervals and returns its result without failing the test itself, so
// callers wrap it in an EXPECT or ASSERT. The extra call after the deadline matters: a condition
// that turns true during the last sleep still counts, and a zero limit still tests once.
template <class F>
bool eventually(F f, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

class ListenPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Skipped when something else in the process has already initialised the config.
        if (!app::remote_config::initialized()) app::remote_config::init(app::ClientConfig::builtin());
    }

    void SetUp() override {
        console::set_echo(false);
        auto s = standin::start_trusted();
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        service_ = standin::AsrStreamService::attach(*standin_);
        auth_ = std::make_shared<infra::ServerAuth>(500ms);
        auth_->set_token("good");
        shell_.app.manage(state_);
        // The results of recognition go to a reader that keeps them; the
        // listen translation stage is not part of these checks.
        set_listen_translation_starter([this](ListenTranslationInputs in) {
            // The receiver and the counter are coroutine parameters, not captures. Parameters live
            // in the coroutine's frame, while captures would die with this lambda when the starter
            // returns, and the spawned task goes on reading after that. The loop ends when
            // receive() yields nothing.
            auto reader = [](runtime::Receiver<infra::asr::AsrResult> rx, std::atomic<int>* n) -> runtime::Task<void> {
                while (co_await rx.receive()) n->fetch_add(1);
            };
            ListenTranslationStage stage;
            stage.tasks.push_back(
                runtime::Runtime::current()->spawn_abortable(reader(std::move(in.results), &results_), "results"));
            return stage;
        });
    }
    void TearDown() override {
        {
            // Dropping the pipeline comes before the wait below, which expects the capture threads
            // to end because of it. The reset does nothing if the test already dropped the
            // pipeline or never stored one.
            std::lock_guard lock(state_->mu);
            state_->state.listen_pipeline.reset();
        }
        // The handles are copies, so they can still be asked once the pipeline is gone. Each
        // thread gets its own 2 s.
        for (auto& t : threads_) EXPECT_TRUE(eventually([&] { return t.finished(); }, 2s));
        // The starter captured this fixture, so it has to go before the fixture does.
        set_listen_translation_starter({});
        console::set_echo(true);
        ::unsetenv("SSL_CERT_FILE");
    }

    std::shared_ptr<infra::asr::ASRProvider> provider() {
        infra::asr::AsrProviderSettings settings;
        settings.server_url = standin_->base_url();
        settings.timeout_ms = 10000;
        return std::make_shared<infra::asr::RemoteBackedAsrProvider>(
            settings, infra::asr::AsrRole::Listen, auth_, [] { return Result<std::string>(std::string(64, 'a')); });
    }

    // Starts as the listen start command does: a fresh token under the state
    // lock, the launch outside it, the pipeline stored under it.
    Result<void> start(std::string device = "us.zoom.xos", bool processing = true) {
        audio::StopFlag token;
        {
            std::lock_guard lock(state_->mu);
            token = state_->state.listen_starts.begin();
        }
        auto p = launch(device, processing, token);
        // After a failed launch nothing is stored, and the launch error reaches the caller
        // unchanged.
        if (!p) return err(p.error());
        std::lock_guard lock(state_->mu);
        // The handles are copied out first, because the next line moves the whole pipeline into
        // the shared state. TearDown later waits on these copies.
        for (auto& t : p->capture_threads) threads_.push_back(t);
        state_->state.listen_pipeline.emplace(std::move(*p));
        return {};
    }

    // Blocks the calling thread until the launch coroutine has finished on the test's runtime. The
    // pipeline goes to the caller and is not stored, so a test can keep it as a local or run the
    // launch from a second thread.
    Result<RealtimePipeline> launch(std::string device, bool processing, audio::StopFlag token) {
        LaunchArgs args;
        args.asr = provider();
        args.capture = std::make_unique<audio_platform::macos::ProcessTapCapture>();
        args.capture_device = device;
        args.app = &shell_.app;
        args.source_lang = "en";
        args.target_lang = "ja";
        args.start_token = std::move(token);
        args.role = PipelineRole::Listen;
        args.start_processing = processing;
        return rt_.block_on(RealtimePipeline::launch(std::move(args)));
    }

    // Looks at the newest session and waits up to 20 s for its binary messages. The empty check
    // guards back() while no session has connected yet.
    bool streaming(std::size_t frames = 5) {
        return eventually(
            [&] {
                auto s = service_->sessions();
                return !s.empty() && s.back().binary_messages >= frames;
            },
            20s);
    }

    // Keeps the recorded order, which lets tests index the error before the stop event.
    std::vector<test::RecordedEvent> realtime_events() {
        std::vector<test::RecordedEvent> out;
        for (auto& e : shell_.events())
            if (e.name.starts_with("realtime-")) out.push_back(e);
        return out;
    }

    // Declaration order matters here: the meeting app and the world are built from this directory,
    // and scoped_ from the world. Destruction runs backwards, so the directory goes last.
    at::TempDir dir_;
    at::MeetingApp zoom_ = at::start_meeting_app(dir_.dir, {"--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"});
    std::shared_ptr<hal::World> world_ = at::open_world(dir_.dir, hal::ClockMode::RealTime);
    hal::ScopedWorld scoped_{world_};
    test::RecordedApp shell_;
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<standin::ServiceStandin> standin_;
    std::shared_ptr<standin::AsrStreamService> service_;
    std::shared_ptr<infra::ServerAuth> auth_;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
    std::vector<CaptureThreadHandle> threads_;
    std::atomic<int> results_{0};
};

TEST_F(ListenPipeline, ProviderErrorEndsTheSessionOnce) {
    standin::AsrScript script;
    script.steps = {standin::AsrStep::send(16000, R"({"type":"provider_error","message":"down","retryable":true})")};
    service_->set_script(script);
    ASSERT_TRUE(start());
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 30s));
    // Leaves time for a surplus event to arrive; without the pause the exact count below could
    // pass too early.
    std::this_thread::sleep_for(300ms);
    auto events = realtime_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "realtime-error");
    // The message joins two fields of the scripted reply: "down" with retryable true becomes "down
    // (retryable=true)".
    EXPECT_EQ(events[0].payload.dump(), R"j({"direction":"listen","message":"down (retryable=true)","stage":"asr"})j");
    EXPECT_EQ(events[1].payload.dump(), R"({"direction":"listen"})");
    // The failed session stopped its capture; the pipeline stays stored.
    EXPECT_TRUE(eventually([&] { return at::count_ids(hal::sel::kTapList) == 0; }, 1s));
    std::lock_guard lock(state_->mu);
    EXPECT_TRUE(state_->state.listen_pipeline.has_value());
    // A stored pipeline does not imply a running one: after the failure the optional still has a
    // value while its gate is inactive.
    EXPECT_FALSE(state_->state.listen_pipeline->processing_gate->active());
}

TEST_F(ListenPipeline, QuittingMeetingAppFailsTheCapture) {
    ASSERT_TRUE(start());
    // Audio must be flowing first, so that the kill hits a running capture and not one still
    // opening.
    ASSERT_TRUE(streaming());
    zoom_.kill_now();
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 10s));
    std::this_thread::sleep_for(300ms);
    auto events = realtime_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["stage"], "capture");
    EXPECT_EQ(events[0].payload["message"], audio_platform::macos::kTargetExitedText);
    EXPECT_EQ(events[1].name, "realtime-stopped");
}

TEST_F(ListenPipeline, AfterAStopFailuresStaySilent) {
    standin::AsrScript script;
    script.steps = {standin::AsrStep::send(48000, R"({"type":"provider_error","message":"late"})")};
    service_->set_script(script);
    ASSERT_TRUE(start());
    ASSERT_TRUE(streaming());
    {
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline->stop_all();
        EXPECT_EQ(state_->state.listen_pipeline->processing_gate->epoch(), 2u);
        // The epoch stays at 2, so a repeated stop does not count as another change.
        state_->state.listen_pipeline->stop_all();  // harmless
        EXPECT_EQ(state_->state.listen_pipeline->processing_gate->epoch(), 2u);
    }
    zoom_.kill_now();
    // The session has to end before the silence is judged, and the pause after it gives a late
    // event time to be recorded.
    ASSERT_TRUE(service_->wait_for_done(1, 10s));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(realtime_events().empty());
}

TEST_F(ListenPipeline, DroppingFreesTheTapAndClosesTheRecognitionSession) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(streaming());
    // Proves that a tap existed, so the later count of zero means a release.
    EXPECT_EQ(at::count_ids(hal::sel::kTapList), 1u);
    {
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline.reset();
    }
    // Timing starts once the reset has returned. The 1 s limit below only bounds the polling; the
    // real requirement is 200 ms.
    const auto dropped = Clock::now();
    EXPECT_TRUE(eventually([&] { return at::count_ids(hal::sel::kTapList) == 0; }, 1s));
    EXPECT_LE(Clock::now() - dropped, 200ms);
    ASSERT_TRUE(service_->wait_for_done(1, 10s));
    auto session = service_->sessions().at(0);
    // Finding the finalize text shows that the client finished the stream before closing it, even
    // though the pipeline was simply destroyed.
    EXPECT_NE(std::find(session.texts.begin(), session.texts.end(), std::string(infra::asr::kFinalizeText)),
              session.texts.end());
    EXPECT_TRUE(session.client_closed);
    EXPECT_TRUE(realtime_events().empty());
}

TEST_F(ListenPipeline, TokenRaisedWhileTheTapOpens) {
    // A baseline is needed because the world may already hold devices; the cancelled launch must
    // bring the count back to this number.
    const auto devices = at::count_ids(hal::sel::kDevices);
    // Tap creation hangs for 600 ms and the newer start comes after about 150 ms, so the token is
    // raised while the tap is still opening.
    world_->inject_fault(hal::kSystemObject, hal::op::kCreateTap, {hal::Fault::Kind::Hang, 0, 600ms, 1});
    audio::StopFlag token;
    {
        std::lock_guard lock(state_->mu);
        token = state_->state.listen_starts.begin();
    }
    // The launch blocks its thread, so it runs on another one and leaves this one free to raise
    // the token.
    auto pending = std::async(std::launch::async, [&] { return launch("us.zoom.xos", true, token); });
    std::this_thread::sleep_for(150ms);
    {
        std::lock_guard lock(state_->mu);
        state_->state.listen_starts.begin();  // a newer start
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCaptureCancelledText);
    const auto failed = Clock::now();
    EXPECT_TRUE(eventually([&] { return at::count_ids(hal::sel::kTapList) == 0 && at::count_ids(hal::sel::kDevices) == devices; }, 1s));
    EXPECT_LE(Clock::now() - failed, 200ms);
    // The cancelled launch never got as far as opening a recognition session.
    EXPECT_TRUE(service_->sessions().empty());
}

TEST_F(ListenPipeline, StartErrorsPassThroughAndWithoutProcessing) {
    // Made by hand and initially false, so the check after the failure shows that the failed
    // launch itself raised it.
    audio::StopFlag token = std::make_shared<std::atomic<bool>>(false);
    auto r = launch("bundle:com.apple.Safari", true, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "所选会议音频进程未运行或尚未使用音频: bundle:com.apple.Safari");
    EXPECT_TRUE(token->load());

    console::Capture lines;
    // With processing off, launch also accepts a null start token.
    auto idle = launch("us.zoom.xos", false, nullptr);
    ASSERT_TRUE(idle) << idle.error();
    // This pipeline bypasses start(), so its thread handle is added by hand for TearDown to wait
    // on.
    threads_.push_back(idle->capture_threads.at(0));
    EXPECT_TRUE(lines.contains("[realtime:Listen] start_processing=false; ASR/LLM tasks not started"));
    EXPECT_TRUE(lines.contains("[realtime:Listen] Process Tap capture uses normal system playback; passthrough disabled"));
    EXPECT_EQ(idle->tasks.size(), 3u);
    EXPECT_FALSE(idle->processing_tasks_started);
    // With no processing tasks running, neither the updates nor the stop below may log a change.
    idle->update_target_lang("fr");
    idle->update_context_pack_prompt("pack");
    EXPECT_TRUE(lines.with_prefix("[realtime:Listen] target_lang").empty());
    EXPECT_TRUE(lines.with_prefix("[realtime:Listen] context_pack_prompt").empty());
    idle->stop_all();
    EXPECT_TRUE(lines.with_prefix("[realtime:Listen] processing epoch").empty());
}

}  // namespace
}  // namespace parlanto::realtime
