/*
 * Decides whether a recognition result belongs to the current processing session and cuts off what
 * was spoken before it. invalidate and resume both take the count of forwarded samples as the new
 * cutoff and advance the epoch, in atomics held through shared pointers. filter_asr_result checks
 * the caller's epoch, then places the result's times on the same sample axis to keep, drop or clip
 * it word by word.
 */
#include "realtime/core/processing_gate.h"

#include <cmath>
#include <limits>

#include "text/unicode.h"

namespace parlanto::realtime {

namespace {

bool usable_time(const std::optional<double>& t) { return t && std::isfinite(*t) && *t >= 0.0; }

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::string join_asr_words(const std::vector<infra::asr::AsrWordTiming>& words) {
    std::string out;
    for (const auto& w : words) {
        const std::string& form = w.punctuated_word && !is_blank(*w.punctuated_word) ? *w.punctuated_word : w.word;
        std::string_view piece = text::trim(form);
        if (piece.empty()) continue;
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

AsrGateOutcome clip_asr_result_after_cutoff(AsrResult result, std::uint64_t cutoff, std::uint64_t start_sample,
                                            std::uint64_t end_sample) {
    const AsrGateDropped emptied{start_sample, end_sample, true};
    // Without word timings nothing tells which part of the text lies after the cutoff, so the
    // whole result goes.
    if (result.words.empty()) return emptied;
    std::vector<infra::asr::AsrWordTiming> kept;
    // A word is judged by its end alone. With a cutoff at sample 200, a word ending at 200 goes,
    // while one from 190 to 230 stays whole. Words without a usable end time go too.
    for (auto& w : result.words)
        if (usable_time(w.end_secs) && seconds_to_sample(*w.end_secs) > cutoff) kept.push_back(std::move(w));
    if (kept.empty()) return emptied;
    std::string text = join_asr_words(kept);
    if (is_blank(text)) return emptied;

    // The span runs from the first kept word that has a start to the end of the last one: words at
    // 1.2-1.5 and 1.5-2.0 give start 1.2 and duration 0.8. If no kept word has a start, the
    // original times stay.
    for (const auto& w : kept) {
        if (!w.start_secs) continue;
        const double start = *w.start_secs;
        result.audio_start_secs = start;
        result.audio_duration_secs = std::max(*kept.back().end_secs - start, 0.0);
        break;
    }
    double sum = 0.0;
    for (const auto& w : kept) sum += w.confidence;
    const double mean = sum / static_cast<double>(kept.size());
    result.confidence = mean;
    result.word_confidence = mean;
    result.text = std::move(text);
    result.words = std::move(kept);
    return AsrGateClipped{std::move(result), start_sample, end_sample};
}

}  // namespace

std::uint64_t seconds_to_sample(double seconds) {
    const double v = std::round(seconds * kGateSampleRate);
    // Written as a negation so that NaN also gives 0.
    if (!(v > 0.0)) return 0;
    // Converting a double of 2^64 or more to this type is undefined, so such values are capped
    // first.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

ListenProcessingGate::ListenProcessingGate(bool start_processing)
    : active_(std::make_shared<std::atomic<bool>>(start_processing)),
      epoch_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      forwarded_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      cutoff_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::optional<std::uint64_t> ListenProcessingGate::invalidate() const {
    // The exchange lets only one of several concurrent callers continue; the others leave cutoff
    // and epoch alone.
    if (!active_->exchange(false, std::memory_order_acq_rel)) return std::nullopt;
    cutoff_->store(forwarded_->load(std::memory_order_acquire), std::memory_order_release);
    return epoch_->fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::uint64_t ListenProcessingGate::resume() const {
    cutoff_->store(forwarded_->load(std::memory_order_acquire), std::memory_order_release);
    const std::uint64_t epoch = epoch_->fetch_add(1, std::memory_order_acq_rel) + 1;
    // Set last, so a reader that acquires true from this store also sees the new cutoff and epoch.
    active_->store(true, std::memory_order_release);
    return epoch;
}

AsrGateOutcome ListenProcessingGate::filter_asr_result(AsrResult result, std::uint64_t expected_epoch,
                                                       std::uint64_t cutoff) const {
    if (!active() || epoch() != expected_epoch) return AsrGateInactive{};
    const auto& start = result.audio_start_secs;
    const auto& duration = result.audio_duration_secs;
    // Negative zero compares equal to zero, so it passes as zero.
    if (!usable_time(start) || !usable_time(duration)) return AsrGateKeep{std::move(result)};
    const std::uint64_t start_sample = seconds_to_sample(*start);
    const std::uint64_t end_sample = seconds_to_sample(*start + *duration);
    // With cutoff 200, samples 100-200 are dropped, 200-300 kept and 100-300 clipped. Testing the
    // end first means a zero-length result exactly at the cutoff is dropped.
    if (end_sample <= cutoff) return AsrGateDropped{start_sample, end_sample, false};
    if (start_sample >= cutoff) return AsrGateKeep{std::move(result)};
    return clip_asr_result_after_cutoff(std::move(result), cutoff, start_sample, end_sample);
}

EmitGate::EmitGate(ListenProcessingGate gate)
    : gate_(std::move(gate)), epoch_(gate_.epoch()), cutoff_sample_(gate_.cutoff_sample()) {}

EmitGate::EmitGate(ListenProcessingGate gate, std::uint64_t epoch, std::uint64_t cutoff_sample)
    : gate_(std::move(gate)), epoch_(epoch), cutoff_sample_(cutoff_sample) {}

}  // namespace parlanto::realtime
