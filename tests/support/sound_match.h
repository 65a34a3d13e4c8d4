#pragma once
// Comparing what a simulated meeting recorded with the audio that was played
// into it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

// How a recording matches the audio played into it once the silence a late
// player inserts is taken out. A player that misses its turn (a starved
// process, a late chunk) plays digital silence and goes on where it was, so
// the recording is the input with runs of exact zeros added and nothing
// taken away. The recording is cut at each run of `min_gap` or more exact
// zeros (the input's own digital silences cut it too); each piece is looked
// for in the input on its own, between where the pieces before it could at
// most have been delayed to (all the silence so far inserted) and its own
// time in the recording (audio never plays early), `slack` samples either
// way. The pieces laid where they fit are then compared with the input as a
// whole: audio lost, garbled, repeated or louder shows in `correlation`
// (normalised, against the input and against everything recorded) or in
// `energy_ratio` (what was recorded over what was played).
struct SilenceAlignedMatch {
    double correlation = 0;
    double energy_ratio = 0;
    std::size_t pieces = 0;
    long inserted = 0;  // samples of silence the recording holds beyond the input's
};

inline SilenceAlignedMatch match_without_inserted_silence(const std::vector<float>& input,
                                                          const std::vector<float>& recorded, std::size_t min_gap = 16,
                                                          long slack = 200) {
    SilenceAlignedMatch m;
    struct Piece {
        long start, end;
    };
    std::vector<Piece> pieces;
    for (long i = 0, n = long(recorded.size()); i < n;) {
        if (recorded[std::size_t(i)] == 0.0f) {
            ++i;
            continue;
        }
        long end = i + 1, zeros = 0;
        for (long j = i + 1; j < n && zeros < long(min_gap); ++j) {
            if (recorded[std::size_t(j)] == 0.0f) {
                ++zeros;
            } else {
                zeros = 0;
                end = j + 1;
            }
        }
        pieces.push_back({i, end});
        i = end;
    }
    long in_first = 0;
    while (in_first < long(input.size()) && input[std::size_t(in_first)] == 0.0f) ++in_first;
    if (pieces.empty() || in_first == long(input.size())) return m;
    m.pieces = pieces.size();

    // Energy of input[a, b), from prefix sums.
    std::vector<double> prefix(input.size() + 1, 0.0);
    for (std::size_t i = 0; i < input.size(); ++i) prefix[i + 1] = prefix[i] + double(input[i]) * input[i];
    const long in_n = long(input.size());
    auto energy = [&](long a, long b) {
        a = std::clamp(a, 0L, in_n);
        b = std::clamp(b, 0L, in_n);
        return b > a ? prefix[std::size_t(b)] - prefix[std::size_t(a)] : 0.0;
    };
    // Normalised match of recorded[piece] placed at input[p], every `step`th sample.
    auto score = [&](const Piece& pc, long p, long step) {
        double xy = 0, yy = 0;
        for (long j = 0; pc.start + j < pc.end; j += step) {
            const double y = recorded[std::size_t(pc.start + j)];
            const long i = p + j;
            if (i >= 0 && i < in_n) xy += double(input[std::size_t(i)]) * y;
            yy += y * y;
        }
        const double xx = energy(p, p + (pc.end - pc.start)) / double(step);
        return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    };
    // The best place in [lo, hi]: every fourth lag over every fourth sample
    // first, then each lag around the best of those over every sample.
    auto place = [&](const Piece& pc, long lo, long hi) {
        long best = lo;
        double best_score = -std::numeric_limits<double>::infinity();
        for (long p = lo; p <= hi; p += 4) {
            const double s = score(pc, p, 4);
            if (s > best_score) best_score = s, best = p;
        }
        const long c = best;
        best_score = -std::numeric_limits<double>::infinity();
        for (long p = std::max(lo, c - 6); p <= std::min(hi, c + 6); ++p) {
            const double s = score(pc, p, 1);
            if (s > best_score) best_score = s, best = p;
        }
        return best;
    };

    std::vector<double> laid(input.size(), 0.0);
    double outside = 0;  // recorded energy laid beyond the input's ends
    long p0 = 0, silence_so_far = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& pc = pieces[k];
        long p;
        if (k == 0) {
            p = p0 = place(pc, in_first - slack, in_first + slack);
        } else {
            silence_so_far += pc.start - pieces[k - 1].end;
            const long on_time = p0 + (pc.start - pieces[0].start);
            p = place(pc, on_time - silence_so_far - slack, on_time + slack);
        }
        for (long j = 0; pc.start + j < pc.end; ++j) {
            const double y = recorded[std::size_t(pc.start + j)];
            const long i = p + j;
            if (i >= 0 && i < in_n)
                laid[std::size_t(i)] += y;
            else
                outside += y * y;
        }
        if (k + 1 == pieces.size()) m.inserted = (pc.end - pieces[0].start) - (p + (pc.end - pc.start) - p0);
    }
    double xy = 0, xx = prefix.back(), yy = outside, recorded_energy = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        xy += double(input[i]) * laid[i];
        yy += laid[i] * laid[i];
    }
    for (const auto& pc : pieces)
        for (long j = pc.start; j < pc.end; ++j)
            recorded_energy += double(recorded[std::size_t(j)]) * recorded[std::size_t(j)];
    m.correlation = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    m.energy_ratio = xx > 0 ? recorded_energy / xx : 0.0;
    return m;
}

}  // namespace parlanto::test
