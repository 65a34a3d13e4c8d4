// Cost of the transcript session writes on the caption path.
//
// Appends run under the realtime-state lock, so what matters is the spread of
// one append and that it stays flat as the file grows. Each "Append/at:N"
// benchmark fills a fresh session with N-1 segments first, then measures
// single appends at that size (each iteration appends one segment; the file
// is trimmed back to its size every 64 appends, so it stays near N). The
// per-append times are collected and reported as p50/p99 counters in
// microseconds. Create and Close are measured per call on a fresh directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/console.h"
#include "transcript/session.h"

namespace fs = std::filesystem;
using namespace parlanto;
using Clock = std::chrono::steady_clock;

namespace {

fs::path temp_dir() {
    const char* base = std::getenv("TRANSCRIPT_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/parlanto-transcript-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl.data()));
}

void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = us.back();
}

const std::string kOriginal = "We need to deploy the cluster before Friday because the client expects a demo.";
const std::string kTranslated = "我们需要在周五之前部署集群，因为客户希望看到演示。";

void Append(benchmark::State& state) {
    console::set_echo(false);
    const fs::path dir = temp_dir();
    auto session = transcript::create_session(dir, "en", "zh", "en");
    const auto at = static_cast<std::uint32_t>(state.range(0));
    for (std::uint32_t i = 1; i < at; ++i)
        (void)transcript::append_directional_segment_with_mode(*session, "listen", std::nullopt, kOriginal,
                                                               kTranslated);
    const auto size_at = fs::file_size(session->path);
    std::vector<double> us;
    us.reserve(100000);
    int since_trim = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto st =
            transcript::append_directional_segment_with_mode(*session, "listen", std::nullopt, kOriginal, kTranslated);
        const auto t1 = Clock::now();
        if (!st) state.SkipWithError(st.error().c_str());
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (++since_trim == 64) {
            state.PauseTiming();
            fs::resize_file(session->path, size_at);
            since_trim = 0;
            state.ResumeTiming();
        }
    }
    report(state, us);
    state.counters["file_kb"] = static_cast<double>(size_at) / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(Append)->ArgName("at")->Arg(10)->Arg(5000);

void Create(benchmark::State& state) {
    console::set_echo(false);
    const fs::path dir = temp_dir();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto s = transcript::create_session(dir, "en", "zh", "en");
        const auto t1 = Clock::now();
        if (!s) state.SkipWithError(s.error().c_str());
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        state.PauseTiming();
        fs::remove(s->path);  // keeps the name free: no collision probing
        state.ResumeTiming();
    }
    report(state, us);
    fs::remove_all(dir);
}
BENCHMARK(Create);

void Close(benchmark::State& state) {
    console::set_echo(false);
    const fs::path dir = temp_dir();
    auto session = transcript::create_session(dir, "en", "zh", "en");
    const auto size_at = fs::file_size(session->path);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto st = transcript::close_session(*session);
        const auto t1 = Clock::now();
        if (!st) state.SkipWithError(st.error().c_str());
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        state.PauseTiming();
        fs::resize_file(session->path, size_at);
        state.ResumeTiming();
    }
    report(state, us);
    fs::remove_all(dir);
}
BENCHMARK(Close);

}  // namespace

BENCHMARK_MAIN();
