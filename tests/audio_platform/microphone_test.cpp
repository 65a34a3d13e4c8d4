// Microphone capture on SimHAL input devices, its stream configuration and
// the input device listing.
#include "audio_platform/macos/microphone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/simhal/wav.h"
#include "support/console.h"

namespace hal = parlanto::platform::simhal;
using namespace parlanto::audio;
using namespace parlanto::audio_platform::macos;
using namespace std::chrono_literals;

// Allocation counting on the current thread (see alloc_hook.cpp).
void alloc_counting(bool on);
std::size_t alloc_count();

namespace {

// `ranges` is what the device says it supports. `def` is its separately reported default
// configuration, absent unless a test supplies one.
hal::DeviceDesc input_device(std::string uid, std::string name, std::vector<hal::SupportedInputRange> ranges,
                             std::optional<hal::InputStreamConfig> def = std::nullopt) {
    hal::DeviceDesc d{std::move(uid), std::move(name), hal::kTransportUSB, 48000, 0, hal::InputDesc{}};
    d.input->configs = std::move(ranges);
    d.input->default_config = def;
    return d;
}

// A manual world with "USB Mic": stereo signed 16-bit at 48 kHz, fed from a WAV.
struct MicWorld {
    std::filesystem::path dir;
    hal::WavData wav{48000, 2, {}};
    std::unique_ptr<hal::ScopedWorld> world;

    explicit MicWorld(bool default_devices = true) {
        // The pid keeps concurrent test processes apart. Two MicWorlds alive at once in one
        // process would share this directory, and the first one destroyed would delete it for
        // both.
        dir = std::filesystem::temp_directory_path() / ("capture-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // One second of audio with a different ramp in each channel, so swapped channels or a
        // wrong offset show up as wrong values. Frame 0 is -1.0 and -0.5, frame 1 is -0.963 and
        // -0.4945.
        for (int i = 0; i < 48000; ++i) {
            wav.samples.push_back(float((i * 37) % 2000 - 1000) / 1000.0f);
            wav.samples.push_back(float((i * 11) % 2000 - 1000) / 2000.0f);
        }
        EXPECT_TRUE(hal::write_wav(dir / "mic.wav", wav, true));
        hal::WorldOptions o;
        // Time moves only through advance(), which makes the number of callbacks in each test
        // exact.
        o.clock = hal::ClockMode::Manual;
        o.default_devices = default_devices;
        world = std::make_unique<hal::ScopedWorld>(*hal::World::open(o));
        auto mic = input_device("usb-mic", "USB Mic", {{2, 48000, 48000, hal::SampleFormat::I16}});
        mic.input->source.kind = hal::InputSource::Kind::Wav;
        mic.input->source.path = (dir / "mic.wav").string();
        EXPECT_TRUE((*world)->add_device(mic));
    }
    ~MicWorld() {
        // The device plays from the WAV in `dir`, so the world has to go before its directory.
        world.reset();
        std::filesystem::remove_all(dir);
    }
    hal::World& w() { return **world; }
    // What the device delivers for value i after I16 quantisation.
    float expected(std::size_t i) const {
        // Clamp, scale, cap, round, scale back. For -0.963 this gives -31555.58, then -31556, then
        // about -0.963013. The cap at 32767 keeps +1.0 from overflowing the 16-bit value.
        return float(std::int16_t(std::lrint(std::clamp(wav.samples[i], -1.0f, 1.0f) * 32768.0f > 32767.0f
                                                 ? 32767.0f
                                                 : std::clamp(wav.samples[i], -1.0f, 1.0f) * 32768.0f))) /
               32768.0f;
    }
};

CaptureConfig config(std::optional<std::string> device, bool mono = false, const char* label = "Speak") {
    return CaptureConfig{std::move(device), CaptureObservation(label), mono};
}

}  // namespace

TEST(CaptureConfigChoice, RateBeforeFormatAndLastOfEquals) {
    using F = hal::SampleFormat;
    using R = hal::SupportedInputRange;
    using C = hal::InputStreamConfig;
    // An error in place of a default, so these rows are decided by their ranges alone.
    parlanto::Result<C> no_default = std::unexpected<std::string>("none");
    // A range counts with the highest rate it can offer up to the ceiling: 8000 to 96000 counts as
    // 48000. The higher rate wins, then the better format, then the later entry. So 44100 F32
    // loses to 48000 U16, while at equal rates F32 beats I16.
    struct Case {
        const char* what;
        std::vector<R> ranges;
        parlanto::Result<C> def;
        std::optional<C> want;
    } cases[] = {
        {"float beats i16 at one rate",
         {{2, 48000, 48000, F::F32}, {2, 48000, 48000, F::I16}},
         no_default,
         C{2, 48000, F::F32}},
        {"rate beats format", {{2, 44100, 44100, F::F32}, {1, 48000, 48000, F::U16}}, no_default, C{1, 48000, F::U16}},
        {"ceiling inside a range", {{1, 8000, 96000, F::F32}}, no_default, C{1, 48000, F::F32}},
        {"range above the ceiling skipped",
         {{1, 88200, 96000, F::F32}, {1, 16000, 16000, F::I16}},
         no_default,
         C{1, 16000, F::I16}},
        {"last of equal keys", {{1, 48000, 48000, F::F32}, {2, 48000, 48000, F::F32}}, no_default, C{2, 48000, F::F32}},
        {"fallback to the default above the ceiling",
         {{2, 96000, 96000, F::I32}, {2, 48000, 48000, F::U8}},
         C{2, 96000, F::I16},
         C{2, 96000, F::I16}},
        {"unusable default", {{2, 48000, 48000, F::I32}}, C{2, 48000, F::I32}, std::nullopt},
        {"nothing at all", {}, no_default, std::nullopt},
    };
    // The I32 and U8 ranges are passed over even at 48000. A default may lie above the ceiling, as
    // the 96000 I16 row shows, but its format must still be usable.
    for (auto& c : cases) {
        EXPECT_EQ(select_input_config(c.ranges, c.def, 48000), c.want) << c.what;
    }
    // Unreadable ranges do not end the search: a usable default is still taken.
    EXPECT_EQ(select_input_config(std::unexpected<std::string>("unreadable"), C{1, 44100, F::F32}, 48000),
              (C{1, 44100, F::F32}));
}

TEST(MicrophoneCaptureTest, NumberedFramesShowExactlyTheDroppedFrames) {
    MicWorld mw;
    parlanto::console::Capture lines;
    auto [tx, rx] = frame_queue(2);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    MicrophoneCapture mic;
    CaptureConfig cfg = config("USB Mic", false, "Listen");
    // Copied before `cfg` is moved away. The copy shares its counters with the one the capture
    // uses, so the totals can be read from here later.
    CaptureObservation obs = cfg.observation;
    auto started = mic.start(std::move(cfg), std::move(tx), stop);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->sample_rate, 48000u);
    EXPECT_EQ(started->channels, 2);
    EXPECT_FALSE(started->handle.is_process_tap());
    EXPECT_TRUE(lines.contains("[capture] device=USB Mic, rate=48000, channels=2, format=I16"));
    EXPECT_TRUE(lines.contains("[capture] stream started: USB Mic"));

    // Ten periods with nobody reading: two fit, eight are dropped.
    mw.w().advance(10);
    std::vector<CapturedFrame> got;
    while (auto f = rx.try_recv()) got.push_back(std::move(*f));
    // The queue is emptied after each period, so none of these three frames is dropped.
    for (int i = 0; i < 3; ++i) {
        mw.w().advance(1);
        while (auto f = rx.try_recv()) got.push_back(std::move(*f));
    }
    // Two frames kept from the first ten periods plus three read one by one, with sequences 1, 2,
    // 11, 12 and 13.
    ASSERT_EQ(got.size(), 5u);
    std::uint64_t gaps = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_FALSE(got[i].stamp.has_value());
        EXPECT_EQ(got[i].samples.size(), 960u);
        // A period is 480 stereo frames, or 960 samples. Dropped frames still advance the offset,
        // so sequence 11 starts at 9600.
        EXPECT_EQ(got[i].sample_offset, (got[i].sequence - 1) * 960) << "frame " << got[i].sequence;
        // Missing numbers between neighbours: 11 - 2 - 1 = 8, the only gap, and equal to the drop
        // counter below.
        if (i > 0) gaps += got[i].sequence - got[i - 1].sequence - 1;
    }
    EXPECT_EQ(got.front().sequence, 1u);
    EXPECT_EQ(got.front().sample_offset, 0u);
    EXPECT_EQ(gaps, 8u);
    EXPECT_EQ(obs.dropped_full(), 8u);
    EXPECT_EQ(obs.frames(), 13u);
    // The samples are the device's WAV, interleaved, at their offsets.
    const auto& late = got[2];
    // got[2] is sequence 11, the first frame after the gap. Comparing it with the WAV at its own
    // offset shows that the offset is right and not merely consistent.
    for (std::size_t i = 0; i < late.samples.size(); ++i) {
        ASSERT_FLOAT_EQ(late.samples[i], mw.expected(late.sample_offset + i)) << i;
    }

    // Releasing the handle ends the capture, logs the drop total and closes the queue; with every
    // frame already read, the receiver reports closed and drained.
    started->handle.reset();
    EXPECT_TRUE(lines.contains("[capture] dropped 8 capture frames because the pipeline channel was full"));
    EXPECT_TRUE(rx.closed_and_drained());
    obs.report_source();
    auto rec = lines.with_prefix("[capture-timing] ");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_NE(rec[0].find("\"dropped_full\":8,"), std::string::npos) << rec[0];
    EXPECT_NE(rec[0].find("\"frames\":13,"), std::string::npos);
    EXPECT_NE(rec[0].find("\"session_id\":\"" + obs.session_id() + "\""), std::string::npos);
}

TEST(MicrophoneCaptureTest, MonoAveragesTheChannelsAndReportsOne) {
    MicWorld mw;
    auto [tx, rx] = frame_queue(8);
    MicrophoneCapture mic;
    auto started = mic.start(config("USB Mic", true), std::move(tx), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(started.has_value()) << started.error();
    // The reported count describes the delivered samples, not the stereo device.
    EXPECT_EQ(started->channels, 1);
    mw.w().advance(1);
    auto f = rx.try_recv();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->samples.size(), 480u);
    // Each output sample is the mean of one left and right pair; the first is (-1.0 + -0.5) / 2 =
    // -0.75.
    for (std::size_t i = 0; i < 480; ++i) {
        ASSERT_FLOAT_EQ(f->samples[i], (mw.expected(2 * i) + mw.expected(2 * i + 1)) / 2.0f);
    }
}

TEST(MicrophoneCaptureTest, DroppedConsumerRaisesTheStopFlag) {
    MicWorld mw;
    auto [tx, rx] = frame_queue(8);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    MicrophoneCapture mic;
    CaptureConfig cfg = config("USB Mic");
    CaptureObservation obs = cfg.observation;
    auto started = mic.start(std::move(cfg), std::move(tx), stop);
    ASSERT_TRUE(started.has_value());
    mw.w().advance(1);
    rx = FrameReceiver();  // the consumer goes away
    // Dropping the receiver changes nothing by itself. The next callback finds the queue closed
    // and raises the flag.
    EXPECT_FALSE(stop->load());
    mw.w().advance(1);
    EXPECT_TRUE(stop->load());
    EXPECT_EQ(obs.closed(), 1u);
    mw.w().advance(5);
    // One delivered frame and one that met the closed queue; the five later periods are not
    // counted.
    EXPECT_EQ(obs.frames(), 2u);  // later callbacks do nothing
}

TEST(MicrophoneCaptureTest, CallbackPathAllocatesNothing) {
    MicWorld mw;
    auto [tx, rx] = frame_queue(4);
    MicrophoneCapture mic;
    auto started = mic.start(config("USB Mic"), std::move(tx), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(started.has_value());
    // A warm-up outside the counted stretch, so allocations made once at the start do not appear
    // in the result.
    mw.w().advance(2);
    while (rx.try_recv()) {}
    std::size_t frames = 0;
    std::size_t allocations = 0;
    for (int round = 0; round < 5; ++round) {
        // Six periods into a queue of four: sends and drops both run.
        alloc_counting(true);
        // Counting covers the current thread only, so the check relies on the callbacks running
        // here, inside advance().
        mw.w().advance(6);
        alloc_counting(false);
        allocations += alloc_count();
        while (auto f = rx.try_recv()) ++frames;
    }
    // Each of the five rounds fills the queue of four and drops two of its six frames: 5 * 4 = 20.
    EXPECT_EQ(frames, 20u);
    EXPECT_EQ(allocations, 0u);
}

TEST(MicrophoneCaptureTest, DefaultDeviceIsUsedWhenNoneIsNamed) {
    MicWorld mw;
    auto [tx, rx] = frame_queue(4);
    MicrophoneCapture mic;
    auto started = mic.start(config(std::nullopt), std::move(tx), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->sample_rate, 48000u);  // the built-in microphone's 44.1-96 kHz range, at the ceiling
    // One channel tells the built-in microphone from USB Mic, which is stereo.
    EXPECT_EQ(started->channels, 1);
}

TEST(MicrophoneCaptureTest, StartErrorsHaveTheirTextsAndCloseTheQueue) {
    // One way for start() to fail. An empty `setup` leaves the world as MicWorld built it.
    struct Case {
        const char* what;
        std::function<void(MicWorld&)> setup;
        std::optional<std::string> device;
        std::string error;  // exact, or a prefix when it ends with ": "
    };
    std::vector<Case> cases = {
        {"own virtual microphone", {}, "Parlanto Microphone", "说方向录音源不能选择应用虚拟麦克风，请选择真实麦克风"},
        {"another virtual cable", {}, "CABLE Output", "说方向录音源不能选择应用虚拟麦克风，请选择真实麦克风"},
        {"virtual default input",
         [](MicWorld& m) {
             auto d = input_device("vm", "Parlanto Microphone", {{2, 48000, 48000, hal::SampleFormat::F32}});
             ASSERT_TRUE(m.w().add_device(d));
             // No name is passed to start() in this case, so the virtual microphone has to be
             // recognised after the default has been looked up; the text differs from that for a
             // named one.
             ASSERT_TRUE(m.w().set_default_input("vm"));
         },
         std::nullopt, "系统默认麦克风当前是虚拟麦克风，请在系统声音输入中选择真实麦克风"},
        {"not found", {}, "usb mic", "找不到输入设备: usb mic"},
        {"no usable configuration",
         [](MicWorld& m) {
             // Neither the I32 range nor the I8 default is usable, so the fallback fails too.
             ASSERT_TRUE(m.w().add_device(input_device("odd", "Odd Mic", {{2, 48000, 48000, hal::SampleFormat::I32}},
                                                       hal::InputStreamConfig{2, 48000, hal::SampleFormat::I8})));
         },
         "Odd Mic", "设备 Odd Mic 无可用输入配置"},
        {"enumeration fails",
         [](MicWorld& m) {
             m.w().inject_fault(hal::kSystemObject, hal::sel::kDevices, {hal::Fault::Kind::Fail, -50});
         },
         "USB Mic", "枚举输入设备失败: "},
        {"stream cannot be built",
         [](MicWorld& m) { m.w().inject_fault(m.w().device_id("usb-mic"), hal::op::kBuildInput, {}); }, "USB Mic",
         "创建输入流失败: "},
        {"stream cannot start",
         [](MicWorld& m) { m.w().inject_fault(m.w().device_id("usb-mic"), hal::op::kPlayInput, {}); }, "USB Mic",
         "启动捕获流失败 (USB Mic): "},
    };
    for (auto& c : cases) {
        // A new world for each case, so no fault or added device carries over to the next.
        MicWorld mw;
        // Calling an empty std::function would throw. An ASSERT inside a setup leaves only that
        // lambda, and start() still runs afterwards.
        if (c.setup) c.setup(mw);
        auto [tx, rx] = frame_queue(4);
        MicrophoneCapture mic;
        auto r = mic.start(config(c.device), std::move(tx), std::make_shared<std::atomic<bool>>(false));
        ASSERT_FALSE(r.has_value()) << c.what;
        // A text ending in ": " is compared as a prefix, and the size check then requires some
        // detail after it.
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
            EXPECT_GT(r.error().size(), c.error.size()) << c.what;
        } else {
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
        // The sender was moved into start(), and a failed start must release it; otherwise a
        // consumer would go on waiting for frames.
        EXPECT_TRUE(rx.closed_and_drained()) << c.what;
    }
    // No default input device at all.
    MicWorld bare(false);
    auto [tx, rx] = frame_queue(4);
    auto r = MicrophoneCapture().start(config(std::nullopt), std::move(tx), std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "没有可用的默认输入设备");
}

TEST(MicrophoneCaptureTest, DisconnectReportsAStreamErrorAndGoesSilent) {
    MicWorld mw;
    parlanto::console::Capture lines;
    auto [tx, rx] = frame_queue(8);
    MicrophoneCapture mic;
    auto started = mic.start(config("USB Mic"), std::move(tx), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(started.has_value());
    mw.w().advance(1);
    mw.w().remove_device("usb-mic");
    mw.w().advance(3);
    int n = 0;
    while (rx.try_recv()) ++n;
    // Only the frame from before the removal arrives. The three periods after it deliver nothing
    // and together log a single error line.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(lines.with_prefix("[capture] stream error: ").size(), 1u);
    EXPECT_FALSE(rx.closed_and_drained());  // the handle keeps the capture open
}

TEST(MicrophoneCaptureTest, ListsRealMicrophonesOnly) {
    MicWorld mw;
    auto vm = input_device("vm", "Parlanto Microphone", {{2, 48000, 48000, hal::SampleFormat::F32}});
    ASSERT_TRUE(mw.w().add_device(vm));
    auto devices = MicrophoneCapture().list_devices();
    // The id is "input:" plus the device name, not its uid "usb-mic". The virtual microphone added
    // above is left out.
    EXPECT_EQ(devices, (std::vector<CaptureDevice>{{"input:MacBook Pro Microphone", "MacBook Pro Microphone"},
                                                   {"input:USB Mic", "USB Mic"}}));
    mw.w().inject_fault(hal::kSystemObject, hal::sel::kDevices, {hal::Fault::Kind::Fail, -50});
    parlanto::console::Capture lines;
    // A failed enumeration looks like an empty list to the caller; the status appears only in the
    // log line.
    EXPECT_TRUE(MicrophoneCapture().list_devices().empty());
    EXPECT_TRUE(lines.contains("[capture] enumerate CoreAudio devices failed: OSStatus -50"));
}
