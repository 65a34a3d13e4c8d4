// SimHAL benchmarks: the cost of one manual period (two playing processes, a
// tap with its aggregate I/O procedure and a microphone capture), and the
// real-time clock's callback jitter (distribution of the distance between
// consecutive I/O procedure calls and the period).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/capture.h"
#include "audio_platform/macos/microphone.h"
#include "platform/simhal/simhal.h"

namespace hal = parlanto::platform::simhal;
using namespace parlanto::audio;

namespace {

// The monotonic clock is used so that a change of the wall clock cannot distort the distances
// between stamps.
std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// The slots in at are sized before the I/O procedure starts, and n counts those filled.
struct Stamps {
    std::vector<std::uint64_t> at;
    std::size_t n = 0;
};

// Runs as the I/O procedure, with client being the Stamps given at registration. It writes only
// into existing slots and ignores calls once they are full, so it never grows the vector inside
// the callback.
hal::OSStatus stamp_io(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*, const hal::TimeStamp*,
                       hal::AudioBufferList*, const hal::TimeStamp*, void* client) {
    auto* s = static_cast<Stamps*>(client);
    if (s->n < s->at.size()) s->at[s->n++] = now_ns();
    return hal::kNoErr;
}

hal::ProcessDesc tone(const char* bundle, double hz) {
    hal::ProcessDesc p;
    p.bundle_id = bundle;
    p.name = bundle;
    p.source.kind = hal::InputSource::Kind::Tone;
    p.source.frequency = hz;
    return p;
}

// Builds the capture chain in dependency order: processes, a tap on them, an aggregate device
// holding the tap, then the I/O procedure. The processes are owned here and outlive stop(), until
// the Rig itself is destroyed.
struct Rig {
    hal::ObjectID tap = 0, agg = 0;
    hal::IOProcID proc = nullptr;
    std::vector<std::unique_ptr<hal::SimProcess>> procs;
    void start(hal::World& w, Stamps* stamps) {
        procs.push_back(std::move(*w.add_process(tone("us.zoom.xos", 440))));
        procs.push_back(std::move(*w.add_process(tone("com.google.Chrome", 1000))));
        hal::TapDescription d;
        d.processes = {procs[0]->object(), procs[1]->object()};
        hal::create_process_tap(d, &tap);
        hal::AggregateDescription a;
        a.uid = "bench.capture";
        a.name = "listen-main";
        // The aggregate names the tap by its UID string, not its object ID, so the UID is read
        // back from the tap just created.
        a.taps = {{hal::get_string(tap, {hal::sel::kTapUID}).value, true}};
        hal::create_aggregate_device(a, &agg);
        hal::create_io_proc_id(agg, stamp_io, stamps, &proc);
        hal::device_start(agg, proc);
    }
    // Undoes start() in reverse, so nothing is destroyed while a later step still refers to it.
    void stop() {
        hal::device_stop(agg, proc);
        hal::destroy_io_proc_id(agg, proc);
        hal::destroy_aggregate_device(agg);
        hal::destroy_process_tap(tap);
    }
};

void BM_ManualPeriod(benchmark::State& state) {
    hal::WorldOptions o;
    o.clock = hal::ClockMode::Manual;
    hal::ScopedWorld world(*hal::World::open(o));
    Stamps stamps;
    // One slot is enough, since the loop sets n back to 0 after each period; without that reset,
    // later callbacks would skip the clock reading and cost less.
    stamps.at.resize(1);
    // Declared after world, so its processes are destroyed while the world still exists.
    Rig rig;
    rig.start(*world, &stamps);
    auto [tx, rx] = frame_queue(64);
    parlanto::audio_platform::macos::MicrophoneCapture mic;
    auto started = mic.start(CaptureConfig{std::nullopt, CaptureObservation("bench"), false}, std::move(tx),
                             std::make_shared<std::atomic<bool>>(false));
    for (auto _ : state) {
        world->advance(1);
        // Emptied every period so that captured frames do not pile up in the 64-place queue.
        while (rx.try_recv()) {}
        stamps.n = 0;
    }
    state.SetItemsProcessed(state.iterations());
    started->handle.reset();
    rig.stop();
}
BENCHMARK(BM_ManualPeriod);

void BM_RealTimeClockJitter(benchmark::State& state) {
    const double seconds = double(state.range(0));
    for (auto _ : state) {
        hal::WorldOptions o;
        o.clock = hal::ClockMode::RealTime;
        hal::ScopedWorld world(*hal::World::open(o));
        Stamps stamps;
        // Room for 100 calls a second plus 64 spare: 364 slots for 3 seconds.
        stamps.at.resize(std::size_t(seconds * 100) + 64);
        Rig rig;
        rig.start(*world, &stamps);
        ::usleep(useconds_t(seconds * 1e6));
        // Stopped before the stamps are read, as the callback writes to them while the device
        // runs.
        rig.stop();
        const double period = double(world->period().count());
        std::vector<double> dev;
        // Starts at 1 because n stamps give n - 1 distances. With a period of 10,000,000 ns, a
        // distance of 10,250,000 ns is recorded as 250 us; early and late calls count alike.
        for (std::size_t i = 1; i < stamps.n; ++i)
            dev.push_back(std::abs(double(stamps.at[i] - stamps.at[i - 1]) - period) / 1000.0);
        std::sort(dev.begin(), dev.end());
        auto pct = [&](double p) {
            // The index is p times the size, clamped to the last element: 299 values put p95 at
            // index 284.
            return dev.empty() ? 0.0 : dev[std::min(dev.size() - 1, std::size_t(p * double(dev.size())))];
        };
        state.counters["callbacks"] = double(stamps.n);
        state.counters["lost_periods"] = double(world->lost_periods());
        // Number of periods that fit in the requested time, for comparison with the callbacks
        // counter.
        state.counters["expected"] = seconds * 1e9 / period;
        state.counters["jitter_p50_us"] = pct(0.50);
        state.counters["jitter_p95_us"] = pct(0.95);
        state.counters["jitter_p99_us"] = pct(0.99);
        state.counters["jitter_max_us"] = dev.empty() ? 0.0 : dev.back();
    }
}
// One iteration is enough, as the body itself sleeps through the whole 3 second measurement.
BENCHMARK(BM_RealTimeClockJitter)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
