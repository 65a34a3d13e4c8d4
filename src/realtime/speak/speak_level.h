#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace parlanto::realtime {

// The speak forwarders (live and push-to-talk) report the microphone level on
// every third frame received (the 3rd, 6th, 9th...), counting frames whose
// resampled block came out empty. A level of 1 means an RMS of 0.08 or more.
inline constexpr std::uint64_t kSpeakLevelEvery = 3;
inline constexpr float kSpeakLevelFullScaleRms = 0.08f;

// RMS of the block / 0.08, clamped to 0..1. An empty block has no level.
std::optional<float> speak_voice_level(std::span<const float> resampled);

// The level to emit as "speak-voice-level" for frame number `frame_count`
// (1-based), or nothing when this frame carries none.
std::optional<float> speak_level_for_frame(std::uint64_t frame_count, std::span<const float> resampled);

}  // namespace parlanto::realtime
