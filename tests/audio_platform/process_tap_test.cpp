// Meeting capture with real sim-meeting-app processes on a shared world
// running the real-time clock.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio_platform/macos/meeting_sources.h"
#include "audio_platform/macos/process_tap.h"
#include "sim_fixture.h"
#include "support/console.h"

namespace parlanto::audio_platform::macos {
namespace {

using namespace std::chrono_literals;
using test::MeetingApp;
using test::start_meeting_app;

// Runs process-tap capture end to end against five child processes that each play their own tone,
// so the pitches found in the captured audio show which processes were tapped. The children and
// the test's world share one temporary directory; start() opens a capture on a selector, collect()
// drains its frame queue, and the tests then look at tones, log text and the number of taps left.
// Members are built in declaration order: the directory has to exist before the children and the
// world use it, and the world before it is made current. A separate test covers the exit monitor
// without the fixture.
struct Meeting : ::testing::Test {
    test::TempDir dir;
    console::Capture capture;
    MeetingApp zoom = start_meeting_app(dir.dir, {"--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"});
    MeetingApp chrome = start_meeting_app(dir.dir, {"--bundle-id", "com.google.Chrome", "--name", "Google Chrome",
                                                    "--tone", "660", "--amplitude", "0.2"});
    MeetingApp chrome_helper =
        start_meeting_app(dir.dir, {"--bundle-id", "com.google.Chrome.helper", "--name", "Google Chrome Helper",
                                    "--tone", "880", "--amplitude", "0.2"});
    MeetingApp teams = start_meeting_app(
        dir.dir, {"--bundle-id", "com.microsoft.teams2", "--name", "Microsoft Teams", "--tone", "1100"});
    MeetingApp teams_helper = start_meeting_app(
        dir.dir, {"--bundle-id", "com.microsoft.teams2.helper", "--name", "Microsoft Teams Helper", "--tone", "1320"});
    std::shared_ptr<hal::World> world = test::open_world(dir.dir, hal::ClockMode::RealTime);
    hal::ScopedWorld scoped{world};

    // Holds what a test needs once a capture runs: the session handle, the receiving end of the
    // queue, and a stop flag shared with the session so that either side can raise it.
    struct Running {
        audio::StartedCapture started;
        audio::FrameReceiver frames;
        audio::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    };
    Result<Running> start(std::optional<std::string> selector) {
        Running r;
        auto [tx, rx] = audio::frame_queue(256);
        r.frames = std::move(rx);
        audio::CaptureConfig cfg{std::move(selector), audio::CaptureObservation("Listen"), true};
        // This local hides the fixture's console capture of the same name. It is gone when start()
        // returns, so the running session has to be kept alive by the handle moved into the
        // result.
        ProcessTapCapture capture;
        auto started = capture.start(std::move(cfg), std::move(tx), r.stop);
        if (!started) return err(started.error());
        r.started = std::move(*started);
        return r;
    }
    // Collects `duration` of 48 kHz stereo audio as the tap delivers it,
    // checking the frame numbering (a starved clock delivers it late, so this
    // waits for the samples, up to half a minute, rather than for the time).
    static std::vector<float> collect(Running& r, std::chrono::milliseconds duration) {
        std::vector<float> out;
        // Numbering is expected to start at sequence 1 and offset 0, so collect() suits just the
        // first read of a capture; a second call on the same one would report mismatches.
        std::uint64_t expected_seq = 1, expected_offset = 0;
        // 48 frames per millisecond times two channels: 800 ms gives 76,800 floats.
        const std::size_t want = static_cast<std::size_t>(duration.count()) * 48 * 2;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (out.size() < want && std::chrono::steady_clock::now() < until) {
            // A time-out here just leads to another try. After 30 s the loop gives up and returns
            // what it has, so callers must check the size themselves.
            auto f = r.frames.recv_timeout(50ms);
            if (!f) continue;
            EXPECT_EQ(f->sequence, expected_seq);
            EXPECT_EQ(f->sample_offset, expected_offset);
            EXPECT_FALSE(f->stamp.has_value());
            // The next expectation comes from the frame received, not from the old expectation, so
            // one gap is reported once instead of on each later frame. The offset counts
            // interleaved values: a stereo frame of 480 sample pairs moves it by 960.
            expected_seq = f->sequence + 1;
            expected_offset = f->sample_offset + f->samples.size();
            out.insert(out.end(), f->samples.begin(), f->samples.end());
        }
        return out;
    }
};

TEST_F(Meeting, CatalogListsTheRunningApplications) {
    auto catalog = list_process_audio_sources();
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    nlohmann::ordered_json got = nlohmann::ordered_json::array();
    for (const auto& s : *catalog) got.push_back(ListenSourceInfo::from(s).to_json());
    // Keys go in by insertion order, and the comparison below is on dumped text, so this order is
    // part of what is checked.
    auto entry = [](const char* id, const char* name, const char* bundle, int pid, bool on) {
        nlohmann::ordered_json j;
        j["id"] = id;
        j["name"] = name;
        j["bundleId"] = bundle;
        j["pid"] = pid;
        j["available"] = on;
        j["runningOutput"] = on;
        return j;
    };
    // Edge and Safari are listed though nothing started them, with pid 0 and both flags false. The
    // two helper processes get no row of their own.
    nlohmann::ordered_json want = nlohmann::ordered_json::array(
        {entry("bundle:com.google.Chrome", "Google Chrome", "com.google.Chrome", chrome.pid, true),
         entry("bundle:com.microsoft.edgemac", "Microsoft Edge", "com.microsoft.edgemac", 0, false),
         entry("bundle:com.microsoft.teams2", "Microsoft Teams", "com.microsoft.teams2", teams.pid, true),
         entry("bundle:com.apple.Safari", "Safari", "com.apple.Safari", 0, false),
         entry("bundle:us.zoom.xos", "Zoom", "us.zoom.xos", zoom.pid, true)});
    EXPECT_EQ(got.dump(), want.dump());
    // The helper shows up here instead: Chrome's entry carries both process objects, the main one
    // first.
    EXPECT_EQ((*catalog)[0].tap_objects, (std::vector<std::uint32_t>{world->process_object(chrome.pid),
                                                                     world->process_object(chrome_helper.pid)}));

    ProcessTapCapture c;
    auto devices = c.list_devices();
    // The device list keeps the applications that are not running, so its count matches the
    // catalog's five.
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[4], (audio::CaptureDevice{"bundle:us.zoom.xos", "Zoom"}));
}

TEST_F(Meeting, ChromeCaptureHoldsExactlyItsTwoTones) {
    auto run = start("bundle:com.google.Chrome");
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->started.sample_rate, 48000u);
    EXPECT_EQ(run->started.channels, 2u);  // interleaved stereo despite the mono switch
    EXPECT_TRUE(run->started.handle.is_process_tap());
    EXPECT_FALSE(run->started.handle.runtime_error().has_value());
    auto audio = collect(*run, 800ms);
    ASSERT_GE(audio.size(), 76800u);  // the 800 ms arrived
    for (unsigned ch : {0u, 1u}) {
        // Both Chrome processes play at amplitude 0.2, so each tone must be clearly present in
        // both channels, while the tones of the other three processes must stay below 0.01.
        EXPECT_GT(test::tone_level(audio, 2, ch, 660, 48000), 0.1);
        EXPECT_GT(test::tone_level(audio, 2, ch, 880, 48000), 0.1);
        for (double other : {440.0, 1100.0, 1320.0})
            EXPECT_LT(test::tone_level(audio, 2, ch, other, 48000), 0.01) << other;
    }
    const auto objs = format_object_list({world->process_object(chrome.pid), world->process_object(chrome_helper.pid)});
    EXPECT_TRUE(capture.contains("[capture:process-tap] object plan formal=" + objs + " diagnostic=[]"));
    // One tap exists while the session lives. The count is read again straight after reset(), so
    // teardown has to be finished by the time reset() returns.
    EXPECT_EQ(test::count_ids(hal::sel::kTapList), 1u);
    run->started.handle.reset();
    EXPECT_EQ(test::count_ids(hal::sel::kTapList), 0u);
    EXPECT_TRUE(capture.contains("[process-tap:private] destroying session"));
    // The sender went with the session: the queue drains and closes.
    while (run->frames.try_recv()) {}
    EXPECT_TRUE(run->frames.closed_and_drained());
}

TEST_F(Meeting, TeamsTapsOnlyItsPrimaryProcess) {
    // The selector is a bare bundle id here, without the "bundle:" prefix used for Chrome.
    auto run = start("com.microsoft.teams2");
    ASSERT_TRUE(run.has_value()) << run.error();
    auto audio = collect(*run, 600ms);
    EXPECT_GT(test::tone_level(audio, 2, 0, 1100, 48000), 0.1);
    // The Teams helper is running and playing 1320 Hz, so its absence shows that it was left out
    // of the tap, unlike Chrome's helper.
    EXPECT_LT(test::tone_level(audio, 2, 0, 1320, 48000), 0.01);
    EXPECT_TRUE(capture.contains("[capture:process-tap] object plan formal=[" +
                                 std::to_string(world->process_object(teams.pid)) + "] diagnostic=[]"));
}

TEST_F(Meeting, QuittingTheCapturedApplicationEndsTheCaptureWithinOnePoll) {
    auto run = start("bundle:com.google.Chrome");
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_FALSE(collect(*run, 200ms).empty());
    // Losing a helper must not end the capture; the check after the pause expects no error while
    // the main process lives.
    chrome_helper.kill_now();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(run->started.handle.runtime_error().has_value());  // the main process still runs
    ::kill(chrome.pid, SIGKILL);                                    // not reaped yet: a zombie has exited too
    siginfo_t exited{};
    // WNOWAIT waits for the exit but does not reap, so the pid still exists when the handle is
    // asked. Testing for the pid's existence would not notice this exit.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(chrome.pid), &exited, WEXITED | WNOWAIT), 0);  // leaves the zombie
    EXPECT_EQ(run->started.handle.runtime_error(), std::string(kTargetExitedText));
    // Asking twice shows that the verdict stays and is not used up by the first read.
    EXPECT_EQ(run->started.handle.runtime_error(), std::string(kTargetExitedText));
    chrome.kill_now();
    run->started.handle.reset();
    EXPECT_EQ(test::count_ids(hal::sel::kTapList), 0u);
}

TEST_F(Meeting, StopFlagAndClosedQueueSilenceTheCallback) {
    auto run = start("us.zoom.xos");
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_FALSE(collect(*run, 200ms).empty());
    // The concrete session is needed for its callback frame counter, which the generic handle is
    // not used for here.
    auto* session = run->started.handle.as<PrivateTapSession>();
    ASSERT_NE(session, nullptr);
    run->stop->store(true);
    // Gives a callback already under way time to finish before the baseline is read; otherwise its
    // late increment could look like a missed stop.
    std::this_thread::sleep_for(50ms);
    const auto frames = session->context().frames.load();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(session->context().frames.load(), frames);
    // The pipeline's receiver goes first: the next callback raises the stop flag itself.
    run->stop->store(false);
    run->frames.close();
    // Polls for up to 500 ms, because the flag is raised by a later callback and not by close()
    // itself.
    for (int i = 0; i < 50 && !run->stop->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(run->stop->load());
}

TEST_F(Meeting, StartFailures) {
    // Safari appears in the catalog but has no process, so being listed does not mean that it can
    // be captured.
    auto none = start("bundle:com.apple.Safari");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "所选会议音频进程未运行或尚未使用音频: bundle:com.apple.Safari");

    // The aggregate refuses to start: the shim's message, nothing left behind.
    const auto devices = test::count_ids(hal::sel::kDevices);
    world->inject_fault(hal::kSystemObject, hal::op::kCreateAggregate,
                        {hal::Fault::Kind::Fail, hal::kIllegalOperation});
    auto refused = start("us.zoom.xos");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "AudioHardwareCreateAggregateDevice failed: OSStatus 1852797029 ('nope')");
    world->clear_faults();
    EXPECT_EQ(test::count_ids(hal::sel::kTapList), 0u);
    EXPECT_EQ(test::count_ids(hal::sel::kDevices), devices);

    auto [tx, rx] = audio::frame_queue(4);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto empty = PrivateTapSession::start({}, std::move(tx), stop, audio::CaptureObservation("Listen"));
    EXPECT_EQ(empty.error(), kNoTapObjectText);
    // The previous call took its sender by move even though it failed, so each attempt needs a
    // fresh queue.
    auto [tx2, rx2] = audio::frame_queue(4);
    auto bad = PrivateTapSession::start({123456}, std::move(tx2), stop, audio::CaptureObservation("Listen"));
    EXPECT_EQ(bad.error(), "AUDIO_CAPTURE_ERROR: target_process: object=123456 OSStatus=560947818");

    // The application exits after resolution but before the monitor: no tap.
    const ObjectID zoom_object = world->process_object(zoom.pid);
    const pid_t zoom_pid = zoom.pid;
    zoom.kill_now();
    auto [tx3, rx3] = audio::frame_queue(4);
    auto gone = PrivateTapSession::start({zoom_object}, std::move(tx3), stop, audio::CaptureObservation("Listen"));
    if (!gone.has_value()) {
        // Either the process object vanished with the process or the monitor saw it gone.
        EXPECT_TRUE(gone.error() == kTargetExitedText ||
                    gone.error().starts_with("AUDIO_CAPTURE_ERROR: target_process: object="))
            << gone.error();
    } else {
        ADD_FAILURE() << "capture of a dead process started";
    }
    EXPECT_EQ(test::count_ids(hal::sel::kTapList), 0u);
    // A monitor cannot be created for a process that has already exited; the failure carries the
    // same text as an exit during capture.
    EXPECT_EQ(SourceExitMonitor::create({zoom_pid}).error(), kTargetExitedText);
}

TEST(SourceExitMonitorTest, PidsThatCannotBeWatched) {
    EXPECT_EQ(SourceExitMonitor::create({}).error(), kTargetExitedText);
    // One pid that cannot be watched fails the whole set, even beside a live one.
    EXPECT_EQ(SourceExitMonitor::create({::getpid(), 0}).error(), kTargetExitedText);
    EXPECT_EQ(SourceExitMonitor::create({-4}).error(), kTargetExitedText);
    // Duplicates collapse: the same pid given twice is watched once, and since this process is
    // alive there is no error to report.
    auto self = SourceExitMonitor::create({::getpid(), ::getpid()});
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pids(), (std::set<std::int32_t>{::getpid()}));
    EXPECT_FALSE(self->runtime_error().has_value());
}

}  // namespace
}  // namespace parlanto::audio_platform::macos
