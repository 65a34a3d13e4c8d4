#pragma once
// The first half of a pipeline's road after capture: each captured frame is
// reduced to mono, brought to the recognition rate (16 kHz), passed through an
// RMS voice-activity gate and handed to recognition without ever waiting. A
// full recognition queue drops the frame; capture is never blocked.
//
// The helpers (downmix, resampling, the non-blocking send) are shared with the
// speak direction's forwarders.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "audio/capture.h"
#include "infra/asr/asr.h"
#include "realtime/core/forward_timing.h"
#include "realtime/core/pipeline_role.h"
#include "realtime/core/processing_gate.h"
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
    bool usable() const { return sd_.has_value(); }
    runtime::Task<void> readable();
    // Clears the descriptor's count (it is non-blocking).
    void reset();
    // Waits for the next frame's wake (a brief poll without a descriptor) or
    // the stop signal; true when the stop came first.
    runtime::Task<bool> next_or_stop(runtime::WatchReceiver<bool>& stop);

private:
    std::optional<boost::asio::posix::stream_descriptor> sd_;
};

// ---- the listen forwarder ----

// The voice-activity settings and the debug switch, read once at start.
struct ForwardSettings {
    float entry_threshold = 0.001f;
    float exit_threshold = 0.0001f;
    std::uint64_t hangover = 100;
    bool debug = false;

    // From the remote client configuration.
    static ForwardSettings from_client_config();
};

// What happened to one frame.
enum class ForwardStep { Inactive, Empty, VadSkipped, Sent, Dropped };

// The per-frame work of the listen forwarder and its counters; forward_task
// drives it. Owned by one task.
class ListenForwarder {
public:
    ListenForwarder(ForwardSettings settings, std::uint32_t capture_rate, std::uint16_t capture_channels,
                    std::uint32_t asr_rate, PipelineRole role, std::string session_id);

    ForwardStep process(const audio::CapturedFrame& frame, const ListenProcessingGate& gate, std::atomic<bool>& vad_speech,
                        const AsrAudioSender& out);

    // The "asr_send" record's object, and its "[capture-timing] {}" line.
    nlohmann::json asr_send_json() const;
    void report() const;

    std::uint64_t received() const { return received_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t empty() const { return empty_; }
    std::uint64_t vad_skipped() const { return vad_skipped_; }
    bool in_speech() const { return in_speech_; }
    const CaptureForwardTiming& timing() const { return timing_; }

private:
    ForwardSettings settings_;
    std::uint32_t capture_rate_;
    std::uint16_t capture_channels_;
    std::uint32_t asr_rate_;
    PipelineRole role_;
    std::string session_id_;
    CaptureForwardTiming timing_;
    ResampleCarry carry_;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t empty_ = 0;
    std::uint64_t vad_skipped_ = 0;
    std::uint64_t silent_with_audio_ = 0;
    bool in_speech_ = true;
    std::uint64_t quiet_frames_ = 0;
};

// The listen forwarder task: takes captured frames until the stop signal
// changes or the capture queue closes, then prints its records. It waits on
// the capture queue's wake descriptor and the stop signal together.
runtime::Task<void> forward_task(audio::FrameReceiver frames, AsrAudioSender asr_tx, ListenProcessingGate gate,
                                 VadSpeech vad_speech, audio::CaptureObservation observation,
                                 runtime::WatchReceiver<bool> stop, std::uint32_t capture_rate,
                                 std::uint16_t capture_channels, std::uint32_t asr_rate, PipelineRole role);

// The same with explicit settings (benchmarks, tests).
runtime::Task<void> forward_task_with(ForwardSettings settings, audio::FrameReceiver frames, AsrAudioSender asr_tx,
                                      ListenProcessingGate gate, VadSpeech vad_speech,
                                      audio::CaptureObservation observation, runtime::WatchReceiver<bool> stop,
                                      std::uint32_t capture_rate, std::uint16_t capture_channels,
                                      std::uint32_t asr_rate, PipelineRole role);

}  // namespace parlanto::realtime
