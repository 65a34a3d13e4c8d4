/*
 * Measures how loud a resampled microphone block is and picks which frames report it; both
 * functions are stateless, so the caller supplies the count.
 */
#include "realtime/speak/speak_level.h"

#include <algorithm>
#include <cmath>

namespace parlanto::realtime {

std::optional<float> speak_voice_level(std::span<const float> resampled) {
    if (resampled.empty()) return std::nullopt;
    double sum = 0.0;
    for (float s : resampled) sum += static_cast<double>(s) * s;
    const double rms = std::sqrt(sum / static_cast<double>(resampled.size()));
    const double level = rms / kSpeakLevelFullScaleRms;
    if (std::isnan(level)) return 0.0f;  // a broken frame reads as silence
    return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

std::optional<float> speak_level_for_frame(std::uint64_t frame_count, std::span<const float> resampled) {
    // Zero is refused on its own because 0 % 3 == 0 would pass as a reporting frame; frames 1 and
    // 2 yield nothing.
    if (frame_count == 0 || frame_count % kSpeakLevelEvery != 0) return std::nullopt;
    return speak_voice_level(resampled);
}

}  // namespace parlanto::realtime
