// The shared world across real processes: sim-meeting-app plays and records
// as a separate process, simhal-ctl sees it, and this process taps it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"

// POSIX leaves it to the program to declare this variable. spawn() copies the entries from it into
// the child's environment.
extern char** environ;

namespace hal = parlanto::platform::simhal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Owns one child process and the read end of its stdout pipe, with -1 marking either as absent.
// Because the destructor calls stop(), a failed ASSERT that returns early from a test still ends
// and reaps the child.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    ~Child() { stop(); }
    void stop() {
        // The guard matters because kill() with pid -1 would signal every process the user may
        // signal. Resetting both fields afterwards makes a second stop(), such as the
        // destructor's, do nothing.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st = 0;
            ::waitpid(pid, &st, 0);
            pid = -1;
        }
        if (out_fd >= 0) {
            ::close(out_fd);
            out_fd = -1;
        }
    }
    int wait() {
        int st = 0;
        ::waitpid(pid, &st, 0);
        // The process is reaped by now, so its number may be reused; clearing it keeps the
        // destructor from signalling a stranger. The pipe stays open until stop().
        pid = -1;
        // A child ended by a signal has no exit status and is reported as -1, which a check for 0
        // also rejects.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Reads stdout until a line containing `what` (or EOF).
    bool wait_for(const std::string& what) {
        std::string buf;
        char c;
        // Reading one byte at a time leaves everything after the match in the pipe. The match
        // succeeds as soon as the text itself has arrived, before the rest of its line.
        while (::read(out_fd, &c, 1) == 1) {
            buf += c;
            if (buf.find(what) != std::string::npos) return true;
        }
        return false;
    }
};

// Starts args[0] with its stdout on a pipe and the world directory in its environment. posix_spawn
// does no PATH search, so args[0] has to be a path to the program.
Child spawn(const std::vector<std::string>& args, const fs::path& world) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only stdout is redirected; stderr stays that of the test, so the child's error messages show
    // up in the test log.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        // An inherited setting is dropped so that the child finds just the one appended below. The
        // equals sign in the prefix keeps variables whose names merely start the same way.
        if (std::string(*e).rfind(std::string(hal::kWorldEnv) + "=", 0) != 0) env_s.push_back(*e);
    }
    env_s.push_back(std::string(hal::kWorldEnv) + "=" + world.string());
    // These arrays hold pointers into args and env_s, so they are filled only after env_s is
    // complete; a later push_back could move its strings. Both must end in a null pointer.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // The parent's copy of the write end is closed first, because while it stayed open a reader
    // would never see end of file.
    c.out_fd = p[0];
    return c;
}

// Runs a command to completion and returns its stdout. The pipe is drained before wait(), since a
// child blocked on a full pipe would never exit. An exit status of -1 in code means it was ended
// by a signal.
std::string run_capture(const std::vector<std::string>& args, const fs::path& world, int* code) {
    Child c = spawn(args, world);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.out_fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    *code = c.wait();
    return out;
}

// Squares are summed in double to limit rounding over long recordings. For 0.3 and -0.4 the result
// is sqrt(0.25 / 2), about 0.354; an empty vector gives 0 instead of dividing by zero.
double rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

// Names a directory unique to this test process. The tests declare it first, so it is destroyed
// last, after the children and worlds that use the directory.
struct TempWorld {
    fs::path dir;
    TempWorld() {
        dir = fs::temp_directory_path() / ("simhal-proc-" + std::to_string(::getpid()));
        // Clears leftovers from an earlier run that had the same pid. The directory is not created
        // here.
        fs::remove_all(dir);
    }
    ~TempWorld() { fs::remove_all(dir); }
};

// Filled by collect() and read by the test. Its reserved capacity is the limit on how much is
// recorded.
std::vector<float> collected;
hal::OSStatus collect(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList* in, const hal::TimeStamp*,
                      hal::AudioBufferList*, const hal::TimeStamp*, void*) {
    const auto* f = static_cast<const float*>(in->buffers[0].data);
    // Samples are 4-byte floats, so 4096 bytes count as 1024. A block that would exceed the
    // capacity is dropped whole, so the callback never reallocates.
    if (collected.size() + in->buffers[0].byte_size / 4 <= collected.capacity()) {
        collected.insert(collected.end(), f, f + in->buffers[0].byte_size / 4);
    }
    return hal::kNoErr;
}

}  // namespace

TEST(SimHalProcesses, MeetingAppIsASeparateProcessThatCtlSeesAndTapsHear) {
    TempWorld tw;
    Child app = spawn({SIM_MEETING_APP, "--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"}, tw.dir);
    // The steps below look the app up by pid, so they must not start before it has announced
    // itself.
    ASSERT_TRUE(app.wait_for("[sim-meeting-app] ready pid="));

    int code = 0;
    std::string listed = run_capture({SIMHAL_CTL, "list"}, tw.dir, &code);
    EXPECT_EQ(code, 0) << listed;
    EXPECT_NE(listed.find("pid=" + std::to_string(app.pid) + " bundle=us.zoom.xos app_bundle=us.zoom.xos name=\"Zoom\""),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("name=\"MacBook Pro Speakers\" transport=bltn rate=48000 out=2 in=0 default_output=true"),
              std::string::npos)
        << listed;

    hal::WorldOptions o;
    // The same directory that spawn() hands to the children, which is what makes this process join
    // their world.
    o.dir = tw.dir;
    o.clock = hal::ClockMode::RealTime;
    auto w = hal::World::open(o);
    ASSERT_TRUE(w.has_value()) << w.error();
    hal::ScopedWorld world(*w);
    hal::ObjectID obj = world->process_object(app.pid);
    ASSERT_NE(obj, 0u);
    EXPECT_EQ(hal::get_string(obj, {hal::sel::kProcessBundleID}).value, "us.zoom.xos");
    EXPECT_EQ(hal::running_application(app.pid)->localized_name, "Zoom");
    EXPECT_EQ(hal::get_u32(obj, {hal::sel::kProcessIsRunningOutput}).value, 1u);

    hal::TapDescription d;
    d.processes = {obj};
    hal::ObjectID tap = 0, agg = 0;
    ASSERT_EQ(hal::create_process_tap(d, &tap), hal::kNoErr);
    hal::AggregateDescription a;
    a.uid = "test.capture";
    a.name = "listen-main";
    // The aggregate refers to its tap by UID, not by object ID, so the tap has to exist first.
    a.taps = {{hal::get_string(tap, {hal::sel::kTapUID}).value, true}};
    ASSERT_EQ(hal::create_aggregate_device(a, &agg), hal::kNoErr);
    hal::IOProcID proc = nullptr;
    collected.clear();
    // Must come before device_start, as collect() stores nothing beyond the capacity. The 384000
    // samples are four seconds of 48 kHz stereo, ten times the 400 ms recorded below.
    collected.reserve(48000 * 2 * 4);
    ASSERT_EQ(hal::create_io_proc_id(agg, collect, nullptr, &proc), hal::kNoErr);
    ASSERT_EQ(hal::device_start(agg, proc), hal::kNoErr);
    std::this_thread::sleep_for(400ms);
    // The device is stopped before collected is read, because the callback appends to it without a
    // lock.
    ASSERT_EQ(hal::device_stop(agg, proc), hal::kNoErr);
    // A 440 Hz tone at 0.25 has an RMS of about 0.177 (less if a loaded
    // machine made the clock lose periods).
    EXPECT_GT(rms(collected), 0.08);
    // The ceiling is about 0.187. A tone mixed in twice would reach about 0.354 and fail here.
    EXPECT_LT(rms(collected), 0.25 / std::sqrt(2.0) + 0.01);
    hal::destroy_io_proc_id(agg, proc);
    hal::destroy_aggregate_device(agg);
    hal::destroy_process_tap(tap);

    // What the speakers played, dumped by simhal-ctl.
    fs::path wav = tw.dir / "played.wav";
    // Runs while the app is still playing; after app.stop() there would be no tone to dump.
    std::string dumped = run_capture({SIMHAL_CTL, "dump", "MacBook Pro Speakers", wav.string(), "0.3"}, tw.dir, &code);
    ASSERT_EQ(code, 0) << dumped;
    auto played = hal::read_wav(wav);
    ASSERT_TRUE(played.has_value());
    EXPECT_GT(rms(played->samples), 0.05);

    app.stop();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(world->process_object(app.pid), 0u);
}

namespace {
// Atomic because the listener may run on a different thread from the test that polls the count.
std::atomic<int> default_changes{0};
hal::OSStatus on_default(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*, void*) {
    default_changes++;
    return hal::kNoErr;
}
}  // namespace

TEST(SimHalProcesses, DefaultOutputChangedByCtlReachesListenersOfThisProcess) {
    TempWorld tw;
    hal::WorldOptions o;
    o.dir = tw.dir;
    o.clock = hal::ClockMode::RealTime;
    auto w = hal::World::open(o);
    ASSERT_TRUE(w.has_value()) << w.error();
    hal::ScopedWorld world(*w);
    const hal::PropertyAddress addr{hal::sel::kDefaultOutputDevice};
    // Registered before any command runs, so the change cannot slip by unnoticed.
    ASSERT_EQ(hal::add_property_listener(hal::kSystemObject, addr, on_default, nullptr), hal::kNoErr);
    int code = 0;
    std::string out = run_capture({SIMHAL_CTL, "add-output", "usb-dac", "USB DAC", "44100", "2", "usb"}, tw.dir, &code);
    ASSERT_EQ(code, 0) << out;
    out = run_capture({SIMHAL_CTL, "set-default-output", "USB DAC"}, tw.dir, &code);
    ASSERT_EQ(code, 0) << out;
    // Polls for at most 100 times 20 ms, or two seconds, and leaves at the first notification.
    for (int i = 0; i < 100 && default_changes.load() == 0; ++i) std::this_thread::sleep_for(20ms);
    // Two commands ran, but only the second one changes the default, so one call is expected.
    EXPECT_EQ(default_changes.load(), 1);
    // The value is the object ID of the new default device, which the next two queries use as
    // their target.
    auto def = hal::get_u32(hal::kSystemObject, addr);
    EXPECT_EQ(hal::get_string(def.value, {hal::sel::kName}).value, "USB DAC");
    EXPECT_EQ(hal::get_u32(def.value, {hal::sel::kTransportType}).value, hal::kTransportUSB);
    out = run_capture({SIMHAL_CTL, "set-default-output", "No Such Device"}, tw.dir, &code);
    EXPECT_NE(code, 0);
    hal::remove_property_listener(hal::kSystemObject, addr, on_default, nullptr);
}

TEST(SimHalProcesses, MeetingAppRecordsAPublicAggregateOfThisProcess) {
    TempWorld tw;
    hal::WorldOptions o;
    o.dir = tw.dir;
    o.clock = hal::ClockMode::RealTime;
    auto w = hal::World::open(o);
    ASSERT_TRUE(w.has_value()) << w.error();
    hal::ScopedWorld world(*w);
    hal::ProcessSpec me;
    // Registers the test process itself under its real pid, with a generated tone as its sound, so
    // that it can be tapped like an app.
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
    // The recorder is a separate process that finds this device by name, so neither the tap nor
    // the aggregate is private.
    a.is_private = false;
    a.taps = {{hal::get_string(tap, {hal::sel::kTapUID}).value, true}};
    ASSERT_EQ(hal::create_aggregate_device(a, &agg), hal::kNoErr);

    fs::path wav = tw.dir / "mic.wav";
    int code = 0;
    // Returns only after the recorder has exited, so the WAV file is finished when it is read. The
    // aggregate and tap must stay alive until then.
    std::string out = run_capture(
        {SIM_MEETING_APP, "--bundle-id", "us.zoom.xos", "--name", "Zoom", "--record", "Parlanto Microphone", "--out",
         wav.string(), "--seconds", "0.5"},
        tw.dir, &code);
    ASSERT_EQ(code, 0) << out;
    auto rec = hal::read_wav(wav);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(rec->channels, 2);
    // A tone of amplitude 0.5 has an RMS of about 0.354. The floor of 0.15 leaves room for lost
    // periods, and the ceiling is about 0.364.
    EXPECT_GT(rms(rec->samples), 0.15);
    EXPECT_LT(rms(rec->samples), 0.5 / std::sqrt(2.0) + 0.01);
    // The tap mutes this process on its own device.
    EXPECT_LT(rms(world->played("BuiltInSpeakerDevice", 4800)), 1e-6);
    // Taken down in reverse order of creation, as the aggregate refers to the tap.
    hal::destroy_aggregate_device(agg);
    hal::destroy_process_tap(tap);
}
