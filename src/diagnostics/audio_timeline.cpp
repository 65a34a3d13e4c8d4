/*
 * Maps positions in the audio sent for recognition back to the frame they came from, and logs each
 * step of a result's delivery. record_source appends one sample range per sent frame to a fixed
 * ring; source_position and wait_ms both ask find() for the range that holds a reported audio end.
 * Frames must be recorded in the order they are sent, because a range starts where the previous
 * one ended. AudioTimeline takes no lock of its own; only the event counter is atomic.
 */
#include "diagnostics/audio_timeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "diagnostics/latency_record.h"
#include "support/console.h"
#include "support/log_level.h"

namespace parlanto::diagnostics::latency {

namespace {

std::atomic<std::uint64_t> g_next_asr_event{1};

// Whole seconds of `later - earlier`; an earlier `later` counts as 0.
std::int64_t whole_seconds_since(Instant earlier, Instant later) {
    if (later <= earlier) return 0;
    // The cast drops the fraction, so 120.9 s counts as 120 and stays within kKeepSeconds, while
    // 121.0 s does not.
    return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

}  // namespace

std::uint32_t AudioTimeline::session_index(const std::string& id) {
    // Ids change only when the capture restarts: the newest is nearly always it.
    for (std::size_t i = sessions_.size(); i-- > 0;)
        if (sessions_[i] == id) return static_cast<std::uint32_t>(i);
    // The list only grows, since ring entries hold indexes into it; removing or reordering ids
    // would tie old entries to the wrong session.
    sessions_.push_back(id);
    return static_cast<std::uint32_t>(sessions_.size() - 1);
}

// Appends the range (start, end] and advances the running total, with or without a source, so
// later ranges stay aligned with the session's audio. Two frames of 160 samples become (0, 160]
// and (160, 320].
void AudioTimeline::record_source(std::uint64_t sample_count, Instant at, std::optional<AsrFrameSource> source) {
    const std::uint64_t start = forwarded_samples_;
    std::uint64_t end = 0;
    // The end saturates rather than wraps, so the ends never fall and the binary search in find()
    // keeps working.
    if (__builtin_add_overflow(start, sample_count, &end)) end = std::numeric_limits<std::uint64_t>::max();
    // Must come before the first modulo by the ring's size, which is zero until then.
    if (ring_.empty()) ring_.resize(kMaxEntries);
    if (count_ == ring_.size()) {  // full: the oldest goes
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }
    Entry& e = ring_[(head_ + count_) % ring_.size()];
    // The slot may hold an evicted entry; without the reset a frame with no source would inherit
    // has_source and the old ids.
    e = Entry{};
    e.adapter_received = at;
    e.asr_sample_start = start;
    e.asr_sample_end = end;
    if (source) {
        e.has_source = true;
        e.session = session_index(source->session_id);
        e.input_id = source->input_id;
        e.sequence = source->sequence;
        e.source_sample_start = source->source_sample_start;
        e.source_samples = source->source_samples;
        e.source_rate = source->source_rate;
        e.source_channels = source->source_channels;
        e.source_frame_at = source->source_frame_at;
        e.forwarded_at = source->forwarded_at;
    }
    ++count_;
    forwarded_samples_ = end;
    // Age is measured against the frame just added, whose own age is 0, so the loop cannot empty
    // the ring.
    while (count_ > 0 && whole_seconds_since(ring_[head_].adapter_received, at) > kKeepSeconds) {
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }
}

// Turns seconds into a sample boundary B and returns the entry with start < B <= end. With
// 160-sample frames at 16000 Hz, 0.5 s gives B = 8000, the inclusive end of (7840, 8000].
// `boundary` is written only when an entry is found.
const AudioTimeline::Entry* AudioTimeline::find(std::uint32_t sample_rate, double audio_end_secs,
                                                double* boundary) const {
    if (!std::isfinite(audio_end_secs) || audio_end_secs < 0.0 || sample_rate == 0 || count_ == 0) return nullptr;
    const double b = audio_end_secs * static_cast<double>(sample_rate);
    // The entries cover consecutive sample ranges in order, so the first entry
    // whose range holds B is the first one ending at or after B, provided it
    // starts before B; every earlier entry ends before B and every later one
    // starts at or after it. A binary search finds it in a full two-minute
    // window without walking thousands of entries.
    std::size_t lo = 0, hi = count_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (static_cast<double>(at(mid).asr_sample_end) < b)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals count_ when B lies beyond everything sent. The start test fails for B = 0 and for
    // audio whose entry has already left the ring.
    if (lo == count_ || !(static_cast<double>(at(lo).asr_sample_start) < b)) return nullptr;
    *boundary = b;
    return &at(lo);
}

std::optional<nlohmann::json> AudioTimeline::source_position(std::uint32_t sample_rate, double audio_end_secs) const {
    double b = 0;
    const Entry* e = find(sample_rate, audio_end_secs, &b);
    if (!e || !e->has_source) return std::nullopt;
    const auto& s = *e;
    const auto& clock = measurement_clock();
    nlohmann::json j = nlohmann::json::object();
    j["session_id"] = sessions_[s.session];
    if (s.input_id)
        j["input_id"] = *s.input_id;
    else
        j["input_id"] = nullptr;
    j["sequence"] = s.sequence;
    j["source_sample_start"] = s.source_sample_start;
    j["source_samples"] = s.source_samples;
    j["source_rate"] = s.source_rate;
    j["source_channels"] = static_cast<std::uint64_t>(s.source_channels);
    j["asr_sample_start"] = e->asr_sample_start;
    j["asr_sample_end"] = e->asr_sample_end;
    j["provider_audio_end_secs"] = audio_end_secs;
    j["source_frame_ns"] = clock.instant_ns(s.source_frame_at);
    j["forwarded_ns"] = clock.instant_ns(s.forwarded_at);
    j["adapter_received_ns"] = clock.instant_ns(e->adapter_received);
    j["clock"] = clock.metadata();
    j["source_time_scope"] = "callback_arrival_or_pilot_frame_production";
    return j;
}

// Takes adapter_received as the hand-over of the entry's last sample and counts back from it. For
// (0, 160] at 16000 Hz and B = 80, 5 ms of audio remain, so with `now` 20 ms after
// adapter_received the wait is 25 ms. The entry needs no source.
std::optional<std::uint64_t> AudioTimeline::wait_ms(std::uint32_t sample_rate, Instant now,
                                                    double audio_end_secs) const {
    double b = 0;
    const Entry* e = find(sample_rate, audio_end_secs, &b);
    if (!e) return std::nullopt;
    // How much of the entry's audio still followed the audio end.
    const double remaining_secs = (static_cast<double>(e->asr_sample_end) - b) / static_cast<double>(sample_rate);
    const double remaining_ns_f = remaining_secs * 1e9;
    // Converting a double outside the int64 range is undefined. The maximum rounds up to 2^63 as a
    // double, hence >= and not >.
    if (!std::isfinite(remaining_ns_f) || remaining_ns_f < 0 ||
        remaining_ns_f >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    const auto remaining_ns = static_cast<std::int64_t>(remaining_ns_f);
    std::int64_t handed_over = 0;
    if (__builtin_sub_overflow(e->adapter_received.time_since_epoch().count(), remaining_ns, &handed_over))
        return std::nullopt;
    const std::int64_t now_ns = now.time_since_epoch().count();
    // A hand-over later than `now` has no wait; a negative difference would become a huge unsigned
    // one.
    if (now_ns < handed_over) return std::nullopt;
    std::int64_t diff = 0;
    if (__builtin_sub_overflow(now_ns, handed_over, &diff)) return std::nullopt;
    return static_cast<std::uint64_t>(diff) / 1'000'000ull;
}

std::uint64_t next_asr_event() { return g_next_asr_event.fetch_add(1, std::memory_order_seq_cst); }

AsrDelivery AsrDelivery::begin(std::optional<double> audio_start_secs, std::optional<double> audio_duration_secs,
                               std::optional<double> word_end_secs, Instant received_at, std::size_t capacity_before,
                               std::size_t max_capacity) {
    AsrDelivery d;
    d.audio_start_secs = audio_start_secs;
    d.audio_duration_secs = audio_duration_secs;
    d.word_end_secs = word_end_secs;
    d.received_at = received_at;
    // Read here, not copied from received_at, so the time between arrival and queueing stays
    // visible. slot_ready_at is left unset, and record() writes nulls for it until it is filled
    // in.
    d.enqueue_started_at = Clock::now();
    d.asr_sequence = next_asr_event();
    d.capacity_before = capacity_before;
    d.max_capacity = max_capacity;
    return d;
}

void AsrDelivery::record(std::string_view stage, Instant at, const LatencyTrace* trace) const {
    if (!log::admits(log::Level::Info)) return;
    const auto& clock = measurement_clock();
    detail::BuilderLease b;
    b->str("stage", stage);
    b->u64("asr_sequence", asr_sequence);
    b->u64("received_ns", clock.instant_ns(received_at));
    b->u64("enqueue_started_ns", clock.instant_ns(enqueue_started_at));
    if (slot_ready_at) {
        b->u64("slot_ready_ns", clock.instant_ns(*slot_ready_at));
        // Covers only the wait for a queue slot, whereas received_age_ms below runs from the
        // result's arrival to this stage.
        b->f64("enqueue_wait_ms", float_millis(*slot_ready_at - enqueue_started_at));
    } else {
        b->null("slot_ready_ns");
        b->null("enqueue_wait_ms");
    }
    b->u64("at_ns", clock.instant_ns(at));
    b->f64("received_age_ms", float_millis(at - received_at));
    b->u64("capacity_before", capacity_before);
    b->u64("max_capacity", max_capacity);
    b->opt_f64("audio_start_secs", audio_start_secs);
    b->opt_f64("audio_duration_secs", audio_duration_secs);
    b->opt_f64("word_end_secs", word_end_secs);
    if (trace)
        b->str("asr_trace_id", trace->trace_id());
    else
        b->null("asr_trace_id");
    b->raw("clock", clock.metadata_json());
    b->str("scope", "adapter_text_receive_and_local_result_channel");
    console::record(kAsrDeliveryPrefix, b->finish());
}

}  // namespace parlanto::diagnostics::latency
