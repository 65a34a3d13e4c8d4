// Cost per item of the runtime's hand-over paths, and the allocations made
// while pushing into the real-time queue (which must stay at zero).
//
// Build without sanitizers (they replace the allocator):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench runtime_bench
//   build-bench/bench/runtime/runtime_bench
#include "runtime/channel.h"
#include "runtime/realtime_queue.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

// ---- allocation counting: every global operator new in this binary ----

namespace {
// Thread-local, so a count covers only the thread that set the flag; a consumer thread running at
// the same time adds nothing to the producer's figure.
thread_local bool t_counting = false;
// This total is not reset between benchmarks. Each benchmark that reports it reads it before its
// loop and subtracts that reading afterwards.
std::atomic<std::uint64_t> g_counted_allocs{0};

// Shared by the replaced operator new forms below. A size of 0 is raised to 1, because malloc(0)
// may return null and that would be taken for a failure. Both branches give memory that free()
// accepts, which is why each operator delete below can simply call it.
void* counted_alloc(std::size_t n, std::size_t align = 0) {
    if (t_counting) g_counted_allocs.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    if (align > alignof(std::max_align_t)) {
        // posix_memalign reports failure through its return value and need not leave p null, so p
        // is cleared here for the check below.
        if (::posix_memalign(&p, align, n ? n : 1) != 0) p = nullptr;
    } else {
        p = std::malloc(n ? n : 1);
    }
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
// The nothrow form has to report failure as null, so the bad_alloc from counted_alloc is caught
// here; letting it out of a noexcept function would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace rt = parlanto::runtime;
using namespace std::chrono_literals;

namespace {

// A captured audio frame: 10 ms of stereo at 48 kHz, owning its buffer.
struct Frame {
    std::vector<float> samples;
    std::uint64_t host_time = 0;
};

// 480 sample frames times 2 channels gives the 960 floats.
Frame make_frame() { return Frame{std::vector<float>(960, 0.25f), 0}; }

// ---- real-time queue ----

void BM_RealtimeQueue_PushPop(benchmark::State& state) {
    rt::RealtimeQueue<Frame> q(64);
    Frame frame = make_frame();
    // Taken after the queue and the frame are built, so their own allocations stay out of the
    // difference.
    std::uint64_t before = g_counted_allocs.load();
    for (auto _ : state) {
        // The flag is raised for the push alone; the pop and the move back into frame are timed
        // but not counted.
        t_counting = true;
        auto r = q.try_push(std::move(frame));
        t_counting = false;
        benchmark::DoNotOptimize(r);
        // The pop is dereferenced unchecked: one thread pushes one frame and takes it out again,
        // so the queue never holds more than one of its 64.
        frame = std::move(*q.try_pop());  // the consumer hands the buffer back
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["push_allocs"] = benchmark::Counter(static_cast<double>(g_counted_allocs.load() - before));
}
BENCHMARK(BM_RealtimeQueue_PushPop);

// Distribution of single push costs while a consumer drains on its thread.
void BM_RealtimeQueue_PushLatency(benchmark::State& state) {
    // Equal to the fixed iteration count at the registration, so each prepared frame is pushed
    // once. A second lap would push frames whose buffers had already been moved away.
    constexpr std::size_t kSamples = 1 << 16;
    rt::RealtimeQueue<Frame> q(1024);
    std::atomic<bool> stop{false};
    // The stop flag is looked at between pops, and a pop waits at most 5 ms, so the join below is
    // not held up for long on an empty queue.
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) (void)q.pop_wait(5ms);
    });
    std::vector<Frame> frames;
    frames.reserve(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) frames.push_back(make_frame());
    std::vector<double> ns;
    ns.reserve(kSamples);
    std::uint64_t before = g_counted_allocs.load();
    std::size_t i = 0;
    for (auto _ : state) {
        // The interval between the two clock readings also takes in the two flag writes, so each
        // sample is slightly more than the bare push.
        auto t0 = std::chrono::steady_clock::now();
        t_counting = true;
        auto r = q.try_push(std::move(frames[i % kSamples]));
        t_counting = false;
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        if (ns.size() < kSamples) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        if (r != rt::PushResult::Ok) frames[i % kSamples] = make_frame();  // keep a buffer to push
        ++i;
    }
    state.counters["push_allocs"] = benchmark::Counter(static_cast<double>(g_counted_allocs.load() - before));
    stop = true;
    consumer.join();
    std::sort(ns.begin(), ns.end());
    // Nearest lower rank in the sorted samples: with 65536 of them, p95 is index 0.95 * 65535 =
    // 62258.25, cut to 62258. An empty set gives 0.
    auto pct = [&](double p) { return ns.empty() ? 0.0 : ns[static_cast<std::size_t>(p * (ns.size() - 1))]; };
    state.counters["p50_ns"] = pct(0.50);
    state.counters["p95_ns"] = pct(0.95);
    state.counters["p99_ns"] = pct(0.99);
    state.counters["dropped"] = static_cast<double>(q.dropped());
}
BENCHMARK(BM_RealtimeQueue_PushLatency)->Iterations(1 << 16);

void BM_RealtimeQueue_CrossThread(benchmark::State& state) {
    constexpr int kBatch = 10000;
    for (auto _ : state) {
        // Queue and consumer thread are made anew for each iteration, because close() ends their
        // use; thread start and join are therefore part of the time, spread over 10000 items.
        rt::RealtimeQueue<std::uint64_t> q(256);
        std::thread consumer([&] {
            // closed() is asked only after a pop came back empty, so a timeout on an open queue
            // does not end the consumer.
            while (q.pop_wait(1s) || !q.closed()) {}
        });
        // The batch is far larger than the 256 slots, so a full queue is expected; the push is
        // retried with a fresh copy of i until there is room.
        for (std::uint64_t i = 0; i < kBatch; ++i)
            while (q.try_push(std::uint64_t{i}) == rt::PushResult::Full) std::this_thread::yield();
        q.close();
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
// Wall time is used because much of the work runs on another thread, which the main thread's CPU
// time would leave out.
BENCHMARK(BM_RealtimeQueue_CrossThread)->UseRealTime();

// ---- channel ----

void BM_Channel_TrySendReceive(benchmark::State& state) {
    rt::Channel<Frame> ch(64);
    Frame frame = make_frame();
    for (auto _ : state) {
        auto r = ch.try_send(std::move(frame));
        benchmark::DoNotOptimize(r);
        frame = std::move(*ch.try_receive());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Channel_TrySendReceive);

// Task to task through the runtime: a producer task streams a batch into a
// bounded channel, a consumer task drains it.
void BM_Channel_TaskToTask(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr int kBatch = 20000;
    // Built once outside the loop, so starting the runtime's threads is not measured.
    rt::Runtime runtime(rt::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
    for (auto _ : state) {
        auto [tx, rx] = rt::make_channel<std::uint64_t>(capacity);
        // The sender is passed as a parameter, not captured: parameters live in the coroutine's
        // own frame, while captures would die with the temporary lambda at the end of this
        // statement.
        runtime.spawn([](rt::Sender<std::uint64_t> tx) -> rt::Task<void> {
            for (std::uint64_t i = 0; i < kBatch; ++i) co_await tx.send(i);
        }(std::move(tx)));
        // There is no explicit close. The sender belongs to the producer coroutine and goes away
        // with it, which is what lets this receive loop finish.
        auto n = runtime.block_on([](rt::Receiver<std::uint64_t> rx) -> rt::Task<std::uint64_t> {
            std::uint64_t n = 0;
            while (co_await rx.receive()) ++n;
            co_return n;
        }(std::move(rx)));
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
// Capacity 1 leaves room for a single waiting value, while 64 lets the producer run ahead of the
// consumer.
BENCHMARK(BM_Channel_TaskToTask)->Arg(1)->Arg(64)->UseRealTime();

// Plain thread to plain thread with the blocking calls.
void BM_Channel_ThreadToThread(benchmark::State& state) {
    constexpr int kBatch = 20000;
    for (auto _ : state) {
        rt::Channel<std::uint64_t> ch(64);
        std::thread producer([&] {
            for (std::uint64_t i = 0; i < kBatch; ++i) ch.blocking_send(std::uint64_t{i});
            ch.close();
        });
        std::uint64_t n = 0;
        while (ch.blocking_receive(1s)) ++n;
        // The producer uses ch by reference, so it must be joined before ch goes out of scope.
        producer.join();
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Channel_ThreadToThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
