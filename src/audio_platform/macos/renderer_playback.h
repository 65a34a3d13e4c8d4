#pragma once
// Inside the renderer helper: the one playback being rendered, the stream
// ring that feeds it, the render callback that consumes it, and the HAL
// output it plays on.
//
// The render callback runs on the audio thread. It takes the state lock only
// with try_lock (silence otherwise), allocates nothing, and hands its events
// (started, bufferStats, completed) to a lock-free queue. Every event made
// while the state lock is held goes through that queue, so it always has one
// producer at a time; events made elsewhere go through a bounded queue of 32.
// The event writer serves both in the order the events were made.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "audio_platform/macos/output_devices.h"
#include "audio_platform/macos/output_unit.h"
#include "audio_platform/macos/renderer_protocol.h"
#include "runtime/realtime_queue.h"
#include "support/result.h"

namespace parlanto::audio_platform::macos::renderer {

inline constexpr std::size_t kStreamRingSamples = 192'000;
inline constexpr std::size_t kEventQueueCapacity = 32;

// The render-callback statistics. The helper keeps them switched off, so a
// snapshot reads `enabled` false with every counter 0.
class CallbackObservation {
public:
    CallbackStats snapshot() const noexcept { return CallbackStats{}; }
};

// An event made under the state lock, as a fixed-size record.
struct FixedEvent {
    enum class Kind : std::uint8_t { Started, BufferStats, Completed, Interrupted };
    Kind kind = Kind::Completed;
    std::uint64_t playback_id = 0;
    // started
    std::uint64_t native_at_unix_ms = 0;
    std::uint64_t native_monotonic_ns = 0;
    CallbackStats callback_stats;
    // bufferStats
    std::uint64_t underruns = 0;
    std::uint64_t missing_samples = 0;
    std::optional<std::uint64_t> min_samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::array<BufferGap, kMaxGapsListed> gaps{};
    std::size_t gap_count = 0;
    std::uint64_t gaps_truncated = 0;
    std::optional<std::uint64_t> last_append_sample;
    std::optional<std::uint64_t> finish_sample;
    std::uint64_t append_backpressure_ms = 0;
    std::uint64_t append_backpressure_retries = 0;

    RendererEvent to_event() const;
};

// The helper's event queue: many producers, one consumer (the event writer).
class EventQueue {
public:
    explicit EventQueue(std::size_t capacity = kEventQueueCapacity);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    // Waits for room; false once closed.
    bool send(RendererEvent e);
    // Never waits; false (the event is dropped) when full or closed.
    bool try_send(RendererEvent e);
    // For events made while the state lock is held (the render path among
    // them): lock-free, allocation-free; false when full or closed.
    bool try_send_locked(const FixedEvent& e) noexcept;
    // The next event in the order made; waits. nullopt once closed and empty.
    std::optional<RendererEvent> next();
    // Waits at most `timeout` (tests).
    std::optional<RendererEvent> next_for(std::chrono::milliseconds timeout);
    void close();

private:
    std::optional<RendererEvent> take(std::optional<std::chrono::steady_clock::time_point> deadline);

    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable room_;
    std::deque<std::pair<std::uint64_t, RendererEvent>> events_;
    bool closed_ = false;
    int efd_ = -1;
    struct Stamped {
        std::uint64_t seq;
        FixedEvent event;
    };
    runtime::RealtimeQueue<Stamped> locked_;
    std::optional<Stamped> locked_head_;  // consumer's look-ahead
    std::atomic<std::uint64_t> seq_{0};
};

// ---- the stream queue -----------------------------------------------------

namespace pcm_queue {

inline constexpr std::uint64_t kAbsent = ~std::uint64_t(0);

struct Shared {
    explicit Shared(std::size_t capacity) : ring(capacity) {}
    boost::lockfree::spsc_queue<float> ring;
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> last_append_sample{kAbsent};
    std::atomic<std::uint64_t> finish_sample{kAbsent};
    std::atomic<std::uint64_t> append_backpressure_ms{0};
    std::atomic<std::uint64_t> append_backpressure_retries{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> closed{false};
};

// The producing half; used by the audio reader only.
class Ingress {
public:
    explicit Ingress(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Appends one chunk: waits in 10 ms steps for ring room; dropped without
    // error once the playback is gone; "renderer stream sequence mismatch"
    // out of order or after the final chunk. `already_written` counts values
    // of this chunk that prefill() placed before.
    Status append(std::uint64_t sequence, bool final, std::span<const float> samples, std::size_t already_written = 0);
    // Writes what fits into the ring now; the count written.
    std::size_t prefill(std::span<const float> samples);
    Shared& shared() { return *shared_; }

private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t next_sequence_ = 0;
};

// The consuming half, held by the playback. Releasing it closes the queue.
class PcmQueue {
public:
    explicit PcmQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    PcmQueue(PcmQueue&&) = default;
    PcmQueue& operator=(PcmQueue&&) = default;
    ~PcmQueue() { close(); }
    void close() noexcept {
        if (shared_) shared_->closed.store(true, std::memory_order_release);
    }
    Shared& shared() const { return *shared_; }

private:
    std::shared_ptr<Shared> shared_;
};

struct Halves {
    Ingress ingress;
    PcmQueue queue;
};
Halves make(std::size_t capacity);

}  // namespace pcm_queue

// Zero-order hold from one rate and channel count to another; keeps its
// phase across chunks.
struct StreamResampler {
    std::size_t source_channels = 1;
    std::size_t target_channels = 1;
    std::uint64_t phase = 0;
    std::uint32_t source_rate = 0;
    std::uint32_t target_rate = 0;
    // "invalid streaming PCM samples" for a partial frame or a non-finite value.
    Result<std::vector<float>> convert(std::span<const float> samples);
};

// One-shot conversion of a whole utterance (zero-order hold).
std::vector<float> convert_whole(std::span<const float> samples, std::uint32_t source_rate,
                                 std::uint32_t source_channels, std::uint32_t target_rate,
                                 std::uint16_t target_channels);

// ---- the playback state ---------------------------------------------------

struct ActiveAudio {
    std::optional<std::uint64_t> min_samples;
    std::array<BufferGap, kMaxGapsListed> gaps{};
    std::size_t gap_count = 0;
    std::uint64_t underruns = 0;
    std::uint64_t missing_samples = 0;
    std::uint64_t position = 0;
    std::uint64_t gaps_truncated = 0;
    std::uint64_t append_backpressure_ms = 0;
    std::uint64_t append_backpressure_retries = 0;
    bool in_underrun = false;
    std::vector<float> pending;  // one-shot audio; pending_at is the next value
    std::size_t pending_at = 0;
    std::uint64_t playback_id = 0;
    std::optional<pcm_queue::PcmQueue> queue;  // streams only
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool started = false;
    bool source_finished = false;
};

struct RendererState {
    std::optional<ActiveAudio> active;
    std::shared_ptr<CallbackObservation> callback_observation = std::make_shared<CallbackObservation>();
    std::uint64_t last_playback_id = 0;
    bool paused = false;
    // A playback that ended in the render callback; freed later by a thread
    // that may free memory.
    std::optional<ActiveAudio> retired;
};

struct SharedState {
    std::mutex mu;
    RendererState state;
};

// The render callback's work, with the state lock held.
void fill_output(RendererState& state, float* buffer, std::size_t samples, EventQueue& events) noexcept;
// The render callback: try-lock, else silence.
void render(SharedState& shared, float* buffer, std::size_t samples, EventQueue& events) noexcept;
// Puts the "bufferStats" of a playback that ends (state lock held).
void report_buffer(const ActiveAudio& active, const CallbackObservation& observation, EventQueue& events) noexcept;
// Ends the active playback on "stop" or replacement: bufferStats, then
// interrupted (state lock held). The playback is released by the caller.
void end_interrupted(RendererState& state, EventQueue& events);
// Helper shutdown: no further stream starts, the active playback goes without events.
void clear_state_for_shutdown(SharedState& shared);

// The format an output runs at.
struct OutputFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// ---- the HAL output ---------------------------------------------------------

struct StartedOutput {
    core_audio::OutputAudioUnit unit;
    std::string device_name;
    std::uint32_t device_id = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Walks the output candidates for the requested name and starts the first
// device whose unit starts. "renderer has no CoreAudio output device", or
// "renderer could not start any CoreAudio output: {}" with every failure.
Result<StartedOutput> start_output(const std::shared_ptr<SharedState>& state, const std::shared_ptr<EventQueue>& events,
                                   const std::optional<std::string>& requested);

// Listens for changes of the system default output device ('dOut' on the
// system object). The callback runs on a notification thread and must only
// touch atomics. Dropping the listener removes it.
class DefaultOutputDeviceListener {
public:
    static Result<std::unique_ptr<DefaultOutputDeviceListener>> create(std::function<void()> callback);
    ~DefaultOutputDeviceListener();
    DefaultOutputDeviceListener(const DefaultOutputDeviceListener&) = delete;
    DefaultOutputDeviceListener& operator=(const DefaultOutputDeviceListener&) = delete;

private:
    explicit DefaultOutputDeviceListener(std::function<void()>* context) : context_(context) {}
    std::function<void()>* context_;
    bool removed_ = false;
};

// The running output and what decides whether it still fits.
struct RendererOutputRuntime {
    std::optional<core_audio::OutputAudioUnit> audio_unit;
    std::string device_name;
    std::uint32_t device_id = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::string> requested_output;
    std::unique_ptr<DefaultOutputDeviceListener> default_listener;
    std::shared_ptr<std::atomic<std::uint64_t>> default_output_changes =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t observed_default_output_changes = 0;
};

struct SharedOutput {
    std::mutex mu;
    RendererOutputRuntime runtime;
};

// Host monotonic nanoseconds (the application's "host_mach_absolute" clock).
std::uint64_t monotonic_ns();

// None, or Some("name") with the name quoted and escaped.
std::string debug_name(const std::optional<std::string>& name);

}  // namespace parlanto::audio_platform::macos::renderer
