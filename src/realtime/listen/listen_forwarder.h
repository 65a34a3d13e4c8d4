#pragma once
// The listen forwarder: each captured frame of the meeting is reduced to mono,
// brought to the recognition rate (16 kHz), passed through the RMS voice gate
// and handed to recognition without ever waiting. A full recognition queue
// drops the frame; capture is never blocked. While the processing gate is
// closed frames are only counted.
#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "realtime/core/forward_timing.h"
#include "realtime/core/frame_forwarding.h"
#include "realtime/core/pipeline_role.h"
#include "realtime/core/pipeline_settings.h"
#include "realtime/core/processing_gate.h"
#include "realtime/core/voice_gate.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace parlanto::realtime {

// ---- the listen forwarder ----

// The voice gate and the debug switch, fixed at start.
struct ForwardSettings {
    VoiceGateSettings gate;
    bool debug = false;

    static ForwardSettings from(const PipelineSettings& settings) {
        return {settings.voice_gate, settings.debug_forward_stats};
    }
};

// What happened to one frame.
enum class ForwardStep { Inactive, Empty, VadSkipped, Sent, Dropped };

// The per-frame work of the listen forwarder and its counters; forward_task
// drives it. Owned by one task.
class ListenForwarder {
public:
    ListenForwarder(ForwardSettings settings, std::uint32_t capture_rate, std::uint16_t capture_channels,
                    std::uint32_t asr_rate, PipelineRole role, std::string session_id);

    ForwardStep process(const audio::CapturedFrame& frame, const ListenProcessingGate& gate,
                        std::atomic<bool>& vad_speech, const AsrAudioSender& out);

    // The "asr_send" record's object, and its "[capture-timing] {}" line.
    nlohmann::json asr_send_json() const;
    void report() const;

    std::uint64_t received() const { return received_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t empty() const { return empty_; }
    std::uint64_t vad_skipped() const { return vad_skipped_; }
    bool in_speech() const { return gate_.in_speech(); }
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
    VoiceGate gate_;
};

// The listen forwarder task: takes captured frames until the stop signal
// changes or the capture queue closes, then prints its records. It waits on
// the capture queue's wake descriptor and the stop signal together.
runtime::Task<void> forward_task(ForwardSettings settings, audio::FrameReceiver frames, AsrAudioSender asr_tx,
                                 ListenProcessingGate gate, VadSpeech vad_speech, audio::CaptureObservation observation,
                                 runtime::WatchReceiver<bool> stop, std::uint32_t capture_rate,
                                 std::uint16_t capture_channels, std::uint32_t asr_rate, PipelineRole role);

}  // namespace parlanto::realtime
