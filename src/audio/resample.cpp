/*
 * Converts interleaved float audio by linear interpolation between neighbouring input frames. The
 * length function and the converter repeat the same early returns, framing and frame count, so the
 * predicted length equals the size of the vector that gets built; a change to one has to be made
 * in the other. Values after the last whole input frame are dropped, except when the formats are
 * equal and everything is copied.
 */
#include "audio/resample.h"

#include <algorithm>
#include <cmath>

namespace parlanto::audio {

namespace {

// 100 frames from 48000 to 44100 give 91.875, so 91 frames. Both callers rule out a source rate of
// 0 before dividing.
std::uint64_t output_frames(std::size_t input_frames, std::uint32_t source_rate, std::uint32_t target_rate) {
    const double frames = double(target_rate) * double(input_frames) / double(source_rate);
    return static_cast<std::uint64_t>(frames);  // truncated
}

}  // namespace

std::uint64_t resampled_len(std::size_t samples, std::uint32_t source_rate, std::uint32_t target_rate,
                            std::uint16_t source_channels, std::uint16_t target_channels) {
    if (source_rate == target_rate && source_channels == target_channels) return samples;
    if (source_rate == 0 || target_channels == 0) return 0;
    const std::size_t framing = source_channels == 0 ? 1 : source_channels;
    return output_frames(samples / framing, source_rate, target_rate) * target_channels;
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t source_rate, std::uint32_t target_rate,
                            std::uint16_t source_channels, std::uint16_t target_channels) {
    if (source_rate == target_rate && source_channels == target_channels)
        return std::vector<float>(samples.begin(), samples.end());
    if (source_rate == 0 || target_channels == 0) return {};
    const std::size_t framing = source_channels == 0 ? 1 : source_channels;
    const std::size_t input_frames = samples.size() / framing;
    const std::uint64_t frames = output_frames(input_frames, source_rate, target_rate);
    std::vector<float> out(std::size_t(frames) * target_channels);
    // Empty input would wrap around here; it also gives 0 output frames, so the loop never reads a
    // sample.
    const std::size_t last = input_frames == 0 ? 0 : input_frames - 1;
    for (std::uint64_t j = 0; j < frames; ++j) {
        const double position = double(source_rate) * double(j) / double(target_rate);
        const double floor = std::floor(position);
        const double fraction = position - floor;
        // Going from 24000 to 48000 with 3 input frames, output frame 5 sits at 2.5: a is 2, and b
        // is capped from 3 to 2, which holds the last frame.
        const std::size_t a = std::min(static_cast<std::size_t>(floor), last);
        const std::size_t b = std::min(a + 1, last);
        float* o = &out[std::size_t(j) * target_channels];
        for (std::size_t k = 0; k < target_channels; ++k) {
            // Extra target channels wrap round to the source channels: from stereo to four
            // channels the order is 0, 1, 0, 1.
            const std::size_t c = k % framing;
            o[k] = static_cast<float>((1.0 - fraction) * double(samples[a * framing + c]) +
                                      fraction * double(samples[b * framing + c]));
        }
    }
    return out;
}

}  // namespace parlanto::audio
