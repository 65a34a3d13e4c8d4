#pragma once
// The shared road from capture to recognition: each captured frame is reduced
// to mono, brought to the recognition rate (16 kHz) and handed to recognition
// without ever waiting; a full recognition queue drops the frame, capture is
// never blocked. Both directions' forwarders and push-to-talk use these.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "infra/asr/asr.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace parlanto::realtime {

using infra::asr::AsrAudioFrame;
using AsrAudioSender = runtime::Sender<AsrAudioFrame>;
using VadSpeech = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::uint32_t kAsrRate = 16000;

// ---- downmix ----

struct DownmixDecision {
    enum class Kind { Mono, Silence, SelectChannel, AverageActive };
    Kind kind = Kind::Mono;
    std::size_t value = 0;  // channel index (SelectChannel) or channel count (AverageActive)

    // "Mono", "Silence", "SelectChannel(1)", "AverageActive(2)".
    std::string text() const;
    bool operator==(const DownmixDecision&) const = default;
};

struct DownmixOutput {
    std::vector<float> samples;
    DownmixDecision decision;
    std::optional<float> correlation;  // channels 0 and 1, in -1..1
    float left_rms = 0.0f;
    float right_rms = 0.0f;
    float left_peak = 0.0f;
    float right_peak = 0.0f;
    float gain = 1.0f;
};

// Interleaved samples at `channels` → one mono block. Pure.
DownmixOutput downmix_for_asr(std::span<const float> samples, std::uint16_t channels);

// ---- resampling ----

// What one stream's resampler keeps between calls: the inputs of an open
// averaging window (rates at or above the target), or the interpolation
// position and the last input value (rates below the target).
struct ResampleCarry {
    std::vector<float> buffer;
    double position = 0.0;
    std::optional<float> last;

    std::size_t leftover() const { return buffer.size(); }
};

// Mono samples at `source_rate` → mono samples at `target_rate`. From a
// higher rate every output is the mean of the inputs of its window (windows of
// source/target inputs, continued across calls through the carry); from a
// lower rate the output is interpolated linearly between neighbouring inputs,
// so the stream keeps its speed. Equal rates copy and leave the carry alone.
std::vector<float> resample_to_mono_rate(std::span<const float> samples, std::uint32_t source_rate,
                                         std::uint32_t target_rate, ResampleCarry& carry);

// ---- the non-blocking send ----

enum class TrySendOutcome { Sent, Full, Closed };

// Never waits; on Full or Closed the frame is discarded.
TrySendOutcome try_send_asr_frame(const AsrAudioSender& sender, AsrAudioFrame frame);

// ---- waiting for captured frames ----

// The capture queue's wake descriptor as an awaitable. The queue keeps its
// own descriptor; this one is a duplicate the runtime can wait on.
class FrameWake {
public:
    FrameWake(const boost::asio::any_io_executor& ex, int fd);
    ~FrameWake();
    FrameWake(const FrameWake&) = delete;
    FrameWake& operator=(const FrameWake&) = delete;
    bool usable() const { return link_ != nullptr; }
    // Waits for the next frame's wake (a brief poll without a descriptor) or
    // the stop signal, and clears the descriptor's count; true when the stop
    // came first. Give it the same stop signal on every call.
    runtime::Task<bool> next_or_stop(runtime::WatchReceiver<bool>& stop);

private:
    struct Link;
    std::shared_ptr<Link> link_;
};

}  // namespace parlanto::realtime
