// The process-tap shim against an in-process SimHAL world (manual clock).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "audio_platform/macos/process_tap_shim.h"
#include "sim_fixture.h"
#include "support/console.h"

namespace parlanto::audio_platform::macos {
namespace {

using namespace std::chrono_literals;
using test::count_ids;
namespace sel = hal::sel;

// Fixture for the tests that need a simulated Core Audio world. Members are initialised in
// declaration order, so the world exists and is scoped before `probe` at the end calls `add()`,
// and `probe` is destroyed before either. The clock is manual: audio moves only when a test calls
// `world->advance(n)`, which is why the tests can expect exact sample and callback counts.
struct ShimWorld : ::testing::Test {
    std::shared_ptr<hal::World> world = test::open_world(std::nullopt, hal::ClockMode::Manual);
    hal::ScopedWorld scoped{world};
    console::Capture capture;

    // `core` and `app` fill two separate bundle fields, so a test can leave either one empty. With
    // the default tone of 0 the process keeps whatever source a fresh `ProcessDesc` has.
    std::unique_ptr<hal::SimProcess> add(pid_t pid, std::string core, std::string app, std::string name,
                                         double tone = 0) {
        hal::ProcessDesc p;
        p.pid = pid;
        p.bundle_id = std::move(core);
        p.app_bundle_id = std::move(app);
        p.name = std::move(name);
        if (tone > 0) {
            p.source.kind = hal::InputSource::Kind::Tone;
            p.source.frequency = tone;
        }
        auto r = world->add_process(p);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed add is
        // recorded by the EXPECT above and the caller gets a null pointer.
        return r ? std::move(*r) : nullptr;
    }
    // The id the next created object gets (ids are handed out in order).
    ObjectID next_object_id() {
        // Creates and destroys a throwaway tap just to read the current id. If it got 57, the next
        // object gets 58. The result goes stale as soon as anything else is created, and the
        // method uses up an id itself.
        hal::TapDescription d;
        d.processes = {probe->object()};
        ObjectID t = 0;
        EXPECT_EQ(hal::create_process_tap(d, &t), hal::kNoErr);
        hal::destroy_process_tap(t);
        return t + 1;
    }
    // Must stay below `world`, because its initialiser runs `add()`, which uses that member.
    std::unique_ptr<hal::SimProcess> probe = add(4100, "us.zoom.xos", "us.zoom.xos", "Zoom", 440);
};

// What `collect` has received so far. The tests pass no user pointer, so the results land in
// globals that outlive a single test; clear `g_seen` before each phase that checks it.
std::vector<float> g_seen;
std::uint32_t g_rate = 0, g_channels = 0;
// `samples` counts floats over all channels, not frames: a 480-frame stereo block arrives as 960.
// A call with null data still updates the rate and channel count but adds no samples.
void collect(const float* data, std::size_t samples, std::uint32_t rate, std::uint32_t channels, void*) {
    g_rate = rate;
    g_channels = channels;
    if (data) g_seen.insert(g_seen.end(), data, data + samples);
}

TEST(ShimText, StatusMessageShowsPrintableCodes) {
    // The four-character form is added only when all four bytes are printable. 0x21646174 is the
    // bytes 21 64 61 74, or '!dat'. In 0x21016F62 the second byte is 01, so only the decimal
    // number is shown, as for -50 and 0.
    struct Case {
        const char* op;
        OSStatus status;
        const char* text;
    } cases[] = {
        {"Start aggregate input", OSStatus(0x21646174), "Start aggregate input failed: OSStatus 560226676 ('!dat')"},
        {"Start aggregate input", -50, "Start aggregate input failed: OSStatus -50"},
        {"Read tap UID", 0, "Read tap UID failed: OSStatus 0"},
        {"X", OSStatus(0x216F626A), "X failed: OSStatus 560947818 ('!obj')"},
        {"X", OSStatus(0x21016F62), "X failed: OSStatus 553742178"},
    };
    for (const auto& c : cases) EXPECT_EQ(vp_status_message(c.op, c.status), c.text);
}

TEST(ShimText, ErrorBufferIsCutTerminatedAndNeverInvalid) {
    char buf[8];
    // Filled with non-zero bytes so that the terminator found below must have been written by
    // `vp_set_error`. Eight bytes leave room for seven characters.
    std::memset(buf, 'x', sizeof buf);
    vp_set_error(buf, sizeof buf, "0123456789");
    EXPECT_STREQ(buf, "0123456");
    vp_set_error(buf, 0, "zzz");  // size 0: untouched
    EXPECT_STREQ(buf, "0123456");
    // Nothing to compare here: the call only has to return without writing through the null
    // pointer.
    vp_set_error(nullptr, 8, "zzz");
    char wide[64] = {};
    // The bytes ff and fe never occur in valid UTF-8. The whole message is replaced by the
    // fallback text, not just the bad bytes.
    vp_set_error(wide, sizeof wide, "bad \xff\xfe bytes");
    EXPECT_STREQ(wide, "Unknown Core Audio error");
    char cjk[5] = {};
    // Four bytes are usable before the terminator and each character takes three. A plain byte cut
    // would keep the first byte of the second character and leave invalid UTF-8, so the text stops
    // after three bytes.
    vp_set_error(cjk, sizeof cjk, "创建");  // 6 bytes: cut before the second character
    EXPECT_STREQ(cjk, "创");
    // Pins the sizes of the two record structs, so a change to their layout shows up here.
    EXPECT_EQ(vp_audio_process_size(), 780u);
    EXPECT_EQ(vp_audio_output_device_size(), 288u);
}

TEST_F(ShimWorld, ProcessListingSkipsNamelessBundlesAndFillsFallbacks) {
    auto nameless = add(4101, "", "", "Nobody", 300);
    auto core_only = add(4102, "com.example.core", "", "", 300);
    auto app_named = add(4103, "", "com.google.Chrome", "Google Chrome", 300);
    // A silent process must still be listed; only its `running_output` flag becomes 0, while the
    // playing probe reports 1.
    app_named->set_playing(false);
    world->advance(1);
    EXPECT_EQ(vp_list_audio_processes(nullptr, nullptr), hal::kParamErr);
    vp_audio_process* records = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(vp_list_audio_processes(&records, &count), hal::kNoErr);
    // The records are copied by value, so the list can be freed before the checks run.
    std::map<int, vp_audio_process> by_pid;
    for (std::size_t i = 0; i < count; ++i) by_pid[records[i].pid] = records[i];
    vp_free_audio_processes(records);
    // Process 4101 has a display name but neither bundle id, and that alone keeps it out of the
    // list. One bundle id of either kind is enough, as 4102 and 4103 show.
    EXPECT_FALSE(by_pid.count(4101));
    ASSERT_TRUE(by_pid.count(4102));
    EXPECT_STREQ(by_pid[4102].name, "com.example.core");  // no localised name: the CoreAudio bundle
    ASSERT_TRUE(by_pid.count(4103));
    EXPECT_STREQ(by_pid[4103].core_bundle, "");
    EXPECT_STREQ(by_pid[4103].app_bundle, "com.google.Chrome");
    EXPECT_STREQ(by_pid[4103].name, "Google Chrome");
    EXPECT_EQ(by_pid[4103].running_output, 0u);
    EXPECT_EQ(by_pid[4100].running_output, 1u);
    EXPECT_EQ(by_pid[4100].object_id, probe->object());
    std::int32_t pid = 0;
    EXPECT_EQ(vp_audio_process_pid(probe->object(), &pid), hal::kNoErr);
    EXPECT_EQ(pid, 4100);
    EXPECT_EQ(vp_audio_process_pid(probe->object(), nullptr), hal::kParamErr);
    EXPECT_EQ(vp_audio_process_pid(99999, &pid), hal::kBadObject);

    world->inject_fault(hal::kSystemObject, sel::kProcessObjectList, {hal::Fault::Kind::Fail, hal::kUnspecified});
    // A bogus pointer, along with the non-zero `count` left from the first listing, proves that a
    // failed call resets both outputs itself. Callers then never see stale values.
    records = reinterpret_cast<vp_audio_process*>(0x1);
    EXPECT_EQ(vp_list_audio_processes(&records, &count), hal::kUnspecified);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(ShimWorld, OutputDeviceListingSkipsInputOnlyDevicesAndFlagsVirtualOnes) {
    hal::DeviceDesc v;
    v.uid = "virt-1";
    v.name = "Loop Device";
    v.transport = hal::kTransportVirtual;
    v.nominal_rate = 44100;
    ASSERT_TRUE(world->add_device(v).has_value());
    vp_audio_output_device* records = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(vp_list_audio_output_devices(&records, &count), hal::kNoErr);
    ASSERT_EQ(count, 2u);  // the microphone has no output channels
    EXPECT_STREQ(records[0].name, "MacBook Pro Speakers");
    EXPECT_EQ(records[0].is_default, 1u);
    EXPECT_EQ(records[0].is_virtual, 0u);
    EXPECT_EQ(records[0].transport_type, hal::kTransportBuiltIn);
    EXPECT_EQ(records[0].output_channels, 2u);
    EXPECT_STREQ(records[1].name, "Loop Device");
    EXPECT_EQ(records[1].is_virtual, 1u);
    EXPECT_EQ(records[1].is_default, 0u);
    EXPECT_DOUBLE_EQ(records[1].nominal_sample_rate, 44100.0);
    // Freed here because the second listing below overwrites the same pointer.
    vp_free_audio_output_devices(records);

    const ObjectID speakers = world->device_id("BuiltInSpeakerDevice");
    world->inject_fault(speakers, sel::kName, {hal::Fault::Kind::Fail, hal::kUnspecified});
    // An unreadable name does not fail the listing or drop the device: the status stays `kNoErr`
    // and the record carries a placeholder name.
    ASSERT_EQ(vp_list_audio_output_devices(&records, &count), hal::kNoErr);
    EXPECT_STREQ(records[0].name, "Unknown");
    vp_free_audio_output_devices(records);
}

TEST_F(ShimWorld, EmptyObjectListCreatesNothing) {
    char error[512] = {};
    std::uint32_t rate = 0, channels = 0;
    vp_tap_session* s = nullptr;
    EXPECT_EQ(
        vp_start_private_process_tap(nullptr, 0, "x", collect, nullptr, &rate, &channels, &s, error, sizeof error),
        hal::kParamErr);
    EXPECT_STREQ(error, "Process Tap requires at least one audio process object");
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(count_ids(sel::kTapList), 0u);
}

// Every step of creation fails once in turn; nothing may be left behind.
TEST_F(ShimWorld, FailureAtEveryCreationStepLeavesNoObjectBehind) {
    // The world starts with devices of its own, and a live aggregate would add to this list, so
    // the count is compared with a baseline. Taps start at zero and need none.
    const std::size_t devices = count_ids(sel::kDevices);
    // The steps are listed in creation order. The last two share one message prefix, so only the
    // status tells a failed IO proc from a failed start.
    struct Step {
        const char* what;
        int target;  // 0 system object, 1 the new tap, 2 the new aggregate
        std::uint32_t selector;
        OSStatus status;
        const char* message;
    } steps[] = {
        {"create tap", 0, hal::op::kCreateTap, hal::kDeviceUnavailable,
         "AudioHardwareCreateProcessTap failed: OSStatus 560227702 ('!dev')"},
        {"tap uid", 1, sel::kTapUID, -50, "Read tap UID failed: OSStatus -50"},
        {"create aggregate", 0, hal::op::kCreateAggregate, hal::kIllegalOperation,
         "AudioHardwareCreateAggregateDevice failed: OSStatus 1852797029 ('nope')"},
        {"tap format", 1, sel::kTapFormat, hal::kUnknownProperty,
         "Read tap format failed: OSStatus 2003332927 ('who?')"},
        {"io proc", 2, hal::op::kCreateIOProc, hal::kMemFullErr, "Start aggregate input failed: OSStatus -108"},
        {"device start", 2, hal::op::kDeviceStart, hal::kNotRunning,
         "Start aggregate input failed: OSStatus 1937010544 ('stop')"},
    };
    const ObjectID obj = probe->object();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Asked again on every pass, since each attempt may use up ids before it fails.
        const ObjectID next = next_object_id();
        // The tap is created first and the aggregate right after it. If `next` is 58, target 1
        // gives 58 (the tap) and target 2 gives 59 (the aggregate). Creating any other object
        // between them in the shim would put the faults on the wrong id.
        const ObjectID target = step.target == 0 ? hal::kSystemObject : next + ObjectID(step.target - 1);
        world->inject_fault(target, step.selector, {hal::Fault::Kind::Fail, step.status});
        char error[512] = {};
        std::uint32_t rate = 0, channels = 0;
        vp_tap_session* s = nullptr;
        EXPECT_EQ(vp_start_private_process_tap(&obj, 1, "listen-main", collect, nullptr, &rate, &channels, &s, error,
                                               sizeof error),
                  step.status);
        EXPECT_EQ(s, nullptr);
        // Holds for the late steps too: even when the tap format has already been read, a failed
        // start must not report a rate.
        EXPECT_EQ(rate, 0u);
        EXPECT_STREQ(error, step.message);
        // Cleared before the next pass, because `next_object_id()` creates a tap itself and a
        // leftover tap-creation fault could make it fail.
        world->clear_faults();
        EXPECT_EQ(count_ids(sel::kTapList), 0u);
        EXPECT_EQ(count_ids(sel::kDevices), devices);
    }
    // And the same call succeeds once nothing fails.
    char error[512] = {};
    std::uint32_t rate = 0, channels = 0;
    vp_tap_session* s = nullptr;
    ASSERT_EQ(vp_start_private_process_tap(&obj, 1, "listen-main", collect, nullptr, &rate, &channels, &s, error,
                                           sizeof error),
              hal::kNoErr);
    EXPECT_EQ(count_ids(sel::kTapList), 1u);
    // The given name goes to the aggregate unchanged, and the tap gets the same name with " Tap"
    // appended.
    EXPECT_EQ(hal::get_string(vp_session_aggregate_id(s), {sel::kName}).value, "listen-main");
    EXPECT_EQ(hal::get_string(vp_session_tap_id(s), {sel::kName}).value, "listen-main Tap");
    vp_stop_process_tap(s);
    // Stopping a null session must be harmless.
    vp_stop_process_tap(nullptr);
    EXPECT_EQ(count_ids(sel::kTapList), 0u);
    EXPECT_EQ(count_ids(sel::kDevices), devices);
}

namespace {
// The format the listener puts on new taps. It is a global because the listener is registered with
// a null client pointer.
hal::StreamFormat g_override;
// Runs when the tap list changes and overwrites the format of every tap in it. When the change was
// a removal that emptied the list, the loop does nothing.
hal::OSStatus override_new_taps(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*, void*) {
    auto taps = hal::get_ids(hal::kSystemObject, {sel::kTapList});
    for (auto t : taps.value) hal::current()->set_tap_format(t, g_override);
    return hal::kNoErr;
}
}  // namespace

TEST_F(ShimWorld, UnsupportedTapFormatsAreRefusedAndUnwound) {
    const std::size_t devices = count_ids(sel::kDevices);
    ASSERT_EQ(hal::add_property_listener(hal::kSystemObject, {sel::kTapList}, override_new_taps, nullptr), hal::kNoErr);
    // Each of the three formats breaks one requirement: integer instead of float samples, zero
    // channels, and a format id that is not PCM.
    hal::StreamFormat int16 = hal::float_format(48000, 2);
    int16.format_flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
    int16.bits_per_channel = 16;
    hal::StreamFormat no_channels = hal::float_format(48000, 0);
    hal::StreamFormat aac = hal::float_format(48000, 2);
    aac.format_id = hal::fourcc("aac ");
    const ObjectID obj = probe->object();
    for (const auto& f : {int16, no_channels, aac}) {
        g_override = f;
        // Creating the aggregate waits long enough for the listener to change the new tap's format.
        world->inject_fault(hal::kSystemObject, hal::op::kCreateAggregate,
                            {hal::Fault::Kind::Hang, hal::kNoErr, 300ms, 1});
        char error[512] = {};
        std::uint32_t rate = 0, channels = 0;
        vp_tap_session* s = nullptr;
        EXPECT_EQ(
            vp_start_private_process_tap(&obj, 1, nullptr, collect, nullptr, &rate, &channels, &s, error, sizeof error),
            hal::kUnsupportedFormat);
        EXPECT_STREQ(error, "Process Tap returned an unsupported PCM format");
        // The format is refused only after the aggregate was created, so both the tap and the
        // aggregate have to be removed again.
        EXPECT_EQ(count_ids(sel::kTapList), 0u);
        EXPECT_EQ(count_ids(sel::kDevices), devices);
        world->clear_faults();
    }
    hal::remove_property_listener(hal::kSystemObject, {sel::kTapList}, override_new_taps, nullptr);
}

TEST_F(ShimWorld, IoProcDeliversInterleavedAndDeinterleavedBlocks) {
    const ObjectID obj = probe->object();
    char error[512] = {};
    std::uint32_t rate = 0, channels = 0;
    vp_tap_session* s = nullptr;
    ASSERT_EQ(vp_start_private_process_tap(&obj, 1, "listen-main", collect, nullptr, &rate, &channels, &s, error,
                                           sizeof error),
              hal::kNoErr);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(channels, 2u);

    // The running aggregate: one interleaved buffer per 480-frame period.
    g_seen.clear();
    world->advance(3);
    // Three periods of 480 frames with two channels make 2880 samples.
    EXPECT_EQ(g_seen.size(), 3u * 960u);
    EXPECT_EQ(g_rate, 48000u);
    EXPECT_EQ(g_channels, 2u);
    EXPECT_EQ(vp_session_callback_count(s), 3u);

    // The same device delivering one buffer per channel.
    world->set_non_interleaved(vp_session_aggregate_id(s), true);
    g_seen.clear();
    world->advance(2);
    // Same total as two interleaved periods, 1920 samples: the shim has merged the separate
    // channel buffers before calling back.
    ASSERT_EQ(g_seen.size(), 2u * 960u);
    double left = 0;
    for (std::size_t i = 0; i < g_seen.size(); i += 2) {
        EXPECT_FLOAT_EQ(g_seen[i], g_seen[i + 1]);  // a mono tone mixed down to stereo
        left += std::fabs(g_seen[i]);
    }
    // Silence would also pass the left-equals-right check, so this makes sure the tone is really
    // there.
    EXPECT_GT(left, 1.0);

    // Direct cycles: a single 4096-byte buffer is 512 frames; two buffers for
    // more channels repeat the last buffer.
    std::vector<float> one(1024, 0.5f), a(4), b(4);
    // `a` holds 0 to 3 and `b` holds 10 to 13, so the order of the merged samples shows which
    // buffer each one came from.
    for (int i = 0; i < 4; ++i) a[i] = float(i), b[i] = float(10 + i);
    hal::AudioBufferList list;
    list.count = 1;
    list.buffers[0] = {2, 4096, one.data()};
    g_seen.clear();
    // Calls the IO proc by hand with the live session as its last argument. The world is not
    // advanced in this part, so `g_seen` holds only what these direct calls deliver.
    EXPECT_EQ(vp_io_proc(0, nullptr, &list, nullptr, nullptr, nullptr, s), hal::kNoErr);
    EXPECT_EQ(g_seen.size(), 1024u);
    list.count = 2;
    list.buffers[0] = {1, 16, a.data()};
    list.buffers[1] = {1, 16, b.data()};
    g_seen.clear();
    EXPECT_EQ(vp_io_proc(0, nullptr, &list, nullptr, nullptr, nullptr, s), hal::kNoErr);
    // Each 16-byte mono buffer holds four floats. Frame 0 takes a[0]=0 and b[0]=10, frame 1 takes
    // 1 and 11, and so on up to 3 and 13.
    EXPECT_EQ(g_seen, (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13}));
    // Empty or missing input never reaches the callback with samples.
    list.count = 0;
    g_seen.clear();
    EXPECT_EQ(vp_io_proc(0, nullptr, &list, nullptr, nullptr, nullptr, s), hal::kNoErr);
    EXPECT_EQ(vp_io_proc(0, nullptr, nullptr, nullptr, nullptr, nullptr, s), hal::kNoErr);
    EXPECT_EQ(vp_io_proc(0, nullptr, &list, nullptr, nullptr, nullptr, nullptr), hal::kNoErr);
    list.count = 1;
    list.buffers[0] = {2, 0, nullptr};
    EXPECT_EQ(vp_io_proc(0, nullptr, &list, nullptr, nullptr, nullptr, s), hal::kNoErr);
    // Covers all four calls since the last clear: an empty list, a null list, a null session and a
    // buffer with no data. A callback with null data would still pass, since `collect` adds
    // nothing for it.
    EXPECT_TRUE(g_seen.empty());

    vp_stop_process_tap(s);
    g_seen.clear();
    world->advance(2);
    EXPECT_TRUE(g_seen.empty());  // no callback after the stop
}

TEST_F(ShimWorld, PublicTapReplacesAStaleAggregateAndSwitchesTheMonitor) {
    // The session looks its target up by pid in the process list, so this test process registers
    // itself. Its 300 Hz tone can be told apart from the probe's 440 Hz.
    auto me = add(::getpid(), "com.parlanto.desktop", "com.parlanto.desktop", "Parlanto", 300);
    auto first = PublicTapSession::create(::getpid(), "com.parlanto.microphone", "Parlanto Microphone", true);
    ASSERT_TRUE(first.has_value()) << first.error();
    // Saved now, because the aggregate is gone by the time the checks need its id.
    const ObjectID first_agg = vp_session_aggregate_id(first->raw());
    // A second creation with the same unique id destroys the first aggregate.
    auto second = PublicTapSession::create(::getpid(), "com.parlanto.microphone", "Parlanto Microphone", true);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(vp_session_aggregate_id(second->raw()), first_agg);
    // Reading a property of the old id fails with `kBadObject`, which shows the aggregate was
    // destroyed and not merely renamed.
    EXPECT_EQ(hal::get_u32(first_agg, {sel::kClass}).status, hal::kBadObject);
    EXPECT_TRUE(capture.contains(
        fmt::format("[process-tap:bridge:create] stale aggregate found aggregate_id={} destroy_status=0", first_agg)));

    // Replacing the stale aggregate does not touch the first session's tap. That tap lives until
    // the session object holding it is replaced.
    EXPECT_EQ(count_ids(sel::kTapList), 2u);
    *first = std::move(*second);  // stops the replaced session's tap
    EXPECT_EQ(count_ids(sel::kTapList), 1u);
    // `second` has been moved from, so the surviving session is reached through `first`.
    auto& live = first;
    world->advance(2);
    // With the monitor on, the tapped tone must still be played by the speakers.
    EXPECT_GT(test::tone_level(world->played("BuiltInSpeakerDevice", 480), 2, 0, 300, 48000), 0.01);
    ASSERT_TRUE(live->set_monitor_enabled(false).has_value());
    world->advance(2);
    hal::PropertyValue value;
    // Reads the description back from the tap itself, so the check covers the applied state and
    // not just the return value: monitor off means `Muted`, monitor on means `Unmuted`.
    ASSERT_EQ(hal::get_property(vp_session_tap_id(live->raw()), {sel::kTapDescription}, value), hal::kNoErr);
    EXPECT_EQ(std::get<hal::TapDescription>(value).mute, hal::MuteBehavior::Muted);
    ASSERT_TRUE(live->set_monitor_enabled(true).has_value());
    ASSERT_EQ(hal::get_property(vp_session_tap_id(live->raw()), {sel::kTapDescription}, value), hal::kNoErr);
    EXPECT_EQ(std::get<hal::TapDescription>(value).mute, hal::MuteBehavior::Unmuted);

    char error[512] = {};
    EXPECT_EQ(vp_set_process_tap_monitor(nullptr, 1, error, sizeof error), hal::kBadObject);
    EXPECT_STREQ(error, "Process Tap session is not active");
}

TEST_F(ShimWorld, PublicTapFailsWhenTheRendererNeverAppears) {
    // Measured in real time, because the wait for the renderer does not follow the world's manual
    // clock. This test therefore takes about two seconds.
    const auto t0 = std::chrono::steady_clock::now();
    // No process with this pid was added to the world, so the lookup can never succeed.
    auto s = PublicTapSession::create(999999, "com.parlanto.microphone", "Parlanto Microphone", false);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "Renderer did not appear in the Core Audio process list");
    EXPECT_GE(waited, 1900ms);
    // One line is logged per unsuccessful look, so this fixes the number of retries as well as the
    // total wait. Changing either in the shim means changing these two checks.
    EXPECT_EQ(capture.with_prefix("[process-tap:bridge:public] renderer not visible").size(), 5u);
    EXPECT_EQ(count_ids(sel::kTapList), 0u);
}

}  // namespace
}  // namespace parlanto::audio_platform::macos
