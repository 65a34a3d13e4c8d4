#pragma once
// The capture thread of a pipeline: an ordinary operating-system thread that
// opens the capture source, reports its rate and channel count once, then
// polls the stop flag and the source's exit monitor every 100 ms. Frames go
// from the source's real-time callback straight into the captured-frame queue;
// this thread only keeps the source alive and releases it at the end. It is
// never joined: it ends by itself once `capture_stop` is set.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "audio/capture.h"
#include "realtime/core/pipeline_role.h"
#include "runtime/oneshot.h"
#include "support/result.h"

namespace parlanto::realtime {

// The ready report: (sample rate, channel count) or the source's start error.
using CaptureReady = std::variant<std::pair<std::uint32_t, std::uint16_t>, Error>;

struct CaptureThreadArgs {
    std::unique_ptr<audio::AudioCapture> capture;
    audio::CaptureConfig config;
    audio::FrameSender frames;
    audio::StopFlag capture_stop;
    PipelineRole role = PipelineRole::Listen;
    runtime::OneShotSender<CaptureReady> ready;
    runtime::OneShotSender<Error> failure;
};

// Tells whether a detached capture thread has ended (it released its source).
class CaptureThreadHandle {
public:
    CaptureThreadHandle() = default;
    explicit CaptureThreadHandle(std::shared_ptr<std::atomic<bool>> finished) : finished_(std::move(finished)) {}
    bool finished() const { return !finished_ || finished_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> finished_;
};

// The thread's body (runs on the calling thread).
void run_capture_thread(CaptureThreadArgs args);

// Starts the body on a new, detached thread; the system's error text when
// no thread can be made.
Result<CaptureThreadHandle> spawn_capture_thread(CaptureThreadArgs args);

}  // namespace parlanto::realtime
