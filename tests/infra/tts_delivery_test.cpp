// The speech delivery observation: who gets observed, the limits, the report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "diagnostics/latency_delivery.h"
#include "infra/tts_delivery.h"
#include "support/env.h"

namespace parlanto::infra::tts_delivery {
namespace {

using namespace std::chrono_literals;

// Gathers what a Delivery reports. The reporter captures the shared pointer and not this object,
// so it can be called even after the Collected is gone.
struct Collected {
    std::shared_ptr<std::vector<nlohmann::json>> reports = std::make_shared<std::vector<nlohmann::json>>();
    Reporter reporter() {
        auto r = reports;
        return [r](const nlohmann::json& report) { r->push_back(report); };
    }
};

// A test can pass an anchor in the past to make time seem to have run already, without sleeping.
std::shared_ptr<Delivery> make(Collected& c,
                               diagnostics::latency::Instant anchor = diagnostics::latency::Clock::now()) {
    return std::make_shared<Delivery>("req_desktop_tts_1_1", "client", c.reporter(), anchor);
}

TEST(DeliveryStart, TargetRulesAndOneObservationPerProcess) {
    // The claim is state shared by the whole process, so it is cleared here and again at the end
    // to keep tests independent of their order.
    reset_claim_for_tests();
    // None of the four refused calls uses up the claim, as the accepted call after them shows.
    EXPECT_FALSE(start(std::nullopt, "req_a", "client", {}));
    EXPECT_FALSE(start(std::string("req_b"), "req_a", "client", {}));  // names another request
    EXPECT_FALSE(start(std::string("next"), "req.a", "client", {}));   // invalid request id
    // Target and request id are equal here, so only the length can cause the refusal: 128
    // characters is the longest accepted form.
    EXPECT_FALSE(start(std::string(129, 'a'), std::string(129, 'a'), "client", {}));
    // A target is either the exact id of one request or the word "next", which takes the first
    // request with a valid id.
    auto first = start(std::string("req_a"), "req_a", "client", {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request_id(), "req_a");
    EXPECT_FALSE(start(std::string("next"), "req_b", "client", {}));  // claimed for good
    reset_claim_for_tests();
    EXPECT_TRUE(start(std::string("next"), "req_c", "client", {}));
    reset_claim_for_tests();
}

TEST(DeliveryTarget, ReadsTheSettingAnewAndRefusesInvalidValues) {
    struct Case {
        std::string value;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"next", "next"},
        {"req_desktop_tts_1_2", "req_desktop_tts_1_2"},
        {std::string(128, 'x'), std::string(128, 'x')},
        {std::string(129, 'x'), std::nullopt},
        {"req.1", std::nullopt},
        {" next", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Replaces the source of the setting for each case. The new value must show up at once, so
        // a reader that cached the first one would fail from the second case on.
        diagnostics::latency::set_delivery_target_env(
            support::env_from({{"PARLANTO_TTS_DELIVERY_OBSERVE_REQUEST", c.value}}));
        EXPECT_EQ(config::tts_delivery_target(), c.expected) << c.value;
    }
    diagnostics::latency::set_delivery_target_env(support::env_from({}));
    EXPECT_EQ(config::tts_delivery_target(), std::nullopt);
    // Drops the injected environment so that it does not carry over into later tests.
    diagnostics::latency::set_delivery_target_env(nullptr);
}

TEST(DeliveryReport, ThreeHundredEventsMakeThreeLines) {
    Collected c;
    {
        // The report is sent when the last reference to the Delivery goes away at the end of this
        // block, so the checks have to stand outside it.
        auto d = make(c);
        for (int i = 0; i < 300; ++i) d->record("line_ready", std::nullopt, 0, 0, 10, 4);
        d->finish("eof_before_done");
        d->finish("done");  // the last finish wins
    }
    ASSERT_EQ(c.reports->size(), 3u);
    // A line carries at most 128 events: 300 = 128 + 128 + 44.
    const std::vector<std::size_t> sizes = {128, 128, 44};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& r = (*c.reports)[i];
        EXPECT_EQ(r["batch"], i);
        EXPECT_EQ(r["batches"], 3);
        EXPECT_EQ(r["events"].size(), sizes[i]);
        EXPECT_EQ(r["termination"], "done");
        EXPECT_TRUE(r["truncated"].is_null());
    }
    const auto& e = (*c.reports)[0]["events"][0];
    // Keys are written in sorted order, so the text before the elapsed time is fixed; the time
    // itself differs from run to run and is left out of the comparison.
    EXPECT_TRUE(e.dump().starts_with(R"({"bytes":10,"capacity":4,"elapsed_ns":)")) << e.dump();
    EXPECT_TRUE(e["seq"].is_null());
    const std::string line = (*c.reports)[2].dump();
    EXPECT_TRUE(line.starts_with(R"({"batch":2,"batches":3,"clock":"request_local_instant","events":[)")) << line;
    // The line is checked in three pieces because the events and the process id between them vary.
    EXPECT_NE(line.find(R"("max_events":2048,"max_frames":256,"process_id":)"), std::string::npos);
    EXPECT_TRUE(line.ends_with(R"("request_id":"req_desktop_tts_1_1","schema":1,"side":"client",)"
                               R"("termination":"done","truncated":null,"window_ms":10000})"))
        << line;
}

TEST(DeliveryReport, NoEventsStillReportsOneLine) {
    Collected c;
    // The temporary's only reference is dropped at once, with neither an event nor a finish. The
    // report must still go out, with the termination that stands until finish sets another.
    make(c).reset();
    ASSERT_EQ(c.reports->size(), 1u);
    EXPECT_EQ((*c.reports)[0]["batches"], 1);
    EXPECT_TRUE((*c.reports)[0]["events"].empty());
    EXPECT_EQ((*c.reports)[0]["termination"], "interrupted_or_error");
}

TEST(DeliveryLimits, FirstLimitEndsRecordingForGood) {
    {
        Collected c;
        // The window is 10000 ms, so an anchor ten seconds back has used it up and even the first
        // event is refused.
        auto d = make(c, diagnostics::latency::Clock::now() - 10s);
        d->record("send_start", std::nullopt, 0, 0, 0, std::nullopt);
        auto r = d->reports();
        EXPECT_EQ(r[0]["truncated"], "time_limit");
        EXPECT_TRUE(r[0]["events"].empty());
    }
    {
        Collected c;
        auto d = make(c);
        d->record("http_read", std::nullopt, 0, 0, 100, 8);
        // Frames are numbered from 0 and 256 are allowed, so 255 is the last one kept. Frame 256
        // trips the limit and is not stored itself, which leaves two events: the first read and
        // frame 255.
        d->record("enqueued", 255, 0, 10, 0, 3);
        d->record("enqueued", 256, 10, 20, 0, 3);
        d->record("http_read", std::nullopt, 20, 20, 100, 8);  // after the limit: dropped
        auto r = d->reports();
        EXPECT_EQ(r[0]["truncated"], "frame_limit");
        ASSERT_EQ(r[0]["events"].size(), 2u);
        EXPECT_EQ(r[0]["events"][1]["seq"], 255);
    }
    {
        Collected c;
        auto d = make(c);
        // The five events beyond the maximum are dropped. The 2048 kept fill exactly 2048 / 128 =
        // 16 lines.
        for (std::size_t i = 0; i < kMaxEvents + 5; ++i) d->record("x", std::nullopt, 0, 0, 0, std::nullopt);
        auto r = d->reports();
        EXPECT_EQ(r[0]["truncated"], "event_limit");
        EXPECT_EQ(r[0]["batches"], 16);
    }
}

}  // namespace
}  // namespace parlanto::infra::tts_delivery
