#pragma once
// The tuning values a pipeline is launched with: voice-activity gate, queue
// capacities, capture rate limit and the forwarder's debug switch. The
// application fills them from its client configuration and hands them to the
// command bindings; the defaults are those of the built-in configuration.
#include <cstdint>
#include <functional>

namespace parlanto::realtime {

// The RMS voice-activity gate of the forwarders.
struct VoiceGateSettings {
    float entry_threshold = 0.001f;       // a quiet stream re-enters speech at or above this
    float exit_threshold = 0.0001f;       // below this a frame counts as quiet
    std::uint64_t hangover_frames = 100;  // quiet frames in a row before speech ends
};

struct QueueCapacities {
    std::uint64_t captured_frames = 64;      // capture thread -> forwarder
    std::uint64_t recognition_audio = 4096;  // forwarder -> recognition
    std::uint64_t recognition_results = 64;  // recognition -> translation
    std::uint64_t speech_texts = 8;          // sentences -> synthesis
};

struct PipelineSettings {
    VoiceGateSettings voice_gate;
    QueueCapacities queues;
    std::uint32_t capture_max_rate = 48000;
    bool debug_forward_stats = false;
};

// Largest queue capacity a configuration may set.
inline constexpr std::uint64_t kMaxQueueCapacity = 65536;

// Answers the settings for one start; the command bindings call it each time
// a pipeline or recording starts.
using PipelineSettingsSource = std::function<PipelineSettings()>;

}  // namespace parlanto::realtime
