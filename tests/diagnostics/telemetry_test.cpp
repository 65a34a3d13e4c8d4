/*
 * Tests for the consent-gated telemetry queue, a file that receives a copy of each event while
 * consent is on. The fixture starts a store, grants consent and then drives the queue through the
 * commands the user interface uses: append events, read a batch, acknowledge ids. Reading leaves
 * the queue alone, and acknowledged lines go when the file is rewritten. Withdrawing consent
 * deletes the queue but not the local event log.
 */
#include "diagnostics/telemetry.h"

#include <gtest/gtest.h>

#include "diagnostics/commands.h"
#include "diagnostics/event_log.h"
#include "temp_store.h"

namespace parlanto::diagnostics {
namespace {

using json = nlohmann::json;
using testing::TempStore;

class Telemetry : public ::testing::Test {
protected:
    // The store has to be declared before the state, as members are initialised in this order and
    // the state is started from it.
    TempStore t;
    DiagnosticsState s = t.start();

    // Consent is granted after the start, so the session-start event is not in the queue and the
    // first queued line is the first one a test adds.
    void SetUp() override { ASSERT_TRUE(commands::set_client_telemetry_enabled(s, true)); }

    // Appends n events and returns their ids, oldest first. The ids are read from the last n
    // records of the event log, which also holds the session-start event and is not subject to the
    // queue's cap of 200.
    std::vector<std::string> queue(int n) {
        std::vector<std::string> ids;
        DiagnosticEvent ev{"tick", "info", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        for (int i = 0; i < n; ++i) EXPECT_TRUE(append_event_for_session(s, ev, s->session_id));
        auto recs = t.records("events.ndjson");
        for (std::size_t i = recs.size() - static_cast<std::size_t>(n); i < recs.size(); ++i)
            ids.push_back(recs[i]["eventId"]);
        return ids;
    }
    json batch(std::size_t limit) {
        auto r = commands::read_client_telemetry_batch(s, limit);
        EXPECT_TRUE(r) << r.error();
        // A failed read gives a null value, so the test goes on to its own checks instead of
        // reading an absent result.
        return r ? *r : json();
    }
    std::vector<std::string> batch_ids(std::size_t limit) {
        std::vector<std::string> ids;
        for (auto& v : batch(limit)) ids.push_back(v["eventId"]);
        return ids;
    }
};

TEST_F(Telemetry, ConsentRecordAndFlag) {
    EXPECT_EQ(*commands::get_client_telemetry_enabled(s), json(true));
    std::string rec = t.read("telemetry-consent.json");
    // ordered_json keeps the keys in file order. The default type would sort them, and both the
    // text comparison and the first-key check would lose their point.
    auto v = nlohmann::ordered_json::parse(rec);
    EXPECT_EQ(v.dump(2), rec) << "pretty, no final line break";
    EXPECT_EQ(v.begin().key(), "enabled");
    EXPECT_EQ(v["schemaVersion"], 1);
    EXPECT_EQ(v["updatedAt"].get<std::string>().size(), 24u);
    EXPECT_FALSE(t.exists("telemetry-consent.tmp"));
    // Consent survives a restart.
    EXPECT_TRUE(t.start().telemetry_enabled());
}

TEST_F(Telemetry, BatchLimits) {
    auto ids = queue(30);
    // The limit is held between 1 and 25: asking for 0 still gives one event and asking for 100
    // gives 25.
    EXPECT_EQ(batch(0).size(), 1u);
    EXPECT_EQ(batch(100).size(), 25u);
    EXPECT_EQ(batch(3).size(), 3u);
    auto first = batch_ids(100);
    EXPECT_EQ(first, std::vector<std::string>(ids.begin(), ids.begin() + 25));
    EXPECT_EQ(batch_ids(100), first) << "reading removes nothing";
}

TEST_F(Telemetry, InvalidLinesSkippedThenDroppedByAck) {
    auto ids = queue(2);
    std::string text = t.read("telemetry.ndjson");
    // Five lines: one that is not JSON, two real events, an array and an object with a numeric id.
    // Reading skips only the first, which leaves four.
    t.write("telemetry.ndjson", "not json\n" + text + "[1,2]\n{\"eventId\":7}\n");
    auto b = batch(25);
    ASSERT_EQ(b.size(), 4u);  // two events, the array and the object with a numeric id
    EXPECT_EQ(b[2], json::array({1, 2}));

    // An empty list returns before any rewrite, so even the unreadable line is still there.
    ASSERT_TRUE(commands::ack_client_telemetry_events(s, {}));
    EXPECT_EQ(t.read("telemetry.ndjson"), "not json\n" + text + "[1,2]\n{\"eventId\":7}\n")
        << "empty ack changes nothing";

    // An id that matches nothing still rewrites the file, and the rewrite keeps only objects with
    // a string id.
    ASSERT_TRUE(commands::ack_client_telemetry_events(s, {"event_not_queued"}));
    EXPECT_EQ(t.read("telemetry.ndjson"), text) << "only the valid lines stay";

    ASSERT_TRUE(commands::ack_client_telemetry_events(s, {ids[0]}));
    EXPECT_EQ(batch_ids(25), std::vector<std::string>{ids[1]});
    // An id acknowledged earlier may be sent again. When no line is left the file is deleted, not
    // left empty.
    ASSERT_TRUE(commands::ack_client_telemetry_events(s, {ids[1], ids[0]}));
    EXPECT_FALSE(t.exists("telemetry.ndjson"));
    EXPECT_TRUE(commands::ack_client_telemetry_events(s, {ids[1]})) << "no queue is no error";
}

TEST_F(Telemetry, WithdrawalDeletesTheQueue) {
    queue(3);
    ASSERT_TRUE(commands::set_client_telemetry_enabled(s, false));
    EXPECT_FALSE(t.exists("telemetry.ndjson"));
    // With no consent and no file a read gives an empty array, not an error.
    EXPECT_EQ(batch(10), json::array());
    EXPECT_EQ(*commands::get_client_telemetry_enabled(s), json(false));
    queue(0);
    DiagnosticEvent ev{"tick", "info", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The append still succeeds, because the event goes to the local log whatever the consent is.
    ASSERT_TRUE(append_event_for_session(s, ev, s->session_id));
    EXPECT_FALSE(t.exists("telemetry.ndjson"));
    EXPECT_FALSE(t.start().telemetry_enabled());
}

TEST_F(Telemetry, QueueCapKeepsNewest200) {
    auto ids = queue(205);
    auto lines = t.lines("telemetry.ndjson");
    ASSERT_EQ(lines.size(), 200u);
    // 205 events with room for 200 lose the five oldest, so the first line left is the one at
    // index 5.
    EXPECT_EQ(json::parse(lines.front())["eventId"], ids[5]);
}

TEST_F(Telemetry, ConsentWriteFailureKeepsTheFlag) {
    // A folder that is not empty takes the place of the temporary file, so the atomic write fails
    // before the record is replaced.
    fs::create_directories(t.dir() / "telemetry-consent.tmp" / "block");
    auto r = commands::set_client_telemetry_enabled(s, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("write ", 0), 0u) << r.error();
    // The flag in memory changes only after the record is written. Otherwise it would disagree
    // with the file at the next start.
    EXPECT_TRUE(s.telemetry_enabled());
}

TEST(TelemetryText, AckKeepsOnlyReadableUnacknowledgedLines) {
    // Mixed input: one line ends in CR LF, one is not JSON, one has no id and the last has no line
    // break.
    std::string text = "{\"eventId\":\"a\"}\r\n{\"eventId\":\"b\"}\nbroken\n{\"x\":1}\n{\"eventId\":\"c\"}";
    auto kept = telemetry_lines_after_ack(text, {"b"});
    EXPECT_EQ(kept, (std::vector<std::string_view>{"{\"eventId\":\"a\"}", "{\"eventId\":\"c\"}"}));
    // The batch also takes the object without an id, which the acknowledgement drops. That gives
    // a, b, the object and c.
    EXPECT_EQ(telemetry_batch_from_text(text, 25).size(), 4u);
}

}  // namespace
}  // namespace parlanto::diagnostics
