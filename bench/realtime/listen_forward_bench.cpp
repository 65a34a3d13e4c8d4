// The listen forwarder.
//
// BM_ForwardFrames: the per-frame work of the forwarder (downmix, decimation
// to 16 kHz, the voice gate and the hand-over to recognition) for one audio
// second of 48 kHz stereo in 480-frame blocks, with the heap allocations per
// frame. Speech on the left channel only (one channel selected) and on both
// (averaged).
//
// Then, outside Google Benchmark, a timed run: frames stamped on arrival are
// pushed into the capture queue at 1x real time and rising multiples, through
// forward_task and the real recognition client to the in-process stand-in
// over WSS. For each multiple it prints capture-to-wire latency (arrival to
// the stand-in's receipt of the matching message) p50/p95/p99 and the frames
// lost anywhere on the way, then the largest multiple with no loss.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "audio/capture.h"
#include "audio/capture_observation.h"
#include "infra/asr/asr_remote.h"
#include "realtime/listen/listen_forwarder.h"
#include "realtime/core/processing_gate.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "standin.h"
#include "standin_ws.h"
#include "support/console.h"

void alloc_counting(bool on);
std::size_t alloc_count();

namespace {

using namespace parlanto;
using namespace parlanto::realtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;  // frames per capture block (10 ms)
constexpr std::size_t kBlocksPerSecond = kRate / kBlock;

// One block of interleaved stereo: a voiced sound on the left, and on the
// right the same (both) or nothing (left only).
std::vector<float> block(std::size_t index, bool both) {
    std::vector<float> v(kBlock * 2);
    for (std::size_t i = 0; i < kBlock; ++i) {
        const double t = static_cast<double>(index * kBlock + i) / kRate;
        const float s = static_cast<float>(0.2 * std::sin(2 * M_PI * 150 * t) + 0.1 * std::sin(2 * M_PI * 450 * t));
        v[2 * i] = s;
        v[2 * i + 1] = both ? s : 0.0f;
    }
    return v;
}

void BM_ForwardFrames(benchmark::State& state) {
    console::set_echo(false);
    const bool both = state.range(0) != 0;
    std::vector<audio::CapturedFrame> frames(kBlocksPerSecond);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].samples = audio::Samples::from_vector(block(i, both));
        frames[i].sequence = i + 1;
        frames[i].sample_offset = i * kBlock * 2;
    }
    ListenForwarder forwarder(ForwardSettings{}, kRate, 2, kAsrRate, PipelineRole::Listen, "Listen-bench");
    ListenProcessingGate gate(true);
    std::atomic<bool> vad{true};
    auto [tx, rx] = runtime::make_channel<AsrAudioFrame>(kBlocksPerSecond * 2);
    std::size_t allocations = 0, processed = 0;
    for (auto _ : state) {
        for (auto& f : frames) {
            f.arrival = audio::Instant::clock::now();
            alloc_counting(true);
            benchmark::DoNotOptimize(forwarder.process(f, gate, vad, tx));
            alloc_counting(false);
            allocations += alloc_count();
            ++processed;
        }
        while (rx.try_receive()) {}
    }
    state.SetLabel(both ? "per audio second, both channels" : "per audio second, left channel only");
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(processed));
    state.counters["sent"] = benchmark::Counter(static_cast<double>(forwarder.sent()));
    console::set_echo(true);
}
BENCHMARK(BM_ForwardFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// the timed run

struct Env {
    std::unique_ptr<standin::ServiceStandin> standin;
    std::shared_ptr<standin::AsrStreamService> service;
    std::unique_ptr<runtime::Runtime> rt;
    std::shared_ptr<infra::ServerAuth> auth;
    infra::asr::AsrProviderSettings settings;

    Env() {
        auto s = standin::ServiceStandin::start({.tls = true});
        if (!s) std::abort();
        standin = std::move(*s);
        ::setenv("SSL_CERT_FILE", standin->ca_file().c_str(), 1);
        service = standin::AsrStreamService::attach(*standin);
        rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2});
        auth = std::make_shared<infra::ServerAuth>();
        settings.server_url = standin->base_url();
    }
};

struct RunResult {
    std::size_t frames = 0;
    std::size_t lost = 0;
    std::vector<double> latency_us;  // only when nothing was lost
};

// Pushes `count` frames at `multiple` times real time.
RunResult timed_run(Env& e, std::size_t multiple, std::size_t count) {
    RunResult result;
    result.frames = count;
    auto [frames_tx, frames_rx] = audio::frame_queue(64);
    auto [asr_tx, asr_rx] = runtime::make_channel<AsrAudioFrame>(4096);
    auto [results_tx, results_rx] = runtime::make_channel<infra::asr::AsrResult>(64);
    runtime::Watch<bool> stop(false), asr_stop(false);
    const std::size_t sessions_before = e.service->sessions().size();

    auto provider = std::make_shared<infra::asr::RemoteBackedAsrProvider>(
        e.settings, infra::asr::AsrRole::Listen, e.auth, [] { return Result<std::string>(std::string(64, 'a')); });
    auto recognition =
        std::async(std::launch::async, [&, rx = std::move(asr_rx), res = std::move(results_tx)]() mutable {
            return e.rt->block_on(provider->recognize_stream(infra::asr::AsrConfig{}, std::move(rx), std::move(res),
                                                             asr_stop.subscribe()));
        });
    std::thread results_drain([&, rx = std::move(results_rx)]() mutable {
        while (rx.blocking_receive(100ms) || !rx.is_drained()) {}
    });
    auto forwarder = e.rt->spawn_abortable(
        forward_task(ForwardSettings{}, std::move(frames_rx), std::move(asr_tx), ListenProcessingGate(true),
                     std::make_shared<std::atomic<bool>>(true), audio::CaptureObservation("Listen"), stop.subscribe(),
                     kRate, 2, kAsrRate, PipelineRole::Listen),
        "forward");

    // The session is up once the stand-in has the start message.
    const auto connect_until = Clock::now() + 10s;
    while (Clock::now() < connect_until) {
        auto s = e.service->sessions();
        if (s.size() > sessions_before && s.back().start_message) break;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);

    std::vector<audio::Samples> blocks;
    for (std::size_t i = 0; i < kBlocksPerSecond; ++i) blocks.push_back(audio::Samples::from_vector(block(i, true)));
    std::vector<Clock::time_point> pushed(count);
    const auto period = std::chrono::duration_cast<Clock::duration>(10ms) / multiple;
    auto next = Clock::now();
    std::size_t refused = 0;
    for (std::size_t i = 0; i < count; ++i) {
        next += period;
        while (Clock::now() + 200us < next) std::this_thread::sleep_for(next - Clock::now() - 150us);
        while (Clock::now() < next) {}
        audio::CapturedFrame f;
        f.samples = blocks[i % blocks.size()];
        f.sequence = i + 1;
        f.sample_offset = i * kBlock * 2;
        f.arrival = Clock::now();
        pushed[i] = f.arrival;
        if (frames_tx.try_send(std::move(f)) != audio::TrySendResult::Sent) ++refused;
    }
    { auto closing = std::move(frames_tx); }  // the forwarder drains and ends, closing recognition's input

    const auto status = recognition.get();
    e.service->wait_for_done(sessions_before + 1, 5s);
    forwarder.join(2s);
    results_drain.join();
    auto sessions = e.service->sessions();
    if (!status || sessions.size() <= sessions_before) {
        std::printf("run at %zux failed: %s\n", multiple, status ? "no session" : status.error().c_str());
        result.lost = count;
        return result;
    }
    const auto& rec = sessions.at(sessions_before);
    const std::size_t arrived = rec.binary_at.size();
    result.lost = refused + (count > arrived + refused ? count - arrived - refused : 0);
    if (result.lost == 0 && arrived == count)
        for (std::size_t i = 0; i < count; ++i)
            result.latency_us.push_back(
                std::chrono::duration<double, std::micro>(rec.binary_at[i] - pushed[i]).count());
    return result;
}

void latency_runs() {
    console::set_echo(false);
    Env e;
    std::size_t best = 0;
    for (std::size_t multiple : {1, 2, 5, 10, 20, 50, 100, 200}) {
        // At least 1.5 s of pushing, and 5 s of audio at 1x.
        const std::size_t count = std::max<std::size_t>(500, 150 * multiple);
        auto r = timed_run(e, multiple, count);
        if (r.latency_us.empty()) {
            std::printf("capture-to-wire %4zux: %zu frames, %zu lost\n", multiple, r.frames, r.lost);
            if (r.lost) break;
            continue;
        }
        auto& us = r.latency_us;
        std::sort(us.begin(), us.end());
        auto pct = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
        std::printf("capture-to-wire %4zux: %zu frames, 0 lost, p50=%.1f us p95=%.1f us p99=%.1f us max=%.1f us\n",
                    multiple, r.frames, pct(0.50), pct(0.95), pct(0.99), us.back());
        best = multiple;
    }
    std::printf("largest multiple of real time with no frame lost: %zux\n", best);
    console::set_echo(true);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    latency_runs();
    benchmark::Shutdown();
    return 0;
}
