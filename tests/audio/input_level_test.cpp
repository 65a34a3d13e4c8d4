// The input-level check, the voice selection and the device lists, in process:
// commands through the dispatcher on a SimHAL world with the real-time clock,
// faults injected into SimHAL, and sim-meeting-app children for the meeting
// source.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "app/remote_config.h"
#include "audio/commands.h"
#include "audio/input_level.h"
#include "audio/voices.h"
#include "audio_platform/macos/host.h"
#include "audio_platform/macos/microphone.h"
#include "audio_platform/macos/process_tap.h"
#include "audio_platform/sim_fixture.h"
#include "infra/server_auth.h"
#include "platform/simhal/wav.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/listen/listen_pipeline.h"
#include "realtime/core/realtime_state.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/eventually.h"
#include "../support/sim_devices.h"

namespace parlanto::audio {
namespace {

using namespace std::chrono_literals;
namespace hal = platform::simhal;
namespace at = audio_platform::test;
namespace il = input_level;
using commands::Json;
using Clock = std::chrono::steady_clock;

// What a command answered: the result when ok is true, otherwise the error text, which the tests
// compare with the expected message.
struct Answer {
    bool ok = false;
    Json value;
};

// A stereo 48 kHz float input. With outputs at 0 it is a plain microphone; the virtual microphone
// gets 2, so it shows up in the output list as well.
hal::DeviceDesc input(std::string uid, std::string name, std::uint32_t transport, std::uint32_t outputs) {
    hal::DeviceDesc d{std::move(uid), std::move(name), transport, 48000, outputs, hal::InputDesc{}};
    d.input->configs = {{2, 48000, 48000, hal::SampleFormat::F32}};
    return d;
}

// A world with a stereo 48 kHz microphone playing a 0.5 sine on its left
// channel, the right silent (the default input), the application's virtual microphone (an input and a virtual
// output) and built-in speakers; no default output until a test sets one.
class InputChecks : public ::testing::Test {
protected:
    // The remote configuration belongs to the whole process, so it is set up only if nothing
    // before this suite has done it.
    static void SetUpTestSuite() {
        if (!app::remote_config::initialized()) app::remote_config::init(app::ClientConfig::builtin());
    }

    // Builds a fresh world in a temporary directory, then binds the commands and gives the
    // application the shared state, the input claims made from that state and the audio host. The
    // real-time clock lets a level check measure an actual window.
    InputChecks() {
        hal::WorldOptions o;
        o.dir = dir_.dir / "world";
        o.clock = hal::ClockMode::RealTime;
        o.default_devices = false;
        world_ = std::make_unique<hal::ScopedWorld>(*hal::World::open(o));
        auto mic = input("studio-mic", "Studio Mic", hal::kTransportUSB, 0);
        mic.input->source.kind = hal::InputSource::Kind::Wav;
        mic.input->source.path = test::left_tone_wav(dir_.dir, 0.5f).string();
        EXPECT_TRUE(w().add_device(mic));
        EXPECT_TRUE(w().add_device(input("parlanto-mic", "Parlanto Microphone", hal::kTransportVirtual, 2)));
        EXPECT_TRUE(w().add_device(hal::DeviceDesc{"speakers", "Speakers", hal::kTransportBuiltIn, 48000, 2, {}}));
        EXPECT_TRUE(w().set_default_input("studio-mic"));
        bind_audio_commands(*dispatcher_);
        app_.manage(state_);
        // Made from the same state object that the tests change, so a listen pipeline stored there
        // is seen by the check.
        app_.manage(realtime::input_claims(state_));
        app_.manage(std::shared_ptr<AudioHost>(audio_platform::macos::make_audio_host()));
    }
    ~InputChecks() override {
        // Calls a test left hung go on, so the blocking pool can be joined.
        w().clear_faults();
        // The pipeline is dropped here, while the runtime, the application and the world still
        // exist.
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline.reset();
    }

    hal::World& w() { return **world_; }

    // Sends a command through the dispatcher as the main window and waits for its answer. The
    // resolver shares ownership of the promise, so an answer that comes late still has somewhere
    // to go. A promise takes one value, so a command must answer once.
    Answer call(const std::string& cmd, Json args = Json::object()) {
        auto done = std::make_shared<std::promise<Answer>>();
        auto fut = done->get_future();
        platform::shell::Invoke invoke{cmd, "main", std::move(args), platform::shell::Resolver([done](bool ok, Json v) {
                                           done->set_value({ok, std::move(v)});
                                       }),
                                       &app_};
        EXPECT_TRUE(dispatcher_->handle(std::move(invoke))) << cmd;
        EXPECT_EQ(fut.wait_for(20s), std::future_status::ready) << cmd;
        return fut.get();
    }
    // Runs the call on its own thread so a test can act while the command is pending. The name and
    // arguments are copied because the caller's may be gone before the thread reads them.
    std::future<Answer> call_later(const std::string& cmd, Json args) {
        return std::async(std::launch::async, [this, cmd, args] { return call(cmd, args); });
    }
    // A null device leaves the choice to the check, which takes the default input for a
    // microphone.
    static Json sample(std::uint64_t id, const char* source = "microphone", Json device = nullptr) {
        return {{"requestId", id}, {"source", source}, {"device", device}};
    }
    // Reads the registry under its lock. Tests wait on this before they act, so that the check
    // they want to disturb has really been registered.
    static bool running(std::uint64_t id) {
        auto& c = il::checks();
        std::lock_guard lock(c.mu);
        return c.running && c.running->first == id;
    }
    static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within) {
        return test::eventually(f, within);
    }

    // The order of these members matters because they are destroyed in reverse. State, dispatcher
    // and application go first, then the runtime joins its threads while the world they may be
    // using is still there, and the directory with the world's files goes last.
    at::TempDir dir_;
    std::unique_ptr<hal::ScopedWorld> world_;
    // A device call that hangs keeps its blocking thread, so further threads are needed for a new
    // check to run beside it.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 6}};
    platform::shell::App app_;
    std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(rt_);
    std::shared_ptr<realtime::SharedRealtimeState> state_ = std::make_shared<realtime::SharedRealtimeState>();
};

// Declared first: the registry's cancelled ids only grow within a process,
// so the later tests use larger ids.
TEST_F(InputChecks, RegistryRefusesBusyAndCancelledIds) {
    auto first = call_later("sample_input_level", sample(1));
    // Without this wait, check 2 could register first and be the one that runs.
    ASSERT_TRUE(eventually([] { return running(1); }, 2s));
    EXPECT_EQ(call("sample_input_level", sample(2)).value, il::kBusy);
    // No id has been prepared here, so starting a prepared check is refused for the running id and
    // for an unused one. The running check is not disturbed and still succeeds.
    EXPECT_EQ(call("start_prepared_input_level", {{"requestId", 1}}).value, il::kCancelled);
    EXPECT_EQ(call("start_prepared_input_level", {{"requestId", 3}}).value, il::kCancelled);
    auto a = first.get();
    ASSERT_TRUE(a.ok) << a.value;

    // Nothing is running, yet the cancel is remembered, and it covers smaller ids too: 7 and 5 are
    // refused below, while 8 runs.
    EXPECT_TRUE(call("cancel_input_level", {{"requestId", 7}}).ok);
    // Opening the microphone would now fail with the device's own text.
    w().inject_fault(w().device_id("studio-mic"), hal::op::kBuildInput, hal::Fault{});
    // Getting the cancelled text and not the device's error shows that the id is looked at before
    // the microphone is opened.
    EXPECT_EQ(call("sample_input_level", sample(7)).value, il::kCancelled);
    EXPECT_EQ(call("sample_input_level", sample(5)).value, il::kCancelled);
    w().clear_faults();
    auto eight = call("sample_input_level", sample(8));
    EXPECT_TRUE(eight.ok) << eight.value;

    // An unknown source is refused while the arguments are read, with the accepted names in the
    // message.
    EXPECT_EQ(call("sample_input_level", {{"requestId", 9}, {"source", "speaker"}}).value,
              "invalid args `source` for command `sample_input_level`: unknown variant `speaker`, expected "
              "`microphone` or `meeting`");
}

// A sine of amplitude 0.5 has a mean square of 0.125. Averaged with as many silent samples it is
// 0.0625, whose root is 0.25.
TEST_F(InputChecks, MicrophoneLevelCountsBothChannels) {
    auto a = call("sample_input_level", sample(100));
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_NEAR(a.value["peak"].get<double>(), 0.5, 0.001);
    // Both channels in the sum and in the count: 0.25 over the left tone and
    // the silent right; the left alone, or the frames counted, reads 0.354.
    EXPECT_NEAR(a.value["rms"].get<double>(), 0.25, 0.01);
    // Whole stereo frames, at most what the 2 s window holds at 48 kHz (a
    // starved machine delivers fewer, never more).
    const auto samples = a.value["samples"].get<std::uint64_t>();
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(samples % 2, 0u);
    // 2 s at 48 kHz in two channels are 192000 samples. The factor adds 5 percent for the edges of
    // the window, which allows 201600.
    EXPECT_LE(samples, 192000 * 105 / 100);
    EXPECT_EQ(a.value["sampleRate"], 48000);
    // Looks at the written text, where peak has to be the first key.
    EXPECT_EQ(a.value.dump().substr(0, 8), R"({"peak":)");

    // Naming the application's own virtual microphone is refused although it exists as an input.
    // An unknown name gets a different message that repeats the name.
    EXPECT_EQ(call("sample_input_level", sample(101, "microphone", "Parlanto Microphone")).value,
              "说方向录音源不能选择应用虚拟麦克风，请选择真实麦克风");
    EXPECT_EQ(call("sample_input_level", sample(102, "microphone", "Nope")).value, "找不到输入设备: Nope");
}

// A capture whose session tells when it has been released.
class WatchedCapture final : public AudioCapture {
public:
    // Stands in front of the real session. The destructor releases the real one first and raises
    // the flag after it, so a raised flag means the microphone is already let go.
    struct Session final : CaptureSession {
        CaptureHandle inner;
        std::shared_ptr<std::atomic<bool>> closed;
        ~Session() override {
            inner.reset();
            closed->store(true);
        }
    };
    // Starts the real microphone and swaps its handle for the watching session. If the start
    // fails, the error is passed on and neither the flag nor the start time is touched.
    Result<StartedCapture> start(CaptureConfig config, FrameSender frames, StopFlag stop) override {
        auto s = mic_.start(std::move(config), std::move(frames), std::move(stop));
        if (!s) return s;
        auto session = std::make_unique<Session>();
        session->inner = std::move(s->handle);
        session->closed = closed;
        s->handle = CaptureHandle(std::move(session));
        started_at = Clock::now();
        return s;
    }
    std::vector<CaptureDevice> list_devices() override { return {}; }
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    // When the capture was running: the check's window starts after it.
    // Read once the check has answered.
    std::optional<Clock::time_point> started_at;

private:
    audio_platform::macos::MicrophoneCapture mic_;
};

TEST_F(InputChecks, CancellingTheRunningIdEndsItAndReleasesTheCapture) {
    auto capture = std::make_shared<WatchedCapture>();
    auto closed = capture->closed;
    // Calls run_check directly, not through the dispatcher, because only this way can the test
    // supply its own capture. It blocks on another thread, which leaves this one free to cancel.
    auto check =
        std::async(std::launch::async, [&] { return rt_.block_on(il::run_check(app_, 200, capture, std::nullopt)); });
    ASSERT_TRUE(eventually([] { return running(200); }, 2s));
    std::this_thread::sleep_for(300ms);
    il::cancel_input_level(199);  // another id: the check goes on
    std::this_thread::sleep_for(100ms);
    // Still pending: cancelling 199 covers ids up to 199 and so does not reach 200.
    EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(closed->load());

    // The answer must be the cancelled text and not the levels gathered so far. The flag is read
    // straight after the answer, so the capture has to be released before the check replies.
    il::cancel_input_level(200);
    auto r = check.get();
    // Ended by the cancel, not by the window (which runs from after the start).
    ASSERT_TRUE(capture->started_at);
    EXPECT_LT(Clock::now() - *capture->started_at, il::kWindow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), il::kCancelled);
    EXPECT_TRUE(closed->load());
    EXPECT_FALSE(running(200));
}

TEST_F(InputChecks, StoredListenPipelineMakesTheCheckBusy) {
    // Builds a real listen pipeline with processing switched off. What makes the check busy is
    // that a pipeline is stored in the state, not that another check is registered.
    realtime::LaunchArgs args;
    args.capture = std::make_unique<audio_platform::macos::MicrophoneCapture>();
    args.outlets = realtime::RealtimeHost(app_).outlets();
    args.source_lang = "en";
    args.target_lang = "ja";
    args.start_token = std::make_shared<std::atomic<bool>>(false);
    args.start_processing = false;
    auto p = rt_.block_on(realtime::launch_listen_pipeline(std::move(args)));
    ASSERT_TRUE(p) << p.error();
    {
        // The lock is held only for this block, so the command that follows does not run while the
        // test owns the state.
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline.emplace(std::move(*p));
    }
    EXPECT_EQ(call("sample_input_level", sample(300)).value, il::kBusy);
    {
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline.reset();
    }
    // With the pipeline gone from the state the same request succeeds, so the refusal left nothing
    // behind.
    EXPECT_TRUE(call("sample_input_level", sample(301)).ok);
}

// A hang far longer than the time-out: the answer is the time-out's however
// late a starved machine runs its timer, and it comes before the hang ends.
constexpr auto kHang = 60s;

TEST_F(InputChecks, HungCaptureStartTimesOutAndANewCheckStartsAtOnce) {
    // The last value limits the fault to one call. The first start hangs, and check 401 can open
    // the same microphone while that call is still stuck.
    w().inject_fault(w().device_id("studio-mic"), hal::op::kBuildInput,
                     hal::Fault{hal::Fault::Kind::Hang, hal::kNoErr, kHang, 1});
    const auto started = Clock::now();
    EXPECT_EQ(call("sample_input_level", sample(400)).value, il::kTimeout);
    const auto waited = Clock::now() - started;
    // The lower bound keeps a quick failure from passing as a time-out.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, kHang);
    // The id is given up at the time-out, although the device call itself has not returned.
    EXPECT_FALSE(running(400));
    auto next = call("sample_input_level", sample(401));
    EXPECT_TRUE(next.ok) << next.value;
}

TEST_F(InputChecks, SquareWaveAndNonFiniteValues) {
    // ±1.0 square wave; every fourth sample frame is NaN or infinite.
    hal::WavData wav{48000, 2, {}};
    // Odd frames are 1 and even ones -1, then every fourth is replaced: frame 0 is infinite, frame
    // 4 is NaN, frame 8 infinite again. Each value is written twice, once for each channel.
    for (int i = 0; i < 48000; ++i) {
        float v = i % 2 ? 1.0f : -1.0f;
        if (i % 4 == 0) v = i % 8 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        wav.samples.push_back(v);
        wav.samples.push_back(v);
    }
    ASSERT_TRUE(hal::write_wav(dir_.dir / "square.wav", wav, true));
    auto square = input("square", "Square", hal::kTransportUSB, 0);
    square.input->source.kind = hal::InputSource::Kind::Wav;
    square.input->source.path = (dir_.dir / "square.wav").string();
    ASSERT_TRUE(w().add_device(square));

    auto a = call("sample_input_level", sample(500, "microphone", "Square"));
    ASSERT_TRUE(a.ok) << a.value;
    // Exact equality works because each finite sample has a magnitude of exactly 1. A single NaN
    // or infinity let into the sum would spoil the result.
    EXPECT_EQ(a.value["peak"], 1.0);
    EXPECT_EQ(a.value["rms"], 1.0);
    // A quarter of the window's samples are not finite and are left out; a
    // starved clock may deliver fewer periods than the window holds (their
    // frames dropped at the full channel), never more.
    EXPECT_GT(a.value["samples"].get<double>(), 0.0);
    // Three quarters of 192000 are 144000 samples, and the allowance of 9600 brings the limit to
    // 153600.
    EXPECT_LE(a.value["samples"].get<double>(), 0.75 * 192000 + 192000 * 0.05);

    // Feeds the level sums directly, without a device. No input and only non-finite input both
    // give the no-samples error, so there is no division by zero. Values beyond full scale read as
    // 1.0; unlimited, 2 and -4 would give a peak of 4 and an rms of about 3.16. A skipped NaN is
    // not counted either: 0.5 and -0.5 give an rms of 0.5 over two samples, where counting three
    // would give 0.408.
    struct Case {
        std::vector<float> values;
        std::string want;
    } cases[] = {
        {{}, il::kNoSamples},
        {{std::nanf(""), INFINITY}, il::kNoSamples},
        {{2.0f, -4.0f}, R"({"peak":1.0,"rms":1.0,"samples":2,"sampleRate":16000})"},
        {{0.5f, std::nanf(""), -0.5f}, R"({"peak":0.5,"rms":0.5,"samples":2,"sampleRate":16000})"},
    };
    for (const auto& c : cases) {
        il::Levels levels;
        levels.add(c.values);
        auto r = il::Levels::finish(levels, 16000);
        EXPECT_EQ(r ? r->to_json().dump() : r.error(), c.want);
    }
}

TEST_F(InputChecks, MeetingAppQuittingDuringTheWindow) {
    // The fixture leaves the default output unset, so the meeting test sets one before its child
    // process plays a tone.
    ASSERT_TRUE(w().set_default_output("speakers"));
    auto zoom =
        at::start_meeting_app(dir_.dir / "world", {"--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"});
    auto visible = [] { return at::count_ids(hal::sel::kProcessObjectList) > 0; };
    // The child registers with the world in its own time, so the check must not look for the
    // application before it is listed.
    ASSERT_TRUE(eventually(visible, 2s));
    auto check = call_later("sample_input_level", sample(600, "meeting", "us.zoom.xos"));
    ASSERT_TRUE(eventually([] { return running(600); }, 2s));
    // Killed once its tap exists (a starved machine may take a while to
    // create it), some way into the window.
    ASSERT_TRUE(eventually([] { return at::count_ids(hal::sel::kTapList) > 0; }, 10s));
    std::this_thread::sleep_for(500ms);
    zoom.kill_now();
    auto a = check.get();
    // Losing the target ends the check with its own error, even though sound had been captured
    // before the kill.
    EXPECT_EQ(a.value, audio_platform::macos::kTargetExitedText);

    // Started again, it is measured.
    auto again =
        at::start_meeting_app(dir_.dir / "world", {"--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"});
    ASSERT_TRUE(eventually(visible, 2s));
    auto level = call("sample_input_level", sample(601, "meeting", "us.zoom.xos"));
    ASSERT_TRUE(level.ok) << level.value;
    // A loose bound: it shows that the restarted application's tone was heard and does not fix its
    // volume.
    EXPECT_GT(level.value["peak"].get<double>(), 0.05);
}

TEST_F(InputChecks, DeviceLists) {
    auto inputs = call("list_input_devices");
    ASSERT_TRUE(inputs.ok) << inputs.value;
    // The input list gives every device an unknown transport and no virtual mark, even the virtual
    // microphone, while the output list below reports both. The speakers are missing here because
    // they have no input side. An id is the direction followed by the name.
    EXPECT_EQ(
        inputs.value,
        Json::parse(
            R"([{"name":"Studio Mic","id":"input:Studio Mic","isVirtual":false,"transportType":"unknown"},)"
            R"({"name":"Parlanto Microphone","id":"input:Parlanto Microphone","isVirtual":false,"transportType":"unknown"}])"));
    auto outputs = call("list_output_devices");
    ASSERT_TRUE(outputs.ok) << outputs.value;
    EXPECT_EQ(
        outputs.value,
        Json::parse(
            R"([{"name":"Parlanto Microphone","id":"output:Parlanto Microphone","isVirtual":true,"transportType":"virt"},)"
            R"({"name":"Speakers","id":"output:Speakers","isVirtual":false,"transportType":"bltn"}])"));

    // Having no default output is answered with an error text; once one is set, the answer is the
    // bare device name.
    EXPECT_EQ(call("get_default_output_device").value, "没有可用的默认输出设备");
    ASSERT_TRUE(w().set_default_output("speakers"));
    EXPECT_EQ(call("get_default_output_device").value, "Speakers");

    // A device whose name cannot be read stays in the list at its place. Its id is built from the
    // replacement name, so it changes as well.
    w().inject_fault(w().device_id("parlanto-mic"), hal::sel::kName, hal::Fault{});
    inputs = call("list_input_devices");
    EXPECT_EQ(inputs.value[1],
              Json::parse(R"({"name":"Unknown","id":"input:Unknown","isVirtual":false,"transportType":"unknown"})"));
    w().clear_faults();

    // Fails one enumeration and is then used up, which is why it is injected again before each
    // call.
    const hal::Fault once{hal::Fault::Kind::Fail, hal::kUnspecified, {}, 1};
    w().inject_fault(hal::kSystemObject, hal::sel::kDevices, once);
    // Uses up the first fault to learn the host's own error text, which the input command must
    // append to its message.
    const std::string host_error = hal::host_input_devices().error();
    w().inject_fault(hal::kSystemObject, hal::sel::kDevices, once);
    EXPECT_EQ(call("list_input_devices").value, "枚举input设备失败: " + host_error);
    w().inject_fault(hal::kSystemObject, hal::sel::kDevices, once);
    // The output list takes another path and reports the bare status number, not the host's text.
    EXPECT_EQ(call("list_output_devices").value,
              fmt::format("enumerate CoreAudio output devices failed: OSStatus {}", hal::kUnspecified));
}

TEST_F(InputChecks, HungEnumerationAnswersEmptyListsAfterFiveSeconds) {
    ASSERT_TRUE(w().set_default_output("speakers"));
    console::Capture lines;
    // With -1 the fault does not wear out, so all three commands below meet the hang.
    w().inject_fault(hal::kSystemObject, hal::sel::kDevices,
                     hal::Fault{hal::Fault::Kind::Hang, hal::kNoErr, kHang, -1});
    const auto started = Clock::now();
    // The two lists wait on their own threads while the default output is asked for here, so the
    // three time-outs overlap.
    auto inputs = call_later("list_input_devices", Json::object());
    auto outputs = call_later("list_output_devices", Json::object());
    auto def = call("get_default_output_device");
    // On a time-out the default output gives the same text as when there is none, and the lists
    // come back empty instead of failing.
    EXPECT_EQ(def.value, "没有可用的默认输出设备");
    EXPECT_EQ(inputs.get().value, Json::array());
    EXPECT_EQ(outputs.get().value, Json::array());
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, kHang);
    EXPECT_EQ(lines.with_prefix("[audio] 设备枚举超时").size(), 3u);
    // The same count as the time-out lines, so these three are all that the error stream received.
    EXPECT_EQ(lines.lines(console::Stream::Err).size(), 3u);
    w().clear_faults();
}

// ---- the voice selection ----

std::string token(const std::string& payload) {
    // The payload becomes the middle part of a three-part token in URL-safe base64 without
    // padding, the form a JWT uses; the outer parts are mere fillers. The padded row of the table
    // below does not go through here: with its trailing space the JSON has 13 bytes, so its base64
    // ends in two equals signs and no subject is read from it.
    std::string b = support::base64_encode(payload);
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    return "h." + b + ".s";
}

TEST(VoiceSelection, IdentityTable) {
    auto auth = infra::ServerAuth::shared();
    // The number n only makes the tokens differ, so two tokens can name the same user without
    // being equal.
    const std::string t1 = token(R"({"sub":"u1","n":1})");
    const std::string t2_u1 = token(R"({"sub":"u1","n":2})");
    const std::string t2_u2 = token(R"({"sub":"u2","n":2})");
    const std::string no_sub = token(R"({"name":"u1"})");
    // All rows follow one rule. A selection applies if the current token is the one it was made
    // with, or if the current token's subject equals the stored user id, where none equals none.
    // Being signed out, an unreadable payload and a missing subject all count as no subject. So a
    // token for u1 that became another token for u1 still applies, while signing out leaves no
    // subject to match u1 and does not.
    struct Case {
        const char* what;
        std::optional<std::string> made_with_token;
        std::optional<std::string> user_id;
        std::optional<std::string> current;
        bool applies;
    } cases[] = {
        {"same user, new token", t1, "u1", t2_u1, true},
        {"other user, other token", t1, "u1", t2_u2, false},
        {"the token it was made with, whatever its subject", t2_u2, "u1", t2_u2, true},
        {"signed out, made with user and token", t1, "u1", std::nullopt, false},
        {"signed out, made without user id", t1, std::nullopt, std::nullopt, true},
        {"signed out, made signed out", std::nullopt, "u1", std::nullopt, true},
        {"no user id, same token", t1, std::nullopt, t1, true},
        {"no user id, other token with a subject", t1, std::nullopt, t2_u1, false},
        {"no user id, token without subject", t1, std::nullopt, no_sub, true},
        {"no user id, unreadable payload", t1, std::nullopt, "h.!!!.s", true},
        {"user id, unreadable payload", t1, "u1", "h.!!!.s", false},
        {"user id, padded payload", t1, "u1", "h." + support::base64_encode(R"({"sub":"u1"} )") + ".s", false},
        {"user id, one-piece token", t1, "u1", "u1", false},
    };
    for (const auto& c : cases) {
        // The token in place when the selection is set is remembered with it, so it has to be set
        // first and changed to the current one afterwards.
        auth->set_token(c.made_with_token ? std::optional<std::string_view>(*c.made_with_token) : std::nullopt);
        voices::set_voice_selection(c.user_id, {{"en", "X"}}, "female");
        auth->set_token(c.current ? std::optional<std::string_view>(*c.current) : std::nullopt);
        // The voice is stored under en and asked for as en-US. The gender is returned whether or
        // not the selection applies.
        EXPECT_EQ(voices::selected("en-US"), c.applies ? std::optional<std::string>("X") : std::nullopt) << c.what;
        EXPECT_EQ(voices::current_gender(), "female") << c.what;
    }
    // The authentication object is shared by the whole process, so the test leaves it signed out
    // for those that follow.
    auth->set_token(std::nullopt);
    EXPECT_EQ(voices::token_subject(token(R"({"sub":"u1"})")), "u1");
    // A subject that is not a string, or a payload that is not an object, gives no subject and no
    // error.
    EXPECT_EQ(voices::token_subject(token(R"({"sub":7})")), std::nullopt);
    EXPECT_EQ(voices::token_subject(token(R"(["sub"])")), std::nullopt);
}

TEST(VoiceSelection, LanguageKeysAndWholeReplacement) {
    // Signed out both when setting and when reading, so identity plays no part in this test.
    infra::ServerAuth::shared()->set_token(std::nullopt);
    voices::set_voice_selection(std::nullopt, {{"pt", "P"}, {"en", "E"}, {"zh", "Z"}}, std::nullopt);
    EXPECT_EQ(voices::selected("pt_BR"), "P");
    EXPECT_EQ(voices::selected("zh"), "Z");
    // Only the part before the first dash or underscore is looked up, so en_GB-x finds en. Case
    // counts: EN finds nothing.
    EXPECT_EQ(voices::selected("en_GB-x"), "E");
    EXPECT_EQ(voices::selected("EN"), std::nullopt);
    EXPECT_EQ(voices::selected("de"), std::nullopt);
    EXPECT_EQ(voices::current_gender(), std::nullopt);
    // A new selection replaces the old one as a whole. The pt voice is gone afterwards, not merged
    // with de.
    voices::set_voice_selection(std::nullopt, {{"de", "D"}}, "male");
    EXPECT_EQ(voices::selected("pt-PT"), std::nullopt);
    EXPECT_EQ(voices::selected("de-AT"), "D");
    EXPECT_EQ(voices::current_gender(), "male");
}

TEST_F(InputChecks, SetVoiceSelectionCommand) {
    // A null user id in the arguments is accepted, and success is answered with null. The voice is
    // then read from the same process-wide selection that the tests above use.
    auto a = call("set_voice_selection", {{"userId", nullptr}, {"voices", {{"fr", "F"}}}, {"gender", "male"}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(voices::selected("fr-CA"), "F");
}

}  // namespace
}  // namespace parlanto::audio
