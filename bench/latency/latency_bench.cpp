// Cost of the latency instruments on the paths that call them per frame,
// per result and per step. Lines go to one discarding sink (as they would
// go to the file log) with the terminal echo off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "diagnostics/audio_timeline.h"
#include "diagnostics/latency.h"
#include "diagnostics/remote_timing.h"
#include "support/console.h"
#include "support/log_level.h"

namespace {

using namespace parlanto;
using namespace parlanto::diagnostics::latency;
using namespace std::chrono_literals;

// Takes its own copy, so sorting leaves the caller's values in order. An empty input gives 0,
// before size() - 1 could wrap around.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Adding 0.5 rounds to the nearest index. With 12 values, p50 gives 6.0 and picks index 6, p95
    // gives 10.95 and picks 10, and p99 gives 11.39 and picks 11.
    auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

// The percentiles are taken over the 12 repetitions, each of which contributes its mean time per
// iteration. They show the spread between repetitions, not between single calls.
template <class B>
B* with_distribution(B* b) {
    return b->Repetitions(12)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
        ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
        ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });
}

// Holds the console quiet for one benchmark's scope. The destructor removes the sink and turns
// echo on, but leaves the log level as it finds it.
struct QuietConsole {
    int sink;
    QuietConsole() {
        console::set_echo(false);
        sink = console::add_sink([](console::Stream, std::string_view line) { benchmark::DoNotOptimize(line.data()); });
        log::set_max_level(log::Level::Info);
    }
    ~QuietConsole() {
        console::remove_sink(sink);
        console::set_echo(true);
    }
};

void BM_Mark(benchmark::State& state) {
    QuietConsole quiet;
    auto t = LatencyTrace::unanchored("listen");
    for (auto _ : state) t.mark("translation_queued");
}
BENCHMARK(BM_Mark)->Apply([](auto* b) { with_distribution(b); });

void BM_MarkInfoOff(benchmark::State& state) {
    QuietConsole quiet;
    // Must follow the QuietConsole, whose constructor sets the level to Info.
    log::set_max_level(log::Level::Warn);
    auto t = LatencyTrace::unanchored("listen");
    for (auto _ : state) t.mark("translation_queued");
    // Put back by hand because QuietConsole's destructor does not touch the level.
    log::set_max_level(log::Level::Info);
}
BENCHMARK(BM_MarkInfoOff)->Apply([](auto* b) { with_distribution(b); });

void BM_Pcm(benchmark::State& state) {
    QuietConsole quiet;
    auto t = LatencyTrace::unanchored("speak");
    for (auto _ : state) t.pcm("tts_pcm_enqueued", 4800, 24000, 1);
}
BENCHMARK(BM_Pcm)->Apply([](auto* b) { with_distribution(b); });

void BM_MarkCurrentFourTraces(benchmark::State& state) {
    QuietConsole quiet;
    TaskTraces traces({LatencyTrace::unanchored("a"), LatencyTrace::unanchored("b"), LatencyTrace::unanchored("c"),
                       LatencyTrace::unanchored("d")});
    for (auto _ : state) mark_current(traces, "tts_request_start");
    // Counts four items per iteration, so the item rate is per trace while the reported time
    // covers all four.
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_MarkCurrentFourTraces)->Apply([](auto* b) { with_distribution(b); });

void BM_CloneTrace(benchmark::State& state) {
    QuietConsole quiet;
    auto t = LatencyTrace::unanchored("listen");
    for (auto _ : state) {
        LatencyTrace c = t;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_CloneTrace);

void BM_InstantNs(benchmark::State& state) {
    // Fetched once outside the loop. The timed part is the conversion together with the
    // Clock::now() call that feeds it.
    const auto& clock = measurement_clock();
    for (auto _ : state) benchmark::DoNotOptimize(clock.instant_ns(Clock::now()));
}
BENCHMARK(BM_InstantNs);

void BM_RemoteRequestLifecycle(benchmark::State& state) {
    QuietConsole quiet;
    TaskTraces traces(LatencyTrace::unanchored("listen"));
    // Each iteration runs a whole request: start, one mark and a successful finish. The traces are
    // built once and reused.
    for (auto _ : state) {
        auto req = RemoteRequest::start(traces, "llm_request", "req_desk_llm_1700000000000_1");
        req.mark("send_start");
        req.finish(true, RemoteTiming{120, 90});
    }
}
BENCHMARK(BM_RemoteRequestLifecycle);

void BM_AsrDeliveryRecord(benchmark::State& state) {
    QuietConsole quiet;
    auto t = LatencyTrace::asr_final("listen", "req_1", 10);
    // The delivery is set up once, so the loop times only repeated records on it, including a
    // clock read for each.
    auto d = AsrDelivery::begin(1.0, 0.5, 1.4, Clock::now(), 3, 8);
    d.slot_ready_at = Clock::now();
    for (auto _ : state) d.record("enqueued", Clock::now(), &t);
}
BENCHMARK(BM_AsrDeliveryRecord)->Apply([](auto* b) { with_distribution(b); });

// Frames lie end to end: seq 3 starts at 2880. 960 at 48 kHz is 20 ms, the same span as the 320
// samples at 16 kHz passed beside it.
AsrFrameSource frame_source(std::uint64_t seq, Instant at) {
    return AsrFrameSource{"listen-1", std::nullopt, seq, seq * 960, 960, 48000, 2, at, at};
}

// Steady state: two minutes of 20 ms frames, each append evicting one.
void BM_TimelineRecordSource(benchmark::State& state) {
    AudioTimeline t;
    auto at = Clock::now();
    std::uint64_t seq = 0;
    // 6100 frames of 20 ms are 122 s, just past the two-minute window, so eviction has begun
    // before timing starts.
    for (; seq < 6100; ++seq, at += 20ms) t.record_source(320, at, frame_source(seq, at));
    for (auto _ : state) {
        // Time is simulated: seq and at advance together by one frame per iteration with no
        // sleeping, so the spacing matches the fill loop's.
        t.record_source(320, at, frame_source(seq++, at));
        at += 20ms;
    }
}
BENCHMARK(BM_TimelineRecordSource);

// Worst case lookup: the newest frame of a full two-minute window.
void BM_TimelineLookupNewest(benchmark::State& state) {
    AudioTimeline t;
    // Starting 200 s back puts the end of the 122 s of frames about 78 s before now, so no frame
    // is stamped in the future.
    auto at = Clock::now() - 200s;
    for (std::uint64_t seq = 0; seq < 6100; ++seq, at += 20ms) t.record_source(320, at, frame_source(seq, at));
    // Ten samples short of the end falls inside the newest 320-sample frame. For 6100 frames that
    // is 1951990 / 16000 = 121.999375 s.
    const double end_secs = static_cast<double>(t.forwarded_samples() - 10) / 16000.0;
    for (auto _ : state) {
        // Each iteration does both lookups, so the reported time is their sum.
        benchmark::DoNotOptimize(t.wait_ms(16000, at, end_secs));
        benchmark::DoNotOptimize(t.source_position(16000, end_secs));
    }
    state.counters["entries"] = static_cast<double>(t.entries().size());
}
BENCHMARK(BM_TimelineLookupNewest);

}  // namespace

BENCHMARK_MAIN();
