/*
 * Runs one capture source from start to release on a single thread. The outcome of the start goes
 * out through args.ready, and a later runtime error of a process tap through args.failure, which
 * also ends the loop. A spawned thread is detached, so its end is seen through the shared finished
 * flag, which is set on the failed start as well.
 */
#include "realtime/core/capture_thread.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "support/console.h"

namespace parlanto::realtime {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

void run_body(CaptureThreadArgs args, const std::shared_ptr<std::atomic<bool>>& finished) {
    ::pthread_setname_np(::pthread_self(), "capture");
    const auto name = role_name(args.role);
    // Copied now because args.config is moved into start, while the observation is needed again at
    // the very end.
    const audio::CaptureObservation observation = args.config.observation;
    auto started = args.capture->start(std::move(args.config), std::move(args.frames), args.capture_stop);
    if (!started) {
        console::error("[realtime:{}] capture start error: {}", name, started.error());
        args.ready.send(CaptureReady(std::in_place_index<1>, started.error()));
        if (finished) finished->store(true, std::memory_order_release);
        return;
    }
    console::out("[realtime:{}] capture started in thread, rate={}Hz, channels={}", name, started->sample_rate,
                 started->channels);
    args.ready.send(CaptureReady(std::in_place_index<0>, started->sample_rate, started->channels));

    audio::CaptureHandle& handle = started->handle;
    auto check_exit = [&]() -> bool {
        if (!handle.is_process_tap()) return false;
        if (auto error = handle.runtime_error()) {
            args.failure.send(std::move(*error));
            return true;
        }
        return false;
    };
    for (;;) {
        if (check_exit()) break;
        if (args.capture_stop->load(std::memory_order_acquire)) {
            // One last look, so an error that arose during the final sleep is still reported after
            // a stop.
            check_exit();
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    console::out("[realtime:{}] capture thread stopping", name);
    // The source is released before finished is set. The release store pairs with the acquire load
    // in CaptureThreadHandle::finished, so whoever reads true knows the source is gone.
    handle.reset();
    observation.report_source();
    if (finished) finished->store(true, std::memory_order_release);
}

}  // namespace

void run_capture_thread(CaptureThreadArgs args) { run_body(std::move(args), nullptr); }

Result<CaptureThreadHandle> spawn_capture_thread(CaptureThreadArgs args) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        // The lambda is mutable because args, which holds a unique_ptr, is moved in and then moved
        // out again.
        std::thread t([args = std::move(args), finished]() mutable { run_body(std::move(args), finished); });
        t.detach();
    } catch (const std::system_error& e) {
        return err(e.what());
    }
    return CaptureThreadHandle(finished);
}

}  // namespace parlanto::realtime
