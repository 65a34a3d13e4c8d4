#pragma once
// Two latency instruments of the recognition client's hot path.
//
// `AudioTimeline` remembers, for the audio one recognition session has sent,
// which capture frame each range of sent samples came from, so that an audio
// end reported by the service (in seconds of the session's audio) can be
// mapped back to the capture frame (`source_position`) and to how long ago
// that audio was handed to the connection (`wait_ms`).
//
// `AsrDelivery` follows one recognition result from its arrival through the
// bounded result queue to the consuming task, writing one "[asr-delivery]"
// line per step ("enqueue_started", "downstream_closed", "enqueued",
// "dequeued").
#include <cstddef>
#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/latency.h"
#include "diagnostics/measurement_clock.h"

namespace parlanto::diagnostics::latency {

inline constexpr std::string_view kAsrDeliveryPrefix = "[asr-delivery]";

// Provenance of one forwarded recognition frame (latency accounting only).
struct AsrFrameSource {
    std::string session_id;                 // capture session id
    std::optional<std::uint64_t> input_id;  // capture input, when the capture has one
    std::uint64_t sequence = 0;             // captured frame's sequence number
    std::uint64_t source_sample_start = 0;  // first sample of the frame in the capture stream
    std::uint64_t source_samples = 0;       // samples of the captured frame
    std::uint32_t source_rate = 0;          // capture sample rate, Hz
    std::size_t source_channels = 0;        // capture channel count
    Instant source_frame_at{};              // when the captured frame was produced
    Instant forwarded_at{};                 // when the forwarder queued it for recognition
};

class AudioTimeline {
public:
    // One frame sent. The frame's source is kept flat (its capture session
    // id as an index into the timeline's few ids), so an entry owns no memory
    // of its own.
    struct Entry {
        Instant adapter_received;
        std::uint64_t asr_sample_start = 0;  // exclusive
        std::uint64_t asr_sample_end = 0;    // inclusive
        bool has_source = false;
        std::uint32_t session = 0;  // index of the source's session id
        std::optional<std::uint64_t> input_id;
        std::uint64_t sequence = 0;
        std::uint64_t source_sample_start = 0;
        std::uint64_t source_samples = 0;
        std::uint32_t source_rate = 0;
        std::size_t source_channels = 0;
        Instant source_frame_at{};
        Instant forwarded_at{};
    };

    // Entries stay until they are 121 or more whole seconds older than the
    // newest append.
    static constexpr std::int64_t kKeepSeconds = 120;
    // And at most this many: 121 s of 10 ms frames, with room to spare. The
    // ring is allocated once, at the first append (about 1.6 MiB), so the
    // timeline's memory is bounded however fast audio is sent.
    static constexpr std::size_t kMaxEntries = 16384;

    // Called for every frame sent: `sample_count` samples at the recognition
    // rate, handed to the connection at `at`.
    void record_source(std::uint64_t sample_count, Instant at, std::optional<AsrFrameSource> source);

    // The capture frame the audio end (seconds of session audio) falls in, as
    // a JSON object for `LatencyTrace::asr_source`; nullopt when there is no
    // answer or the matching frame has no source.
    std::optional<nlohmann::json> source_position(std::uint32_t sample_rate, double audio_end_secs) const;

    // Whole milliseconds from the estimated hand-over of the audio end to `now`.
    std::optional<std::uint64_t> wait_ms(std::uint32_t sample_rate, Instant now, double audio_end_secs) const;

    std::uint64_t forwarded_samples() const { return forwarded_samples_; }

    // The remembered entries, oldest first.
    class Entries {
    public:
        std::size_t size() const { return t_->count_; }
        bool empty() const { return t_->count_ == 0; }
        const Entry& operator[](std::size_t i) const { return t_->at(i); }
        const Entry& front() const { return t_->at(0); }
        const Entry& back() const { return t_->at(t_->count_ - 1); }

    private:
        friend class AudioTimeline;
        explicit Entries(const AudioTimeline* t) : t_(t) {}
        const AudioTimeline* t_;
    };
    Entries entries() const { return Entries(this); }

private:
    const Entry& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
    const Entry* find(std::uint32_t sample_rate, double audio_end_secs, double* boundary) const;
    std::uint32_t session_index(const std::string& id);

    std::vector<Entry> ring_;  // kMaxEntries once the first frame is recorded
    std::size_t head_ = 0;     // the oldest entry
    std::size_t count_ = 0;
    std::vector<std::string> sessions_;  // the capture session ids seen, in order
    std::uint64_t forwarded_samples_ = 0;
};

// The next value of the process-wide recognition-event counter (from 1).
std::uint64_t next_asr_event();

struct AsrDelivery {
    std::optional<double> audio_start_secs;
    std::optional<double> audio_duration_secs;
    std::optional<double> word_end_secs;
    Instant received_at{};
    Instant enqueue_started_at{};
    std::optional<Instant> slot_ready_at;
    std::uint64_t asr_sequence = 0;
    std::size_t capacity_before = 0;
    std::size_t max_capacity = 0;

    // A record for a result that arrived at `received_at` and starts to be
    // queued now; takes the next `asr_sequence`.
    static AsrDelivery begin(std::optional<double> audio_start_secs, std::optional<double> audio_duration_secs,
                             std::optional<double> word_end_secs, Instant received_at, std::size_t capacity_before,
                             std::size_t max_capacity);

    // Writes one "[asr-delivery]" line for `stage` at `at`; nothing at all
    // (not even the computation) when the log does not admit Info.
    void record(std::string_view stage, Instant at, const LatencyTrace* trace) const;
    void record(std::string_view stage, Instant at, const std::optional<LatencyTrace>& trace) const {
        record(stage, at, trace ? &*trace : nullptr);
    }
};

}  // namespace parlanto::diagnostics::latency
