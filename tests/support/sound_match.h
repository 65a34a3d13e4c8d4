#pragma once
// Comparing what a simulated meeting recorded with the audio that was played
// into it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/simhal/wav.h"

namespace parlanto::test {

// The first channel of interleaved audio.
inline std::vector<float> channel0(const platform::simhal::WavData& w) {
    std::vector<float> mono;
    for (std::size_t i = 0; i < w.samples.size(); i += w.channels) mono.push_back(w.samples[i]);
    return mono;
}

// Seconds of `mono` louder than a whisper, in 10 ms windows (RMS > 0.005):
// the rule sim-meeting-app counts its audible_ms by.
inline double audible_seconds(const std::vector<float>& mono, std::uint32_t rate) {
    const std::size_t window = std::max<std::size_t>(1, rate / 100);
    std::size_t loud = 0;
    for (std::size_t i = 0; i + window <= mono.size(); i += window) {
        double sum = 0;
        for (std::size_t j = i; j < i + window; ++j) sum += double(mono[j]) * mono[j];
        loud += std::sqrt(sum / double(window)) > 0.005;
    }
    return double(loud * window) / rate;
}

// Linear interpolation of mono samples from one rate to another.
inline std::vector<float> resample(const std::vector<float>& mono, std::uint32_t from, std::uint32_t to) {
    std::vector<float> out;
    const double step = double(from) / to;
    for (double x = 0; x + 1 < double(mono.size()); x += step) {
        const auto i = std::size_t(x);
        const double f = x - double(i);
        out.push_back(float(mono[i] * (1 - f) + mono[i + 1] * f));
    }
    return out;
}

// The best normalised correlation of `input` against the recording, aligned
// at both onsets and searched 200 samples either way.
inline double best_correlation(const std::vector<float>& input, const std::vector<float>& recorded) {
    auto onset = [](const std::vector<float>& v) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (std::fabs(v[i]) > 0.01f) return i;
        return v.size();
    };
    const std::size_t in0 = onset(input), rec0 = onset(recorded);
    if (in0 >= input.size() || rec0 >= recorded.size()) return 0;
    double best = 0;
    for (long d = -200; d <= 200; ++d) {
        const long lag = long(rec0) - long(in0) + d;
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const long j = long(i) + lag;
            const double x = input[i];
            const double y = (j >= 0 && j < long(recorded.size())) ? recorded[std::size_t(j)] : 0.0;
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

}  // namespace parlanto::test
