/*
 * Checks the timing a server reports about itself and the records written around a remote request.
 * Decoding accepts an object or a two-element array and gives exact error texts. A request writes
 * a record when it starts, one for each mark or first audio, and one when it finishes; if it is
 * destroyed unfinished, it writes an incomplete record instead. Each record goes to every trace
 * the request was given, so tests close the request's scope before reading when the destructor
 * matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/remote_timing.h"
#include "diagnostics/latency_fixture.h"

namespace parlanto::diagnostics::latency {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Vectors compare in order, so a new field has to be added at its alphabetical place. Fields
// without a value stay in the record as null, which keeps this list the same for every status.
const Keys kRequestKeys = {"elapsed_ms",
                           "network_residual_ms",
                           "observed_monotonic_ns",
                           "observed_unix_ms",
                           "provider_ms",
                           "request_id",
                           "server_route_ms",
                           "since_anchor_ms",
                           "stage",
                           "status",
                           "trace_id"};
// The request keys plus timing_scope, which only the first-audio and stream-end records carry.
const Keys kStreamKeys = {"elapsed_ms",       "network_residual_ms", "observed_monotonic_ns",
                          "observed_unix_ms", "provider_ms",         "request_id",
                          "server_route_ms",  "since_anchor_ms",     "stage",
                          "status",           "timing_scope",        "trace_id"};

TEST(RemoteTiming, Decoding) {
    struct Case {
        const char* json;
        std::optional<RemoteTiming> ok;
        const char* error;
    };
    // Object keys may come in either order and unknown ones are ignored. An array is read by
    // position, route first and then provider, so [5,4] gives a route of 5 and a provider time of
    // 4, and any other length is an error.
    const Case cases[] = {
        {R"({"routeElapsedMs":120,"providerElapsedMs":90})", RemoteTiming{120, 90}, nullptr},
        {R"({"providerElapsedMs":9,"routeElapsedMs":12,"extra":"x"})", RemoteTiming{12, 9}, nullptr},
        {R"([5,4])", RemoteTiming{5, 4}, nullptr},
        {R"({"routeElapsedMs":120})", std::nullopt, "missing field `providerElapsedMs`"},
        {R"({"providerElapsedMs":120})", std::nullopt, "missing field `routeElapsedMs`"},
        {R"({"routeElapsedMs":-1,"providerElapsedMs":1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {R"({"routeElapsedMs":"5","providerElapsedMs":1})", std::nullopt, "invalid type: string \"5\", expected u64"},
        {R"([5])", std::nullopt, "invalid length 1, expected struct RemoteTiming with 2 elements"},
        {R"([1,2,3])", std::nullopt, "invalid length 3, expected struct RemoteTiming with 2 elements"},
        {R"("fast")", std::nullopt, "invalid type: string \"fast\", expected struct RemoteTiming"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = RemoteTiming::from_json(nlohmann::json::parse(c.json));
        // An empty ok marks a case that must fail with the given text.
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.ok);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(RemoteTiming, OptionalInEnvelope) {
    // The result has two layers: the outer one reports a decoding error, the inner one says
    // whether timing was sent. A missing field and an explicit null are both a success with no
    // timing.
    EXPECT_EQ(*RemoteTiming::from_envelope(nlohmann::json::parse(R"({"result":"x"})")), std::nullopt);
    EXPECT_EQ(*RemoteTiming::from_envelope(nlohmann::json::parse(R"({"result":"x","timing":null})")), std::nullopt);
    auto t = RemoteTiming::from_envelope(
        nlohmann::json::parse(R"({"result":"x","timing":{"routeElapsedMs":3,"providerElapsedMs":2}})"));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(**t, (RemoteTiming{3, 2}));
    // Timing that is present but incomplete is an error; it is not treated as absent.
    auto bad = RemoteTiming::from_envelope(nlohmann::json::parse(R"({"timing":{"routeElapsedMs":3}})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "missing field `providerElapsedMs`");
}

class RemoteRequestTest : public testing::RecordCapture {
protected:
    void SetUp() override {
        // The base fixture is set up first. Clearing after the trace is made drops whatever its
        // creation recorded, so index 0 in each test is the request's own first record.
        RecordCapture::SetUp();
        trace_.emplace(LatencyTrace::unanchored("listen"));
        capture_.clear();
    }
    // Empty until SetUp fills it, since the trace must not be made before the base fixture is
    // ready.
    std::optional<LatencyTrace> trace_;
};

TEST_F(RemoteRequestTest, LifecycleRecordsAndResidual) {
    {
        auto req = RemoteRequest::start(TaskTraces(*trace_), "llm_request", "req_desk_llm_1_1");
        req.mark("send_start");
        // Gives the elapsed time a known lower bound of 20 ms, well above the route time of 5, so
        // a residual can be computed.
        std::this_thread::sleep_for(20ms);
        req.finish(true, RemoteTiming{5, 3});
    }
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);  // no "incomplete" after finish
    for (const auto& r : recs) {
        EXPECT_EQ(keys(r), kRequestKeys);
        EXPECT_EQ(r["stage"], "llm_request");
        EXPECT_EQ(r["request_id"], "req_desk_llm_1_1");
        EXPECT_EQ(r["trace_id"], std::string(trace_->trace_id()));
    }
    // Starting writes a record by itself, before any mark. No server timing is known yet, so the
    // three derived fields are null and not 0.
    EXPECT_EQ(recs[0]["status"], "started");
    EXPECT_EQ(recs[0]["server_route_ms"], nullptr);
    EXPECT_EQ(recs[0]["provider_ms"], nullptr);
    EXPECT_EQ(recs[0]["network_residual_ms"], nullptr);
    EXPECT_EQ(recs[1]["status"], "send_start");
    EXPECT_EQ(recs[2]["status"], "ok");
    const auto elapsed = recs[2]["elapsed_ms"].get<std::uint64_t>();
    EXPECT_GE(elapsed, 20u);
    EXPECT_EQ(recs[2]["server_route_ms"], 5);
    EXPECT_EQ(recs[2]["provider_ms"], 3);
    // The residual is elapsed minus route time: 21 ms elapsed with a route of 5 leaves 16. The
    // provider's 3 ms does not enter into it.
    EXPECT_EQ(recs[2]["network_residual_ms"], elapsed - 5);
}

TEST_F(RemoteRequestTest, RouteLongerThanElapsedGivesNullResidual) {
    auto req = RemoteRequest::start(TaskTraces(*trace_), "tts_request", "r1");
    // Builds and returns the record without writing it, which is why only two records are found
    // below. A route of 60'000 ms exceeds the few milliseconds elapsed, and an unsigned
    // subtraction would wrap to a huge number, so the residual is null.
    auto e = req.event("error", RemoteTiming{60'000, 59'000});
    EXPECT_TRUE(e["network_residual_ms"].is_null());
    EXPECT_EQ(e["server_route_ms"], 60'000);
    EXPECT_EQ(e["provider_ms"], 59'000);
    req.finish(false, RemoteTiming{60'000, 59'000});
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    // Passing false to finish gives the status error; the server's times are still accepted.
    EXPECT_EQ(recs[1]["status"], "error");
    EXPECT_EQ(recs[1]["network_residual_ms"], nullptr);
}

TEST_F(RemoteRequestTest, DroppedUnfinishedWritesIncomplete) {
    {
        auto req = RemoteRequest::start(TaskTraces(*trace_), "llm_request", "r2");
        auto moved = std::move(req);  // the moved-from request writes nothing
        moved.mark("send_start");
    }
    auto recs = records();
    // Started, send_start and one incomplete. A fourth record would mean that the moved-from
    // request had also reported itself on destruction.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2]["status"], "incomplete");
    EXPECT_EQ(keys(recs[2]), kRequestKeys);
    EXPECT_EQ(recs[2]["server_route_ms"], nullptr);
}

TEST_F(RemoteRequestTest, StreamRecords) {
    {
        // This request produces records 0 to 2 and the one in the next block records 3 to 5.
        // Finishing the stream counts as finishing the request, so no incomplete record comes
        // between them.
        auto req = RemoteRequest::start(TaskTraces(*trace_), "tts_request", "r3");
        req.first_audio(RemoteTiming{2, 1});
        req.finish_stream(RemoteTiming{4, 3});
    }
    {
        // Dropped after the first audio: still incomplete.
        auto req = RemoteRequest::start(TaskTraces(*trace_), "speech_request", "r4");
        req.first_audio(std::nullopt);
    }
    auto recs = records();
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(keys(recs[1]), kStreamKeys);
    EXPECT_EQ(recs[1]["status"], "first_audio");
    EXPECT_EQ(recs[1]["timing_scope"], "first_audio_ready");
    EXPECT_EQ(recs[1]["server_route_ms"], 2);
    EXPECT_EQ(keys(recs[2]), kStreamKeys);
    EXPECT_EQ(recs[2]["status"], "ok");
    EXPECT_EQ(recs[2]["timing_scope"], "stream_total_including_backpressure");
    EXPECT_EQ(recs[2]["network_residual_ms"], nullptr);
    // The server's own times are kept even though the residual is null.
    EXPECT_EQ(recs[2]["server_route_ms"], 4);
    EXPECT_EQ(recs[4]["status"], "first_audio");
    EXPECT_EQ(recs[4]["server_route_ms"], nullptr);
    EXPECT_EQ(recs[5]["stage"], "speech_request");
    EXPECT_EQ(recs[5]["status"], "incomplete");
    // The incomplete record has the plain key set, without timing_scope, even when the request had
    // begun to stream.
    EXPECT_EQ(keys(recs[5]), kRequestKeys);
}

TEST_F(RemoteRequestTest, EveryTraceGetsEveryRecordAndNoTracesWriteNothing) {
    // The capture is cleared again after this trace is made, so only the request's records are
    // counted.
    auto other = LatencyTrace::unanchored("listen");
    capture_.clear();
    {
        auto req = RemoteRequest::start(TaskTraces({*trace_, other}), "llm_request", "r5");
        req.finish(true, std::nullopt);
    }
    auto recs = records();
    // Two events times two traces make four records. They are grouped by event: both traces get
    // the started record before either gets the final one.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0]["trace_id"], std::string(trace_->trace_id()));
    EXPECT_EQ(recs[1]["trace_id"], std::string(other.trace_id()));

    capture_.clear();
    {
        // An empty set of traces is allowed. Starting, marking, first audio and the unfinished
        // drop all run normally but have nowhere to write.
        auto req = RemoteRequest::start(TaskTraces{}, "llm_request", "r6");
        req.mark("send_start");
        req.first_audio(std::nullopt);
    }  // dropped unfinished, but outside any scope
    EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace parlanto::diagnostics::latency
