#pragma once
// The forward statistics of one capture session, kept by a forwarder for the
// frames it takes from the capture queue: receive gaps (a gap over 500 ms is
// printed at once as a "[capture-stall]" line), queue ages, and gaps or
// repeats in sequence numbers and sample offsets, per input. The whole record
// is printed once, as the "forward" "[capture-timing]" record, when the
// forwarder ends. Owned by one task; no locking.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/capture.h"

namespace parlanto::realtime {

struct InputForwardTiming {
    std::optional<std::uint64_t> first_forward_ms;
    std::optional<std::uint64_t> last_forward_ms;
    std::optional<std::uint64_t> last_sequence;
    std::optional<std::uint64_t> expected_sample_offset;
    std::uint64_t frames = 0;
    std::uint64_t samples = 0;
    std::uint64_t max_forward_gap_ms = 0;
    std::uint64_t gaps_over_500ms = 0;
    std::uint64_t max_queue_age_ms = 0;
    std::uint64_t sequence_gaps = 0;
    std::uint64_t sequence_out_of_order = 0;
    std::uint64_t sample_gaps = 0;
    std::uint64_t sample_overlaps = 0;

    nlohmann::json summary() const;
};

class CaptureForwardTiming {
public:
    explicit CaptureForwardTiming(std::string session_id);

    // Accounts one received frame, now.
    void record(const audio::CapturedFrame& frame) { record_at(frame, audio::Instant::clock::now()); }
    // The same with an explicit receive instant.
    void record_at(const audio::CapturedFrame& frame, audio::Instant now);

    // The forward record's object, and its "[capture-timing] {}" line.
    nlohmann::json report_json() const;
    void report() const;

    std::uint64_t frames() const { return frames_; }
    std::uint64_t samples() const { return samples_; }
    const InputForwardTiming& own() const { return own_; }
    const std::map<std::uint64_t, InputForwardTiming>& inputs() const { return inputs_; }

private:
    std::string session_id_;
    audio::Instant anchor_;
    std::optional<audio::Instant> last_receive_;
    std::uint64_t frames_ = 0;
    std::uint64_t samples_ = 0;
    std::uint64_t max_receive_gap_ms_ = 0;
    std::uint64_t receive_gaps_over_500ms_ = 0;
    std::map<std::uint64_t, InputForwardTiming> inputs_;
    InputForwardTiming own_;
};

}  // namespace parlanto::realtime
