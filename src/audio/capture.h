#pragma once
// The capture contract every audio input of the application goes through, and
// what the sources share: the frame hand-over, the sample conversion and the
// check for virtual microphones. The sources themselves (meeting audio through
// a process tap, a microphone) belong to the audio host (audio/host.h).
//
// A source is started with a CaptureConfig, the sending end of a bounded queue
// of CapturedFrame and a shared stop flag; it answers a CaptureHandle that
// keeps it running, with the sample rate and channel count of every frame it
// will deliver. Frames go from the source's real-time callback straight into
// the queue through capture::forward_capture_frame, which never waits: a full
// queue drops the frame (counted), a closed queue raises the stop flag.
//
// Real-time path: a source's callback takes its sample block from a pool made
// when the capture starts (audio/sample_pool.h), so it neither allocates nor
// locks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture_observation.h"
#include "audio/sample_pool.h"
#include "runtime/realtime_queue.h"
#include "support/result.h"

namespace parlanto::audio {

// One item of the capture queue.
struct CapturedFrame {
    std::optional<std::uint64_t> stamp;  // production stamp of synthetic frames; sources leave it empty
    Samples samples;                     // interleaved at the reported channel count
    Instant arrival{};                   // when the source's callback received the block
    std::uint64_t sequence = 0;          // 1 for the first frame, +1 per frame (dropped ones too)
    std::uint64_t sample_offset = 0;     // values delivered before this frame
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The bounded capture queue: one producer (the source's callback), one
// consumer. Dropping either end closes the queue; the consumer still drains
// what is left after the sender is gone.
class FrameSender;
class FrameReceiver;
std::pair<FrameSender, FrameReceiver> frame_queue(std::size_t capacity);

enum class TrySendResult { Sent, Full, Closed };

class FrameSender {
public:
    FrameSender() = default;
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&& other) noexcept;
    ~FrameSender();
    // Real-time safe: never waits, locks or allocates.
    TrySendResult try_send(CapturedFrame&& frame) noexcept;
    bool is_closed() const noexcept { return !q_ || q_->closed(); }
    std::size_t capacity() const noexcept { return capacity_; }
    explicit operator bool() const noexcept { return q_ != nullptr; }

private:
    friend std::pair<FrameSender, FrameReceiver> frame_queue(std::size_t);
    std::shared_ptr<runtime::RealtimeQueue<CapturedFrame>> q_;
    std::size_t capacity_ = 0;
};

class FrameReceiver {
public:
    FrameReceiver() = default;
    FrameReceiver(FrameReceiver&& other) noexcept : q_(std::move(other.q_)), peeked_(std::move(other.peeked_)) {}
    FrameReceiver& operator=(FrameReceiver&& other) noexcept;
    ~FrameReceiver();
    std::optional<CapturedFrame> try_recv();
    // Waits up to `timeout`; nullopt on time-out or when closed and drained.
    std::optional<CapturedFrame> recv_timeout(std::chrono::milliseconds timeout);
    // The sender is gone (or the queue was closed) and nothing is left.
    bool closed_and_drained();
    int wake_fd() const { return q_ ? q_->wake_fd() : -1; }
    void close();

private:
    friend std::pair<FrameSender, FrameReceiver> frame_queue(std::size_t);
    std::shared_ptr<runtime::RealtimeQueue<CapturedFrame>> q_;
    std::optional<CapturedFrame> peeked_;  // taken by closed_and_drained, handed out next
};

// Frames dropped because the queue was full; reports on destruction.
class DroppedFrameCounter {
public:
    explicit DroppedFrameCounter(std::string label) : label_(std::move(label)) {}
    ~DroppedFrameCounter();
    DroppedFrameCounter(const DroppedFrameCounter&) = delete;
    DroppedFrameCounter& operator=(const DroppedFrameCounter&) = delete;
    void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    const std::string& label() const { return label_; }

private:
    std::string label_;
    std::atomic<std::uint64_t> count_{0};
};

struct CaptureConfig {
    std::optional<std::string> device;  // microphone: exact device name, absent = default input
    CaptureObservation observation;
    bool mono = false;  // microphone: average the channels of each sample frame
};

// How a device whose name cannot be read is named in lists and lines.
inline constexpr const char* kUnknownDeviceName = "Unknown";

struct CaptureDevice {
    std::string id;
    std::string name;
    bool operator==(const CaptureDevice&) const = default;
};

// What keeps a capture alive: a microphone stream or a process-tap session.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    virtual bool is_process_tap() const { return false; }
    // Process-tap sessions poll their exit monitor here; microphones have none.
    virtual std::optional<Error> runtime_error() { return std::nullopt; }
};

class CaptureHandle {
public:
    CaptureHandle() = default;
    explicit CaptureHandle(std::unique_ptr<CaptureSession> session) : session_(std::move(session)) {}
    bool is_process_tap() const { return session_ && session_->is_process_tap(); }
    std::optional<Error> runtime_error() { return session_ ? session_->runtime_error() : std::nullopt; }
    template <class T>
    T* as() const {
        return dynamic_cast<T*>(session_.get());
    }
    void reset() { session_.reset(); }
    explicit operator bool() const { return session_ != nullptr; }

private:
    std::unique_ptr<CaptureSession> session_;
};

struct StartedCapture {
    CaptureHandle handle;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    virtual Result<StartedCapture> start(CaptureConfig config, FrameSender frames, StopFlag stop) = 0;
    virtual std::vector<CaptureDevice> list_devices() = 0;
};

namespace capture {

// The microphone's rate ceiling when the remote client configuration names none.
inline constexpr std::uint32_t kDefaultMaxRate = 48000;

// Hands one frame to the queue without waiting and records it.
ForwardOutcome forward_capture_frame(FrameSender& frames, CapturedFrame&& frame, std::atomic<bool>& stop,
                                     DroppedFrameCounter& dropped, const CaptureObservation& observation) noexcept;

// The application's own virtual microphone and other known virtual microphones.
bool is_app_virtual_microphone_name(std::string_view name);

// Conversion of one block to 32-bit float (mono: average of each whole sample
// frame, an incomplete trailing frame dropped).
std::vector<float> convert_input_samples(std::span<const float> samples, std::uint16_t channels, bool mono);
std::vector<float> convert_input_samples(std::span<const std::int16_t> samples, std::uint16_t channels, bool mono);
std::vector<float> convert_input_samples(std::span<const std::uint16_t> samples, std::uint16_t channels, bool mono);
// The same into `out` (room for samples.size() values); returns the count.
std::size_t convert_input_samples_into(std::span<const float> samples, std::uint16_t channels, bool mono,
                                       float* out) noexcept;
std::size_t convert_input_samples_into(std::span<const std::int16_t> samples, std::uint16_t channels, bool mono,
                                       float* out) noexcept;
std::size_t convert_input_samples_into(std::span<const std::uint16_t> samples, std::uint16_t channels, bool mono,
                                       float* out) noexcept;

}  // namespace capture

}  // namespace parlanto::audio
