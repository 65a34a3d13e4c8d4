// The shared world across real processes: sim-meeting-app plays and records
// as a separate process, simhal-ctl sees it, and this process taps it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/sim_process.h"
#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"

namespace hal = parlanto::platform::simhal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using parlanto::test::ChildProcess;

// Runs `args` in `world` to its end: its standard output, and its exit code in `code`.
std::string run_capture(const std::vector<std::string>& args, const fs::path& world, int* code) {
    ChildProcess c = parlanto::test::spawn_child(args, world);
    std::string out = c.read_all();
    *code = c.wait();
    return out;
}

double rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

// A world directory that does not exist yet: the first process to use it makes it.
struct TempWorld : parlanto::test::TempDir {
    TempWorld() : parlanto::test::TempDir("simhal-proc-", false) {}
};

std::vector<float> collected;
std::atomic<std::size_t> collected_count{0};  // collected.size(), for other threads while the device runs
hal::OSStatus collect(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList* in, const hal::TimeStamp*,
                      hal::AudioBufferList*, const hal::TimeStamp*, void*) {
    const auto* f = static_cast<const float*>(in->buffers[0].data);
    if (collected.size() + in->buffers[0].byte_size / 4 <= collected.capacity()) {
        collected.insert(collected.end(), f, f + in->buffers[0].byte_size / 4);
    }
    collected_count.store(collected.size(), std::memory_order_release);
    return hal::kNoErr;
}

}  // namespace

TEST(SimHalProcesses, MeetingAppIsASeparateProcessThatCtlSeesAndTapsHear) {
    TempWorld tw;
    ChildProcess app = parlanto::test::spawn_child(
        {SIM_MEETING_APP, "--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"}, tw.dir);
    ASSERT_TRUE(app.wait_for_line("[sim-meeting-app] ready pid="));

    int code = 0;
    std::string listed = run_capture({SIMHAL_CTL, "list"}, tw.dir, &code);
    EXPECT_EQ(code, 0) << listed;
    EXPECT_NE(
        listed.find("pid=" + std::to_string(app.pid) + " bundle=us.zoom.xos app_bundle=us.zoom.xos name=\"Zoom\""),
        std::string::npos)
        << listed;
    EXPECT_NE(listed.find("name=\"MacBook Pro Speakers\" transport=bltn rate=48000 out=2 in=0 default_output=true"),
              std::string::npos)
        << listed;

    auto opened = parlanto::test::open_world(tw.dir, hal::ClockMode::RealTime);
    ASSERT_NE(opened, nullptr);
    hal::ScopedWorld world(opened);
    hal::ObjectID obj = world->process_object(app.pid);
    ASSERT_NE(obj, 0u);
    EXPECT_EQ(hal::get_string(obj, {hal::sel::kProcessBundleID}).value, "us.zoom.xos");
    EXPECT_EQ(hal::running_application(app.pid)->localized_name, "Zoom");
    // The flag comes with the app's first clock period, which may follow its ready line.
    EXPECT_TRUE(parlanto::test::eventually(
        [&] { return hal::get_u32(obj, {hal::sel::kProcessIsRunningOutput}).value == 1u; }, 10s))
        << "the meeting app's output never ran";

    hal::TapDescription d;
    d.processes = {obj};
    hal::ObjectID tap = 0, agg = 0;
    ASSERT_EQ(hal::create_process_tap(d, &tap), hal::kNoErr);
    hal::AggregateDescription a;
    a.uid = "test.capture";
    a.name = "listen-main";
    a.taps = {{hal::get_string(tap, {hal::sel::kTapUID}).value, true}};
    ASSERT_EQ(hal::create_aggregate_device(a, &agg), hal::kNoErr);
    hal::IOProcID proc = nullptr;
    collected.clear();
    collected.reserve(48000 * 2 * 4);
    ASSERT_EQ(hal::create_io_proc_id(agg, collect, nullptr, &proc), hal::kNoErr);
    ASSERT_EQ(hal::device_start(agg, proc), hal::kNoErr);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(hal::device_stop(agg, proc), hal::kNoErr);
    // A 440 Hz tone at 0.25 has an RMS of about 0.177 (less if a loaded
    // machine made the clock lose periods).
    EXPECT_GT(rms(collected), 0.08);
    EXPECT_LT(rms(collected), 0.25 / std::sqrt(2.0) + 0.01);
    hal::destroy_io_proc_id(agg, proc);
    hal::destroy_aggregate_device(agg);
    hal::destroy_process_tap(tap);

    // What the speakers played, dumped by simhal-ctl.
    fs::path wav = tw.dir / "played.wav";
    std::string dumped = run_capture({SIMHAL_CTL, "dump", "MacBook Pro Speakers", wav.string(), "0.3"}, tw.dir, &code);
    ASSERT_EQ(code, 0) << dumped;
    auto played = hal::read_wav(wav);
    ASSERT_TRUE(played.has_value());
    EXPECT_GT(rms(played->samples), 0.05);

    const pid_t gone = app.pid;
    app.stop();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         world->process_object(gone) != 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(world->process_object(gone), 0u);
}

TEST(SimHalProcesses, AKilledMeetingAppLeavesTheWorldOfAnotherProcess) {
    TempWorld tw;
    auto opened = parlanto::test::open_world(tw.dir, hal::ClockMode::RealTime);
    ASSERT_NE(opened, nullptr);
    hal::ScopedWorld world(opened);
    ChildProcess app = parlanto::test::spawn_child(
        {SIM_MEETING_APP, "--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"}, tw.dir);
    ASSERT_TRUE(app.wait_for_line("[sim-meeting-app] ready pid="));
    const pid_t pid = app.pid;
    auto seen = [&](bool present) {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if ((world->process_object(pid) != 0) == present) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(seen(true));
    // Killed, it removes nothing: its registry stays until another process
    // of the world sees that it ended.
    app.kill_now();
    EXPECT_TRUE(seen(false));
    EXPECT_FALSE(fs::exists(tw.dir / "processes" / (std::to_string(pid) + ".json")));
}

// The longest run of silent samples in a recording, from its first sound on.
std::size_t longest_silence(const std::vector<float>& v) {
    std::size_t run = 0, longest = 0;
    bool started = false;
    for (float x : v) {
        const bool silent = std::fabs(x) < 1e-6f;
        started = started || !silent;
        run = silent ? run + 1 : 0;
        if (started) longest = std::max(longest, run);
    }
    return longest;
}

TEST(SimHalProcesses, AProducerStoppedForAWhileIsHeardLateNotLost) {
    // The meeting application's clock thread does not run for 300 ms, as on
    // a loaded machine: it plays the periods it missed when it runs again,
    // and the tap in this process waits for them instead of reading silence.
    TempWorld tw;
    ChildProcess app = parlanto::test::spawn_child(
        {SIM_MEETING_APP, "--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"}, tw.dir);
    ASSERT_TRUE(app.wait_for_line("[sim-meeting-app] ready pid="));
    auto opened = parlanto::test::open_world(tw.dir, hal::ClockMode::RealTime);
    ASSERT_NE(opened, nullptr);
    hal::ScopedWorld world(opened);
    hal::ObjectID obj = world->process_object(app.pid);
    ASSERT_NE(obj, 0u);
    hal::TapDescription d;
    d.processes = {obj};
    hal::ObjectID tap = 0, agg = 0;
    ASSERT_EQ(hal::create_process_tap(d, &tap), hal::kNoErr);
    hal::AggregateDescription a;
    a.uid = "test.late";
    a.name = "listen-main";
    a.taps = {{hal::get_string(tap, {hal::sel::kTapUID}).value, true}};
    ASSERT_EQ(hal::create_aggregate_device(a, &agg), hal::kNoErr);
    hal::IOProcID proc = nullptr;
    collected.clear();
    collected.reserve(48000 * 2 * 4);
    collected_count = 0;
    ASSERT_EQ(hal::create_io_proc_id(agg, collect, nullptr, &proc), hal::kNoErr);
    ASSERT_EQ(hal::device_start(agg, proc), hal::kNoErr);
    // Sound first, then the stall, then at least half a second more (stereo
    // at 48 kHz), however long a loaded machine takes to deliver it.
    const auto seen = [](std::size_t n) {
        return parlanto::test::eventually([n] { return collected_count.load(std::memory_order_acquire) >= n; }, 30s);
    };
    EXPECT_TRUE(seen(9600));
    ASSERT_EQ(::kill(app.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(app.pid, SIGCONT), 0);
    EXPECT_TRUE(seen(collected_count.load() + 48000));
    ASSERT_EQ(hal::device_stop(agg, proc), hal::kNoErr);
    hal::destroy_io_proc_id(agg, proc);
    hal::destroy_aggregate_device(agg);
    hal::destroy_process_tap(tap);
    // A 440 Hz tone is never silent for more than a sample or two: the
    // stalled periods came late, none was read as silence.
    EXPECT_LT(longest_silence(collected), 8u);
    EXPECT_EQ(world->lost_periods(), 0u);
    app.stop();
}

namespace {
std::atomic<int> default_changes{0};
hal::OSStatus on_default(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*, void*) {
    default_changes++;
    return hal::kNoErr;
}
}  // namespace

TEST(SimHalProcesses, DefaultOutputChangedByCtlReachesListenersOfThisProcess) {
    TempWorld tw;
    auto opened = parlanto::test::open_world(tw.dir, hal::ClockMode::RealTime);
    ASSERT_NE(opened, nullptr);
    hal::ScopedWorld world(opened);
    const hal::PropertyAddress addr{hal::sel::kDefaultOutputDevice};
    ASSERT_EQ(hal::add_property_listener(hal::kSystemObject, addr, on_default, nullptr), hal::kNoErr);
    int code = 0;
    std::string out = run_capture({SIMHAL_CTL, "add-output", "usb-dac", "USB DAC", "44100", "2", "usb"}, tw.dir, &code);
    ASSERT_EQ(code, 0) << out;
    out = run_capture({SIMHAL_CTL, "set-default-output", "USB DAC"}, tw.dir, &code);
    ASSERT_EQ(code, 0) << out;
    for (int i = 0; i < 100 && default_changes.load() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(default_changes.load(), 1);
    auto def = hal::get_u32(hal::kSystemObject, addr);
    EXPECT_EQ(hal::get_string(def.value, {hal::sel::kName}).value, "USB DAC");
    EXPECT_EQ(hal::get_u32(def.value, {hal::sel::kTransportType}).value, hal::kTransportUSB);
    out = run_capture({SIMHAL_CTL, "set-default-output", "No Such Device"}, tw.dir, &code);
    EXPECT_NE(code, 0);
    hal::remove_property_listener(hal::kSystemObject, addr, on_default, nullptr);
}

TEST(SimHalProcesses, MeetingAppRecordsAPublicAggregateOfThisProcess) {
    TempWorld tw;
    auto opened = parlanto::test::open_world(tw.dir, hal::ClockMode::RealTime);
    ASSERT_NE(opened, nullptr);
    hal::ScopedWorld world(opened);
    hal::ProcessDesc me;
    me.pid = ::getpid();
    me.bundle_id = "com.parlanto.desktop";
    me.name = "Parlanto";
    me.source.kind = hal::InputSource::Kind::Tone;
    me.source.frequency = 300;
    me.source.amplitude = 0.5;
    auto proc = world->add_process(me);
    ASSERT_TRUE(proc.has_value());

    // The virtual microphone: a public tap of this process in a public aggregate.
    hal::TapDescription d;
    d.processes = {(*proc)->object()};
    d.is_private = false;
    d.mute = hal::MuteBehavior::Muted;
    hal::ObjectID tap = 0, agg = 0;
    ASSERT_EQ(hal::create_process_tap(d, &tap), hal::kNoErr);
    hal::AggregateDescription a;
    a.uid = "com.parlanto.microphone";
    a.name = "Parlanto Microphone";
    a.is_private = false;
    a.taps = {{hal::get_string(tap, {hal::sel::kTapUID}).value, true}};
    ASSERT_EQ(hal::create_aggregate_device(a, &agg), hal::kNoErr);

    fs::path wav = tw.dir / "mic.wav";
    int code = 0;
    std::string out = run_capture({SIM_MEETING_APP, "--bundle-id", "us.zoom.xos", "--name", "Zoom", "--record",
                                   "Parlanto Microphone", "--out", wav.string(), "--seconds", "0.5"},
                                  tw.dir, &code);
    ASSERT_EQ(code, 0) << out;
    auto rec = hal::read_wav(wav);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(rec->channels, 2);
    EXPECT_GT(rms(rec->samples), 0.15);
    EXPECT_LT(rms(rec->samples), 0.5 / std::sqrt(2.0) + 0.01);
    // The tap mutes this process on its own device.
    EXPECT_LT(rms(world->played("BuiltInSpeakerDevice", 4800)), 1e-6);
    hal::destroy_aggregate_device(agg);
    hal::destroy_process_tap(tap);
}
