// SimHAL in one process: properties, processes, taps, aggregates, output
// units, input streams, listeners, faults and the two clocks.
#include "platform/simhal/simhal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/simhal/wav.h"

namespace hal = parlanto::platform::simhal;
using namespace std::chrono_literals;

namespace {

// Opens a world whose periods run only when a test calls advance(n), so the number and values of
// samples after it can be checked exactly. No directory is set. The text after << is built only
// when the check fails, so error() is not asked of a world that opened.
std::shared_ptr<hal::World> manual_world() {
    hal::WorldOptions o;
    o.clock = hal::ClockMode::Manual;
    auto w = hal::World::open(o);
    EXPECT_TRUE(w.has_value()) << w.error();
    return *w;
}

// The one string serves as bundle id, app bundle id and name. The pid is left unset, so tests read
// it back from the handle that add_process returns.
hal::ProcessDesc tone_process(const char* bundle, double freq, double amp) {
    hal::ProcessDesc p;
    p.bundle_id = bundle;
    p.app_bundle_id = bundle;
    p.name = bundle;
    p.source.kind = hal::InputSource::Kind::Tone;
    p.source.frequency = freq;
    p.source.amplitude = amp;
    return p;
}

// The sample a tone process should produce at an absolute frame, with phase zero at frame 0. At
// 440 Hz and amplitude 0.25, frame 27 is 0.2475 of a cycle in, so the result is just under 0.25.
// The rate is fixed at 48000, so it does not fit a device at another rate.
float tone_at(double freq, double amp, std::int64_t frame) {
    return float(amp * std::sin(2.0 * M_PI * freq / 48000.0 * double(frame)));
}

// What collect_io received. samples is interleaved stereo whichever way the device delivered it,
// while buffer_counts and byte_sizes gain one entry per call. There is no lock: under a real-time
// clock, stop the device before reading.
struct Collected {
    std::vector<float> samples;
    std::vector<std::uint32_t> buffer_counts;
    std::vector<std::uint32_t> byte_sizes;
    int calls = 0;
};

// Capture's constructor names collect_io as a default argument, so collect_io must be declared
// first, yet it needs a member of Capture. This forward declaration and collected_of() break that
// circle.
struct Capture;
Collected* collected_of(void* capture);

// The client pointer must be the Capture that registered the procedure. The first buffer's size is
// read before the count is looked at, so the list must hold at least one buffer. With a count
// other than 1 or 2 the call is recorded but no samples are added.
hal::OSStatus collect_io(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList* in, const hal::TimeStamp*,
                         hal::AudioBufferList*, const hal::TimeStamp*, void* client) {
    Collected* c = collected_of(client);
    ++c->calls;
    c->buffer_counts.push_back(in->count);
    c->byte_sizes.push_back(in->buffers[0].byte_size);
    if (in->count == 1) {
        const auto* f = static_cast<const float*>(in->buffers[0].data);
        // Four bytes per float, over both channels: a stereo period of 3840 bytes gives 960
        // values, or 480 frames.
        c->samples.insert(c->samples.end(), f, f + in->buffers[0].byte_size / 4);
    } else if (in->count == 2) {
        const auto* l = static_cast<const float*>(in->buffers[0].data);
        const auto* r = static_cast<const float*>(in->buffers[1].data);
        // One buffer per channel: the two are woven back into left, right order, so tests index
        // both layouts alike. The length comes from the left buffer and the right one must match
        // it: 1920 bytes each give 480 frames and 960 samples.
        for (std::uint32_t i = 0; i < in->buffers[0].byte_size / 4; ++i) {
            c->samples.push_back(l[i]);
            c->samples.push_back(r[i]);
        }
    }
    return hal::kNoErr;
}

// The device's sample time at the first and the latest call, and the wall
// time between those calls.
struct Periods {
    // periods_io writes on the clock's thread while the test polls span(), so the fields are read
    // and written under this lock.
    std::mutex mu;
    // -1 means no call yet, which leaves a sample time of 0 free to be a real first call.
    double first = -1, last = -1;
    std::chrono::steady_clock::time_point t_first, t_last;
    // Frames of device time between the first and latest call. It is 0 before any call (-1 minus
    // -1) and after just one. Calls 200 periods of 480 frames apart give 96000, even if some calls
    // between them were lost.
    double span() {
        std::lock_guard lock(mu);
        return last - first;
    }
    // Real time over the same stretch as span(). Both time points start out equal, so this is zero
    // until a second call arrives.
    std::chrono::steady_clock::duration wall() {
        std::lock_guard lock(mu);
        return t_last - t_first;
    }
};

hal::OSStatus periods_io(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*, const hal::TimeStamp*,
                         hal::AudioBufferList*, const hal::TimeStamp*, void*);

// A private tap over `procs` wrapped in a private aggregate with a running I/O
// proc (collect_io unless another is given).
struct Capture {
    // The ids and the procedure are kept for the destructor. Only one of got and periods fills up,
    // depending on which I/O procedure was passed in.
    hal::ObjectID tap = 0, agg = 0;
    hal::IOProcID proc = nullptr;
    Collected got;
    Periods periods;
    // Each step needs the one before: the aggregate refers to the tap by uid, the procedure is
    // attached to the aggregate, and only then can the device start. `this` is handed over as
    // client data, so a Capture must stay where it was built. Create it after the ScopedWorld, so
    // that it is torn down while that world is still in use. The checks are EXPECT because gtest's
    // ASSERT cannot be used in a constructor.
    Capture(std::vector<hal::ObjectID> procs, hal::MuteBehavior mute = hal::MuteBehavior::Unmuted,
            hal::IOProc io = collect_io) {
        hal::TapDescription d;
        d.name = "listen-main Tap";
        d.processes = std::move(procs);
        d.mute = mute;
        EXPECT_EQ(hal::create_process_tap(d, &tap), hal::kNoErr);
        auto uid = hal::get_string(tap, {hal::sel::kTapUID});
        EXPECT_TRUE(uid.ok());
        hal::AggregateDescription a;
        // Building the uid from the tap's own keeps two captures in one world apart. Creating an
        // aggregate under a uid already in use is refused with kIllegalOperation.
        a.uid = "com.parlanto.desktop.listen.test." + uid.value;
        a.name = "listen-main";
        a.taps = {{uid.value, true}};
        EXPECT_EQ(hal::create_aggregate_device(a, &agg), hal::kNoErr);
        EXPECT_EQ(hal::create_io_proc_id(agg, io, this, &proc), hal::kNoErr);
        EXPECT_EQ(hal::device_start(agg, proc), hal::kNoErr);
    }
    ~Capture() {
        // Undoes the constructor in reverse, stopping first so that no call arrives while the rest
        // is taken down. Some tests have already stopped the device themselves, so the statuses
        // are not checked here.
        hal::device_stop(agg, proc);
        hal::destroy_io_proc_id(agg, proc);
        hal::destroy_aggregate_device(agg);
        hal::destroy_process_tap(tap);
    }
};

// Defined only here, because the cast to a member needs the complete Capture type.
Collected* collected_of(void* capture) { return &static_cast<Capture*>(capture)->got; }

hal::OSStatus periods_io(hal::ObjectID, const hal::TimeStamp* now, const hal::AudioBufferList*, const hal::TimeStamp*,
                         hal::AudioBufferList*, const hal::TimeStamp*, void* capture) {
    Periods& p = static_cast<Capture*>(capture)->periods;
    // Held over the whole update, so a reader never sees a new sample time paired with the
    // previous call's wall time.
    std::lock_guard lock(p.mu);
    p.t_last = std::chrono::steady_clock::now();
    p.last = now->sample_time;
    // Only the first call sets the starting pair; later calls move just the latest one.
    if (p.first < 0) {
        p.first = p.last;
        p.t_first = p.t_last;
    }
    return hal::kNoErr;
}

}  // namespace

// Checks the default devices of a fresh world, then which status code each kind of wrong request
// gets.
TEST(SimHalProperties, SystemAndDeviceProperties) {
    hal::ScopedWorld world(manual_world());
    auto devices = hal::get_ids(hal::kSystemObject, {hal::sel::kDevices});
    ASSERT_TRUE(devices.ok());
    ASSERT_EQ(devices.value.size(), 2u);
    auto out = hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultOutputDevice});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(hal::get_string(out.value, {hal::sel::kName}).value, "MacBook Pro Speakers");
    EXPECT_EQ(hal::get_u32(out.value, {hal::sel::kTransportType}).value, hal::kTransportBuiltIn);
    EXPECT_EQ(hal::get_f64(out.value, {hal::sel::kNominalSampleRate}).value, 48000.0);
    // The stream configuration lists channels per stream for the scope asked for: one stereo
    // output stream reads as {2}, and the same device has none in the input scope.
    EXPECT_EQ(hal::get_ids(out.value, {hal::sel::kStreamConfiguration, hal::kScopeOutput}).value,
              std::vector<hal::ObjectID>{2});
    EXPECT_TRUE(hal::get_ids(out.value, {hal::sel::kStreamConfiguration, hal::kScopeInput}).value.empty());

    hal::PropertyValue v;
    // The uid to look up travels as the qualifier, the last argument, and the id comes back in v.
    hal::PropertyValue uid = std::string("BuiltInSpeakerDevice");
    ASSERT_EQ(hal::get_property(hal::kSystemObject, {hal::sel::kTranslateUIDToDevice}, v, &uid), hal::kNoErr);
    EXPECT_EQ(std::get<std::uint32_t>(v), out.value);
    // An unknown uid is not an error: the status is still kNoErr and the id is 0. Callers must
    // test the id, not the status.
    uid = std::string("nope");
    ASSERT_EQ(hal::get_property(hal::kSystemObject, {hal::sel::kTranslateUIDToDevice}, v, &uid), hal::kNoErr);
    EXPECT_EQ(std::get<std::uint32_t>(v), 0u);

    // Status codes for what does not exist or cannot be written.
    EXPECT_EQ(hal::get_string(9999, {hal::sel::kName}).status, hal::kBadObject);
    EXPECT_EQ(hal::get_string(out.value, {hal::fourcc("zzzz")}).status, hal::kUnknownProperty);
    EXPECT_EQ(hal::set_property(out.value, {hal::sel::kName}, std::string("x")), hal::kIllegalOperation);
    // The property can be written, but it takes a device id. A value of the wrong type is reported
    // as a bad size, and so is reading a string property through get_u32 below.
    EXPECT_EQ(hal::set_property(hal::kSystemObject, {hal::sel::kDefaultOutputDevice}, std::string("x")),
              hal::kBadPropertySize);
    EXPECT_EQ(hal::get_u32(out.value, {hal::sel::kName}).status, hal::kBadPropertySize);
}

namespace {
// Shared between a test and the thread that delivers notifications. mu guards calls and last, and
// cv wakes a test waiting for the next change.
struct ListenerProbe {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    hal::PropertyAddress last;
};
hal::OSStatus on_change(hal::ObjectID, std::uint32_t n, const hal::PropertyAddress* a, void* c) {
    auto* p = static_cast<ListenerProbe*>(c);
    std::lock_guard lock(p->mu);
    // Adds the number of changed addresses, not 1 per call, so a notification carrying two
    // addresses counts as two. Only the first address is kept.
    p->calls += int(n);
    p->last = a[0];
    p->cv.notify_all();
    return hal::kNoErr;
}
}  // namespace

TEST(SimHalProperties, DefaultOutputListenerFiresOnChangeAndStopsAfterRemoval) {
    hal::ScopedWorld world(manual_world());
    // In order: uid, name, transport, sample rate, output channels, and no input side.
    hal::DeviceDesc usb{"usb-headset", "USB Headset", hal::kTransportUSB, 44100, 2, std::nullopt};
    ASSERT_TRUE(world->add_device(usb));
    ListenerProbe probe;
    const hal::PropertyAddress addr{hal::sel::kDefaultOutputDevice, hal::kScopeGlobal, hal::kElementMain};
    ASSERT_EQ(hal::add_property_listener(hal::kSystemObject, addr, on_change, &probe), hal::kNoErr);

    ASSERT_EQ(hal::set_property(hal::kSystemObject, addr, world->device_id("usb-headset")), hal::kNoErr);
    {
        std::unique_lock lock(probe.mu);
        // The predicate is tested before waiting, so a notification that came before the lock was
        // taken is not missed.
        ASSERT_TRUE(probe.cv.wait_for(lock, 5s, [&] { return probe.calls == 1; }));
        EXPECT_EQ(probe.last.selector, hal::sel::kDefaultOutputDevice);
    }
    EXPECT_EQ(hal::get_u32(hal::kSystemObject, addr).value, world->device_id("usb-headset"));

    ASSERT_EQ(hal::remove_property_listener(hal::kSystemObject, addr, on_change, &probe), hal::kNoErr);
    // The listener is identified by object, address, function and client pointer. Once that
    // combination is gone, removing it again gives kUnspecified.
    EXPECT_EQ(hal::remove_property_listener(hal::kSystemObject, addr, on_change, &probe), hal::kUnspecified);
    // set_default_output takes a device's name here; other tests pass a uid.
    ASSERT_TRUE(world->set_default_output("MacBook Pro Speakers"));
    // That nothing arrives can only be shown by waiting. The change above would have notified the
    // probe if it were still registered.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(probe.mu);
    EXPECT_EQ(probe.calls, 1);
}

TEST(SimHalProcesses, ProcessObjectsReportIdentityAndRunningOutput) {
    hal::ScopedWorld world(manual_world());
    auto zoom = world->add_process(tone_process("us.zoom.xos", 440, 0.25));
    ASSERT_TRUE(zoom.has_value());
    // A process without a bundle id still gets a process object, so the list holds two, but
    // running_application() finds no application for its pid.
    hal::ProcessDesc helper = tone_process("", 440, 0.1);
    helper.app_bundle_id = "";
    helper.name = "";
    auto anon = world->add_process(helper);
    ASSERT_TRUE(anon.has_value());

    auto list = hal::get_ids(hal::kSystemObject, {hal::sel::kProcessObjectList});
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.value.size(), 2u);
    hal::ObjectID obj = (*zoom)->object();
    EXPECT_EQ(hal::get_u32(obj, {hal::sel::kProcessPID}).value, std::uint32_t((*zoom)->pid()));
    EXPECT_EQ(hal::get_string(obj, {hal::sel::kProcessBundleID}).value, "us.zoom.xos");
    auto app = hal::running_application((*zoom)->pid());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->bundle_id, "us.zoom.xos");
    EXPECT_FALSE(hal::running_application((*anon)->pid()).has_value());

    // The running flag follows the periods: each change of playing state is followed by one period
    // before the flag is read.
    world->advance(1);
    EXPECT_EQ(hal::get_u32(obj, {hal::sel::kProcessIsRunningOutput}).value, 1u);
    (*zoom)->set_playing(false);
    world->advance(1);
    EXPECT_EQ(hal::get_u32(obj, {hal::sel::kProcessIsRunningOutput}).value, 0u);

    // The pid is copied first, because reset() gives up the handle it is read from. Dropping that
    // handle takes the process out of the world, and its old object id then answers kBadObject.
    pid_t gone = (*zoom)->pid();
    zoom->reset();
    EXPECT_EQ(world->process_object(gone), 0u);
    EXPECT_EQ(hal::get_u32(obj, {hal::sel::kProcessPID}).status, hal::kBadObject);
}

// The tap's mix is the plain sum of both tones, with no scaling, and is the same on left and
// right. The peaks add up to at most 0.375, so nothing comes near full scale.
TEST(SimHalTaps, MixdownOfTwoToneProcessesIsExact) {
    hal::ScopedWorld world(manual_world());
    auto a = world->add_process(tone_process("com.google.Chrome", 440, 0.25));
    auto b = world->add_process(tone_process("com.google.Chrome.helper", 1000, 0.125));
    ASSERT_TRUE(a && b);
    Capture cap({(*a)->object(), (*b)->object()});
    auto fmt = hal::get_format(cap.tap, {hal::sel::kTapFormat});
    ASSERT_TRUE(fmt.ok());
    EXPECT_EQ(fmt.value, hal::float_format(48000, 2));

    world->advance(3);
    ASSERT_EQ(cap.got.calls, 3);
    // Three periods of 480 frames with two samples each: 2880 values.
    ASSERT_EQ(cap.got.samples.size(), 3u * 480 * 2);
    for (std::int64_t f = 0; f < 3 * 480; ++f) {
        float want = tone_at(440, 0.25, f) + tone_at(1000, 0.125, f);
        ASSERT_NEAR(cap.got.samples[2 * f], want, 1e-6) << "frame " << f;
        ASSERT_NEAR(cap.got.samples[2 * f + 1], want, 1e-6) << "frame " << f;
    }

    // Non-interleaved delivery carries the same samples, one buffer per channel.
    world->set_non_interleaved(cap.agg, true);
    // Clearing restarts the index but not the tone. Sample 14 of the new data is the left channel
    // of frame 7 in the fourth period, which is frame 3 * 480 + 7 = 1447 of the tone.
    cap.got.samples.clear();
    world->advance(1);
    EXPECT_EQ(cap.got.buffer_counts.back(), 2u);
    ASSERT_EQ(cap.got.samples.size(), 480u * 2);
    EXPECT_NEAR(cap.got.samples[2 * 7], tone_at(440, 0.25, 3 * 480 + 7) + tone_at(1000, 0.125, 3 * 480 + 7), 1e-6);

    // After device_stop the procedure is not called again.
    ASSERT_EQ(hal::device_stop(cap.agg, cap.proc), hal::kNoErr);
    int calls = cap.got.calls;
    world->advance(2);
    EXPECT_EQ(cap.got.calls, calls);
}

// Only the first process is tapped and muted. The second keeps playing, which shows that the mute
// affects the tapped process alone and not the whole device.
TEST(SimHalTaps, MuteSilencesTheDeviceButNotTheTap) {
    hal::ScopedWorld world(manual_world());
    auto a = world->add_process(tone_process("us.zoom.xos", 440, 0.25));
    auto b = world->add_process(tone_process("com.apple.Music", 1000, 0.125));
    ASSERT_TRUE(a && b);
    {
        Capture cap({(*a)->object()}, hal::MuteBehavior::Muted);
        world->advance(2);
        // Returns the latest 480 frames, here the second period, frames 480 to 959.
        auto played = world->played("BuiltInSpeakerDevice", 480);
        ASSERT_EQ(cap.got.samples.size(), 2u * 480 * 2);
        for (std::int64_t i = 0; i < 480; ++i) {
            // The two recordings start at different frames: for i = 0, played[0] and samples[960]
            // both belong to frame 480.
            const std::int64_t f = 480 + i;
            ASSERT_NEAR(played[2 * i], tone_at(1000, 0.125, f), 1e-6);         // only the unmuted process
            ASSERT_NEAR(cap.got.samples[2 * f], tone_at(440, 0.25, f), 1e-6);  // the tap still hears it
        }

        // Switching the tap to unmuted lets the device play it again.
        hal::TapDescription d = std::get<hal::TapDescription>([&] {
            hal::PropertyValue v;
            hal::get_property(cap.tap, {hal::sel::kTapDescription}, v);
            return v;
        }());
        // The description is read back, changed in one field and written whole, so the tapped
        // processes and the tap's other settings stay as they were.
        d.mute = hal::MuteBehavior::Unmuted;
        ASSERT_EQ(hal::set_property(cap.tap, {hal::sel::kTapDescription}, d), hal::kNoErr);
        world->advance(1);
        // Asks for one frame, the newest. After three periods that is frame 1439, and both tones
        // are in it again.
        played = world->played("BuiltInSpeakerDevice", 1);
        EXPECT_NEAR(played[0], tone_at(440, 0.25, 3 * 480 - 1) + tone_at(1000, 0.125, 3 * 480 - 1), 1e-6);
    }
}

TEST(SimHalTaps, CreationErrors) {
    hal::ScopedWorld world(manual_world());
    hal::ObjectID tap = 0;
    // A description without processes is a parameter error, while one naming an object that does
    // not exist is a bad object.
    hal::TapDescription empty;
    EXPECT_EQ(hal::create_process_tap(empty, &tap), hal::kParamErr);
    hal::TapDescription bad;
    bad.processes = {424242};
    EXPECT_EQ(hal::create_process_tap(bad, &tap), hal::kBadObject);

    auto p = world->add_process(tone_process("us.zoom.xos", 440, 0.25));
    hal::TapDescription ok;
    ok.processes = {(*p)->object()};
    ok.is_private = false;
    ASSERT_EQ(hal::create_process_tap(ok, &tap), hal::kNoErr);
    hal::AggregateDescription agg;
    agg.uid = "com.parlanto.microphone";
    agg.name = "Parlanto Microphone";
    agg.is_private = false;
    agg.taps = {{hal::get_string(tap, {hal::sel::kTapUID}).value, true}};
    hal::ObjectID dev = 0, dev2 = 0;
    ASSERT_EQ(hal::create_aggregate_device(agg, &dev), hal::kNoErr);
    // The uid is already taken by the first aggregate, so a second one with the same description
    // is refused.
    EXPECT_EQ(hal::create_aggregate_device(agg, &dev2), hal::kIllegalOperation);
    // A public aggregate is an input device named after its description.
    EXPECT_EQ(hal::get_u32(dev, {hal::sel::kTransportType}).value, hal::kTransportAggregate);
    EXPECT_TRUE(hal::device_has_input(dev));
    EXPECT_EQ(*hal::device_name(dev), "Parlanto Microphone");
    // Stale-aggregate clean-up by uid, as a new start would do.
    hal::PropertyValue v, q = std::string("com.parlanto.microphone");
    ASSERT_EQ(hal::get_property(hal::kSystemObject, {hal::sel::kTranslateUIDToDevice}, v, &q), hal::kNoErr);
    EXPECT_EQ(std::get<std::uint32_t>(v), dev);
    // The aggregate goes before the tap it refers to. Destroying either a second time gives
    // kBadObject, since its id no longer names anything.
    EXPECT_EQ(hal::destroy_aggregate_device(dev), hal::kNoErr);
    EXPECT_EQ(hal::destroy_aggregate_device(dev), hal::kBadObject);
    EXPECT_EQ(hal::destroy_process_tap(tap), hal::kNoErr);
    EXPECT_EQ(hal::destroy_process_tap(tap), hal::kBadObject);
}

namespace {
// Counts the render calls and keeps the frame count of the latest one, which shows the period
// length at the unit's rate.
struct RenderProbe {
    std::atomic<int> calls{0};
    std::uint32_t frames = 0;
};
// ref must point to a RenderProbe. The constant 0.5 makes the output easy to recognise at any
// position and any rate, with no phase to keep track of.
hal::OSStatus render_half(void* ref, std::uint32_t*, const hal::TimeStamp*, std::uint32_t, std::uint32_t frames,
                          hal::AudioBufferList* io) {
    auto* p = static_cast<RenderProbe*>(ref);
    p->calls++;
    p->frames = frames;
    auto* out = static_cast<float*>(io->buffers[0].data);
    // The buffer is interleaved, so frames times channels values are filled: 960 for a stereo
    // period of 480 frames, 441 for a mono one at 44100 Hz.
    for (std::uint32_t i = 0; i < frames * io->buffers[0].channels; ++i) out[i] = 0.5f;
    return hal::kNoErr;
}
}  // namespace

TEST(SimHalOutputUnits, RenderedAudioIsThisProcessOutputAndTapsHearIt) {
    hal::ScopedWorld world(manual_world());
    hal::AudioUnit unit = nullptr;
    ASSERT_EQ(hal::output_unit_new(&unit), hal::kNoErr);
    auto dev = hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultOutputDevice}).value;
    // A unit without a device and format cannot start. The steps below set the device, then the
    // format, then the callback, and only then start it.
    EXPECT_EQ(hal::output_unit_start(unit), hal::kAudioUnitUninitialized);
    ASSERT_EQ(hal::output_unit_set_device(unit, dev), hal::kNoErr);
    // Same rate and channels as the accepted format below; the non-interleaved flag alone makes
    // the unit refuse it.
    hal::StreamFormat bad = hal::float_format(48000, 2);
    bad.format_flags |= hal::kFormatFlagIsNonInterleaved;
    EXPECT_EQ(hal::output_unit_set_format(unit, bad), hal::kAudioUnitFormatNotSupported);
    ASSERT_EQ(hal::output_unit_set_format(unit, hal::float_format(48000, 2)), hal::kNoErr);
    RenderProbe probe;
    ASSERT_EQ(hal::output_unit_set_render_callback(unit, render_half, &probe), hal::kNoErr);
    ASSERT_EQ(hal::output_unit_start(unit), hal::kNoErr);

    // The test never adds this process to the world itself. It is looked up by its real pid after
    // the unit has started, and can then be tapped like a simulated one.
    hal::ObjectID me = world->process_object(::getpid());
    ASSERT_NE(me, 0u);
    EXPECT_EQ(hal::get_string(me, {hal::sel::kProcessBundleID}).value, "com.parlanto.desktop");
    Capture cap({me});
    world->advance(2);
    EXPECT_EQ(probe.calls.load(), 2);
    EXPECT_EQ(probe.frames, 480u);
    EXPECT_EQ(hal::get_u32(me, {hal::sel::kProcessIsRunningOutput}).value, 1u);
    ASSERT_FALSE(cap.got.samples.empty());
    EXPECT_FLOAT_EQ(cap.got.samples.back(), 0.5f);
    EXPECT_FLOAT_EQ(world->played("BuiltInSpeakerDevice", 1)[0], 0.5f);

    ASSERT_EQ(hal::output_unit_stop(unit), hal::kNoErr);
    // Two more periods pass, yet the call count stays at 2 and the running flag drops to 0.
    world->advance(2);
    EXPECT_EQ(probe.calls.load(), 2);
    EXPECT_EQ(hal::get_u32(me, {hal::sel::kProcessIsRunningOutput}).value, 0u);
    EXPECT_EQ(hal::output_unit_dispose(unit), hal::kNoErr);
}

// A period lasts 10 ms at either rate, so a 44100 Hz device asks for 441 frames where a 48000 Hz
// one asks for 480. The default device stays silent, because the unit plays only on the device it
// was given.
TEST(SimHalOutputUnits, UnitOnADeviceAtAnotherRateRendersThatRate) {
    hal::ScopedWorld world(manual_world());
    ASSERT_TRUE(world->add_device({"usb", "USB DAC", hal::kTransportUSB, 44100, 1, std::nullopt}));
    hal::AudioUnit unit = nullptr;
    ASSERT_EQ(hal::output_unit_new(&unit), hal::kNoErr);
    ASSERT_EQ(hal::output_unit_set_device(unit, world->device_id("usb")), hal::kNoErr);
    ASSERT_EQ(hal::output_unit_set_format(unit, hal::float_format(44100, 1)), hal::kNoErr);
    RenderProbe probe;
    ASSERT_EQ(hal::output_unit_set_render_callback(unit, render_half, &probe), hal::kNoErr);
    ASSERT_EQ(hal::output_unit_start(unit), hal::kNoErr);
    world->advance(1);
    EXPECT_EQ(probe.frames, 441u);
    auto played = world->played("usb", 2);
    EXPECT_FLOAT_EQ(played[0], 0.5f);
    EXPECT_FLOAT_EQ(played[1], 0.5f);  // mono spread over both channels
    EXPECT_FLOAT_EQ(world->played("BuiltInSpeakerDevice", 1)[0], 0.0f);
    hal::output_unit_dispose(unit);
}

namespace {
// last_samples sits beside calls so that a callback with an empty buffer can be told from no
// callback at all.
struct InputProbe {
    std::vector<std::int16_t> i16;
    std::vector<std::string> errors;
    int calls = 0;
    std::size_t last_samples = 0;
};
}  // namespace

TEST(SimHalInput, StereoI16DeviceDeliversItsWav) {
    hal::ScopedWorld world(manual_world());
    // The pid in the name keeps test processes that run at the same time out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / ("simhal-in-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    hal::WavData wav{48000, 2, {}};
    // A ramp that repeats every 1000 frames, with the right channel the negative of the left, so
    // swapped or shifted samples would show. Frame 500 holds 0.25 and -0.25, and no value goes
    // beyond 0.5 either way.
    for (int i = 0; i < 48000; ++i) {
        wav.samples.push_back(float(i % 1000) / 2000.0f);
        wav.samples.push_back(-float(i % 1000) / 2000.0f);
    }
    ASSERT_TRUE(hal::write_wav(dir / "in.wav", wav, true));
    // Zero output channels and an input description make this a microphone only. It offers a
    // single format, so the request for 44100 Hz further down fails.
    hal::DeviceDesc dev{"usb-mic", "USB Mic", hal::kTransportUSB, 48000, 0, hal::InputDesc{}};
    dev.input->configs = {{2, 48000, 48000, hal::SampleFormat::I16}};
    dev.input->source.kind = hal::InputSource::Kind::Wav;
    dev.input->source.path = (dir / "in.wav").string();
    ASSERT_TRUE(world->add_device(dev));
    hal::ObjectID id = world->device_id("usb-mic");

    auto configs = hal::supported_input_configs(id);
    ASSERT_TRUE(configs.has_value());
    EXPECT_EQ(configs->size(), 1u);
    EXPECT_FALSE(hal::default_input_config(id).has_value());
    EXPECT_FALSE(hal::build_input_stream(id, {2, 44100, hal::SampleFormat::I16}, [](const hal::InputData&) {}, {}));

    InputProbe probe;
    // Both callbacks hold references to probe, which is declared before the stream and so outlives
    // it.
    auto stream = hal::build_input_stream(
        id, {2, 48000, hal::SampleFormat::I16},
        [&](const hal::InputData& d) {
            ++probe.calls;
            probe.last_samples = d.samples;
            const auto* s = static_cast<const std::int16_t*>(d.data);
            probe.i16.insert(probe.i16.end(), s, s + d.samples);
        },
        [&](const std::string& e) { probe.errors.push_back(e); });
    ASSERT_TRUE(stream.has_value()) << stream.error();
    world->advance(1);
    EXPECT_EQ(probe.calls, 0);  // not playing yet
    ASSERT_TRUE((*stream)->play());
    world->advance(2);
    // samples counts values over all channels: two periods of 480 stereo frames make 1920. The
    // period that ran before play() used up nothing, since the comparison starts at the first
    // sample of the file.
    ASSERT_EQ(probe.i16.size(), 2u * 480 * 2);
    for (std::size_t i = 0; i < probe.i16.size(); ++i) {
        // The device's 16-bit value is the float times 32768, rounded: 0.25 becomes 8192. The ramp
        // stays within half of full scale, so the conversion cannot overflow.
        ASSERT_EQ(probe.i16[i], std::int16_t(std::lrint(wav.samples[i] * 32768.0f))) << i;
    }

    // Empty buffers, then a disconnect: one error, no more data.
    world->inject_fault(id, hal::op::kIO, {hal::Fault::Kind::EmptyBuffers});
    // The callback still runs, with zero samples, which takes the count from 2 to 3.
    world->advance(1);
    EXPECT_EQ(probe.calls, 3);
    EXPECT_EQ(probe.last_samples, 0u);
    world->inject_fault(id, hal::op::kIO, {hal::Fault::Kind::Disconnect});
    // Three periods pass after the disconnect, but the error is reported once and not once per
    // period.
    world->advance(3);
    EXPECT_EQ(probe.calls, 3);
    ASSERT_EQ(probe.errors.size(), 1u);
    // Closes the stream before the directory with its recording is removed.
    stream->reset();
    std::filesystem::remove_all(dir);
}

TEST(SimHalFaults, FailAndHangApplyPerObjectAndSelector) {
    hal::ScopedWorld world(manual_world());
    hal::ObjectID spk = world->device_id("BuiltInSpeakerDevice");
    hal::ObjectID mic = world->device_id("BuiltInMicrophoneDevice");
    // The fields are the kind, the status to answer, the delay and how many times the fault
    // applies. With a count of 1 the next read succeeds again.
    world->inject_fault(spk, hal::sel::kName, {hal::Fault::Kind::Fail, hal::kUnspecified, {}, 1});
    EXPECT_EQ(hal::get_string(spk, {hal::sel::kName}).status, hal::kUnspecified);
    EXPECT_TRUE(hal::get_string(spk, {hal::sel::kName}).ok());  // only once
    EXPECT_TRUE(hal::get_string(mic, {hal::sel::kName}).ok());  // only that object

    world->inject_fault(hal::kSystemObject, hal::sel::kDevices, {hal::Fault::Kind::Fail, -50});
    EXPECT_FALSE(hal::host_devices().has_value());
    world->clear_faults();
    EXPECT_TRUE(hal::host_devices().has_value());

    // A hang only delays: the call takes at least 100 ms and then answers normally. There is no
    // upper limit on the time, since a loaded machine may take longer.
    world->inject_fault(mic, hal::sel::kName, {hal::Fault::Kind::Hang, 0, 100ms, 1});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(hal::device_name(mic).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST(SimHalClock, RealTimeClockCallsBackEveryPeriod) {
    hal::WorldOptions o;
    o.clock = hal::ClockMode::RealTime;
    auto w = hal::World::open(o);
    ASSERT_TRUE(w.has_value());
    hal::ScopedWorld world(*w);
    auto p = world->add_process(tone_process("us.zoom.xos", 440, 0.25));
    Capture cap({(*p)->object()});
    std::this_thread::sleep_for(300ms);
    // collect_io writes on the clock's thread without a lock, so the device is stopped before the
    // results are read.
    hal::device_stop(cap.agg, cap.proc);
    // Roughly 30 periods elapsed; the clock must have kept calling.
    EXPECT_GE(cap.got.calls, 10);
    // 480 frames of two 4-byte floats: 3840 bytes in each period.
    for (auto b : cap.got.byte_sizes) EXPECT_EQ(b, 480u * 8);
}

// Context switches of this process's thread named `name` (-1 when there is none).
static long thread_switches(const std::string& name) {
    // Linux lists each thread of the process as a directory here, with its name in comm and its
    // counters in status. The first thread with a matching name is used, so measure while only one
    // open world has such a thread.
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string c;
        if (!std::getline(comm, c) || c != name) continue;
        std::ifstream status(t.path() / "status");
        // The status file has one line for voluntary and one for involuntary switches. Both
        // contain the searched text, so they are added: 12 and 3 give 15.
        long total = 0;
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
        return total;
    }
    return -1;
}

// The switch count of the thread named `name` once it exists, has named
// itself and has settled (no switch over 50 ms); -1 when it never did.
static long settled_switches(const std::string& name) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        const long a = thread_switches(name);
        std::this_thread::sleep_for(50ms);
        const long b = thread_switches(name);
        // A missing thread reads as -1 both times, which would look settled, hence the test for a
        // >= 0. A clock ticking every 10 ms would switch about five times between the readings,
        // never settle, and end in -1 after 10 seconds.
        if (a >= 0 && a == b) return b;
    }
    return -1;
}

TEST(SimHalClock, RealTimeClockSleepsUntilSomethingIsAttached) {
    hal::WorldOptions o;
    o.clock = hal::ClockMode::RealTime;
    auto w = hal::World::open(o);
    ASSERT_TRUE(w.has_value());
    hal::ScopedWorld world(*w);
    // A clock that ticks switches every period.
    const long before = settled_switches("hal-clock");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(300ms);  // 30 periods
    // Allows two stray switches, far from the 30 or so that a ticking clock would make in this
    // time.
    EXPECT_LE(thread_switches("hal-clock") - before, 2) << "the clock ticked with nothing attached";

    // The running I/O procedure in this Capture is what should wake the clock.
    auto p = world->add_process(tone_process("us.zoom.xos", 440, 0.25));
    Capture cap({(*p)->object()});
    int calls = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; calls == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        hal::device_stop(cap.agg, cap.proc);  // the world's lock orders the clock's writes before the read
        calls = cap.got.calls;
        // Started again after each look, so that the next round can still receive a call if none
        // has come yet.
        hal::device_start(cap.agg, cap.proc);
    }
    EXPECT_GT(calls, 0) << "the clock did not wake for a running I/O procedure";
}

TEST(SimHalClock, SharedWorldClockSpeedRunsPeriodsFaster) {
    auto dir = std::filesystem::temp_directory_path() / ("simhal-speed-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    hal::WorldOptions o;
    o.dir = dir;
    o.clock = hal::ClockMode::Passive;
    // Opened only to create the directory and its config.json. The world is dropped at the end of
    // the statement, and the file stays for set_speed to edit.
    ASSERT_TRUE(hal::World::open(o).has_value());
    auto set_speed = [&](const nlohmann::json& speed) {
        std::ifstream in(dir / "config.json");
        auto config = nlohmann::json::parse(in);
        config["clock_speed"] = speed;
        // Changes the one key and keeps the rest of the configuration. The output stream is a
        // temporary, so the file is complete and closed before the next open reads it.
        std::ofstream(dir / "config.json") << config.dump();
    };
    // Just below the range, just above it, and not a number: all three are refused with the same
    // message.
    for (const auto& bad : {nlohmann::json(0), nlohmann::json(1001), nlohmann::json("fast")}) {
        set_speed(bad);
        auto refused = hal::World::open(o);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error(), "SimHAL world config has a clock speed outside 1 to 1000");
    }
    // At 20 times real time a 10 ms period lasts half a millisecond, so 200 periods take about a
    // tenth of a second.
    set_speed(20);
    o.clock = hal::ClockMode::RealTime;
    auto w = hal::World::open(o);
    ASSERT_TRUE(w.has_value()) << w.error();
    {
        hal::ScopedWorld world(*w);
        auto p = world->add_process(tone_process("us.zoom.xos", 440, 0.25));
        Capture cap({(*p)->object()}, hal::MuteBehavior::Unmuted, periods_io);
        // Two seconds of audio (200 periods) come in a tenth of that at 20
        // times real time. Periods a starved clock thread loses still count:
        // the device's sample time follows the clock, not the calls.
        const double two_seconds = 200.0 * 480;
        for (auto until = std::chrono::steady_clock::now() + 20s;
             cap.periods.span() < two_seconds && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        hal::device_stop(cap.agg, cap.proc);
        // Must hold before the wall time means anything: a run that stopped short would also have
        // taken little time.
        ASSERT_GE(cap.periods.span(), two_seconds);
        EXPECT_LT(cap.periods.wall(), 2s) << "the clock ran no faster than real time";
        // Writers of the shared configuration keep the setting.
        ASSERT_TRUE(world->set_default_output(world->device_specs()[0].uid));
        std::ifstream in(dir / "config.json");
        EXPECT_EQ(nlohmann::json::parse(in)["clock_speed"], 20);
    }
    // The capture, the process and the scope ended with the block above. The last reference to the
    // world goes here, before its directory is removed.
    w->reset();
    std::filesystem::remove_all(dir);
}

TEST(SimHalSharedWorld, ConfigAndPublicAggregatesAreSeenByASecondWorld) {
    auto dir = std::filesystem::temp_directory_path() / ("simhal-world-" + std::to_string(::getpid()));
    // Removes what an earlier run with the same pid may have left, so the world starts with its
    // default devices.
    std::filesystem::remove_all(dir);
    hal::WorldOptions o;
    o.dir = dir;
    o.clock = hal::ClockMode::Manual;
    auto first = hal::World::open(o);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE((*first)->add_device({"usb", "USB DAC", hal::kTransportUSB, 44100, 2, std::nullopt}));
    ASSERT_TRUE((*first)->set_default_output("usb"));
    auto second = hal::World::open(o);
    ASSERT_TRUE(second.has_value());
    auto specs = (*second)->device_specs();
    // The two built-in devices and the one the first world added, which comes last.
    ASSERT_EQ(specs.size(), 3u);
    EXPECT_EQ(specs[2].name, "USB DAC");
    {
        // The free hal:: functions act on the world in scope, so these reads go through the second
        // world and not the one that made the change.
        hal::ScopedWorld scope(*second);
        auto def = hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultOutputDevice});
        EXPECT_EQ(hal::get_string(def.value, {hal::sel::kName}).value, "USB DAC");
    }
    first->reset();
    second->reset();
    std::filesystem::remove_all(dir);
}

// A shared world's directory of its own, removed when the test ends. Declared
// before the world, so the world has closed by then.
struct TempWorldDir {
    // Only the path is chosen and cleared here; opening a world on it creates the directory.
    std::filesystem::path path;
    explicit TempWorldDir(const std::string& tag)
        : path(std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
    }
    // Worlds opened with the same options share this directory, and each runs its periods only
    // when told to.
    hal::WorldOptions options() const {
        hal::WorldOptions o;
        o.dir = path;
        o.clock = hal::ClockMode::Manual;
        return o;
    }
    ~TempWorldDir() { std::filesystem::remove_all(path); }
};

TEST(SimHalSharedWorld, NotifierSleepsUntilAnotherWorldChangesTheFiles) {
    TempWorldDir tmp("simhal-watch");
    const auto& dir = tmp.path;
    const hal::WorldOptions o = tmp.options();
    auto first = hal::World::open(o);
    ASSERT_TRUE(first.has_value()) << first.error();
    hal::ScopedWorld scope(*first);
    // One probe per property, so a change of the device list cannot be mistaken for a change of
    // the default output.
    ListenerProbe devices, output;
    const hal::PropertyAddress devices_addr{hal::sel::kDevices}, output_addr{hal::sel::kDefaultOutputDevice};
    ASSERT_EQ(hal::add_property_listener(hal::kSystemObject, devices_addr, on_change, &devices), hal::kNoErr);
    ASSERT_EQ(hal::add_property_listener(hal::kSystemObject, output_addr, on_change, &output), hal::kNoErr);

    // At rest the notifier sleeps: no re-reading of the files on a timer.
    const long before = settled_switches("hal-notify");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(thread_switches("hal-notify") - before, 2) << "the notifier woke with nothing changed";

    // Changes written by another world (another process, for the files) reach
    // this one's listeners with no call into this world.
    {
        // The second world closes at the end of this block, before the waits below, so what
        // reaches the first world's listeners rests on the files.
        auto second = hal::World::open(o);
        ASSERT_TRUE(second.has_value());
        ASSERT_TRUE((*second)->add_device({"usb", "USB DAC", hal::kTransportUSB, 44100, 2, std::nullopt}));
        ASSERT_TRUE((*second)->set_default_output("usb"));
    }
    for (auto* probe : {&devices, &output}) {
        std::unique_lock lock(probe->mu);
        // At least one call, not exactly one: the two writes may be announced more than once.
        EXPECT_TRUE(probe->cv.wait_for(lock, 10s, [&] { return probe->calls >= 1; }));
    }
    EXPECT_EQ(hal::get_string(hal::get_u32(hal::kSystemObject, output_addr).value, {hal::sel::kName}).value, "USB DAC");
    // A change made by hand to config.json is seen as well.
    {
        std::ifstream in(dir / "config.json");
        auto config = nlohmann::json::parse(in);
        config["default_output"] = "BuiltInSpeakerDevice";
        // Overwrites the file in place, unlike the next test, which puts a new file in its place
        // by renaming.
        std::ofstream(dir / "config.json") << config.dump();
    }
    {
        std::unique_lock lock(output.mu);
        EXPECT_TRUE(output.cv.wait_for(lock, 10s, [&] { return output.calls >= 2; }));
    }
    EXPECT_EQ(hal::get_u32(hal::kSystemObject, output_addr).value, (*first)->device_id("BuiltInSpeakerDevice"));
    // The probes are destroyed before the scope and the world, so their listeners must be removed
    // while they still exist.
    hal::remove_property_listener(hal::kSystemObject, devices_addr, on_change, &devices);
    hal::remove_property_listener(hal::kSystemObject, output_addr, on_change, &output);
}

// Two writes of config.json within one tick of the file system's clock carry
// the same time: a world that read the first still sees the second.
TEST(SimHalSharedWorld, AChangeWithTheSameFileTimeIsSeen) {
    TempWorldDir tmp("simhal-tick");
    const auto& dir = tmp.path;
    const hal::WorldOptions o = tmp.options();
    auto world = hal::World::open(o);
    ASSERT_TRUE(world.has_value()) << world.error();
    hal::ScopedWorld scope(*world);
    ListenerProbe output;
    const hal::PropertyAddress output_addr{hal::sel::kDefaultOutputDevice};
    ASSERT_EQ(hal::add_property_listener(hal::kSystemObject, output_addr, on_change, &output), hal::kNoErr);
    // Makes this world write config.json itself, so the time read below is that of a version it
    // already knows.
    ASSERT_TRUE((*world)->add_device({"usb", "USB DAC", hal::kTransportUSB, 44100, 2, std::nullopt}));

    // Another process's write, replacing the file as a world does, at the
    // time the file had when this world last wrote it.
    const auto config = dir / "config.json", next = dir / "config.json.next";
    const auto written_at = std::filesystem::last_write_time(config);
    nlohmann::json j;
    std::ifstream(config) >> j;
    j["default_output"] = "usb";
    std::ofstream(next) << j.dump(2) << "\n";
    // The time is set after the writing stream has closed, since a later write would change it,
    // and before the rename, so config.json never shows a different time.
    std::filesystem::last_write_time(next, written_at);
    std::filesystem::rename(next, config);
    {
        std::unique_lock lock(output.mu);
        EXPECT_TRUE(output.cv.wait_for(lock, 10s, [&] { return output.calls >= 1; }));
    }
    EXPECT_EQ(hal::get_u32(hal::kSystemObject, output_addr).value, (*world)->device_id("usb"));
    hal::remove_property_listener(hal::kSystemObject, output_addr, on_change, &output);
}

TEST(SimHalFaults, OperationsAnswerInjectedStatuses) {
    hal::ScopedWorld world(manual_world());
    hal::ObjectID spk = world->device_id("BuiltInSpeakerDevice");
    // One operation and where its fault is armed: the object and selector must be the ones that
    // operation checks.
    struct Case {
        const char* what;
        hal::ObjectID object;
        std::uint32_t selector;
        std::function<hal::OSStatus()> call;
    };
    hal::AudioUnit unit = nullptr;
    ASSERT_EQ(hal::output_unit_new(&unit), hal::kNoErr);
    ASSERT_EQ(hal::output_unit_set_device(unit, spk), hal::kNoErr);
    ASSERT_EQ(hal::output_unit_set_format(unit, hal::float_format(48000, 2)), hal::kNoErr);
    auto p = world->add_process(tone_process("us.zoom.xos", 440, 0.25));
    // Null client data is enough for the two callbacks because neither runs: nothing here changes
    // the default output, and the world is never advanced.
    std::vector<Case> cases = {
        {"listener registration", hal::kSystemObject, hal::op::kAddListener,
         [] {
             return hal::add_property_listener(hal::kSystemObject, {hal::sel::kDefaultOutputDevice}, on_change,
                                               nullptr);
         }},
        {"tap creation", hal::kSystemObject, hal::op::kCreateTap,
         [&] {
             hal::TapDescription d;
             d.processes = {(*p)->object()};
             hal::ObjectID t = 0;
             return hal::create_process_tap(d, &t);
         }},
        {"unit render callback", spk, hal::op::kUnitSetRender,
         [&] { return hal::output_unit_set_render_callback(unit, render_half, nullptr); }},
        {"unit start", spk, hal::op::kUnitStart, [&] { return hal::output_unit_start(unit); }},
    };
    for (auto& c : cases) {
        // Each fault is armed just before its call and applies once, so it cannot reach the next
        // case. The status must come back from the operation unchanged.
        world->inject_fault(c.object, c.selector, {hal::Fault::Kind::Fail, hal::OSStatus(0x21686f67), {}, 1});
        EXPECT_EQ(c.call(), hal::OSStatus(0x21686f67)) << c.what;
    }
    hal::output_unit_dispose(unit);
}

TEST(SimHalTaps, FormatOverrideAndUnknownDescriptionTypes) {
    hal::ScopedWorld world(manual_world());
    auto p = world->add_process(tone_process("us.zoom.xos", 440, 0.25));
    hal::TapDescription d;
    d.processes = {(*p)->object()};
    hal::ObjectID tap = 0;
    ASSERT_EQ(hal::create_process_tap(d, &tap), hal::kNoErr);
    hal::StreamFormat i16 = hal::float_format(48000, 2);
    // Replaces the flags instead of adding to them, so the float flag does not remain. The tap
    // then reports the override exactly as given, field for field.
    i16.format_flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
    i16.bits_per_channel = 16;
    world->set_tap_format(tap, i16);
    EXPECT_EQ(hal::get_format(tap, {hal::sel::kTapFormat}).value, i16);
    // The property takes a tap description, so a plain number is refused as a bad size.
    EXPECT_EQ(hal::set_property(tap, {hal::sel::kTapDescription}, std::uint32_t(1)), hal::kBadPropertySize);
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(hal::get_string(tap, {hal::sel::kTapUID}).value.size(), 36u);
    hal::destroy_process_tap(tap);
}
