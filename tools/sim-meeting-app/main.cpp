// A simulated meeting application on the shared SimHAL world: it registers
// with the given bundle ids and name and plays a tone or a WAV file on an
// output device, or records an input device into a WAV file.
//
//   sim-meeting-app [--world DIR] [--bundle-id ID] [--app-bundle-id ID] [--name NAME]
//                   [--tone HZ [--amplitude A] | --wav PATH [--no-loop]] [--output-device UID]
//                   [--record DEVICE --out PATH] [--seconds S]
//
// The world is --world DIR, else $PARLANTO_SIMHAL_WORLD, else the user's own
// world (the one the application uses). Without --seconds it runs until SIGINT or SIGTERM. It prints
// "[sim-meeting-app] ready pid=N" once it is visible to other processes, and
// when recording "[sim-meeting-app] first frame monotonic_ns=N": the
// CLOCK_MONOTONIC time at which the first recorded frame arrived.
//
// While recording it also says how much it has heard, in the device's own
// time: "[sim-meeting-app] audible_ms=A recorded_ms=R", where A counts the
// 10 ms windows of the first channel louder than a whisper (RMS > 0.005) and
// R the frames recorded so far. A line comes at most every 100 ms, when A
// has grown or within 1 s of recorded time after it last grew, so a silent
// recording nobody reads does not fill its pipe.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"

namespace hal = parlanto::platform::simhal;

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

// What the recording has heard. The input callback alone feeds it (add per
// sample, publish per callback); the main loop reads the two counts.
struct Heard {
    std::size_t window = 1;  // frames in 10 ms
    unsigned channels = 1;
    std::atomic<std::uint64_t> audible_windows{0}, recorded_frames{0};

    void add(float v) {
        if (channel_ == 0) {
            ++frames_;
            sum_ += double(v) * v;
            if (++fill_ == window) {
                if (std::sqrt(sum_ / double(window)) > 0.005) audible_windows.fetch_add(1, std::memory_order_relaxed);
                fill_ = 0;
                sum_ = 0;
            }
        }
        channel_ = (channel_ + 1) % channels;
    }
    void publish() { recorded_frames.store(frames_, std::memory_order_release); }

private:
    unsigned channel_ = 0;
    std::size_t fill_ = 0;
    double sum_ = 0;
    std::uint64_t frames_ = 0;
};

int usage(const char* msg) {
    std::fprintf(stderr, "sim-meeting-app: %s\n", msg);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string world_dir, bundle, app_bundle, name, wav, output_device, record, out;
    double tone = 0, amplitude = 0.25, seconds = 0;
    bool loop = true, have_app_bundle = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "sim-meeting-app: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--world")
            world_dir = next();
        else if (a == "--bundle-id")
            bundle = next();
        else if (a == "--app-bundle-id") {
            app_bundle = next();
            have_app_bundle = true;
        } else if (a == "--name")
            name = next();
        else if (a == "--tone")
            tone = std::atof(next().c_str());
        else if (a == "--amplitude")
            amplitude = std::atof(next().c_str());
        else if (a == "--wav")
            wav = next();
        else if (a == "--no-loop")
            loop = false;
        else if (a == "--output-device")
            output_device = next();
        else if (a == "--record")
            record = next();
        else if (a == "--out")
            out = next();
        else if (a == "--seconds")
            seconds = std::atof(next().c_str());
        else
            return usage(("unknown argument " + a).c_str());
    }
    if (!have_app_bundle) app_bundle = bundle;
    if (!record.empty() && out.empty()) return usage("--record needs --out");
    if (!world_dir.empty()) ::setenv(hal::kWorldEnv, world_dir.c_str(), 1);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    auto world = hal::current();
    world->set_self_identity(app_bundle, name);

    std::unique_ptr<hal::SimProcess> process;
    hal::ProcessDesc desc;
    desc.pid = ::getpid();
    desc.bundle_id = bundle;
    desc.app_bundle_id = app_bundle;
    desc.name = name;
    desc.output_device = output_device;
    if (tone > 0) {
        desc.source.kind = hal::InputSource::Kind::Tone;
        desc.source.frequency = tone;
        desc.source.amplitude = amplitude;
    } else if (!wav.empty()) {
        desc.source.kind = hal::InputSource::Kind::Wav;
        desc.source.path = wav;
        desc.source.loop = loop;
    }
    auto p = world->add_process(desc);
    if (!p) {
        std::fprintf(stderr, "sim-meeting-app: %s\n", p.error().c_str());
        return 1;
    }
    process = std::move(*p);

    // Recording: the device's first supported configuration (F32 preferred).
    std::unique_ptr<hal::InputStream> stream;
    std::vector<float> recorded;
    std::atomic<bool> record_error{false};
    std::atomic<std::uint64_t> first_frame_ns{0};
    Heard heard;
    hal::InputStreamConfig cfg;
    if (!record.empty()) {
        auto devices = hal::host_input_devices();
        if (!devices) {
            std::fprintf(stderr, "sim-meeting-app: %s\n", devices.error().c_str());
            return 1;
        }
        hal::ObjectID dev = 0;
        for (auto d : *devices) {
            auto n = hal::device_name(d);
            auto uid = hal::get_string(d, {hal::sel::kDeviceUID});
            if ((n && *n == record) || (uid.ok() && uid.value == record)) dev = d;
        }
        if (!dev) {
            std::fprintf(stderr, "sim-meeting-app: no input device %s\n", record.c_str());
            return 1;
        }
        auto def = hal::default_input_config(dev);
        auto ranges = hal::supported_input_configs(dev);
        if (def) {
            cfg = *def;
        } else if (ranges && !ranges->empty()) {
            cfg = {ranges->front().channels, std::min(48000u, ranges->front().max_rate), ranges->front().format};
        } else {
            std::fprintf(stderr, "sim-meeting-app: %s has no input configuration\n", record.c_str());
            return 1;
        }
        recorded.reserve(std::size_t((seconds > 0 ? seconds : 60) * cfg.sample_rate * cfg.channels) + 4096);
        heard.window = std::max<std::size_t>(1, cfg.sample_rate / 100);
        heard.channels = std::max<unsigned>(1, cfg.channels);
        auto s = hal::build_input_stream(
            dev, cfg,
            [&](const hal::InputData& d) {
                if (first_frame_ns.load(std::memory_order_relaxed) == 0) {
                    timespec ts{};
                    ::clock_gettime(CLOCK_MONOTONIC, &ts);
                    first_frame_ns.store(std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec),
                                         std::memory_order_release);
                }
                for (std::size_t i = 0; i < d.samples; ++i) {
                    float v = 0;
                    switch (d.format) {
                        case hal::SampleFormat::F32: v = static_cast<const float*>(d.data)[i]; break;
                        case hal::SampleFormat::I16: v = static_cast<const std::int16_t*>(d.data)[i] / 32768.0f; break;
                        case hal::SampleFormat::U16:
                            v = (int(static_cast<const std::uint16_t*>(d.data)[i]) - 32768) / 32768.0f;
                            break;
                        default: break;
                    }
                    if (recorded.size() < recorded.capacity()) recorded.push_back(v);
                    heard.add(v);
                }
                heard.publish();
            },
            [&](const std::string& e) {
                std::fprintf(stderr, "[sim-meeting-app] input error: %s\n", e.c_str());
                record_error = true;
            });
        if (!s) {
            std::fprintf(stderr, "sim-meeting-app: %s\n", s.error().c_str());
            return 1;
        }
        stream = std::move(*s);
        if (auto st = stream->play(); !st) {
            std::fprintf(stderr, "sim-meeting-app: %s\n", st.error().c_str());
            return 1;
        }
    }

    std::printf("[sim-meeting-app] ready pid=%d\n", int(::getpid()));
    std::fflush(stdout);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool first_printed = false;
    // The heard line's state: the last reported counts (in ms), and the
    // recorded time at which the audible count last grew.
    std::uint64_t ticks = 0, said_audible = 0, said_recorded = 0, grew_at = 0;
    const std::uint64_t rate = std::max<std::uint64_t>(1, cfg.sample_rate);
    while (!g_stop.load() && (seconds <= 0 || std::chrono::steady_clock::now() < until)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!first_printed && first_frame_ns.load(std::memory_order_acquire) != 0) {
            std::printf("[sim-meeting-app] first frame monotonic_ns=%llu\n",
                        static_cast<unsigned long long>(first_frame_ns.load(std::memory_order_acquire)));
            std::fflush(stdout);
            first_printed = true;
        }
        if (record.empty() || ++ticks % 5 != 0) continue;
        const std::uint64_t recorded_ms = heard.recorded_frames.load(std::memory_order_acquire) * 1000 / rate;
        const std::uint64_t audible_ms =
            heard.audible_windows.load(std::memory_order_relaxed) * heard.window * 1000 / rate;
        if (audible_ms > said_audible) grew_at = recorded_ms;
        if (audible_ms > said_audible ||
            (recorded_ms > said_recorded && recorded_ms < grew_at + 1000 && audible_ms > 0)) {
            std::printf("[sim-meeting-app] audible_ms=%llu recorded_ms=%llu\n",
                        static_cast<unsigned long long>(audible_ms), static_cast<unsigned long long>(recorded_ms));
            std::fflush(stdout);
            said_audible = audible_ms;
            said_recorded = recorded_ms;
        }
    }
    stream.reset();
    process.reset();
    if (!record.empty()) {
        hal::WavData w{cfg.sample_rate, cfg.channels, std::move(recorded)};
        if (auto s = hal::write_wav(out, w); !s) {
            std::fprintf(stderr, "sim-meeting-app: %s\n", s.error().c_str());
            return 1;
        }
        std::printf("[sim-meeting-app] recorded %zu frames to %s\n", w.samples.size() / std::max<int>(1, w.channels),
                    out.c_str());
    }
    hal::install(nullptr);
    return record_error ? 1 : 0;
}
