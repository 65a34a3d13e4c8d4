/*
 * Checks how an audio timeline turns an end time, in seconds of audio, into the source frame that
 * supplied it and a wait in milliseconds, and what JSON the trace and delivery records carry.
 * Frames are appended in order with record_source, each taking the next run of sample numbers, and
 * are then queried with source_position and wait_ms. The instants and `now` are passed in as
 * offsets from one base, so timeline results don't depend on test speed. The record tests clear
 * the captured log just before the calls under test, then compare parsed fields, converting
 * instants through the shared measurement clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnostics/audio_timeline.h"
#include "diagnostics/latency_fixture.h"

namespace parlanto::diagnostics::latency {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// At this rate 1 ms is 16 samples and a 20 ms frame is 320, so a sample number divided by kRate
// gives the seconds that a query takes.
constexpr std::uint32_t kRate = 16000;

// The instants 3 ms and 1 ms before `at` differ from each other and from the time given to
// record_source, so swapped time fields would show in the record test.
AsrFrameSource source(std::uint64_t sequence, Instant at) {
    return AsrFrameSource{"listen-7", std::nullopt, sequence, sequence * 480, 480, 48000, 2, at - 3ms, at - 1ms};
}

// Three 20 ms frames: samples (0,320], (320,640], (640,960]; the last has no source.
struct ThreeFrames {
    Instant base = Clock::now() - 10s;
    AudioTimeline timeline;
    ThreeFrames() {
        timeline.record_source(320, base, source(1, base));
        timeline.record_source(320, base + 20ms, source(2, base + 20ms));
        timeline.record_source(320, base + 40ms, std::nullopt);
    }
};

TEST(AudioTimeline, BoundaryTable) {
    ThreeFrames f;
    const double inf = std::numeric_limits<double>::infinity();
    // Position and wait are expected separately because sample 960 lies in a frame without a
    // source: source_position is empty there, yet wait_ms still answers.
    struct Case {
        const char* name;
        std::uint32_t rate;
        double end_secs;
        std::optional<std::uint64_t> sequence;  // the matched frame's source sequence
        bool wait_answers;
    };
    const Case cases[] = {
        {"zero matches nothing (start is exclusive)", kRate, 0.0, std::nullopt, false},
        {"just after zero", kRate, 1.0 / kRate, 1, true},
        {"end of the first frame belongs to it", kRate, 320.0 / kRate, 1, true},
        {"start of the second frame belongs to the first", kRate, 320.0 / kRate, 1, true},
        {"inside the second frame", kRate, 480.0 / kRate, 2, true},
        {"end of the second frame", kRate, 640.0 / kRate, 2, true},
        {"frame without a source: no position, still a wait", kRate, 960.0 / kRate, std::nullopt, true},
        {"beyond the sent audio", kRate, 961.0 / kRate, std::nullopt, false},
        {"negative", kRate, -0.01, std::nullopt, false},
        {"infinite", kRate, inf, std::nullopt, false},
        {"NaN", kRate, std::nan(""), std::nullopt, false},
        {"rate zero", 0, 0.01, std::nullopt, false},
    };
    // Later than every frame, so an empty wait in this table comes from the rate or end time and
    // not from a `now` that is too early.
    const auto now = f.base + 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pos = f.timeline.source_position(c.rate, c.end_secs);
        if (c.sequence) {
            // Must be an ASSERT, as the next line dereferences pos; a failure ends the whole test,
            // so later rows don't run.
            ASSERT_TRUE(pos.has_value());
            EXPECT_EQ((*pos)["sequence"], *c.sequence);
        } else {
            EXPECT_FALSE(pos.has_value());
        }
        EXPECT_EQ(f.timeline.wait_ms(c.rate, now, c.end_secs).has_value(), c.wait_answers);
    }
}

TEST(AudioTimeline, WaitCountsFromTheEstimatedHandOverOfTheAudioEnd) {
    ThreeFrames f;
    // B = 480 in the second frame (handed over at base+20ms, ends at 640):
    // 160 samples = 10 ms of it followed the audio end.
    EXPECT_EQ(f.timeline.wait_ms(kRate, f.base + 120ms, 480.0 / kRate), 110u);
    // Sample 640 is the frame's last, so nothing is subtracted from base + 20 ms; the remaining
    // 100.999 ms is cut to 100, not rounded up.
    EXPECT_EQ(f.timeline.wait_ms(kRate, f.base + 120ms + 999us, 640.0 / kRate), 100u);
    // A `now` before the estimated moment gives no answer.
    EXPECT_EQ(f.timeline.wait_ms(kRate, f.base + 5ms, 480.0 / kRate), std::nullopt);
}

TEST(AudioTimeline, EntriesOlderThan120WholeSecondsAreEvicted) {
    const auto base = Clock::now() - 1h;
    AudioTimeline t;
    t.record_source(320, base, source(1, base));
    // The gap of 120.999 s counts as 120 whole seconds, which is still within the limit.
    t.record_source(320, base + 120s + 999ms, source(2, base));
    EXPECT_EQ(t.entries().size(), 2u);  // 120 whole seconds: kept
    // Now the first entry is 121 s older than the newest and goes, while the second is just 1 ms
    // older and stays.
    t.record_source(320, base + 121s, source(3, base));
    ASSERT_EQ(t.entries().size(), 2u);
    // Eviction doesn't renumber: the second frame still starts at sample 320, so end times keep
    // their meaning.
    EXPECT_EQ(t.entries().front().asr_sample_start, 320u);
    EXPECT_FALSE(t.source_position(kRate, 100.0 / kRate).has_value());
    EXPECT_FALSE(t.wait_ms(kRate, base + 122s, 100.0 / kRate).has_value());
    // The total counts evicted audio too: 3 frames of 320 samples.
    EXPECT_EQ(t.forwarded_samples(), 960u);
    // An append with an earlier instant evicts nothing.
    t.record_source(320, base, std::nullopt);
    EXPECT_EQ(t.entries().size(), 3u);
}

// However fast frames come, the timeline holds at most kMaxEntries: the
// oldest go first, and the newest still answer.
TEST(AudioTimeline, EntriesAreBoundedInNumber) {
    const auto base = Clock::now() - 1h;
    AudioTimeline t;
    const std::size_t extra = 10;
    // Frames are 1 microsecond apart, so the count limit and not the age limit removes the oldest
    // ones.
    for (std::size_t i = 0; i < AudioTimeline::kMaxEntries + extra; ++i)
        t.record_source(160, base + std::chrono::microseconds(i), source(i, base));
    ASSERT_EQ(t.entries().size(), AudioTimeline::kMaxEntries);
    // Ten frames of 160 samples were dropped, so the oldest one left starts at sample 1600.
    EXPECT_EQ(t.entries().front().asr_sample_start, extra * 160);
    EXPECT_EQ(t.forwarded_samples(), (AudioTimeline::kMaxEntries + extra) * 160);
    EXPECT_FALSE(t.source_position(kRate, 100.0 / kRate).has_value()) << "evicted";
    // The end of all audio sent is the inclusive end of the newest frame, so this time must match
    // that frame.
    const double last = double(t.forwarded_samples()) / kRate;
    auto newest = t.source_position(kRate, last);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ((*newest)["sequence"], AudioTimeline::kMaxEntries + extra - 1);
    EXPECT_EQ((*newest)["session_id"], "listen-7");
}

class AudioTimelineRecords : public testing::RecordCapture {};

TEST_F(AudioTimelineRecords, SourcePositionRecordInTheTrace) {
    ThreeFrames f;
    auto pos = f.timeline.source_position(kRate, 480.0 / kRate);
    ASSERT_TRUE(pos);
    auto t = LatencyTrace::asr_final("listen", "req_1", std::nullopt);
    // Opening the trace may log on its own; clearing here leaves asr_source's record as the one
    // counted below.
    capture_.clear();
    t.asr_source(pos);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const auto& s = recs[0]["source"];
    EXPECT_EQ(keys(s),
              (Keys{"adapter_received_ns", "asr_sample_end", "asr_sample_start", "clock", "forwarded_ns", "input_id",
                    "provider_audio_end_secs", "sequence", "session_id", "source_channels", "source_frame_ns",
                    "source_rate", "source_sample_start", "source_samples", "source_time_scope"}));
    const auto& clock = measurement_clock();
    // Sample 480 falls in the second frame, which was recorded at this instant.
    const auto at = f.base + 20ms;
    EXPECT_EQ(s["session_id"], "listen-7");
    EXPECT_EQ(s["input_id"], nullptr);
    EXPECT_EQ(s["sequence"], 2);
    EXPECT_EQ(s["source_sample_start"], 960);
    EXPECT_EQ(s["source_samples"], 480);
    EXPECT_EQ(s["source_rate"], 48000);
    EXPECT_EQ(s["source_channels"], 2);
    EXPECT_EQ(s["asr_sample_start"], 320);
    EXPECT_EQ(s["asr_sample_end"], 640);
    // Exact comparison works because 480 / 16000 rounds to the same double as the literal 0.03.
    EXPECT_EQ(s["provider_audio_end_secs"], 0.03);
    EXPECT_EQ(s["adapter_received_ns"], clock.instant_ns(at));
    EXPECT_EQ(s["source_frame_ns"], clock.instant_ns(at - 3ms));
    EXPECT_EQ(s["forwarded_ns"], clock.instant_ns(at - 1ms));
    EXPECT_EQ(s["clock"], Json::parse(clock.metadata_json()));
    EXPECT_EQ(s["source_time_scope"], "callback_arrival_or_pilot_frame_production");
}

TEST_F(AudioTimelineRecords, DeliveryRecords) {
    const Keys kKeys = {"asr_sequence",
                        "asr_trace_id",
                        "at_ns",
                        "audio_duration_secs",
                        "audio_start_secs",
                        "capacity_before",
                        "clock",
                        "enqueue_started_ns",
                        "enqueue_wait_ms",
                        "max_capacity",
                        "received_age_ms",
                        "received_ns",
                        "scope",
                        "slot_ready_ns",
                        "stage",
                        "word_end_secs"};
    // Received 5 ms in the past, which gives received_age_ms a lower bound of 5.0; the time that
    // passes before begin runs can only add to it.
    const auto received = Clock::now() - 5ms;
    auto d = AsrDelivery::begin(1.0, 0.5, std::nullopt, received, 3, 8);
    auto d2 = AsrDelivery::begin(std::nullopt, std::nullopt, std::nullopt, received, 0, 8);
    EXPECT_EQ(d2.asr_sequence, d.asr_sequence + 1);

    auto trace = LatencyTrace::asr_final("listen", "req_1", std::nullopt);
    capture_.clear();
    // Recorded while slot_ready_at is still unset, so this record has null for slot_ready_ns and
    // enqueue_wait_ms.
    d.record("enqueue_started", d.enqueue_started_at, trace);
    // The 2500 microseconds must come out as 2.5 ms: unlike wait_ms, this field keeps the
    // fraction.
    d.slot_ready_at = d.enqueue_started_at + 2500us;
    d.record("enqueued", *d.slot_ready_at, trace);
    // An empty trace still gives a record, with a null asr_trace_id.
    d.record("dequeued", *d.slot_ready_at + 1ms, std::optional<LatencyTrace>{});

    auto recs = records("[asr-delivery]");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_TRUE(records("[latency]").empty());
    const auto& clock = measurement_clock();
    for (const auto& r : recs) {
        EXPECT_EQ(keys(r), kKeys);
        EXPECT_EQ(r["asr_sequence"], d.asr_sequence);
        EXPECT_EQ(r["received_ns"], clock.instant_ns(received));
        EXPECT_EQ(r["enqueue_started_ns"], clock.instant_ns(d.enqueue_started_at));
        EXPECT_EQ(r["capacity_before"], 3);
        EXPECT_EQ(r["max_capacity"], 8);
        EXPECT_EQ(r["audio_start_secs"], 1.0);
        EXPECT_EQ(r["audio_duration_secs"], 0.5);
        EXPECT_EQ(r["word_end_secs"], nullptr);
        EXPECT_EQ(r["scope"], "adapter_text_receive_and_local_result_channel");
        EXPECT_EQ(r["clock"], Json::parse(clock.metadata_json()));
    }
    EXPECT_EQ(recs[0]["stage"], "enqueue_started");
    EXPECT_EQ(recs[0]["slot_ready_ns"], nullptr);
    EXPECT_EQ(recs[0]["enqueue_wait_ms"], nullptr);
    EXPECT_EQ(recs[0]["asr_trace_id"], std::string(trace.trace_id()));
    EXPECT_GE(recs[0]["received_age_ms"].get<double>(), 5.0);
    EXPECT_EQ(recs[1]["stage"], "enqueued");
    EXPECT_EQ(recs[1]["slot_ready_ns"], clock.instant_ns(*d.slot_ready_at));
    EXPECT_DOUBLE_EQ(recs[1]["enqueue_wait_ms"].get<double>(), 2.5);
    EXPECT_EQ(recs[1]["at_ns"], clock.instant_ns(*d.slot_ready_at));
    EXPECT_EQ(recs[2]["asr_trace_id"], nullptr);
}

TEST_F(AudioTimelineRecords, DeliveryRecordNeedsInfo) {
    log::set_max_level(log::Level::Warn);
    auto d = AsrDelivery::begin(std::nullopt, std::nullopt, 2.0, Clock::now(), 1, 1);
    d.record("enqueue_started", d.enqueue_started_at, nullptr);
    EXPECT_TRUE(capture_.lines().empty());
    // The silenced delivery used up a sequence number all the same, so numbering doesn't depend on
    // the log level.
    EXPECT_EQ(AsrDelivery::begin(std::nullopt, std::nullopt, std::nullopt, Clock::now(), 1, 1).asr_sequence,
              d.asr_sequence + 1);
}

}  // namespace
}  // namespace parlanto::diagnostics::latency
