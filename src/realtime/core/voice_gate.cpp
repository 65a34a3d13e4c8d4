/*
 * Measures frame loudness, tracks speech with a two-threshold gate and labels frames for
 * recognition. The gate carries state from one step to the next without locking, so each stream
 * needs its own gate, fed in capture order.
 */
#include "realtime/core/voice_gate.h"

#include <cmath>

namespace parlanto::realtime {

float rms_of(std::span<const float> block) {
    // Avoids 0/0: a NaN is below no threshold and would open a closed gate.
    if (block.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : block) sum += x * x;
    return std::sqrt(sum / static_cast<float>(block.size()));
}

VoiceGateStep VoiceGate::step(float rms) {
    VoiceGateStep out;
    if (!in_speech_) {
        if (rms < settings_.entry_threshold) return out;
        in_speech_ = true;
        quiet_frames_ = 0;
        out.entered = true;
    }
    out.open = true;
    if (rms < settings_.exit_threshold) {
        // With a hangover of 3, the third quiet frame in a row still counts as open but also
        // reports closed; a fourth is not open.
        if (++quiet_frames_ >= settings_.hangover_frames) {
            in_speech_ = false;
            quiet_frames_ = 0;
            out.closed = true;
        }
    } else {
        quiet_frames_ = 0;
    }
    return out;
}

infra::asr::AsrAudioFrame stamp_asr_frame(std::vector<float> samples, const audio::CapturedFrame& frame,
                                          const std::string& session_id, std::uint32_t source_rate,
                                          std::uint16_t source_channels, audio::Instant forwarded_at) {
    infra::asr::AsrAudioFrame out;
    out.samples = std::move(samples);
    infra::asr::AsrFrameSource source;
    source.session_id = session_id;
    source.input_id = frame.stamp;
    source.sequence = frame.sequence;
    // Offset and length describe the captured frame, not `samples`, whose length may differ.
    source.source_sample_start = frame.sample_offset;
    source.source_samples = frame.samples.size();
    source.source_rate = source_rate;
    source.source_channels = source_channels;
    source.source_frame_at = frame.arrival;
    source.forwarded_at = forwarded_at;
    out.source = std::move(source);
    return out;
}

}  // namespace parlanto::realtime
