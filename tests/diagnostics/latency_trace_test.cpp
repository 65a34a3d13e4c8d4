/*
 * Checks the structured records that latency traces write, by capturing the log lines and
 * comparing key order and values. Creating a trace writes a record of its own, so tests that count
 * later records clear the capture first. Later tests run scope and measure as coroutines on a real
 * io_context, where the traces travel as an explicit TaskTraces argument. The last group hands
 * delivery events to a fake observation through a slot that a trace has only when a valid target
 * is set.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "diagnostics/latency.h"
#include "diagnostics/latency_record.h"
#include "diagnostics/latency_fixture.h"
#include "support/result.h"

namespace parlanto::diagnostics::latency {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

class LatencyTraceTest : public testing::RecordCapture {};

// Common keys interleaved in sorted order with the record's own keys.
Keys with_common(Keys own) {
    // Records are written with sorted keys, so the merged list must be sorted too. For
    // {"direction", "stage"} the result is direction, observed_monotonic_ns, observed_unix_ms,
    // since_anchor_ms, stage, trace_id.
    for (const char* k : {"observed_monotonic_ns", "observed_unix_ms", "since_anchor_ms", "trace_id"})
        own.emplace_back(k);
    std::sort(own.begin(), own.end());
    return own;
}

TEST_F(LatencyTraceTest, MarkWritesCommonKeysInOrder) {
    auto t = LatencyTrace::unanchored("listen");
    // Drops the record written by the constructor, leaving the mark as the only one.
    capture_.clear();
    // Taken before the mark and converted by the same clock, so it is a lower bound for the time
    // in the record.
    const auto before_ns = measurement_clock().instant_ns(Clock::now());
    t.mark("translation_queued");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(keys(recs[0]),
              (Keys{"observed_monotonic_ns", "observed_unix_ms", "since_anchor_ms", "stage", "trace_id"}));
    EXPECT_EQ(recs[0]["stage"], "translation_queued");
    EXPECT_EQ(recs[0]["trace_id"], std::string(t.trace_id()));
    EXPECT_GE(recs[0]["observed_monotonic_ns"].get<std::uint64_t>(), before_ns);
    EXPECT_TRUE(recs[0]["since_anchor_ms"].is_number_unsigned());
    // The raw line is compact: no spaces anywhere.
    auto line = capture_.with_prefix("[latency] ").at(0);
    // The prefix "[latency] " is 10 characters long with its space at index 9, so the search
    // starts at the first character of the JSON.
    EXPECT_EQ(line.find(' ', 10), std::string::npos);
}

TEST_F(LatencyTraceTest, ConstructorRecords) {
    struct Case {
        std::string name;
        std::function<LatencyTrace()> make;
        Keys own;
        Json expect;  // values of the own keys
    };
    // Made before the loop, so its own record is cleared away before the sentence case runs and
    // only its id is needed there.
    auto base = LatencyTrace::unanchored("speak");
    std::string base_id(base.trace_id());
    // The cases hold functions and not finished traces, because the record under test is written
    // during construction and has to fall between the clear and the read.
    std::vector<Case> cases = {
        {"asr_final full",
         [] { return LatencyTrace::asr_final("listen", "req_x_asr_1_1", 42); },
         {"asr_wait_ms", "direction", "request_id", "stage"},
         {{"stage", "asr_final"}, {"direction", "listen"}, {"request_id", "req_x_asr_1_1"}, {"asr_wait_ms", 42}}},
        {"asr_final nulls",
         [] { return LatencyTrace::asr_final("speak", std::nullopt, std::nullopt); },
         {"asr_wait_ms", "direction", "request_id", "stage"},
         {{"stage", "asr_final"}, {"direction", "speak"}, {"request_id", nullptr}, {"asr_wait_ms", nullptr}}},
        {"sentence",
         [&] { return LatencyTrace::sentence(base); },
         {"asr_trace_id", "stage"},
         {{"stage", "sentence"}, {"asr_trace_id", base_id}}},
        {"unanchored",
         [] { return LatencyTrace::unanchored("listen_flush"); },
         {"direction", "stage"},
         {{"stage", "pipeline_flush"}, {"direction", "listen_flush"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.clear();
        auto t = c.make();
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        // Compares the complete key list in order, so an extra, missing or misplaced key fails
        // even if its value is not listed in expect.
        EXPECT_EQ(keys(recs[0]), with_common(c.own));
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it) EXPECT_EQ(recs[0][it.key()], it.value());
        EXPECT_EQ(recs[0]["trace_id"], std::string(t.trace_id()));
    }
}

TEST_F(LatencyTraceTest, TraceIdsAreUniqueAndWellFormed) {
    // "lat_{digits}_{digits}" split into its two numbers.
    auto parts = [](std::string_view id) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        if (!id.starts_with("lat_")) return std::nullopt;
        id.remove_prefix(4);
        auto sep = id.find('_');
        // Refuses a missing separator and an empty number on either side, so stoull below is given
        // at least one digit each time. "lat_17_3" yields 17 and 3, while "lat__3" and "lat_17_"
        // yield nothing.
        if (sep == std::string_view::npos || sep == 0 || sep + 1 == id.size()) return std::nullopt;
        auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
        if (!digits(id.substr(0, sep)) || !digits(id.substr(sep + 1))) return std::nullopt;
        return std::pair{std::stoull(std::string(id.substr(0, sep))), std::stoull(std::string(id.substr(sep + 1)))};
    };
    // The first number of an id is the wall clock in milliseconds at creation, so it must lie
    // between these two readings.
    const auto ms_before = unix_millis_now();
    auto a = LatencyTrace::unanchored("x");
    auto b = LatencyTrace::unanchored("x");
    const auto ms_after = unix_millis_now();
    auto pa = parts(a.trace_id()), pb = parts(b.trace_id());
    ASSERT_TRUE(pa) << a.trace_id();
    ASSERT_TRUE(pb) << b.trace_id();
    EXPECT_NE(a.trace_id(), b.trace_id());
    EXPECT_GE(pa->first, ms_before);
    EXPECT_LE(pa->first, ms_after);
    // The second number is what keeps ids apart when two traces are created within the same
    // millisecond, so it has to grow from one trace to the next.
    EXPECT_GT(pb->second, pa->second);
    // Clones share the id.
    auto c = a;
    EXPECT_EQ(c.trace_id(), a.trace_id());
}

TEST_F(LatencyTraceTest, SentenceCountsFromRecognitionStart) {
    auto asr = LatencyTrace::asr_final("listen", std::nullopt, std::nullopt);
    // Puts a measurable distance between recognition and sentence; if the sentence started its own
    // count, since_anchor_ms would be near 0 and not at least 30.
    std::this_thread::sleep_for(30ms);
    capture_.clear();
    auto s = LatencyTrace::sentence(asr);
    // A sentence takes over the start of the recognition trace but gets an id of its own.
    EXPECT_EQ(s.start(), asr.start());
    EXPECT_NE(s.trace_id(), asr.trace_id());
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_GE(recs[0]["since_anchor_ms"].get<std::uint64_t>(), 30u);
}

TEST_F(LatencyTraceTest, WriteAddsCommonKeysAndOverwritesThem) {
    auto t = LatencyTrace::unanchored("x");
    capture_.clear();
    // The forged trace_id must lose against the real one, while stage is not a common key and
    // stays as given. The nested object is given as b, a to show that sorting reaches inner
    // levels.
    t.write({{"trace_id", "forged"}, {"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}, {"stage", "custom"}});
    // Null counts as a record without fields of its own, leaving just the common keys.
    t.write(nullptr);
    // A value that is not an object has no keys to merge with, so it is stored whole under
    // "value".
    t.write(nlohmann::json::array({1, 2}));
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(keys(recs[0]), with_common({"alpha", "stage", "zeta"}));
    EXPECT_EQ(recs[0]["trace_id"], std::string(t.trace_id()));
    EXPECT_EQ(keys(recs[0]["alpha"]), (Keys{"a", "b"}));
    EXPECT_EQ(keys(recs[1]), with_common({}));
    EXPECT_EQ(keys(recs[2]), with_common({"value"}));
    EXPECT_EQ(recs[2]["value"], Json::array({1, 2}));
}

TEST_F(LatencyTraceTest, RecordShapes) {
    struct Case {
        std::string name;
        std::function<void(const LatencyTrace&)> call;
        Keys own;
        Json expect;
    };
    // The metadata comes as JSON text but must appear in the record as a nested object, so it is
    // parsed once here for comparison.
    const auto clock_meta = Json::parse(measurement_clock().metadata_json());
    // Sample counts are interleaved, so milliseconds are samples / channels / rate * 1000. In
    // buffer_stats 960 samples at 48000 Hz stereo are 480 frames, or 10 ms, and 4800 samples are
    // 50 ms. With a rate of 0 there is nothing to divide by and the durations are null, even
    // though 960 samples were filled.
    std::vector<Case> cases = {
        {"generation",
         [](auto& t) { t.generation("listen_epoch", 7); },
         {"generation", "stage"},
         {{"stage", "listen_epoch"}, {"generation", 7}}},
        {"queue_state",
         [](auto& t) { t.queue_state("speak_queue", 3, 8); },
         {"capacity", "max_capacity", "stage"},
         {{"capacity", 3}, {"max_capacity", 8}}},
        {"pcm",
         [](auto& t) { t.pcm("tts_first_pcm", 4800, 24000, 1); },
         {"channels", "sample_rate", "samples", "stage"},
         {{"samples", 4800}, {"sample_rate", 24000}, {"channels", 1}}},
        {"playback",
         [](auto& t) { t.playback("playback_started", 9); },
         {"playback_id", "stage"},
         {{"playback_id", 9}}},
        {"playback_native",
         [](auto& t) { t.playback_native("native_first_audio", 9, 1700000000000, 123456789); },
         {"clock", "native_at_unix_ms", "native_monotonic_ns", "playback_id", "stage"},
         {{"native_at_unix_ms", 1700000000000ull}, {"native_monotonic_ns", 123456789}, {"clock", clock_meta}}},
        {"asr_source null",
         [](auto& t) { t.asr_source(std::nullopt); },
         {"source", "stage"},
         {{"stage", "asr_source_position"}, {"source", nullptr}}},
        {"asr_source object",
         [](auto& t) {
             // The object is built as plain json, while records are read as ordered_json; the
             // comparison is between the values after the round trip through the log line.
             t.asr_source(nlohmann::json{{"sequence", 4}});
         },
         {"source", "stage"},
         {{"source", {{"sequence", 4}}}}},
        {"asr_audio_end last word",
         [](auto& t) { t.asr_audio_end(120, true); },
         {"source", "stage", "wait_ms"},
         {{"stage", "asr_audio_end_estimate"},
          {"wait_ms", 120},
          {"source", "provider_last_word_mapped_to_adapter_frame"}}},
        {"asr_audio_end segment",
         [](auto& t) { t.asr_audio_end(std::nullopt, false); },
         {"source", "stage", "wait_ms"},
         {{"wait_ms", nullptr}, {"source", "provider_segment_end_mapped_to_adapter_frame"}}},
        {"buffer_stats",
         [](auto& t) { t.buffer_stats(5, 2, 960, 4800, 48000, 2, 12, 3); },
         {"append_backpressure_ms", "append_backpressure_retries", "excludes", "min_queued_ms", "min_queued_samples",
          "output_channels", "output_sample_rate", "playback_id", "sample_scope", "stage", "underrun_episodes",
          "zero_fill_ms", "zero_fill_samples"},
         {{"stage", "playback_buffer_stats"},
          {"zero_fill_ms", 10.0},
          {"min_queued_ms", 50.0},
          {"min_queued_samples", 4800},
          {"sample_scope", "renderer_output_interleaved"},
          {"excludes", "pause_and_finished_tail"},
          {"append_backpressure_ms", 12},
          {"append_backpressure_retries", 3}}},
        {"buffer_stats no minimum, no rate",
         [](auto& t) { t.buffer_stats(5, 0, 960, std::nullopt, 0, 2, 0, 0); },
         {"append_backpressure_ms", "append_backpressure_retries", "excludes", "min_queued_ms", "min_queued_samples",
          "output_channels", "output_sample_rate", "playback_id", "sample_scope", "stage", "underrun_episodes",
          "zero_fill_ms", "zero_fill_samples"},
         {{"min_queued_samples", nullptr}, {"min_queued_ms", nullptr}, {"zero_fill_ms", nullptr}}},
        {"buffer_timeline empty",
         [](auto& t) { t.buffer_timeline(5, std::vector<BufferGap>{}, 0, std::nullopt, std::nullopt, 48000, 2); },
         {"clock", "finish_received_ms", "gaps", "last_append_ms", "playback_id", "stage", "truncated_episodes"},
         {{"stage", "playback_buffer_timeline"},
          {"clock", "renderer_output_position_excluding_pause"},
          {"gaps", Json::array()},
          {"last_append_ms", nullptr},
          {"finish_received_ms", nullptr}}},
        {"buffer_timeline gaps",
         [](auto& t) {
             // The same conversion gives 96 samples = 1 ms, 192 = 2 ms and 9600 = 100 ms. The end
             // of the second gap, 1000 samples, is 500 frames and does not divide evenly:
             // 10.4166... ms, so fractions must be kept.
             t.buffer_timeline(5, std::vector<BufferGap>{{96, 192, true}, {960, 1000, false}}, 1, 9600, 19200, 48000,
                               2);
         },
         {"clock", "finish_received_ms", "gaps", "last_append_ms", "playback_id", "stage", "truncated_episodes"},
         {{"gaps",
           Json::array({Json{{"end_ms", 2.0}, {"resumed_with_audio", true}, {"start_ms", 1.0}},
                        Json{{"end_ms", 10.416666666666666}, {"resumed_with_audio", false}, {"start_ms", 10.0}}})},
          {"truncated_episodes", 1},
          {"last_append_ms", 100.0},
          {"finish_received_ms", 200.0}}},
        {"renderer_callback_stats",
         [](auto& t) {
             // The stats object is passed through under its own key, with its keys sorted like
             // those of the record around it.
             t.renderer_callback_stats(5, "finished", nlohmann::json{{"callbacks", 10}, {"a", 1}});
         },
         {"clock_domain", "phase", "playback_id", "queue_timeline_excludes", "sample_scope", "scope", "stage", "stats"},
         {{"stage", "renderer_callback_stats"},
          {"phase", "finished"},
          {"stats", {{"a", 1}, {"callbacks", 10}}},
          {"scope", "renderer_session_including_idle_and_pause"},
          {"clock_domain", "host_mach_absolute"},
          {"sample_scope", "native_output_interleaved"},
          {"queue_timeline_excludes", "callback_lock_misses"}}},
    };
    auto t = LatencyTrace::unanchored("x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One trace serves all cases, so without this the records of earlier cases would add up
        // and the count of one would fail.
        capture_.clear();
        c.call(t);
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(keys(recs[0]), with_common(c.own));
        // Only the values named by the case are compared; the key check above already covers the
        // rest of the shape.
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
            EXPECT_EQ(recs[0][it.key()], it.value()) << it.key();
    }
}

TEST_F(LatencyTraceTest, StageTextIsEscaped) {
    auto t = LatencyTrace::unanchored("x");
    capture_.clear();
    // A raw quote, backslash or line feed would break the one-line JSON record. The byte 0xff is
    // not valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd, while the valid multi-byte
    // character is left alone.
    t.mark("quote\" back\\ nl\n 字 \xff");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["stage"], "quote\" back\\ nl\n 字 \xef\xbf\xbd");
}

TEST(LatencyRecordFormat, NumbersAreWrittenAsTheJsonLibraryWritesThem) {
    // The values cover both zeros, whole numbers, large and small exponents, a full-length
    // fraction and the limits of double. The expected text comes from the library itself, so
    // hand-written records and dumped ones look the same.
    for (double v : {0.0, -0.0, 0.1, 2.0, 10.0, 1e15, 1e16, 1e20, 1e-5, 1.5e-7, 10.416666666666666, 123456.789,
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
        std::string out;
        detail::append_json_f64(out, v);
        EXPECT_EQ(out, nlohmann::json(v).dump()) << v;
    }
    // JSON has no NaN, so null is written to keep the line parseable.
    std::string nan_out;
    detail::append_json_f64(nan_out, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(nan_out, "null");
}

TEST_F(LatencyTraceTest, NothingLoggedWithoutInfoButTracesStillNumbered) {
    // With Info filtered out, constructors and marks write nothing, yet the traces still receive
    // distinct ids, so callers can rely on trace_id at any log level.
    log::set_max_level(log::Level::Warn);
    auto a = LatencyTrace::asr_final("listen", std::nullopt, std::nullopt);
    a.mark("x");
    a.write({{"k", 1}});
    auto b = LatencyTrace::sentence(a);
    EXPECT_TRUE(records().empty());
    EXPECT_NE(a.trace_id(), b.trace_id());
}

TEST_F(LatencyTraceTest, CurrentAndMarkCurrentOutsideScope) {
    // An empty TaskTraces stands for code running outside a scope: current is empty and
    // mark_current does nothing.
    TaskTraces none;
    EXPECT_TRUE(current(none).empty());
    mark_current(none, "x");
    EXPECT_TRUE(records().empty());

    auto a = LatencyTrace::unanchored("x");
    auto b = LatencyTrace::unanchored("y");
    capture_.clear();
    TaskTraces both({a, b});
    EXPECT_EQ(current(both).size(), 2u);
    // One call writes one record per trace, in the order in which the traces were given.
    mark_current(both, "tts_request_start");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["trace_id"], std::string(a.trace_id()));
    EXPECT_EQ(recs[1]["trace_id"], std::string(b.trace_id()));
}

// --- scope and measure on a real io_context ---

asio::awaitable<Result<int>> answer(Result<int> r, std::chrono::milliseconds delay) {
    // Even with a delay of 0 ms the coroutine suspends here and is resumed by the io_context, so
    // the measured work completes asynchronously.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return r;
}

// Runs one coroutine to its end on a private io_context and returns its value, which lets a plain
// test body use it like an ordinary call.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        // Thrown from inside the completion handler, the exception leaves io.run() and reaches the
        // test, so the empty optional below is not read.
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    return std::move(*out);
}

TEST_F(LatencyTraceTest, MeasureWritesStartedAndFinalRecords) {
    auto t = LatencyTrace::unanchored("x");
    capture_.clear();
    // The work takes at least 25 ms, which gives elapsed_ms a lower bound to check. The result, 7,
    // has to pass through measure and scope unchanged.
    auto r = run(scope({t}, [](TaskTraces traces) { return measure(traces, "llm", answer(7, 25ms)); }));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
    // A failed Result is returned like a good one; only the status of the final record differs.
    auto e = run(scope({t}, [](TaskTraces traces) { return measure(traces, "llm_batch", answer(err("x"), 0ms)); }));
    EXPECT_EQ(e.error(), "x");
    auto recs = records();
    // Two measured calls with one trace give a started and a final record each, so indexes 0 and 1
    // belong to "llm" and 2 and 3 to "llm_batch".
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(keys(recs[0]), with_common({"stage", "status"}));
    EXPECT_EQ(recs[0]["status"], "started");
    EXPECT_EQ(keys(recs[1]), with_common({"elapsed_ms", "stage", "status"}));
    EXPECT_EQ(recs[1]["stage"], "llm");
    EXPECT_EQ(recs[1]["status"], "ok");
    EXPECT_GE(recs[1]["elapsed_ms"].get<std::uint64_t>(), 25u);
    EXPECT_EQ(recs[3]["stage"], "llm_batch");
    EXPECT_EQ(recs[3]["status"], "error");
}

TEST_F(LatencyTraceTest, MeasureOutsideScopeStillRunsTheWork) {
    // Without traces there is nobody to write records for, but the work itself must still run and
    // return its value.
    auto r = run(measure(TaskTraces{}, "llm", answer(3, 0ms)));
    EXPECT_EQ(*r, 3);
    EXPECT_TRUE(records().empty());
}

// Work that cannot finish within a test: the timer is set an hour ahead, so the coroutine stays
// suspended until its context goes away.
asio::awaitable<Result<int>> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 0;
}

TEST_F(LatencyTraceTest, MeasureDroppedBeforeCompletionWritesNoFinalRecord) {
    auto t = LatencyTrace::unanchored("x");
    capture_.clear();
    {
        // The context lives in an inner block so that the suspended coroutine is destroyed before
        // the records are read; a final record written during that destruction would then be
        // caught.
        asio::io_context io;
        asio::co_spawn(io, measure(TaskTraces(t), "llm", forever()), asio::detached);
        // Long enough for the coroutine to start, write its first record and reach the timer; the
        // context then stops being driven with the work still pending.
        io.run_for(20ms);
    }  // the task is destroyed with its context
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["status"], "started");
}

TEST_F(LatencyTraceTest, ScopeIsSeenByNestedAwaitsOnlyOfItsTask) {
    auto a = LatencyTrace::unanchored("a");
    auto b = LatencyTrace::unanchored("b");
    std::vector<std::string> seen_inner, seen_other;
    // The captures of a coroutine lambda live in the lambda object and not in the coroutine frame,
    // so inner has to stay alive until io.run() returns.
    auto inner = [&](TaskTraces traces) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        // The wait lets the second task run on the same thread in between. When inner resumes it
        // must still see trace a, which a per-thread current trace would not ensure.
        co_await timer.async_wait(asio::use_awaitable);
        for (auto& t : current(traces)) seen_inner.emplace_back(t.trace_id());
    };
    // Traces reach nested coroutines only by being handed on as an argument, as here.
    auto outer = [&](TaskTraces traces) -> asio::awaitable<void> { co_await inner(traces); };
    asio::io_context io;
    asio::co_spawn(io, scope({a}, outer), asio::detached);
    asio::co_spawn(io,
                   scope({b},
                         [&](TaskTraces traces) -> asio::awaitable<void> {
                             for (auto& t : current(traces)) seen_other.emplace_back(t.trace_id());
                             co_return;
                         }),
                   asio::detached);
    io.run();
    EXPECT_EQ(seen_inner, std::vector<std::string>{std::string(a.trace_id())});
    EXPECT_EQ(seen_other, std::vector<std::string>{std::string(b.trace_id())});
    // A plain function runs in the scope at once.
    EXPECT_EQ(scope({a, b}, [](TaskTraces traces) { return traces.size(); }), 2u);
}

// --- the delivery slot ---

struct FakeObservation : DeliveryObservation {
    explicit FakeObservation(std::string id) : id_(std::move(id)), anchor_(Clock::now()) {}
    std::string_view request_id() const override { return id_; }
    Instant anchor() const override { return anchor_; }
    void record(std::string_view stage, std::optional<std::uint64_t> seq, std::uint64_t start, std::uint64_t end,
                std::uint64_t bytes, std::optional<std::uint64_t> capacity) override {
        // Delivery events can arrive from several threads at once, so the vector is changed only
        // under the lock.
        std::lock_guard lock(mu);
        // Stores an event as one line: stage, sequence, start, end, bytes, capacity, with "-" for
        // an absent optional. Sequence 2 over 480 to 960 without a capacity reads "playback_append
        // 2 480 960 0 -".
        events.push_back(fmt::format("{} {} {} {} {} {}", stage, seq ? std::to_string(*seq) : "-", start, end, bytes,
                                     capacity ? std::to_string(*capacity) : "-"));
    }
    std::string id_;
    Instant anchor_;
    std::mutex mu;
    std::vector<std::string> events;
};

TEST_F(LatencyTraceTest, WithoutTargetSettingThereIsNoDeliverySlot) {
    // An unset variable, a dot, a length of 129 and a space each leave the trace without a slot.
    for (const std::string& value : std::vector<std::string>{"", "a.b", std::string(129, 'x'), "has space"}) {
        SCOPED_TRACE(value);
        // The empty string is turned into an environment that lacks the variable altogether.
        set_delivery_target_env(value.empty() ? support::env_from({})
                                              : support::env_from({{std::string(kDeliveryTargetVar), value}}));
        auto t = LatencyTrace::unanchored("speak");
        EXPECT_FALSE(t.has_delivery_slot());
        capture_.clear();
        auto obs = std::make_shared<FakeObservation>("req_1");
        t.bind_tts_delivery(obs);
        t.tts_delivery("playback_append", 1, 0, 480, 3);
        EXPECT_TRUE(records().empty());
        EXPECT_TRUE(obs->events.empty());
        // Only the local pointer is left, so binding without a slot kept no reference to the
        // observation.
        EXPECT_EQ(obs.use_count(), 1);
    }
}

TEST_F(LatencyTraceTest, BoundObservationIsSharedByClonesAndReplacedByRebinding) {
    set_delivery_target_env(support::env_from({{std::string(kDeliveryTargetVar), "next"}}));
    auto t = LatencyTrace::unanchored("speak");
    ASSERT_TRUE(t.has_delivery_slot());
    auto handed_to_playback = t;  // cloned before binding
    auto first = std::make_shared<FakeObservation>("req_desk_tts_1_1");
    capture_.clear();
    t.bind_tts_delivery(first);
    // The copy was made before the binding and still delivers, because copies refer to one common
    // slot and not to the observation it held when they were made.
    handed_to_playback.tts_delivery("playback_append", 2, 480, 960, std::nullopt);

    auto second = std::make_shared<FakeObservation>("req_desk_tts_1_2");
    t.bind_tts_delivery(second);
    handed_to_playback.tts_delivery("playback_finish", 3, 960, 1440, 8);
    // The slot owned the other reference and gave it up when the second observation took its
    // place.
    EXPECT_EQ(first.use_count(), 1);  // released by the rebinding

    // The 0 before the capacity is the byte count, which tts_delivery does not take as an
    // argument.
    EXPECT_EQ(first->events, (std::vector<std::string>{"playback_append 2 480 960 0 -"}));
    EXPECT_EQ(second->events, (std::vector<std::string>{"playback_finish 3 960 1440 0 8"}));
    auto recs = records();
    // Each binding writes one anchor record; the forwarded events go to the observation and do not
    // appear in the log.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(keys(recs[0]), with_common({"delivery_anchor_monotonic_ns", "request_id", "stage"}));
    EXPECT_EQ(recs[0]["stage"], "tts_delivery_anchor");
    EXPECT_EQ(recs[0]["request_id"], "req_desk_tts_1_1");
    // The anchor is converted with the same clock as observed_monotonic_ns, so both numbers lie on
    // one time line.
    EXPECT_EQ(recs[0]["delivery_anchor_monotonic_ns"], measurement_clock().instant_ns(first->anchor()));
    EXPECT_EQ(recs[1]["request_id"], "req_desk_tts_1_2");

    // A sentence cut from this trace has a slot of its own, empty.
    auto s = LatencyTrace::sentence(t);
    ASSERT_TRUE(s.has_delivery_slot());
    s.tts_delivery("x", 1, 0, 1, std::nullopt);
    // The count is still the one event from before, so the sentence did not deliver into the slot
    // of its parent trace.
    EXPECT_EQ(second->events.size(), 1u);
}

TEST_F(LatencyTraceTest, DeliveryForwardingIsThreadSafe) {
    set_delivery_target_env(support::env_from({{std::string(kDeliveryTargetVar), "req_1"}}));
    auto t = LatencyTrace::unanchored("speak");
    auto obs = std::make_shared<FakeObservation>("req_1");
    std::vector<std::jthread> threads;
    // Every thread captures t by value and so works on its own copy, with the slot behind the
    // copies shared by all four.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([t, obs, i] {
            for (int k = 0; k < 200; ++k) {
                // Only the first thread binds, in the middle of its loop, so that the slot changes
                // while the others are forwarding through it.
                if (k == 50 && i == 0) t.bind_tts_delivery(obs);
                t.tts_delivery("playback_append", k, 0, 1, std::nullopt);
            }
        });
    // Destroying a jthread joins it, so after this line no thread touches events and the vector
    // can be read without the lock.
    threads.clear();
    // Four threads with 200 calls each give at most 800 events. Calls made before the binding
    // reach no observation, and how many those are depends on scheduling, so only the upper limit
    // is fixed.
    EXPECT_LE(obs->events.size(), 800u);
}

}  // namespace
}  // namespace parlanto::diagnostics::latency
