// The recognition client's send path.
//
// BM_I16Le: CPU of the 16-bit conversion and framing per audio second.
// BM_SessionCpuPerAudioSecond: a whole WSS session against the in-process
// stand-in fed as fast as it takes frames; process CPU (client and stand-in
// together, so an upper bound for the client) per second of audio sent.
// Then, outside Google Benchmark, a real-time run (20 ms frames) printing the
// client-added latency from a frame entering the audio queue to its arrival
// at the stand-in: p50/p95/p99.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "infra/asr/asr_protocol.h"
#include "infra/asr/asr_remote.h"
#include "runtime/runtime.h"
#include "standin.h"
#include "standin_ws.h"
#include "support/console.h"

namespace {

using namespace parlanto;
using namespace parlanto::infra::asr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The phase restarts at sample 0 on every call, so each call with the same length gives identical
// samples. The 0.4 amplitude keeps the signal well inside -1..1.
std::vector<float> tone(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.4f * std::sin(0.17f * static_cast<float>(i));
    return v;
}

void BM_I16Le(benchmark::State& state) {
    // 320 samples are 20 ms at 16 kHz, so the inner loop's 50 frames make 16000 samples, one audio
    // second.
    auto samples = tone(320);
    std::string out;
    for (auto _ : state) {
        for (int f = 0; f < 50; ++f) {  // one audio second of 20 ms frames
            // append_i16le adds to the end of the string. Clearing it first keeps each frame
            // separate while the string's storage is reused.
            out.clear();
            append_i16le(samples, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetLabel("per audio second");
}
BENCHMARK(BM_I16Le);

// User plus system time of every thread in the process, in seconds; callers subtract two readings.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Env {
    std::unique_ptr<standin::ServiceStandin> standin;
    std::shared_ptr<standin::AsrStreamService> service;
    std::unique_ptr<runtime::Runtime> rt;
    std::shared_ptr<infra::ServerAuth> auth;
    AsrProviderSettings settings;

    Env() {
        auto s = standin::ServiceStandin::start({.tls = true});
        if (!s) std::abort();
        standin = std::move(*s);
        ::setenv("SSL_CERT_FILE", standin->ca_file().c_str(), 1);
        service = standin::AsrStreamService::attach(*standin);
        rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2});
        auth = std::make_shared<infra::ServerAuth>();
        settings.server_url = standin->base_url();
        console::set_echo(false);
    }
    RemoteBackedAsrProvider provider() const {
        return RemoteBackedAsrProvider(settings, AsrRole::Listen, auth,
                                       [] { return Result<std::string>(std::string(64, 'a')); });
    }
};

// Built on first use and then shared by the session benchmark and latency_run, so sessions from
// earlier runs remain in the same service.
Env& env() {
    static Env e;
    return e;
}

void BM_SessionCpuPerAudioSecond(benchmark::State& state) {
    auto& e = env();
    const std::size_t seconds = 60;
    auto samples = tone(320);
    double cpu = 0;
    for (auto _ : state) {
        // Room for all 3000 frames plus one. The queue is filled before the session starts, so
        // try_send cannot meet a full queue and its result is not checked.
        auto [atx, arx] = runtime::make_channel<AsrAudioFrame>(seconds * 50 + 1);
        auto [rtx, rrx] = runtime::make_channel<AsrResult>(64);
        for (std::size_t i = 0; i < seconds * 50; ++i) {
            AsrAudioFrame f;
            f.samples = samples;
            atx.try_send(std::move(f));
        }
        { auto closing = std::move(atx); }
        runtime::Watch<bool> stop(false);
        auto p = e.provider();
        // Read after the queue is filled and the provider is built, so the CPU sum covers only the
        // session itself.
        double before = cpu_seconds();
        auto st = e.rt->block_on(p.recognize_stream(AsrConfig{}, std::move(arx), std::move(rtx), stop.subscribe()));
        cpu += cpu_seconds() - before;
        if (!st) state.SkipWithError(st.error().c_str());
    }
    // Three iterations of 60 s make 180 audio seconds: 0.9 s of CPU in total would be reported as
    // 5 ms per audio second.
    state.counters["cpu_ms_per_audio_s"] =
        benchmark::Counter(cpu * 1000.0 / static_cast<double>(seconds * state.iterations()));
}
BENCHMARK(BM_SessionCpuPerAudioSecond)->Unit(benchmark::kMillisecond)->Iterations(3);

void latency_run() {
    auto& e = env();
    const std::size_t frames = 1500;  // 30 s of 20 ms frames
    auto [atx, arx] = runtime::make_channel<AsrAudioFrame>(4096);
    auto [rtx, rrx] = runtime::make_channel<AsrResult>(64);
    runtime::Watch<bool> stop(false);
    // Sized up front so the feeder writes by index without reallocating. The main thread reads it
    // only after the join, so no lock is needed.
    std::vector<Clock::time_point> pushed(frames);
    // The index the new session will have, since the service keeps the sessions of earlier
    // benchmark runs.
    std::size_t sessions_before = e.service->sessions().size();
    std::thread feeder([&, tx = std::move(atx)]() mutable {
        std::this_thread::sleep_for(500ms);  // let the session connect
        auto samples = tone(320);
        auto next = Clock::now();
        for (std::size_t i = 0; i < frames; ++i) {
            // Steps an absolute deadline rather than sleeping 20 ms each time, so a late wake-up
            // does not push back all later frames.
            next += 20ms;
            std::this_thread::sleep_until(next);
            AsrAudioFrame f;
            f.samples = samples;
            // Taken before try_send, so time spent waiting in the queue counts towards the
            // latency.
            pushed[i] = Clock::now();
            tx.try_send(std::move(f));
        }
        auto closing = std::move(tx);
    });
    auto p = e.provider();
    auto st = e.rt->block_on(p.recognize_stream(AsrConfig{}, std::move(arx), std::move(rtx), stop.subscribe()));
    feeder.join();
    e.service->wait_for_done(sessions_before + 1, 3s);
    auto sessions = e.service->sessions();
    const auto& rec = sessions.at(sessions_before);
    // Arrivals are paired with pushes by index. One missing frame would shift every later pair by
    // 20 ms, so a count mismatch discards the run.
    if (!st || rec.binary_at.size() != frames) {
        std::printf("latency run failed: %s, %zu frames arrived\n", st ? "ok" : st.error().c_str(),
                    rec.binary_at.size());
        return;
    }
    std::vector<double> us;
    for (std::size_t i = 0; i < frames; ++i)
        us.push_back(std::chrono::duration<double, std::micro>(rec.binary_at[i] - pushed[i]).count());
    std::sort(us.begin(), us.end());
    // Truncates to a lower index of the sorted values: for 1500 frames, p50 is index 749, p95 is
    // 1424 and p99 is 1484.
    auto pct = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf(
        "client-added latency, queue -> stand-in over WSS loopback (%zu frames): p50=%.1f us p95=%.1f us p99=%.1f us "
        "max=%.1f us\n",
        frames, pct(0.50), pct(0.95), pct(0.99), us.back());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Runs after the benchmarks have finished, so their load does not disturb the real-time
    // figures, and whatever benchmark filter was given.
    latency_run();
    benchmark::Shutdown();
    return 0;
}
