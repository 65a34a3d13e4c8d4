#pragma once
// Latency traces: follow one utterance, sentence or request through capture,
// recognition, translation, synthesis and playback, writing every step as
// one "[latency] {...}" line (compact JSON, keys in ascending byte order).
// Nothing reads these lines back; they serve support and offline analysis.
//
// Every record carries four common keys besides its own:
//   "observed_monotonic_ns"  measurement-clock nanoseconds when written
//   "observed_unix_ms"       Unix milliseconds when written
//   "since_anchor_ms"        whole milliseconds since the trace's start
//   "trace_id"               "lat_{unix ms at creation}_{sequence}"
// A `mark("x")` line therefore reads
//   {"observed_monotonic_ns":..,"observed_unix_ms":..,"since_anchor_ms":..,"stage":"x","trace_id":".."}
//
// Task-scoped traces
// ------------------
// The traces an async task works for travel with the task explicitly, as a
// `TaskTraces` value: Asio coroutines have no task-local storage, so every
// function that records on "the current traces" takes one. It is an
// immutable, reference-counted list; copying it is one atomic increment, so
// pass it BY VALUE into coroutines (a reference parameter of a coroutine may
// dangle once the coroutine suspends). A default-constructed `TaskTraces` is
// "outside any scope": every operation on it writes nothing.
//
//   // the listen translation of one sentence, recorded on that sentence only
//   co_await latency::scope({sentence.trace}, [&](latency::TaskTraces traces) {
//       return latency::measure(traces, "llm", translate(traces, text));
//   });
//
// Clients that start requests (`RemoteRequest::start`), mark steps
// (`mark_current`) or bind delivery observations take the caller's
// `TaskTraces` as a parameter and hand it on to whatever they await.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "diagnostics/latency_delivery.h"
#include "diagnostics/measurement_clock.h"

namespace parlanto::diagnostics::latency {

inline constexpr std::string_view kLatencyPrefix = "[latency]";

// One gap in a playback's renderer output: interleaved output-sample
// positions on the renderer's pause-excluding clock.
struct BufferGap {
    std::uint64_t start_sample = 0;
    std::uint64_t end_sample = 0;
    bool resumed_with_audio = false;
};

// The next value of the process-wide trace counter (first value 1).
std::uint64_t next_trace_sequence();

class LatencyTrace {
public:
    // The recognition trace of one final result.
    static LatencyTrace asr_final(std::string_view direction, std::optional<std::string_view> request_id,
                                  std::optional<std::uint64_t> asr_wait_ms);
    // A sentence cut from a recognition trace: new id, the recognition
    // trace's start, a delivery slot of its own.
    static LatencyTrace sentence(const LatencyTrace& asr_trace);
    // A trace for text flushed without a recognition trace to anchor on.
    static LatencyTrace unanchored(std::string_view direction);

    std::string_view trace_id() const { return {id_, id_len_}; }
    Instant start() const { return start_; }
    bool has_delivery_slot() const { return static_cast<bool>(slot_); }

    void mark(std::string_view stage) const;
    // Writes the object with the four common keys added (overwriting any
    // same-named keys). A null value counts as an empty object; any other
    // non-object is written under "value".
    void write(nlohmann::json object) const;
    // `source` is the audio timeline's source position, or nullopt/null.
    void asr_source(const std::optional<nlohmann::json>& source) const;
    void asr_audio_end(std::optional<std::uint64_t> wait_ms, bool from_last_word) const;
    void generation(std::string_view stage, std::uint64_t generation) const;
    void queue_state(std::string_view stage, std::uint64_t capacity, std::uint64_t max_capacity) const;
    void pcm(std::string_view stage, std::uint64_t samples, std::uint32_t sample_rate, std::uint16_t channels) const;
    void playback(std::string_view stage, std::uint64_t playback_id) const;
    void playback_native(std::string_view stage, std::uint64_t playback_id, std::uint64_t native_at_unix_ms,
                         std::uint64_t native_monotonic_ns) const;
    void buffer_stats(std::uint64_t playback_id, std::uint64_t underrun_episodes, std::uint64_t zero_fill_samples,
                      std::optional<std::uint64_t> min_queued_samples, std::uint32_t output_sample_rate,
                      std::uint16_t output_channels, std::uint64_t append_backpressure_ms,
                      std::uint64_t append_backpressure_retries) const;
    void buffer_timeline(std::uint64_t playback_id, const std::vector<BufferGap>& gaps,
                         std::uint64_t truncated_episodes, std::optional<std::uint64_t> last_append_samples,
                         std::optional<std::uint64_t> finish_received_samples, std::uint32_t output_sample_rate,
                         std::uint16_t output_channels) const;
    // Any range of gap records with start_sample, end_sample and
    // resumed_with_audio members (the renderer's own gap type).
    template <class Gaps>
    requires(!std::same_as<std::remove_cvref_t<Gaps>, std::vector<BufferGap>>) void buffer_timeline(
        std::uint64_t playback_id, const Gaps& gaps, std::uint64_t truncated_episodes,
        std::optional<std::uint64_t> last_append_samples, std::optional<std::uint64_t> finish_received_samples,
        std::uint32_t output_sample_rate, std::uint16_t output_channels) const {
        std::vector<BufferGap> g;
        for (const auto& x : gaps) g.push_back(BufferGap{x.start_sample, x.end_sample, x.resumed_with_audio});
        buffer_timeline(playback_id, g, truncated_episodes, last_append_samples, finish_received_samples,
                        output_sample_rate, output_channels);
    }
    // `stats` is the renderer's callback statistics in their own JSON form.
    void renderer_callback_stats(std::uint64_t playback_id, std::string_view phase, const nlohmann::json& stats) const;

    // Binds a delivery observation to this trace and every clone of it.
    // Without a delivery slot it does nothing and writes nothing.
    void bind_tts_delivery(std::shared_ptr<DeliveryObservation> observation) const;
    // Forwards one delivery step to the bound observation, if any; writes no
    // latency record.
    void tts_delivery(std::string_view stage, std::uint64_t sequence, std::uint64_t first_sample,
                      std::uint64_t end_sample, std::optional<std::uint64_t> capacity) const;

    // Writes {"stage": stage, "status": status[, "elapsed_ms": ms]}: the
    // records of `measure`.
    void measured(std::string_view stage, std::string_view status, std::optional<std::uint64_t> elapsed_ms) const;

private:
    struct DeliverySlot;
    static constexpr std::size_t kIdCapacity = 48;  // "lat_" + 20 digits + "_" + 20 digits

    LatencyTrace() = default;
    static LatencyTrace create();

    char id_[kIdCapacity] = {};
    std::uint8_t id_len_ = 0;
    Instant start_{};
    std::shared_ptr<DeliverySlot> slot_;
};

// The traces the running task works for (see the header comment).
class TaskTraces {
public:
    TaskTraces() = default;
    explicit TaskTraces(std::vector<LatencyTrace> traces);
    explicit TaskTraces(LatencyTrace trace);

    const std::vector<LatencyTrace>& traces() const;
    bool empty() const { return !list_ || list_->empty(); }
    std::size_t size() const { return list_ ? list_->size() : 0; }
    auto begin() const { return traces().begin(); }
    auto end() const { return traces().end(); }

private:
    std::shared_ptr<const std::vector<LatencyTrace>> list_;
};

// A copy of the task's traces; empty outside any scope.
std::vector<LatencyTrace> current(const TaskTraces& traces);
// `mark(stage)` on every trace of the task; nothing outside a scope.
void mark_current(const TaskTraces& traces, std::string_view stage);

namespace detail {

template <class T>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<boost::asio::awaitable<T, E>> {
    using type = T;
    using executor = E;
};

template <class R>
bool is_success(const R& r) {
    if constexpr (requires {
                      { r.has_value() } -> std::convertible_to<bool>;
                  })
        return r.has_value();
    else
        return static_cast<bool>(r);
}

}  // namespace detail

// Runs the work with `traces` as the task's traces and returns its result.
// `work` is called with the `TaskTraces` (which the scope keeps alive until
// the work completes). For an awaitable result the scope is itself an
// awaitable to co_await; a plain function runs at once.
template <class F>
auto scope(std::vector<LatencyTrace> traces, F work) {
    using R = std::invoke_result_t<F&, TaskTraces>;
    if constexpr (requires { typename detail::awaitable_value<R>::type; }) {
        using T = typename detail::awaitable_value<R>::type;
        using E = typename detail::awaitable_value<R>::executor;
        return [](TaskTraces ctx, F w) -> boost::asio::awaitable<T, E> { co_return co_await w(ctx); }(
                                           TaskTraces(std::move(traces)), std::move(work));
    } else {
        return work(TaskTraces(std::move(traces)));
    }
}

// Times a unit of work on every trace of the task: {"stage","status":"started"}
// before it starts, {"stage","status":"ok"|"error","elapsed_ms"} when it has
// completed; the result passes through unchanged. If the awaitable is dropped
// before it completes, no final record is written. `future` is lazy (an Asio
// awaitable starts when awaited), so build it with the same `traces`.
template <class R, class E>
boost::asio::awaitable<R, E> measure(TaskTraces traces, std::string stage, boost::asio::awaitable<R, E> future) {
    for (const auto& t : traces) t.measured(stage, "started", std::nullopt);
    const auto started = Clock::now();
    R result = co_await std::move(future);
    if (!traces.empty()) {
        const std::uint64_t elapsed = whole_millis(Clock::now() - started);
        const std::string_view status = detail::is_success(result) ? "ok" : "error";
        for (const auto& t : traces) t.measured(stage, status, elapsed);
    }
    co_return result;
}

// The same for work done synchronously (on a blocking-pool thread, say).
template <class F>
auto measure_now(const TaskTraces& traces, std::string_view stage, F&& work) {
    for (const auto& t : traces) t.measured(stage, "started", std::nullopt);
    const auto started = Clock::now();
    auto result = std::forward<F>(work)();
    if (!traces.empty()) {
        const std::uint64_t elapsed = whole_millis(Clock::now() - started);
        const std::string_view status = detail::is_success(result) ? "ok" : "error";
        for (const auto& t : traces) t.measured(stage, status, elapsed);
    }
    return result;
}

}  // namespace parlanto::diagnostics::latency
