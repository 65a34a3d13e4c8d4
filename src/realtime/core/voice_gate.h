#pragma once
// The RMS voice gate of the forwarders and the stamp every forwarded frame
// carries to recognition.
//
// The gate starts open. An open gate closes after `hangover_frames` quiet
// frames in a row (RMS below the exit threshold); a closed gate opens again
// on a frame at or above the entry threshold. The listen forwarder sends only
// what the open gate lets through; the speak forwarders send everything and
// use the gate to tell speech from silence.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "infra/asr/asr.h"
#include "realtime/core/pipeline_settings.h"

namespace parlanto::realtime {

// Root mean square of a block (0 for an empty block).
float rms_of(std::span<const float> block);

// What the gate made of one frame.
struct VoiceGateStep {
    bool open = false;     // the frame belongs to speech (the gate was open or opened on it)
    bool entered = false;  // the frame opened a closed gate
    bool closed = false;   // the frame was the last quiet one of the hangover: the gate closes after it

    // Speech for the speak direction's silence accounting.
    bool speech() const { return open && !closed; }
};

class VoiceGate {
public:
    explicit VoiceGate(VoiceGateSettings settings) : settings_(settings) {}

    VoiceGateStep step(float rms);

    bool in_speech() const { return in_speech_; }
    const VoiceGateSettings& settings() const { return settings_; }

private:
    VoiceGateSettings settings_;
    bool in_speech_ = true;
    std::uint64_t quiet_frames_ = 0;
};

// A recognition frame of `samples` carrying where it came from: the captured
// frame's stamp, sequence and offset, the capture format and both instants.
infra::asr::AsrAudioFrame stamp_asr_frame(std::vector<float> samples, const audio::CapturedFrame& frame,
                                          const std::string& session_id, std::uint32_t source_rate,
                                          std::uint16_t source_channels, audio::Instant forwarded_at);

}  // namespace parlanto::realtime
