/*
 * Checks the counters a capture keeps about frame arrival: gap buckets, totals for each forwarding
 * outcome, session ids and the JSON line that reports them. Arrival times are arguments of record,
 * so the tests build exact gaps without sleeping. The report is captured from the console and
 * checked both as parsed JSON and as raw text.
 */
#include "audio/capture_observation.h"

#include <gtest/gtest.h>

#include "support/console.h"

using namespace parlanto::audio;
using namespace std::chrono_literals;

// A gap stays in a bucket until it reaches the bucket's upper bound plus 1 ms. With a bound of 25
// ms, a 25 ms gap is in bucket 1 and a 26 ms gap in bucket 2; 1000.5 ms is still in bucket 6 and
// 1001 ms falls into the open last one.
TEST(CaptureObservation, GapBucketsUseOneMillisecondOfSlack) {
    struct Case {
        std::chrono::nanoseconds gap;
        std::size_t bucket;
    } cases[] = {
        {10'900'000ns, 0},  {11ms, 1},  {25ms, 1},           {26ms, 2},   {50ms, 2},
        {51ms, 3},          {100ms, 3}, {250ms, 4},          {251ms, 5},  {500ms, 5},
        {500'500'000ns, 5}, {700ms, 6}, {1000'500'000ns, 6}, {1001ms, 7}, {5s, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureObservation::bucket_for_gap(std::uint64_t(c.gap.count())), c.bucket) << c.gap.count();
    }
}

TEST(CaptureObservation, RecordsGapsAndOutcomes) {
    CaptureObservation obs("Listen");
    // One second after the anchor, which is why the first arrival reads 1,000,000,000 ns below.
    const Instant t0 = obs.clock_anchor() + 1s;
    // The first frame has no predecessor and gives no gap, so four frames give three: 500 ms,
    // 500.5 ms and 700 ms.
    obs.record(t0, 960, ForwardOutcome::Sent, t0);
    obs.record(t0 + 500ms, 960, ForwardOutcome::DroppedFull, t0);      // exactly 500 ms: not over
    obs.record(t0 + 1000ms + 500us, 480, ForwardOutcome::Closed, t0);  // 500.5 ms: over
    obs.record(t0 + 1700ms + 500us, 960, ForwardOutcome::Sent, t0);    // 700 ms: bucket 6

    EXPECT_EQ(obs.frames(), 4u);
    // The total counts samples whatever their outcome: 1920 sent, 960 dropped and 480 closed make
    // 3360.
    EXPECT_EQ(obs.samples(), 960u * 3 + 480);
    EXPECT_EQ(obs.dropped_full(), 1u);
    EXPECT_EQ(obs.closed(), 1u);
    EXPECT_EQ(obs.sent_samples(), 1920u);
    EXPECT_EQ(obs.dropped_samples(), 960u);
    EXPECT_EQ(obs.closed_samples(), 480u);
    // This count has no slack, unlike the buckets: the 500.5 ms gap is over 500 ms here and yet
    // sits in bucket 5.
    EXPECT_EQ(obs.gaps_over_500ms(), 2u);
    EXPECT_EQ(obs.max_gap_ns(), 700'000'000u);
    EXPECT_EQ(obs.first_arrival_ns(), 1'000'000'000u);
    auto buckets = obs.gap_buckets();
    EXPECT_EQ(buckets[5], 2u);
    EXPECT_EQ(buckets[6], 1u);
    EXPECT_EQ(buckets[0] + buckets[1] + buckets[2] + buckets[3] + buckets[4] + buckets[7], 0u);

    // Copies share the counters.
    CaptureObservation copy = obs;
    copy.record(t0 + 1701ms, 1, ForwardOutcome::Sent, t0);
    EXPECT_EQ(obs.frames(), 5u);
}

TEST(CaptureObservation, SessionIdsAreNumberedAcrossLabels) {
    CaptureObservation a("Listen");
    CaptureObservation b("preflight-level");
    // Takes the digits after the last dash, since a label such as preflight-level has a dash of
    // its own.
    auto number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(a.session_id().rfind("Listen-", 0), 0u);
    EXPECT_EQ(b.session_id().rfind("preflight-level-", 0), 0u);
    // Exactly one apart, so no other observation may be created between the two.
    EXPECT_EQ(number(b.session_id()), number(a.session_id()) + 1);
}

TEST(CaptureObservation, EmptyCaptureReportsZerosAndNulls) {
    parlanto::console::Capture lines;
    CaptureObservation obs("Speak");
    obs.report_source();
    auto got = lines.with_prefix("[capture-timing] ");
    ASSERT_EQ(got.size(), 1u);
    const std::string& line = got[0];
    // Keys in byte order, floats always with a decimal point.
    auto j = nlohmann::json::parse(line.substr(std::string("[capture-timing] ").size()));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // nlohmann::json sorts object keys itself, so this compares the set of names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "cancelled_samples", "clock", "closed", "closed_samples", "dropped_full", "dropped_samples",
                  "first_ms", "frames", "gap_bucket_counts", "gap_bucket_upper_ms", "gaps_over_500ms", "last_ms",
                  "max_gap_ms", "pending_send_ms", "samples", "send_wait_ms", "sent_samples", "session_id", "stage"}));
    // Searched in the raw text because a parsed 0 and 0.0 compare equal.
    EXPECT_NE(line.find("\"first_ms\":0.0,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"last_ms\":0.0,"), std::string::npos);
    EXPECT_NE(line.find("\"max_gap_ms\":0.0,"), std::string::npos);
    EXPECT_NE(line.find("\"pending_send_ms\":null,"), std::string::npos);
    EXPECT_NE(line.find("\"gap_bucket_counts\":[0,0,0,0,0,0,0,0],"), std::string::npos);
    // The closing null stands for the last bucket, which has no upper bound.
    EXPECT_NE(line.find("\"gap_bucket_upper_ms\":[10,25,50,100,250,500,1000,null],"), std::string::npos);
    EXPECT_NE(line.find("\"stage\":\"source\"}"), std::string::npos);
    EXPECT_EQ(j["session_id"], obs.session_id());
    EXPECT_TRUE(j["clock"].contains("clock_domain"));
}
