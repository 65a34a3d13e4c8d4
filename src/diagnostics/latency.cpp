/*
 * Creates latency traces and turns each recorded step into one JSON line for the console. A trace
 * is made by one of three factories, which fix its id and its start; later calls on it, or on
 * copies of it, measure from that start. Most records are filled into a leased builder and
 * finished by emit, while mark and measured take a shorter path that writes the text directly.
 * Turning Info logging off suppresses the records but not the traces, so ids and delivery bindings
 * keep working. Copies of a trace share one mutex-guarded delivery slot, through which synthesis
 * delivery steps reach a bound observation.
 */
#include "diagnostics/latency.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "diagnostics/latency_record.h"
#include "support/console.h"
#include "support/log_level.h"

namespace parlanto::diagnostics::latency {

namespace {

// Shared by all threads and raised once per created trace, so two traces made in the same
// millisecond still get different ids.
std::atomic<std::uint64_t> g_next_trace{1};

// Adds the four common keys and writes the line when Info is admitted.
void emit(const LatencyTrace& trace, detail::RecordBuilder& b) {
    // There is no level check here: callers test enabled() before they lease a builder. One clock
    // reading feeds both the monotonic timestamp and the distance from the anchor, so the two
    // describe the same instant; the Unix time is a separate reading.
    const auto now = Clock::now();
    b.u64("observed_monotonic_ns", measurement_clock().instant_ns(now));
    b.str("trace_id", trace.trace_id());
    b.u64("observed_unix_ms", unix_millis_now());
    b.u64("since_anchor_ms", whole_millis(now - trace.start()));
    console::record(kLatencyPrefix, b.finish());
}

// Tested before a builder is leased or a field is formatted, so a suppressed record costs little
// more than this check.
bool enabled() { return log::admits(log::Level::Info); }

// Formats into a small buffer inside format_int and appends from there, which avoids a temporary
// string for each number.
void append_u64(std::string& out, std::uint64_t v) {
    fmt::format_int f(v);
    out.append(f.data(), f.size());
}

// The most frequent records, whose keys sort into a fixed order, written
// straight into one buffer per thread:
//   [elapsed_ms,] observed_monotonic_ns, observed_unix_ms, since_anchor_ms,
//   stage, [status,] trace_id
void emit_stage_record(const LatencyTrace& trace, std::string_view stage, std::optional<std::string_view> status,
                       std::optional<std::uint64_t> elapsed_ms) {
    thread_local std::string out;
    // The buffer still holds this thread's previous record, so it must be emptied before the new
    // one is built.
    out.clear();
    const auto now = Clock::now();
    out.push_back('{');
    // This optional key sorts before the others, so it carries its own trailing comma. Without it
    // the object simply opens with observed_monotonic_ns. Since no sorting happens here, a new key
    // has to be inserted by hand at its place in byte order.
    if (elapsed_ms) {
        out.append("\"elapsed_ms\":");
        append_u64(out, *elapsed_ms);
        out.push_back(',');
    }
    out.append("\"observed_monotonic_ns\":");
    append_u64(out, measurement_clock().instant_ns(now));
    out.append(",\"observed_unix_ms\":");
    append_u64(out, unix_millis_now());
    out.append(",\"since_anchor_ms\":");
    append_u64(out, whole_millis(now - trace.start()));
    out.append(",\"stage\":");
    detail::append_json_string(out, stage);
    // Written with a leading comma, because stage always precedes it and trace_id supplies its own
    // comma afterwards.
    if (status) {
        out.append(",\"status\":");
        detail::append_json_string(out, *status);
    }
    out.append(",\"trace_id\":\"");
    out.append(trace.trace_id());  // "lat_" and digits: nothing to escape
    out.append("\"}");
    // console::record copies the line before any sink runs, so a sink that
    // writes a record of its own cannot disturb this buffer while it is read.
    console::record(kLatencyPrefix, out);
}

// Interleaved samples to milliseconds; null when the divisor is 0.
std::optional<double> samples_to_ms(std::uint64_t samples, std::uint32_t rate, std::uint16_t channels) {
    // Both factors become double before the multiplication, so a high rate times many channels
    // cannot overflow an integer. For example, 48000 Hz with 2 channels gives 96 samples per
    // millisecond, so 4800 interleaved samples are 50 ms.
    const double per_ms = static_cast<double>(rate) * static_cast<double>(channels) / 1000.0;
    if (per_ms == 0.0) return std::nullopt;
    return static_cast<double>(samples) / per_ms;
}

// Keeps the key in the record even without a sample count, so a missing measurement reads as null
// and stays distinct from a measured 0.
void put_ms(detail::RecordBuilder& b, std::string_view key, std::optional<std::uint64_t> samples, std::uint32_t rate,
            std::uint16_t channels) {
    if (!samples) {
        b.null(key);
        return;
    }
    b.opt_f64(key, samples_to_ms(*samples, rate, channels));
}

}  // namespace

// fetch_add returns the value before the increment, so concurrent callers each receive a number of
// their own.
std::uint64_t next_trace_sequence() { return g_next_trace.fetch_add(1, std::memory_order_seq_cst); }

// Held through a shared_ptr, so an observation bound through one copy of a trace is seen by the
// others. The mutex guards the pointer and is also held while a delivery step is recorded.
struct LatencyTrace::DeliverySlot {
    std::mutex mu;
    std::shared_ptr<DeliveryObservation> observation;
};

LatencyTrace LatencyTrace::create() {
    LatencyTrace t;
    const std::uint64_t ms = unix_millis_now();
    const std::uint64_t seq = next_trace_sequence();
    auto r = fmt::format_to_n(t.id_, kIdCapacity, "lat_{}_{}", ms, seq);
    // format_to_n reports the full untruncated length, so it is clamped to what was really stored.
    // The longest id needs 4 + 20 + 1 + 20 = 45 characters, which fits the 48 available.
    t.id_len_ = static_cast<std::uint8_t>(std::min<std::size_t>(r.size, kIdCapacity));
    t.start_ = Clock::now();
    // Decided once, at creation: a trace made while there is no delivery target never gains a
    // slot, and its delivery calls return at once.
    if (current_delivery_target()) t.slot_ = std::make_shared<DeliverySlot>();
    return t;
}

LatencyTrace LatencyTrace::asr_final(std::string_view direction, std::optional<std::string_view> request_id,
                                     std::optional<std::uint64_t> asr_wait_ms) {
    // Created outside the level check because the caller needs a usable trace even when nothing is
    // logged.
    LatencyTrace t = create();
    if (enabled()) {
        detail::BuilderLease b;
        b->str("stage", "asr_final");
        b->str("direction", direction);
        b->opt_str("request_id", request_id);
        b->opt_u64("asr_wait_ms", asr_wait_ms);
        emit(t, *b);
    }
    return t;
}

LatencyTrace LatencyTrace::sentence(const LatencyTrace& asr_trace) {
    LatencyTrace t = create();
    // Must happen before the record is emitted, since emit measures from start_. If the sentence
    // is cut 250 ms after the recognition trace began, its first record shows 250 rather than
    // about 0. The id keeps its own creation time.
    t.start_ = asr_trace.start_;
    if (enabled()) {
        detail::BuilderLease b;
        b->str("stage", "sentence");
        b->str("asr_trace_id", asr_trace.trace_id());
        emit(t, *b);
    }
    return t;
}

// Keeps the start set by create(), so later steps are measured from the flush itself.
LatencyTrace LatencyTrace::unanchored(std::string_view direction) {
    LatencyTrace t = create();
    if (enabled()) {
        detail::BuilderLease b;
        b->str("stage", "pipeline_flush");
        b->str("direction", direction);
        emit(t, *b);
    }
    return t;
}

void LatencyTrace::mark(std::string_view stage) const {
    if (!enabled()) return;
    emit_stage_record(*this, stage, std::nullopt, std::nullopt);
}

void LatencyTrace::write(nlohmann::json object) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it) b->value(it.key(), it.value());
    } else if (!object.is_null()) {
        b->value("value", object);
    }
    // The common keys go in after the caller's own, which is why they win when names collide.
    emit(*this, *b);
}

void LatencyTrace::asr_source(const std::optional<nlohmann::json>& source) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", "asr_source_position");
    if (source)
        b->value("source", *source);
    else
        b->null("source");
    emit(*this, *b);
}

void LatencyTrace::asr_audio_end(std::optional<std::uint64_t> wait_ms, bool from_last_word) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", "asr_audio_end_estimate");
    b->opt_u64("wait_ms", wait_ms);
    // Names which of the two provider timings the wait was estimated from, so estimates of
    // different kinds are not mixed.
    b->str("source", from_last_word ? "provider_last_word_mapped_to_adapter_frame"
                                    : "provider_segment_end_mapped_to_adapter_frame");
    emit(*this, *b);
}

void LatencyTrace::generation(std::string_view stage, std::uint64_t generation) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", stage);
    b->u64("generation", generation);
    emit(*this, *b);
}

void LatencyTrace::queue_state(std::string_view stage, std::uint64_t capacity, std::uint64_t max_capacity) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", stage);
    b->u64("capacity", capacity);
    b->u64("max_capacity", max_capacity);
    emit(*this, *b);
}

void LatencyTrace::pcm(std::string_view stage, std::uint64_t samples, std::uint32_t sample_rate,
                       std::uint16_t channels) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", stage);
    b->u64("samples", samples);
    b->u64("sample_rate", sample_rate);
    b->u64("channels", channels);
    emit(*this, *b);
}

void LatencyTrace::playback(std::string_view stage, std::uint64_t playback_id) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", stage);
    b->u64("playback_id", playback_id);
    emit(*this, *b);
}

// Carries the times at which the event happened natively beside the common keys, which tell when
// the record was written; the gap between them is reporting delay.
void LatencyTrace::playback_native(std::string_view stage, std::uint64_t playback_id, std::uint64_t native_at_unix_ms,
                                   std::uint64_t native_monotonic_ns) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", stage);
    b->u64("playback_id", playback_id);
    b->u64("native_at_unix_ms", native_at_unix_ms);
    b->u64("native_monotonic_ns", native_monotonic_ns);
    // The metadata is already JSON text, so it is inserted as it stands instead of being quoted as
    // a string.
    b->raw("clock", measurement_clock().metadata_json());
    emit(*this, *b);
}

void LatencyTrace::buffer_stats(std::uint64_t playback_id, std::uint64_t underrun_episodes,
                                std::uint64_t zero_fill_samples, std::optional<std::uint64_t> min_queued_samples,
                                std::uint32_t output_sample_rate, std::uint16_t output_channels,
                                std::uint64_t append_backpressure_ms, std::uint64_t append_backpressure_retries) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", "playback_buffer_stats");
    b->u64("playback_id", playback_id);
    b->u64("underrun_episodes", underrun_episodes);
    b->u64("zero_fill_samples", zero_fill_samples);
    b->opt_u64("min_queued_samples", min_queued_samples);
    b->u64("output_sample_rate", output_sample_rate);
    b->u64("output_channels", output_channels);
    // Sample counts are logged both raw and as milliseconds. With 48000 Hz stereo output, 960
    // zero-filled samples become 10 ms; a rate or channel count of 0 leaves no duration to give.
    put_ms(*b, "zero_fill_ms", zero_fill_samples, output_sample_rate, output_channels);
    put_ms(*b, "min_queued_ms", min_queued_samples, output_sample_rate, output_channels);
    b->u64("append_backpressure_ms", append_backpressure_ms);
    b->u64("append_backpressure_retries", append_backpressure_retries);
    b->str("sample_scope", "renderer_output_interleaved");
    b->str("excludes", "pause_and_finished_tail");
    emit(*this, *b);
}

void LatencyTrace::buffer_timeline(std::uint64_t playback_id, const std::vector<BufferGap>& gaps,
                                   std::uint64_t truncated_episodes, std::optional<std::uint64_t> last_append_samples,
                                   std::optional<std::uint64_t> finish_received_samples,
                                   std::uint32_t output_sample_rate, std::uint16_t output_channels) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", "playback_buffer_timeline");
    b->u64("playback_id", playback_id);
    b->str("clock", "renderer_output_position_excluding_pause");
    // The array is assembled as text and handed over raw, so its commas, key order and nulls are
    // handled here. At 48000 Hz stereo, a gap from sample 9600 to 19200 starts at 100 ms and ends
    // at 200 ms. Without gaps the result is an empty array.
    std::string list = "[";
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        if (i) list.push_back(',');
        // keys of each gap in ascending order: end_ms, resumed_with_audio, start_ms
        list.append("{\"end_ms\":");
        auto end_ms = samples_to_ms(gaps[i].end_sample, output_sample_rate, output_channels);
        if (end_ms)
            detail::append_json_f64(list, *end_ms);
        else
            list.append("null");
        list.append(",\"resumed_with_audio\":");
        list.append(gaps[i].resumed_with_audio ? "true" : "false");
        list.append(",\"start_ms\":");
        auto start_ms = samples_to_ms(gaps[i].start_sample, output_sample_rate, output_channels);
        if (start_ms)
            detail::append_json_f64(list, *start_ms);
        else
            list.append("null");
        list.push_back('}');
    }
    list.push_back(']');
    b->raw("gaps", list);
    b->u64("truncated_episodes", truncated_episodes);
    put_ms(*b, "last_append_ms", last_append_samples, output_sample_rate, output_channels);
    put_ms(*b, "finish_received_ms", finish_received_samples, output_sample_rate, output_channels);
    emit(*this, *b);
}

void LatencyTrace::renderer_callback_stats(std::uint64_t playback_id, std::string_view phase,
                                           const nlohmann::json& stats) const {
    if (!enabled()) return;
    detail::BuilderLease b;
    b->str("stage", "renderer_callback_stats");
    b->u64("playback_id", playback_id);
    b->str("phase", phase);
    b->value("stats", stats);
    b->str("scope", "renderer_session_including_idle_and_pause");
    // The renderer's callback timestamps are always host clock readings.
    b->str("clock_domain", kHostClockDomain);
    b->str("sample_scope", "native_output_interleaved");
    b->str("queue_timeline_excludes", "callback_lock_misses");
    emit(*this, *b);
}

void LatencyTrace::bind_tts_delivery(std::shared_ptr<DeliveryObservation> observation) const {
    if (!slot_ || !observation) return;
    // Logged before the slot is touched, because the observation is moved away below and could not
    // be read afterwards. It also keeps console output outside the lock.
    if (enabled()) {
        detail::BuilderLease b;
        b->str("stage", "tts_delivery_anchor");
        b->str("request_id", observation->request_id());
        b->u64("delivery_anchor_monotonic_ns", measurement_clock().instant_ns(observation->anchor()));
        emit(*this, *b);
    }
    std::shared_ptr<DeliveryObservation> previous;
    {
        std::lock_guard lock(slot_->mu);
        previous = std::exchange(slot_->observation, std::move(observation));
    }
    // `previous` is released here, after the lock: releasing the last
    // reference writes the observation's report.
}

void LatencyTrace::tts_delivery(std::string_view stage, std::uint64_t sequence, std::uint64_t first_sample,
                                std::uint64_t end_sample, std::optional<std::uint64_t> capacity) const {
    // Not tied to the log level, so a bound observation receives its steps even when latency
    // records are suppressed.
    if (!slot_) return;
    // Stays held during record(), so the observation cannot be replaced halfway through a step.
    // The mutex is not recursive: nothing called from record() may bind or record on the same
    // slot.
    std::lock_guard lock(slot_->mu);
    if (slot_->observation) slot_->observation->record(stage, sequence, first_sample, end_sample, 0, capacity);
}

// Shares the direct writer with mark, adding the status and, once the work has completed, the
// elapsed time.
void LatencyTrace::measured(std::string_view stage, std::string_view status,
                            std::optional<std::uint64_t> elapsed_ms) const {
    if (!enabled()) return;
    emit_stage_record(*this, stage, status, elapsed_ms);
}

// An empty vector is stored as no list at all, which makes it equal to a default-constructed value
// and saves the allocation.
TaskTraces::TaskTraces(std::vector<LatencyTrace> traces)
    : list_(traces.empty() ? nullptr : std::make_shared<const std::vector<LatencyTrace>>(std::move(traces))) {}

TaskTraces::TaskTraces(LatencyTrace trace)
    : list_(std::make_shared<const std::vector<LatencyTrace>>(std::vector<LatencyTrace>{std::move(trace)})) {}

const std::vector<LatencyTrace>& TaskTraces::traces() const {
    // Gives callers a valid reference when there is no list. Because it is one static object,
    // begin() and end(), which call this separately, yield iterators of the same vector.
    static const std::vector<LatencyTrace> kEmpty;
    return list_ ? *list_ : kEmpty;
}

// The copied traces keep their ids and starts and still share their delivery slots with the
// originals.
std::vector<LatencyTrace> current(const TaskTraces& traces) { return traces.traces(); }

void mark_current(const TaskTraces& traces, std::string_view stage) {
    // Each trace reads the clock for itself and measures from its own start, so the records of one
    // call may differ slightly in time.
    for (const auto& t : traces) t.mark(stage);
}

}  // namespace parlanto::diagnostics::latency
