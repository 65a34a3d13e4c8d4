#pragma once
// Resampling of interleaved float samples between rates and channel counts.
#include <cstdint>
#include <span>
#include <vector>

namespace parlanto::audio {

// Linear interpolation between sample rates and channel counts, interleaved
// in and out. Mono becomes stereo by repeating the channel, stereo becomes
// mono by keeping the first; the last input frame is held at the end. Equal
// rates and channel counts give a copy; a source rate of 0 gives nothing.
std::vector<float> resample(std::span<const float> samples, std::uint32_t source_rate, std::uint32_t target_rate,
                            std::uint16_t source_channels, std::uint16_t target_channels);
// The number of values `resample` answers for these arguments (to bound it
// before allocating).
std::uint64_t resampled_len(std::size_t samples, std::uint32_t source_rate, std::uint32_t target_rate,
                            std::uint16_t source_channels, std::uint16_t target_channels);

}  // namespace parlanto::audio
