// Switching auto-save on while the listen pipeline already runs: the session
// file is opened at once, in the languages the realtime state holds, and
// switching off closes it with its footer. The pipeline is a real one
// tapping a simulated meeting app (recognition not started).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/remote_config.h"
#include "audio_platform/macos/process_tap.h"
#include "audio_platform/sim_fixture.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/listen/listen_pipeline.h"
#include "realtime/core/realtime_state.h"
#include "realtime/listen/auto_save.h"
#include "runtime/runtime.h"
#include "support/shell_recorder.h"
#include "support/temp_files.h"
#include "support/console.h"
#include "transcript/library.h"
#include "transcript/session.h"

namespace parlanto::transcript {
namespace {

using namespace std::chrono_literals;
namespace at = audio_platform::test;
namespace hal = platform::simhal;

using test::read_text;

// The pipeline lives in `shared_`, while copies of its capture thread handles go to `threads_`, so
// that TearDown can still wait for the threads after the pipeline is gone.
class AutoSaveWithListening : public ::testing::Test {
protected:
    // The configuration is process-wide and another suite in the same binary may have set it up
    // already, hence the check.
    static void SetUpTestSuite() {
        if (!app::remote_config::initialized()) app::remote_config::init(app::ClientConfig::builtin());
    }
    void SetUp() override { console::set_echo(false); }
    void TearDown() override {
        {
            // The lock covers only the reset and is released before the wait, so a thread that
            // still needs the state can finish.
            std::lock_guard lock(shared_.mu);
            shared_.state.listen_pipeline.reset();
        }
        for (auto& t : threads_) {
            // Polls for at most 400 × 5 ms = 2 s per thread. A thread still running after that
            // fails the test instead of blocking it for good.
            for (int i = 0; i < 400 && !t.finished(); ++i) std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(t.finished());
        }
        console::set_echo(true);
    }

    // A listen pipeline tapping the meeting app, stored in the state.
    void start_listening() {
        realtime::LaunchArgs args;
        args.capture = std::make_unique<audio_platform::macos::ProcessTapCapture>();
        // Has to equal the `--bundle-id` the meeting app below is started with.
        args.capture_device = "us.zoom.xos";
        args.outlets = realtime::RealtimeHost(shell_.app).outlets();
        args.source_lang = "ja";
        args.target_lang = "de";
        args.role = realtime::PipelineRole::Listen;
        // No recognition runs, so no segments arise and the footer checked later reads
        // `segments=0`.
        args.start_processing = false;
        {
            std::lock_guard lock(shared_.mu);
            // The token is taken under the state's lock, which is let go before the blocking
            // launch so that other users of the state are not held up.
            args.start_token = shared_.state.listen_starts.begin();
        }
        auto p = rt_.block_on(realtime::launch_listen_pipeline(std::move(args)));
        ASSERT_TRUE(p) << p.error();
        std::lock_guard lock(shared_.mu);
        // The handles are copied first, because the next line moves the pipeline out of `p`.
        for (auto& t : p->capture_threads) threads_.push_back(t);
        shared_.state.listen_pipeline.emplace(std::move(*p));
    }

    // Members are built top to bottom and destroyed in reverse. The directory comes first because
    // both the meeting app and the world use it and must be gone before it is.
    at::TempDir dir_;
    at::MeetingApp zoom_ =
        at::start_meeting_app(dir_.dir, {"--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"});
    std::shared_ptr<hal::World> world_ = at::open_world(dir_.dir, hal::ClockMode::RealTime);
    hal::ScopedWorld scoped_{world_};
    parlanto::test::RecordedApp shell_;
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    realtime::SharedRealtimeState shared_;
    std::vector<realtime::CaptureThreadHandle> threads_;
};

TEST_F(AutoSaveWithListening, OpensTheSessionAtOnceInTheStateLanguages) {
    const TranscriptConfig config{dir_.dir / "transcripts", 30};
    // An ASSERT inside the helper leaves only the helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(start_listening());
    {
        std::lock_guard lock(shared_.transcript->mu);
        shared_.transcript->saved.source_lang = "ja";
        shared_.transcript->saved.target_lang = "de";
        shared_.transcript->saved.header_lang = "";  // none recorded: English labels
    }
    std::vector<bool> events;
    console::Capture cap;
    ASSERT_TRUE(set_auto_save(shared_, &config, true, [&](bool e) { events.push_back(e); }));
    EXPECT_EQ(events, std::vector<bool>{true});

    const auto status = get_auto_save_status(shared_);
    // Must stop the test on failure, since `session_file` is dereferenced below.
    ASSERT_TRUE(status.is_saving);
    EXPECT_TRUE(status.enabled);
    // The status gives the file relative to the configured directory.
    const fs::path file = config.dir / *status.session_file;
    EXPECT_TRUE(cap.contains("[realtime:cmd] transcript session created retroactively: " + file.string()));
    const std::string head = read_text(file);
    EXPECT_NE(head.find(" source=ja target=de -->"), std::string::npos) << head;
    EXPECT_NE(head.find("# Parlanto Meeting Transcript"), std::string::npos) << head;

    // Switching on again keeps the open session.
    ASSERT_TRUE(set_auto_save(shared_, &config, true, [&](bool e) { events.push_back(e); }));
    // The repeated switch-on still sends its event, so `events` holds true twice, but the
    // unchanged name shows that no second file was started.
    EXPECT_EQ(get_auto_save_status(shared_).session_file, status.session_file);

    ASSERT_TRUE(set_auto_save(shared_, &config, false, [&](bool e) { events.push_back(e); }));
    EXPECT_EQ(events, (std::vector<bool>{true, true, false}));
    // The footer must be readable as soon as the switch-off returns, so the session has to be
    // written out by then and not at some later time.
    EXPECT_NE(read_text(file).find("<!-- session_end: segments=0 "), std::string::npos);
    EXPECT_FALSE(get_auto_save_status(shared_).is_saving);
}

// The session must be created before the switch flips and the event goes out; otherwise a listener
// would be told of saving that does not take place.
TEST_F(AutoSaveWithListening, ASessionThatCannotBeCreatedLeavesTheSwitchOff) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    // The transcript directory's place is taken by a file.
    std::ofstream(dir_.dir / "blocked") << "x";
    // The path leads through the plain file `blocked`, so creating the directory fails whatever
    // rights the test runs with.
    const TranscriptConfig config{dir_.dir / "blocked" / "transcripts", 30};
    std::vector<bool> events;
    auto st = set_auto_save(shared_, &config, true, [&](bool e) { events.push_back(e); });
    ASSERT_FALSE(st);
    // Only the start of the message is compared, as the system's own reason follows it.
    EXPECT_TRUE(st.error().starts_with("创建目录失败 " + config.dir.string() + ": ")) << st.error();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(get_auto_save_status(shared_).enabled);
}

}  // namespace
}  // namespace parlanto::transcript
