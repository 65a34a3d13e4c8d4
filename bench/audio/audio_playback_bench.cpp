// Playback costs: the resampler per audio second (16 kHz mono to 48 kHz
// stereo, the local test playback's usual conversion), and the hand-over
// latency of a streamed sentence block, from `append` being called to the
// speak output's `stream_pcm` being entered (p50/p99; the speak road allows
// 100 ms per block).
//
// Build without sanitizers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench audio_playback_bench
//   build-bench/bench/audio/audio_playback_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "audio/stream_playback.h"
#include "audio/resample.h"
#include "support/fake_speak_output.h"
#include "support/shell_recorder.h"

namespace {

using namespace parlanto;
using Clock = std::chrono::steady_clock;

void BM_ResampleOneSecond16kMonoTo48kStereo(benchmark::State& state) {
    std::vector<float> in(16000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(double(i) * 0.05));
    for (auto _ : state) {
        auto out = audio::resample(in, 16000, 48000, 1, 2);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleOneSecond16kMonoTo48kStereo)->Unit(benchmark::kMicrosecond);

// One sentence of many 20 ms blocks at 24 kHz, hand-over timed per block.
void BM_StreamHandOver(benchmark::State& state) {
    test::RecordedApp host;
    auto manager = std::make_shared<audio::PlaybackManager>();
    auto fake = std::make_unique<test::FakeSpeakOutput>();
    auto* out = fake.get();
    host.app.manage(manager);
    host.app.manage(std::make_shared<audio::SpeakOutputState>(audio::SpeakOutputState{std::move(fake)}));
    runtime::Runtime rt;

    std::atomic<std::int64_t> entered{0};
    out->on_stream = [&](const test::SpeakCall&) { entered.store(Clock::now().time_since_epoch().count()); };
    std::vector<double> ns;
    const int blocks = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        out->clear();
        manager->stop();
        auto p = audio::StreamPlayback::create(host.app, infra::tts::TtsPcm{{}, 24000, 1}, false,
                                               diagnostics::latency::LatencyTrace::unanchored("speak"));
        state.ResumeTiming();
        rt.block_on([&](audio::StreamPlayback& s) -> runtime::Task<void> {
            for (int b = 0; b < blocks; ++b) {
                infra::tts::TtsPcm pcm{std::vector<float>(480, 0.1f), 24000, 1};
                const auto called = Clock::now().time_since_epoch().count();
                co_await s.append(std::move(pcm));
                ns.push_back(double(entered.load() - called));
            }
        }(**p));
    }
    std::sort(ns.begin(), ns.end());
    auto pct = [&](double q) { return ns.empty() ? 0.0 : ns[std::size_t(q * double(ns.size() - 1))]; };
    state.counters["p50_us"] = pct(0.50) / 1000.0;
    state.counters["p99_us"] = pct(0.99) / 1000.0;
}
BENCHMARK(BM_StreamHandOver)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
