/*
 * Exercises the diagnostic event log from input to file: native and UI events are appended to a
 * temporary store, then the written lines are read back and compared. Starting a session already
 * writes one record, so line counts and indexes in these tests allow for it. The telemetry file is
 * a reduced copy that exists only after consent. The compaction tests work on bare text, on a
 * single file and through a full start-up, and share the rule that the newest readable lines
 * survive.
 */
#include "diagnostics/event_log.h"

#include <gtest/gtest.h>

#include "diagnostics/commands.h"
#include "diagnostics/telemetry.h"
#include "support/json_strict.h"
#include "temp_store.h"

namespace parlanto::diagnostics {
namespace {

using json = nlohmann::json;
using testing::TempStore;

// Parses with ordered_json because it keeps the keys as written; plain json would sort them and
// hide a wrong order.
std::vector<std::string> raw_keys(const std::string& line) {
    auto v = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
}

ClientDiagnosticEventInput ui_event(std::string type, std::optional<std::string> severity = std::nullopt) {
    ClientDiagnosticEventInput in;
    in.event_type = std::move(type);
    in.severity = std::move(severity);
    return in;
}

TEST(EventLog, NativeRecordsHaveSortedKeysAndFreshIds) {
    TempStore t;
    auto s = t.start();
    // The message is white space only, so that sanitising has nothing left to keep and the record
    // must carry null for it.
    DiagnosticEvent ev{"audio_route_changed", "warning", "audio", "ROUTE_LOST", "  \n\t ", json{{"line", 3}}};
    ASSERT_TRUE(append_event_for_session(s, ev, s->session_id));
    ASSERT_TRUE(append_event_for_session(s, ev, s->session_id));
    auto lines = t.lines("events.ndjson");
    // One line from the session start plus the two appended here, which is why the checks below
    // begin at lines[1].
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> expected = {"appVersion", "architecture",  "code",      "eventId",  "eventType",
                                         "feature",    "installId",     "message",   "metadata", "occurredAt",
                                         "os",         "schemaVersion", "sessionId", "severity"};
    EXPECT_EQ(raw_keys(lines[1]), expected);
    EXPECT_EQ(lines[1].find(' '), std::string::npos) << "compact";
    auto a = json::parse(lines[1]);
    auto b = json::parse(lines[2]);
    EXPECT_NE(a["eventId"], b["eventId"]);
    // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
    // "event_".
    EXPECT_EQ(a["eventId"].get<std::string>().rfind("event_", 0), 0u);
    EXPECT_TRUE(a["message"].is_null()) << "white space only sanitises to nothing";
    EXPECT_EQ(a["code"], "ROUTE_LOST");
    EXPECT_EQ(a["metadata"], (json{{"line", 3}}));
    EXPECT_EQ(a["schemaVersion"], 1);
    EXPECT_EQ(a["os"], std::string(kOs));
}

TEST(EventLog, FrontendSeverityAndTypes) {
    struct Case {
        std::optional<std::string> given;
        const char* stored;
    };
    TempStore t;
    auto s = t.start();
    // Severity is matched exactly: a missing value, the capitalised "Error" and the unknown
    // "debug" are all stored as "info" and do not make the call fail.
    for (auto c : {Case{std::nullopt, "info"}, Case{"Error", "info"}, Case{"error", "error"},
                   Case{"warning", "warning"}, Case{"critical", "critical"}, Case{"debug", "info"}}) {
        ASSERT_TRUE(record_frontend(s, ui_event("runtime_error", c.given)));
        EXPECT_EQ(t.records("events.ndjson").back()["severity"], c.stored);
    }
    // Keeps the whole file so that both refusals below can be shown to leave it byte for byte
    // unchanged.
    auto before = t.read("events.ndjson");
    auto r = commands::record_client_diagnostic_event(s, ui_event("client_panic"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unsupported client diagnostic event type: client_panic");
    // Event types are case sensitive too, but unlike an odd severity an unknown type is refused
    // outright.
    EXPECT_FALSE(record_frontend(s, ui_event("Runtime_error")));
    EXPECT_EQ(t.read("events.ndjson"), before);
}

TEST(EventLog, FrontendFieldsAreSanitised) {
    TempStore t;
    auto s = t.start();
    // Each field is given a different kind of dirt: surrounding white space, a bearer token, a
    // header inside a sentence, a blank fingerprint and metadata holding a URL and a full path.
    ClientDiagnosticEventInput in = ui_event("remote_pipeline_failure", "error");
    in.feature = " realtime\n";
    in.code = "Bearer abc";
    in.message = "request failed: authorization: Bearer t0k";
    in.fingerprint = "  ";
    in.metadata = json{{"requestId", "req_1"}, {"url", "https://x"}, {"file", "/a/b/app.js"}};
    ASSERT_TRUE(commands::record_client_diagnostic_event(s, in));
    auto line = t.lines("events.ndjson").back();
    // UI records have the 14 keys of a native record plus fingerprint, which is written even when
    // it is null.
    EXPECT_EQ(raw_keys(line).size(), 15u);
    auto rec = json::parse(line);
    EXPECT_EQ(rec["feature"], "realtime");
    EXPECT_EQ(rec["code"], "Bearer [REDACTED]");
    // The header value is two words, the scheme and the token, and each is replaced on its own,
    // hence two markers.
    EXPECT_EQ(rec["message"], "request failed: authorization: [REDACTED] [REDACTED]");
    EXPECT_TRUE(rec["fingerprint"].is_null());
    // The url entry is dropped, the path is cut to its last component, and requestId passes
    // unchanged.
    EXPECT_EQ(rec["metadata"], (json{{"file", "app.js"}, {"requestId", "req_1"}}));
    EXPECT_EQ(rec["sessionId"], s->session_id);
}

TEST(EventLog, ParsesTheUiRecord) {
    // Chains the strict JSON parse and the field mapping, so an error from either step comes out
    // of the same Result and one table can cover both.
    auto parse = [](std::string_view text) -> Result<ClientDiagnosticEventInput> {
        auto v = parlanto::json::parse_strict(text);
        if (!v) return err(v.error());
        return parse_client_diagnostic_event_input(*v);
    };
    auto ok = parse(R"({"eventType":"runtime_error","severity":null,"metadata":{"line":1},"extra":5})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->event_type, "runtime_error");
    EXPECT_FALSE(ok->severity);
    EXPECT_EQ(*ok->metadata, (json{{"line", 1}}));

    // The record may also come as an array, read by position: type, severity, feature, code,
    // message, fingerprint, metadata. All seven places are required, as the length error in the
    // table below shows.
    auto arr = parse(R"(["audio_route_failure","error",null,"C",null,"fp",null])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->code, "C");
    EXPECT_EQ(arr->fingerprint, "fp");

    struct Case {
        const char* text;
        const char* error;
    };
    for (auto c :
         {Case{R"({"severity":"error"})", "missing field `eventType`"},
          Case{R"({"eventType":"runtime_error","eventType":"x"})", "duplicate field `eventType`"},
          Case{R"({"eventType":5})", "invalid type: integer `5`, expected a string"},
          Case{R"({"eventType":"runtime_error","message":["a"]})", "invalid type: sequence, expected a string"},
          Case{R"(["runtime_error"])", "invalid length 1, expected struct ClientDiagnosticEventInput with 7 elements"},
          Case{R"("runtime_error")",
               "invalid type: string \"runtime_error\", expected struct ClientDiagnosticEventInput"}}) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(EventLog, TelemetryCopyOnlyWhileEnabled) {
    TempStore t;
    auto s = t.start();
    ASSERT_TRUE(record_frontend(s, ui_event("runtime_error")));
    // The event recorded before consent must not even create the telemetry file.
    EXPECT_FALSE(t.exists("telemetry.ndjson"));

    ASSERT_TRUE(set_telemetry_enabled(s, true));
    ClientDiagnosticEventInput in = ui_event("virtual_mic_failure", "error");
    in.message = "helper exited";
    ASSERT_TRUE(record_frontend(s, in));
    auto local = t.records("events.ndjson").back();
    auto tele_lines = t.lines("telemetry.ndjson");
    // Just the event recorded after enabling is there; the earlier one is not copied over
    // afterwards.
    ASSERT_EQ(tele_lines.size(), 1u);
    auto tele = json::parse(tele_lines[0]);
    EXPECT_EQ(tele["eventId"], local["eventId"]);
    EXPECT_FALSE(tele.contains("installId"));
    EXPECT_FALSE(tele.contains("message"));
    // The 15 keys of a UI record less installId and message.
    EXPECT_EQ(tele.size(), 13u);
    json expected = local;
    expected.erase("installId");
    expected.erase("message");
    EXPECT_EQ(tele, expected);
    // Parsing into plain json sorts the keys, so dumping it gives the sorted order that the
    // written line is compared with.
    EXPECT_EQ(raw_keys(tele_lines[0]), raw_keys(tele.dump()));
}

TEST(Compaction, CapsAndDamagedLines) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_bytes, max_lines;
        std::optional<std::string> expected;
    };
    // With its quotes this line is 32 bytes, well above the cap of 10 used in the cases that need
    // an over-long line.
    std::string long_line = "\"" + std::string(30, 'x') + "\"";
    // An expected nullopt means the text needs no rewriting. For the byte cap of 7, "33\n" and
    // "22\n" take 3 bytes each and make 6; "11\n" would make 9, so the walk from the newest line
    // stops there. The NUL case gives its length, 14, because a bare literal would end at the NUL.
    for (const auto& c : std::vector<Case>{
             {"within caps unchanged", "1\n2\n", 100, 5, std::nullopt},
             {"line cap keeps newest", "1\n2\n3\n", 100, 2, "2\n3\n"},
             {"crlf belongs to the separator", "1\r\n2\r\n3\r\n", 100, 2, "2\n3\n"},
             {"no final line feed", "1\n2\n3", 100, 2, "2\n3\n"},
             {"single over-long line leaves a line feed", long_line + "\n", 10, 5, "\n"},
             {"over-long line skipped, older kept", "1\n" + long_line + "\n2\n", 10, 5, "1\n2\n"},
             {"byte cap stops the walk", "11\n22\n33\n", 7, 5, "22\n33\n"},
             {"cut utf-8 dropped", "1\n\"\xe6\x97\"\n2\n", 100, 5, "1\n2\n"},
             {"nul dropped", std::string("1\n{\"a\":1}\0x\n2\n", 14), 100, 5, "1\n2\n"},
             {"torn line dropped", "{\"a\":1}\n{\"b\":\n{\"c\":3}\n", 100, 5, "{\"a\":1}\n{\"c\":3}\n"},
             {"damaged lines do not count", "1\nbad\n2\n3\n", 100, 2, "2\n3\n"},
         }) {
        EXPECT_EQ(compact_ndjson_text(c.text, c.max_bytes, c.max_lines), c.expected) << c.name;
    }
}

TEST(Compaction, EventLogKeepsNewest400) {
    TempStore t;
    auto s = t.start();
    DiagnosticEvent ev{"tick", "info", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // With the session start record this makes 401 lines, one above the cap, so a single line has
    // to go.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(append_event_for_session(s, ev, s->session_id));
    auto lines = t.lines("events.ndjson");
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_EQ(json::parse(lines[0])["eventType"], "tick") << "the oldest line (session start) went first";
}

TEST(Compaction, LongLinesKeepWhatFitsTheByteCap) {
    TempStore t;
    fs::create_directories(t.dir());
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i) {
        lines.push_back("\"" + std::to_string(i) + std::string(100 * 1024, 'z') + "\"");
        text += lines.back() + "\n";
    }
    // Six lines of 102404 bytes make 614424, just over 614400, which confirms that the input is
    // larger than the cap before compaction runs.
    ASSERT_GT(text.size(), 600u * 1024);
    t.write("events.ndjson", text);
    ASSERT_TRUE(compact_ndjson_file(t.file("events.ndjson"), kEventsMaxBytes, kEventsMaxLines));
    auto kept = t.lines("events.ndjson");
    // Each line costs 102404 bytes; five fit in 524288.
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept.front(), lines[1]);
    EXPECT_EQ(kept.back(), lines[5]);
}

TEST(Compaction, CorruptedEventLogDoesNotBlockStartUp) {
    TempStore t;
    std::string damaged = "{\"eventType\":\"old\"}\n";
    damaged += "{\"eventType\":\"cut \xe6\x97\"}\n";           // cut UTF-8
    damaged += std::string("{\"eventType\":\"n\0l\"}\n", 20);  // NUL
    damaged += "{\"eventType\":\"torn\",\"meta";               // torn, no line feed
    t.write("events.ndjson", damaged);
    t.write("telemetry.ndjson", "\xff\xfe\n{\"eventId\":\"event_1\"}\n");
    // Consent is already on disk, so the session start is also copied to telemetry, behind the one
    // old line there that can be read.
    t.write("telemetry-consent.json", R"({"enabled":true})");

    auto s = initialize(t.options());
    ASSERT_TRUE(s) << s.error();
    // Of the four damaged-log lines only the first is intact; start-up drops the other three and
    // then appends its own record.
    EXPECT_EQ(t.event_types(), (std::vector<std::string>{"old", "client_session_started"}));
    for (auto& r : t.records("events.ndjson")) EXPECT_FALSE(r.is_discarded());
    auto tele = t.records("telemetry.ndjson");
    ASSERT_EQ(tele.size(), 2u);
    EXPECT_EQ(tele[0]["eventId"], "event_1");
    EXPECT_EQ(tele[1]["eventType"], "client_session_started");
    EXPECT_EQ((*read_telemetry_batch(*s, 10)).size(), 2u);
}

TEST(EventLog, AppendFailureIsReported) {
    TempStore t;
    auto s = t.start();
    // A directory in place of the log file makes opening it for append fail, whatever rights the
    // user running the test has.
    fs::remove(t.file("events.ndjson"));
    fs::create_directories(t.file("events.ndjson"));
    auto r = record_frontend(s, ui_event("runtime_error"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("append diagnostic event: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace parlanto::diagnostics
