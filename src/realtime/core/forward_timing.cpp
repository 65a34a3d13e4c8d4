/*
 * Keeps running timing statistics for captured frames and turns them into JSON records for the
 * console. Each frame passes through record_at, which first updates the session's totals and
 * receive gap, then the record of the one input the frame belongs to, if any. The records hold the
 * previous frame's time, sequence and end offset, so frames must be passed in the order they were
 * received. report_json only reads this state and can be called at any point.
 */
#include "realtime/core/forward_timing.h"

#include <algorithm>

#include "diagnostics/measurement_clock.h"
#include "support/console.h"
#include "support/json_strict.h"

namespace parlanto::realtime {

namespace lat = diagnostics::latency;

namespace {

// The comparison is strict: a gap of 500 ms is not counted, 501 is. The figure is also spelled out
// in field and key names, which must change with it.
constexpr std::uint64_t kStallMs = 500;

// Null means no frame was seen, which 0 ms could not tell apart.
nlohmann::json opt(const std::optional<std::uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json InputForwardTiming::summary() const {
    nlohmann::json j;
    j["frames"] = frames;
    j["samples"] = samples;
    j["first_forward_ms"] = opt(first_forward_ms);
    j["last_forward_ms"] = opt(last_forward_ms);
    j["max_forward_gap_ms"] = max_forward_gap_ms;
    j["gaps_over_500ms"] = gaps_over_500ms;
    j["max_queue_age_ms"] = max_queue_age_ms;
    j["sequence_gaps"] = sequence_gaps;
    j["sequence_out_of_order"] = sequence_out_of_order;
    j["sample_gaps"] = sample_gaps;
    j["sample_overlaps"] = sample_overlaps;
    return j;
}

CaptureForwardTiming::CaptureForwardTiming(std::string session_id)
    : session_id_(std::move(session_id)), anchor_(lat::measurement_clock().anchor()) {}

void CaptureForwardTiming::record_at(const audio::CapturedFrame& frame, audio::Instant now) {
    const std::uint64_t since = lat::whole_millis(now - anchor_);
    const std::uint64_t values = frame.samples.size();
    if (last_receive_) {
        const std::uint64_t gap = lat::whole_millis(now - *last_receive_);
        max_receive_gap_ms_ = std::max(max_receive_gap_ms_, gap);
        if (gap > kStallMs) {
            ++receive_gaps_over_500ms_;
            const auto& clock = lat::measurement_clock();
            nlohmann::json stall;
            stall["session_id"] = session_id_;
            stall["input_id"] = opt(frame.stamp);
            stall["receive_gap_ms"] = gap;
            stall["produced_ns"] = clock.instant_ns(frame.arrival);
            stall["received_ns"] = clock.instant_ns(now);
            console::record("[capture-stall]", json::dump_compact(stall));
        }
    }
    // Updated before the early return below, so frames that belong to no input still count in the
    // totals and receive gaps.
    last_receive_ = now;
    ++frames_;
    samples_ += values;

    InputForwardTiming* input = nullptr;
    // A stamp picks that input's record, created on first sight. Without one, a nonzero sequence
    // goes to own_, and sequence 0 is left out of the per-input figures.
    if (frame.stamp)
        input = &inputs_[*frame.stamp];
    else if (frame.sequence != 0)
        input = &own_;
    if (!input) return;

    input->frames += 1;
    input->samples += values;
    if (!input->first_forward_ms) input->first_forward_ms = since;
    if (input->last_forward_ms) {
        // Guards the unsigned subtraction: a time not later than the last gives 0 instead of
        // wrapping.
        const std::uint64_t gap = since > *input->last_forward_ms ? since - *input->last_forward_ms : 0;
        input->max_forward_gap_ms = std::max(input->max_forward_gap_ms, gap);
        if (gap > kStallMs) ++input->gaps_over_500ms;
    }
    input->last_forward_ms = since;
    input->max_queue_age_ms = std::max(input->max_queue_age_ms, lat::whole_millis(now - frame.arrival));

    // After sequence 5, an 8 adds 2 gaps (6 and 7), a 6 adds nothing, and a 5 or lower adds one
    // out of order.
    if (input->last_sequence) {
        const std::uint64_t last = *input->last_sequence;
        if (frame.sequence > last + 1) input->sequence_gaps += frame.sequence - last - 1;
        if (frame.sequence <= last) input->sequence_out_of_order += 1;
    }
    // Set even when the sequence went back, so after 5, 8, 6 a following 9 is measured from 6 and
    // adds 2 more gaps.
    input->last_sequence = frame.sequence;

    if (input->expected_sample_offset) {
        const std::uint64_t expected = *input->expected_sample_offset;
        // Gaps count missing samples, overlaps count frames: with 960 expected, offset 1440 adds
        // 480 to the gaps, and offset 480 adds 1 to the overlaps.
        if (expected < frame.sample_offset) input->sample_gaps += frame.sample_offset - expected;
        if (frame.sample_offset < expected) input->sample_overlaps += 1;
    }
    input->expected_sample_offset = frame.sample_offset + values;
}

nlohmann::json CaptureForwardTiming::report_json() const {
    nlohmann::json j = own_.summary();
    j["session_id"] = session_id_;
    j["stage"] = "forward";
    j["clock"] = lat::measurement_clock().metadata();
    // Replaces the frames and samples copied from own_ with the session's totals; the other copied
    // figures still cover own_ alone.
    j["frames"] = frames_;
    j["samples"] = samples_;
    j["max_receive_gap_ms"] = max_receive_gap_ms_;
    j["receive_gaps_over_500ms"] = receive_gaps_over_500ms_;
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& [id, input] : inputs_) {  // ascending input id
        nlohmann::json s = input.summary();
        s["input_id"] = id;
        inputs.push_back(std::move(s));
    }
    j["inputs"] = std::move(inputs);
    return j;
}

void CaptureForwardTiming::report() const { console::record("[capture-timing]", json::dump_compact(report_json())); }

}  // namespace parlanto::realtime
