// The records of the wire against their rows of the record table
// (src/commands/wire_tables.cpp), from which the page's types are generated:
// every record a command takes is read by the reader the dispatcher runs for
// it exactly as its row says, and every record a command answers is written
// with exactly its row's keys, types and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/deployment_config.h"
#include "audio/audio_backend.h"
#include "audio/device_lists.h"
#include "audio/input_level.h"
#include "audio/speak_output.h"
#include "audio_platform/commands.h"
#include "audio_platform/macos/meeting_sources.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "commands/wire_tables.h"
#include "diagnostics/bundle.h"
#include "diagnostics/telemetry.h"
#include "realtime/core/records.h"
#include "realtime/push_to_talk/push_to_talk_draft.h"
#include "realtime/push_to_talk/push_to_talk_send.h"
#include "recap/recap_answer.h"
#include "recap/transcript_parse.h"
#include "transcript/library.h"

using namespace parlanto;
using commands::Json;
using commands::OrderedJson;
namespace shell = parlanto::platform::shell;

namespace wire_records_suite {

// The parts of a type or of a record's keys split at `sep` where it is not
// inside a text, braces or angle brackets.
std::vector<std::string> split_top(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == '{' || c == '<')) ++depth;
        if (!quoted && (c == '}' || c == '>')) --depth;
        if (!quoted && depth == 0 && c == sep) {
            out.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    out.push_back(current);
    for (auto& part : out) {
        const auto b = part.find_first_not_of(' ');
        const auto e = part.find_last_not_of(' ');
        part = b == std::string::npos ? std::string() : part.substr(b, e - b + 1);
    }
    return out;
}

Json sample_keys(const commands::RecordRow& row, bool with_optional);

// A value of a type of the table: the first member of a union that is not
// null, one item of a list, every key of a record.
Json sample(std::string_view type) {
    auto members = split_top(type, '|');
    std::string member = members.front();
    for (const auto& m : members)
        if (m != "null") {
            member = m;
            break;
        }
    if (member.ends_with("[]")) return Json::array({sample(std::string_view(member).substr(0, member.size() - 2))});
    if (member.starts_with('"')) return member.substr(1, member.size() - 2);
    if (member == "string" || member == "channel" || member == "unknown") return "x";
    if (member == "number" || member == "u32" || member == "u64" || member == "usize") return 1;
    if (member == "boolean") return true;
    if (member == "null") return nullptr;
    if (member.starts_with("Record<")) return Json::object();
    if (member.starts_with('{'))
        return sample_keys(commands::RecordRow{"", std::string_view(member).substr(1, member.size() - 2)}, true);
    const auto* row = commands::find_record(member);
    if (!row) {
        ADD_FAILURE() << "no record " << member;
        return nullptr;
    }
    return row->alias() ? sample(row->aliased()) : sample_keys(*row, true);
}

Json sample_keys(const commands::RecordRow& row, bool with_optional) {
    Json out = Json::object();
    for (const auto& key : commands::record_keys(row))
        if (with_optional || !key.optional) out[key.name] = sample(key.type);
    return out;
}

// A value no member of the type takes.
Json wrong(std::string_view type) {
    for (const Json& candidate : {Json(true), Json("wrong"), Json(-7.5), Json::array({true})})
        if (commands::type_mismatch(type, candidate)) return candidate;
    return nullptr;
}

// The records the commands take (their readers) and answer (their writers).
std::set<std::string> param_records() {
    std::set<std::string> out;
    for (const auto& c : commands::command_table())
        for (const auto& p : c.params)
            if (p.source == commands::ParamSource::Body && !p.type_name.empty()) out.insert(p.type_name);
    return out;
}

std::set<std::string> answer_records() {
    std::set<std::string> out;
    for (const auto& c : commands::command_table())
        for (auto& name : commands::type_records(c.answer)) out.insert(std::move(name));
    return out;
}

class WireRecords : public ::testing::Test {
protected:
    WireRecords() { app::bind_all_commands(dispatcher_, support::env_from({})); }

    // Why the dispatcher's reader refuses `value` as a `record`; "" when it takes it.
    std::string refusal(std::string_view record, const Json& value) {
        auto s = dispatcher_.check_record(record, value);
        return s ? std::string() : s.error();
    }

    runtime::Runtime rt_{{.io_threads = 1, .blocking_threads = 1}};
    commands::Dispatcher dispatcher_{rt_};
};

}  // namespace wire_records_suite
using namespace wire_records_suite;

// Each record a command takes is read as its row says: a value with every
// key is taken, so is one with only the required keys; a required key left
// out is refused; a wrong value under any key is refused (the reader reads
// that key, by that name). A key renamed in a reader, or in its row, fails
// here by the record's and the key's name.
TEST_F(WireRecords, EveryReaderTakesTheKeysOfItsRow) {
    for (const auto& name : param_records()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(dispatcher_.has_record(name)) << name << " is taken by a command but has no registered reader";
        const auto* row = commands::find_record(name);
        ASSERT_NE(row, nullptr) << name << " has no row";
        if (row->alias()) {
            for (const auto& member : split_top(row->aliased(), '|'))
                EXPECT_EQ(refusal(name, sample(member)), "") << name << ": the reader refuses " << member;
            EXPECT_NE(refusal(name, wrong(row->aliased())), "") << name << ": the reader takes a wrong value";
            continue;
        }
        const Json full = sample_keys(*row, true);
        if (auto why = refusal(name, full); !why.empty()) {
            ADD_FAILURE() << name << ": the reader refuses a value with every key of its row, " << full.dump() << ": "
                          << why;
            continue;
        }
        EXPECT_EQ(refusal(name, sample_keys(*row, false)), "")
            << name << ": the reader refuses the required keys of its row alone";
        for (const auto& key : commands::record_keys(*row)) {
            Json without = full;
            without.erase(key.name);
            if (!key.optional)
                EXPECT_NE(refusal(name, without), "")
                    << name << ": the reader takes a value without `" << key.name << "`, which its row requires";
            else
                EXPECT_EQ(refusal(name, without), "")
                    << name << ": the reader requires `" << key.name << "`, which its row makes optional";
            // (A key of type unknown takes every value: nothing to refuse.)
            if (!commands::type_mismatch(key.type, wrong(key.type))) continue;
            Json bad = full;
            bad[key.name] = wrong(key.type);
            EXPECT_NE(refusal(name, bad), "")
                << name << ": the reader does not read `" << key.name << "` (" << bad[key.name].dump()
                << " passes where its row says " << key.type << ")";
        }
    }
}

namespace {

struct Written {
    std::string record;
    OrderedJson value;
};

// One value of each record a command answers, as its writer writes it.
std::vector<Written> written_records(commands::Dispatcher& dispatcher, shell::App& app) {
    std::vector<Written> out;
    app::deployment_config::DeploymentConfig deployment{
        .apiBaseUrl = "https://api.example", .websiteUrl = "https://example", .identity = {"issuer", "client"}};
    out.push_back({"DeploymentConfig", OrderedJson::parse(deployment.to_json())});
    out.push_back(
        {"TelemetryBatch", OrderedJson(diagnostics::telemetry_batch_from_text(R"({"eventId":"e1","eventType":"tick"})"
                                                                              "\n",
                                                                              10))});
    out.push_back({"DiagnosticUploadBundle",
                   diagnostics::DiagnosticUploadBundle{"b", "sha", 7, "o", "1.0", "macos", "aarch64"}.to_json()});
    out.push_back({"LevelResult", audio::input_level::LevelResult{0.5f, 0.25, 480, 48000}.to_json()});
    out.push_back({"AudioDeviceInfo", audio::AudioDeviceInfo{"Speakers", "output:Speakers", true, "bltn"}.to_json()});
    out.push_back({"AudioBackendConfig", audio::AudioBackendConfig{}.to_json()});
    out.push_back({"SpeakOutputStatus", audio::SpeakOutputStatus{}.to_json()});
    audio::SpeakOutputStatus running;
    running.ready = true;
    running.renderer_pid = 42;
    out.push_back({"SpeakOutputStatus", running.to_json()});
    audio_platform::macos::ListenSourceInfo source{"teams", "Teams", "com.microsoft.teams2", 7, true, true, "Out"};
    out.push_back({"ListenSourceInfo", source.to_json()});
    source.meeting_speaker_device_name.reset();
    out.push_back({"ListenSourceInfo", source.to_json()});
    out.push_back({"CaptureDeviceInfo", realtime::CaptureDeviceInfo{"Mic", "input:Mic"}.to_json()});
    out.push_back({"PipelineStatus", realtime::PipelineStatus{true, false}.to_json()});
    realtime::SpeakVoiceDraft draft{"o", "t", {{"number", {"1"}, {"one"}}}};
    out.push_back({"SpeakVoiceDraft", draft.to_json()});
    out.push_back({"SpeakVoiceSendResult", realtime::SpeakVoiceSendResult{3, 1.5}.to_json()});
    transcript::SessionMeta meta{"a.md", "2026-01-01 10:00:00", "en", "zh", 2};
    out.push_back({"SessionMeta", meta.to_json()});
    out.push_back({"AutoSaveStatus", transcript::AutoSaveStatus{true, true, "a.md", 2}.to_json()});
    out.push_back({"AutoSaveStatus", transcript::AutoSaveStatus{}.to_json()});
    recap::ParsedTranscriptSegment segment{1, "a.md", 0, "listen", "live", "对方", "10:00:01", "hi", "你好"};
    recap::ParsedTranscriptSegment bare{2, "a.md", 1, "speak", std::nullopt, "我", std::nullopt, "o", "t"};
    recap::ParsedTranscriptBundle bundle{
        {{"a.md", "2026-01-01 10:00:00", "en", "zh", 2, {segment, bare}}}, {segment, bare}, 2};
    out.push_back({"ParsedTranscriptBundle", recap::to_json(bundle)});
    recap::RecapItem item;
    item.id = "decisions-1";
    item.category = "decisions";
    item.source = "s";
    item.target = "t";
    item.owner = "me";
    item.observed_variants = {"v"};
    item.evidence_segment_ids = {1};
    item.evidence = {{1, "listen", "10:00:01", "hi", "你好"}, {2, "speak", std::nullopt, "o", "t"}};
    item.confidence = 0.5f;
    item.quality_flags = {{"term_drift", 2}, {"low_confidence", std::nullopt}};
    recap::MeetingRecap meeting;
    meeting.source_sessions = {meta};
    meeting.evidence_segments = {segment};
    meeting.sections.decisions = {item};
    out.push_back({"MeetingRecap", recap::to_json(meeting)});
    // An answer built in a command body, through the dispatcher.
    auto done = std::make_shared<std::promise<OrderedJson>>();
    auto answer = done->get_future();
    dispatcher.handle(shell::Invoke{"get_audio_platform_capabilities", "main", Json::object(),
                                    shell::Resolver([done](bool, OrderedJson v) { done->set_value(std::move(v)); }),
                                    &app});
    out.push_back({"AudioPlatformCapabilities", answer.get()});
    return out;
}

// The keys of `value` appear in the order of the row's keys.
std::string order_mismatch(const commands::RecordRow& row, const OrderedJson& value) {
    if (row.alias() || !value.is_object()) return "";
    const auto keys = commands::record_keys(row);
    std::size_t at = 0;
    for (const auto& [key, item] : value.items()) {
        const bool in_row = std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.name == key; });
        if (!in_row) continue;  // the type check names it
        std::size_t k = at;
        while (k < keys.size() && keys[k].name != key) ++k;
        if (k == keys.size()) return "`" + key + "` comes before where its row has it";
        at = k + 1;
    }
    return "";
}

}  // namespace

// Each record a command answers is written with its row's keys, of its row's
// types, in its row's order, and every such record has a case here. A key
// renamed in a writer (or its row) fails here by the record's and the key's
// name.
TEST_F(WireRecords, EveryWriterWritesItsRow) {
    shell::App app;
    std::set<std::string> covered;
    for (const auto& w : written_records(dispatcher_, app)) {
        const auto* row = commands::find_record(w.record);
        ASSERT_NE(row, nullptr) << w.record;
        EXPECT_EQ(commands::type_mismatch(w.record, w.value).value_or(""), "") << w.record << ": " << w.value.dump();
        EXPECT_EQ(order_mismatch(*row, w.value), "") << w.record << ": " << w.value.dump();
        covered.insert(w.record);
    }
    for (const auto& name : answer_records())
        EXPECT_TRUE(covered.contains(name)) << name << " is answered by a command but no case here writes it";
}

// The table's own check names what differs, in the types the records use.
TEST(WireRecordTypes, TheRowCheckNamesWhatDiffers) {
    const struct {
        std::string_view type;
        Json value;
        std::string_view why;
    } cases[] = {
        {"u32", 4294967295ull, ""},
        {"u32", 4294967296ull, "4294967296 is not u32"},
        {"u64", -1, "-1 is not u64"},
        {"u64", 1.5, "1.5 is not u64"},
        {"unknown", Json::array({1}), ""},
        {"Record<string, unknown>", Json{{"a", 1}}, ""},
        {"Record<string, never>", Json{{"a", 1}}, "key `a`: 1 is not never"},
        {"Record<RecapSectionKey, number>", Json{{"decisions", 1}}, ""},
        {"Record<RecapSectionKey, number>", Json{{"other", 1}},
         "key `other`: \"other\" is not \"decisions\", or \"other\" is not \"action_items\", or \"other\" is not "
         "\"numbers\", or \"other\" is not \"dates\", or \"other\" is not \"commitments\", or \"other\" is not "
         "\"unconfirmed_terms\""},
        {"LevelSource", "meeting", ""},
        {"LevelSource", "speaker", "\"speaker\" is not \"microphone\", or \"speaker\" is not \"meeting\""},
        {"SegmentPair", Json{{"original", "o"}}, "key `translated` is missing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::type_mismatch(c.type, c.value).value_or(""), c.why) << c.type << " " << c.value.dump();
    EXPECT_EQ(commands::type_records("{ a: SessionMeta; b?: \"X\" } | Record<RecapSectionKey, RecapItem[]>[]"),
              (std::vector<std::string>{"SessionMeta", "RecapSectionKey", "RecapItem"}));
}

// A record argument is read once per call, while the arguments are taken,
// and its body is handed what was read: every segment of an export read
// once, the optional record absent when not sent.
TEST(WireRecordReading, ARecordIsReadOncePerCall) {
    struct FakeTranscriptConfig {};
    runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    auto dispatcher = std::make_shared<commands::Dispatcher>(rt);
    shell::App app;
    app.set_command_handler(dispatcher);
    app.manage(std::make_shared<FakeTranscriptConfig>());
    dispatcher->register_state<FakeTranscriptConfig>("TranscriptConfig");
    std::atomic<int> reads = 0;
    dispatcher->register_record<std::string>("SegmentPair", [&reads](const Json& v) -> Result<std::string> {
        ++reads;
        if (!v.contains("original")) return err(std::string("missing field `original`"));
        return v.at("original").get<std::string>();
    });
    dispatcher->register_record<int>("TranscriptExportOptions", [&reads](const Json&) -> Result<int> {
        ++reads;
        return 7;
    });
    std::vector<std::string> seen;
    bool options_seen = true;
    dispatcher->bind_sync_file("export_transcript", [&](commands::Call& c) -> Result<OrderedJson> {
        seen = c.records<std::string>("segments");
        options_seen = c.opt_record<int>("options") != nullptr;
        return nullptr;
    });
    auto call = [&](Json args) {
        auto done = std::make_shared<std::promise<Json>>();
        auto answer = done->get_future();
        app.invoke("main", "export_transcript", std::move(args), true,
                   shell::Resolver([done](bool, Json v) { done->set_value(std::move(v)); }));
        return answer.get();
    };
    Json args{{"path", "/tmp/x"},
              {"format", "txt"},
              {"headerLang", "en"},
              {"sourceLang", "en"},
              {"targetLang", "zh"},
              {"segments", Json::array({{{"original", "a"}}, {{"original", "b"}}, {{"original", "c"}}})}};
    EXPECT_EQ(call(args), nullptr);
    EXPECT_EQ(reads.load(), 3) << "each segment read once";
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(options_seen);

    reads = 0;
    args["options"] = Json::object();
    EXPECT_EQ(call(args), nullptr);
    EXPECT_EQ(reads.load(), 4);
    EXPECT_TRUE(options_seen);

    // A refused segment ends the call with the reader's text before the body runs.
    reads = 0;
    seen.clear();
    args["segments"] = Json::array({{{"original", "a"}}, Json::object(), {{"original", "c"}}});
    EXPECT_EQ(call(args), "invalid args `segments` for command `export_transcript`: missing field `original`");
    EXPECT_EQ(reads.load(), 2);
    EXPECT_TRUE(seen.empty());
}
