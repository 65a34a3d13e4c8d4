// The renderer helper's hot paths: one 480-frame stereo render callback, the
// stream resampler per audio second, VRAUDIO2 encode and decode per 4096-value
// chunk, and the render path's allocations (reported as a counter).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>
#include <vector>

#include "audio_platform/macos/renderer_playback.h"
#include "audio_platform/macos/renderer_protocol.h"
#include "support/fd.h"

void alloc_counting(bool on);
std::size_t alloc_count();

namespace {
using namespace parlanto::audio_platform::macos::renderer;

constexpr std::size_t kCallback = 960;  // 480 stereo frames

// A stream playback whose ring is kept topped up between iterations.
void BM_FillOutputStream(benchmark::State& st) {
    SharedState shared;
    EventQueue events;
    auto halves = pcm_queue::make(kStreamRingSamples);
    ActiveAudio a;
    a.playback_id = 1;
    a.sample_rate = 48000;
    a.channels = 2;
    a.queue.emplace(std::move(halves.queue));
    shared.state.active = std::move(a);
    std::vector<float> refill(kCallback * 50, 0.25f);
    std::vector<float> buf(kCallback);
    std::size_t allocations = 0;
    std::size_t n = 0;
    for (auto _ : st) {
        if (n++ % 50 == 0) {
            st.PauseTiming();
            halves.ingress.prefill(refill);
            while (events.next_for(std::chrono::milliseconds(0))) {}
            st.ResumeTiming();
        }
        alloc_counting(true);
        render(shared, buf.data(), buf.size(), events);
        alloc_counting(false);
        allocations += alloc_count();
        benchmark::DoNotOptimize(buf.data());
    }
    st.counters["allocations"] = double(allocations);
    st.SetItemsProcessed(std::int64_t(st.iterations()) * kCallback);
}
BENCHMARK(BM_FillOutputStream);

// 24 kHz mono to 48 kHz stereo, one second per iteration in 4096-value chunks.
void BM_ResamplerPerSecond(benchmark::State& st) {
    std::vector<float> chunk(4096, 0.1f);
    for (auto _ : st) {
        StreamResampler r{1, 2, 0, 24000, 48000};
        for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(r.convert(chunk));
    }
}
BENCHMARK(BM_ResamplerPerSecond);

void BM_EncodeChunk(benchmark::State& st) {
    std::vector<float> chunk(4096, 0.1f);
    std::vector<std::uint8_t> out;
    for (auto _ : st) {
        encode_stream_frame(out, 7, 24000, 1, chunk, 3, false);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(out.size()));
}
BENCHMARK(BM_EncodeChunk);

// Decode through a socket, as the helper reads it.
void BM_DecodeChunk(benchmark::State& st) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    int size = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::vector<float> chunk(4096, 0.1f);
    std::vector<std::uint8_t> bytes;
    encode_stream_frame(bytes, 7, 24000, 1, chunk, 3, false);
    PcmFrame f;
    for (auto _ : st) {
        st.PauseTiming();
        (void)parlanto::support::write_all(fds[0], bytes.data(), bytes.size());
        st.ResumeTiming();
        benchmark::DoNotOptimize(read_frame(fds[1], f));
    }
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_DecodeChunk);

}  // namespace

BENCHMARK_MAIN();
