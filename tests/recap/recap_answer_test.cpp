// The model's recap answer: finding and reading the JSON leniently, then
// building the recap against a bundle of 5 + 7 segments (ids 1..12).
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "recap/recap_answer.h"
#include "recap_fixture.h"

namespace parlanto::recap {
namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// The fixed start of reading errors. The detail after it depends on the fault, so tests compare
// this start and then look for fragments. Answers in which no object is found get a different
// message.
constexpr std::string_view kReadError = "解析会后摘要 JSON 失败: ";

// The one item a single-item answer gives in `section`, as JSON.
OJson only_item(const MeetingRecap& r, std::string_view section) {
    // Works on the JSON form, so callers see the values as they are written out. A wrong number of
    // items is reported with all the sections, and an empty section gives null, so the caller's
    // own checks fail instead of reading past the end.
    OJson sections = to_json(r.sections);
    EXPECT_EQ(sections[std::string(section)].size(), 1u) << sections.dump();
    return sections[std::string(section)].empty() ? OJson() : sections[std::string(section)][0];
}

// Takes an answer the whole way, from text to finished recap. If it cannot be read, the failure is
// recorded and an empty recap is built, so the caller still has something to inspect.
MeetingRecap build(std::string_view answer) {
    auto raw = parse_llm_recap_json(answer);
    EXPECT_TRUE(raw) << raw.error();
    return build_meeting_recap(testing::make_bundle(5, 7), raw ? *raw : RawMeetingRecap{});
}

// The object is cut from the first opening brace to the last closing one, which drops fences and
// chatter. "} backwards {" has them the wrong way round and yields nothing. Two objects in a row
// are cut out as one text, so the reader stops after the first and complains that the input goes
// on.
TEST(RecapAnswer, FindingAndReadingErrors) {
    // Lenient and strict sit side by side here. Unknown fields are skipped at both levels and
    // missing ones are fine, but a known field given twice, a null or plain text where a list
    // belongs, or a number where text belongs rejects the whole answer.
    struct Case {
        std::string answer;
        std::string error_start;                  // empty: reads
        // All fragments must appear, in any order and at any place in the message.
        std::vector<std::string> error_has = {};  // further parts of the message
    } cases[] = {
        {"```json\n{\"decisions\":[{\"source\":\"a\"}]}\n```", ""},
        {"Sure! Here it is: {\"numbers\":[]} Hope it helps.", ""},
        {"  {}  ", ""},
        {"[]", "LLM 未返回 JSON 对象"},
        {"no braces at all", "LLM 未返回 JSON 对象"},
        {"} backwards {", "LLM 未返回 JSON 对象"},
        {"{\"decisions\":[]} {\"numbers\":[]}", std::string(kReadError), {"end of input"}},
        {"{\"decisions\":null}", std::string(kReadError), {"null", "sequence"}},
        {"{\"decisions\":[\"just text\"]}", std::string(kReadError), {"struct RawRecapItem"}},
        {"{\"decisions\":[{\"source\":\"a\",\"source\":\"b\"}]}",
         std::string(kReadError),
         {"duplicate field `source`"}},
        {"{\"decisions\":[],\"decisions\":[]}", std::string(kReadError), {"duplicate field `decisions`"}},
        {"{\"decisions\":[{\"source\":1}]}", std::string(kReadError), {"expected a string"}},
        {"{\"decisions\":[{\"owner\":5}]}", std::string(kReadError), {"expected a string"}},
        {"{\"decisions\":[{\"observed_variants\":\"API\"}]}", std::string(kReadError), {"sequence"}},
        {"{\"decisions\":[{\"observed_variants\":null}]}", std::string(kReadError), {"sequence"}},
        {"{\"decisions\":[{\"source\":\"a\"}], \"x\": {\"unknown\": true}}", ""},
        {"{\"decisions\":[{\"source\":\"a\", \"extra\":[1,2]}]}", ""},
        {"{\"decisions\":[{\"source\":\"a\"]}", std::string(kReadError), {"line 1"}},
    };
    for (const auto& c : cases) {
        auto r = parse_llm_recap_json(c.answer);
        if (c.error_start.empty()) {
            EXPECT_TRUE(r) << c.answer << " -> " << r.error();
            // There is no error to look at after a success, so the remaining checks are skipped.
            continue;
        }
        ASSERT_FALSE(r) << c.answer;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.answer << " -> " << r.error();
        for (const auto& part : c.error_has)
            EXPECT_NE(r.error().find(part), std::string::npos) << c.answer << " -> " << r.error();
    }
}

TEST(RecapAnswer, ArrayFormsReadPositionally) {
    // An item as an array of up to eleven values.
    auto r = parse_llm_recap_json(
        R"({"action_items":[["do it", "做", "Ann", null, null, null, [], ["2"], "0.3", "yes", 0]]})");
    // Each value lands in a field by its position alone: source, target and owner first, then
    // three nulls, the variants, the evidence ids, confidence, confirmation and drift count.
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->action_items.size(), 1u);
    const auto& item = r->action_items[0];
    EXPECT_EQ(item.source, "do it");
    EXPECT_EQ(item.owner, "Ann");
    // The lenient conversions apply in this form too: the text "2" becomes the id 2, "0.3" a float
    // and "yes" true.
    EXPECT_EQ(item.evidence_segment_ids, std::vector<std::uint64_t>{2});
    EXPECT_EQ(item.confidence, 0.3f);
    EXPECT_EQ(item.needs_confirmation, true);
    // A zero that was given stays a value and is not taken for a missing one; it later decides
    // whether variants are counted.
    EXPECT_EQ(item.term_drift_count, 0u);
    // A section the answer does not mention is an empty list, not an error.
    EXPECT_TRUE(r->numbers.empty());
    // A whole recap given as an array is never found: the answer is cut at braces.
    EXPECT_EQ(parse_llm_recap_json("[[],[],[]]").error(), "LLM 未返回 JSON 对象");
    EXPECT_FALSE(parse_llm_recap_json(R"({"dates":[[1,2,3,4,5,6,7,8,9,10,11,12]]})"));
}

TEST(RecapAnswer, LenientConversions) {
    // Each value goes through both conversions. Counts accept whole non-negative numbers, or text
    // of that kind with blanks around it and one plus sign; 3.0 and 1e2 are refused for being
    // written as floats. Yes or no is read from booleans and from text in any case, so the text
    // "1" is true while the number 1 says nothing. The largest 64-bit value passes, and one more,
    // as text, does not wrap around but gives no value.
    struct Case {
        const char* json;
        std::optional<std::uint64_t> usize;
        std::optional<bool> boolean;
    } cases[] = {
        {"7", 7, std::nullopt},
        {"0", 0, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"2.5", std::nullopt, std::nullopt},
        {"3.0", std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt},
        {"18446744073709551615", 18446744073709551615ull, std::nullopt},
        {"\" +12 \"", 12, std::nullopt},
        {"\"++12\"", std::nullopt, std::nullopt},
        {"\"-3\"", std::nullopt, std::nullopt},
        {"\"18446744073709551616\"", std::nullopt, std::nullopt},
        {"\"1_000\"", std::nullopt, std::nullopt},
        {"\"\"", std::nullopt, std::nullopt},
        {"\"1\"", 1, true},
        {"\" YES \"", std::nullopt, true},
        {"\"No\"", std::nullopt, false},
        {"\"0\"", 0, false},
        {"true", std::nullopt, true},
        {"1", 1, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The parser keeps integers and floats apart, which is how 3.0 can be told from 3.
        const Json v = Json::parse(c.json);
        EXPECT_EQ(value_to_usize(v), c.usize) << c.json;
        EXPECT_EQ(value_to_bool(v), c.boolean) << c.json;
    }
    // Bad entries are skipped one by one without spoiling the list. Of six entries 3, 4 and 3
    // remain, in their order and with the repeat; repeats are removed later, when the recap is
    // built.
    EXPECT_EQ(deserialize_usize_vec(Json::parse(R"(["3", 4, -1, 2.5, "x", 3])")),
              (std::vector<std::uint64_t>{3, 4, 3}));
    // A single value counts as a list of one.
    EXPECT_EQ(deserialize_usize_vec(Json::parse("\"5\"")), std::vector<std::uint64_t>{5});
    // An object is neither a list nor a number, and gives an empty list rather than an error.
    EXPECT_TRUE(deserialize_usize_vec(Json::parse("{}")).empty());

    // Text may have blanks around it, a sign, and digits missing on one side of the point.
    // Hexadecimal, an exponent without digits and empty text give no value. 1e60 is beyond the
    // range of a float and becomes infinity, so later steps have to cope with values that are not
    // finite.
    struct F {
        const char* json;
        std::optional<float> value;
    } floats[] = {
        {"0.9", 0.9f},
        {"\" 0.9 \"", 0.9f},
        {"\"+.5\"", 0.5f},
        {"\"1e-1\"", 0.1f},
        {"\"5.\"", 5.0f},
        {"\"-2\"", -2.0f},
        {"\"x\"", std::nullopt},
        {"\"0x1p3\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"1e\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"\"1e60\"", std::numeric_limits<float>::infinity()},
        {"\"-Infinity\"", -std::numeric_limits<float>::infinity()},
    };
    // Exact comparison is right here, because the literal and the parsed text both round to the
    // nearest float.
    for (const auto& f : floats) EXPECT_EQ(deserialize_option_f32(Json::parse(f.json)), f.value) << f.json;
    // Checked apart from the table, since NaN never equals itself and an equality check would fail
    // on the correct result.
    auto nan = deserialize_option_f32(Json::parse("\"NaN\""));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

// Gives one item at a time to the 12-segment bundle and checks its ids, confidence and flags
// together, because the evidence that remains decides the other two.
TEST(RecapAnswer, ItemsAgainstTheBundle) {
    auto E = [](std::string s) { return OJson::parse(s); };
    // An item without a confidence gets 0.65 with evidence and 0.55 without. Values are limited to
    // 0 and 1, so 1.7 becomes 1.0 and -2 becomes 0.0. Without evidence 0.55 is also the ceiling:
    // 0.9 falls to it, 0.2 stays. The low_confidence flag shows at 0.55 but not at 0.65, and is
    // left out when no evidence was found. Drift is the number of different variants less one,
    // ignoring case and blanks: "API", "api", " Api " and "A.P.I." make two, so the drift is 1.
    struct Case {
        std::string name;
        std::string section;
        std::string item;  // one item of that section
        OJson want_ids;
        // Null stands for NaN, which JSON cannot write; it passes through when there is evidence
        // and becomes 0.55 when there is none.
        OJson want_confidence;
        // The order of the flags is part of the expectation: evidence first, then the others.
        OJson want_flags;
    } cases[] = {
        {"mixed evidence ids", "decisions", R"({"source":"s","evidence_segment_ids":["3",4,-1,2.5,"x",3]})", E("[3,4]"),
         E("0.65"), E(R"([{"kind":"evidence_sufficient","count":2}])")},
        {"a single id", "decisions", R"({"source":"s","evidence_segment_ids":7})", E("[7]"), E("0.65"),
         E(R"([{"kind":"evidence_sufficient","count":1}])")},
        {"an unknown id only", "decisions", R"({"source":"s","evidence_segment_ids":[99],"confidence":0.9})", E("[]"),
         E("0.55"), E(R"([{"kind":"no_locatable_evidence","count":null}])")},
        {"low raw confidence without evidence", "decisions", R"({"source":"s","confidence":0.2})", E("[]"), E("0.2"),
         E(R"([{"kind":"no_locatable_evidence","count":null}])")},
        {"no confidence, no evidence", "decisions", R"({"source":"s"})", E("[]"), E("0.55"),
         E(R"([{"kind":"no_locatable_evidence","count":null}])")},
        {"confidence as text", "decisions", R"({"source":"s","evidence_segment_ids":[12],"confidence":"0.9"})",
         E("[12]"), E("0.9"), E(R"([{"kind":"evidence_sufficient","count":1}])")},
        {"confidence above 1", "decisions", R"({"source":"s","evidence_segment_ids":[1],"confidence":1.7})", E("[1]"),
         E("1.0"), E(R"([{"kind":"evidence_sufficient","count":1}])")},
        {"confidence below 0", "decisions", R"({"source":"s","evidence_segment_ids":[1],"confidence":-2})", E("[1]"),
         E("0.0"), E(R"([{"kind":"evidence_sufficient","count":1},{"kind":"low_confidence","count":null}])")},
        {"confidence 0.55 is written short", "decisions",
         R"({"source":"s","evidence_segment_ids":[1],"confidence":0.55})", E("[1]"), E("0.55"),
         E(R"([{"kind":"evidence_sufficient","count":1},{"kind":"low_confidence","count":null}])")},
        {"NaN with evidence", "decisions", R"({"source":"s","evidence_segment_ids":[1],"confidence":"nan"})", E("[1]"),
         E("null"), E(R"([{"kind":"evidence_sufficient","count":1}])")},
        {"NaN without evidence", "decisions", R"({"source":"s","confidence":"NaN"})", E("[]"), E("0.55"),
         E(R"([{"kind":"no_locatable_evidence","count":null}])")},
        {"needs confirmation YES", "action_items", R"({"source":"s","needs_confirmation":" YES "})", E("[]"), E("0.55"),
         E(R"([{"kind":"no_locatable_evidence","count":null},{"kind":"needs_confirmation_scope","count":null}])")},
        {"needs confirmation as the number 1", "action_items", R"({"source":"s","needs_confirmation":1})", E("[]"),
         E("0.55"), E(R"([{"kind":"no_locatable_evidence","count":null}])")},
        {"unconfirmed terms always need confirmation", "unconfirmed_terms",
         R"({"term":"API","needs_confirmation":false,"evidence_segment_ids":[2]})", E("[2]"), E("0.65"),
         E(R"([{"kind":"evidence_sufficient","count":1},{"kind":"needs_confirmation_scope","count":null}])")},
        {"variants give drift", "numbers",
         R"({"source":"s","observed_variants":["API","api"," Api ","","A.P.I."],"evidence_segment_ids":[5]})", E("[5]"),
         E("0.65"), E(R"([{"kind":"evidence_sufficient","count":1},{"kind":"term_drift","count":1}])")},
        {"drift count 0 wins over variants", "numbers",
         R"({"source":"s","observed_variants":["a","b","c"],"term_drift_count":0,"evidence_segment_ids":[5]})",
         E("[5]"), E("0.65"), E(R"([{"kind":"evidence_sufficient","count":1}])")},
        {"drift count as text", "numbers", R"({"source":"s","term_drift_count":"3","evidence_segment_ids":[5]})",
         E("[5]"), E("0.65"), E(R"([{"kind":"evidence_sufficient","count":1},{"kind":"term_drift","count":3}])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wraps the item in an answer with a single section, so whatever comes out belongs to this
        // case.
        auto recap = build("{\"" + c.section + "\":[" + c.item + "]}");
        OJson item = only_item(recap, c.section);
        EXPECT_EQ(item["evidence_segment_ids"], c.want_ids);
        // Compares the written text and not the number, so a float widened to something like
        // 0.550000011920929 would fail against 0.55.
        EXPECT_EQ(item["confidence"].dump(), c.want_confidence.dump());
        EXPECT_EQ(item["quality_flags"], c.want_flags);
        // Evidence is the bundle's own segment, one per valid id.
        ASSERT_EQ(item["evidence"].size(), item["evidence_segment_ids"].size());
        // Walks both lists side by side: the evidence at position k must belong to the id at
        // position k and carry the text the bundle gave that segment, not words from the answer.
        for (std::size_t k = 0; k < item["evidence"].size(); ++k) {
            const auto id = item["evidence_segment_ids"][k].get<std::uint64_t>();
            EXPECT_EQ(item["evidence"][k]["segment_id"], id);
            EXPECT_EQ(item["evidence"][k]["original"], "original " + std::to_string(id));
        }
    }
}

// One answer that brings trimming, cutting, dropping, merging and counting together, compared as a
// whole document.
TEST(RecapAnswer, WholeRecapJson) {
    // Items are trimmed and cut, blank optionals are absent, a dropped item
    // still uses up its number, flags are counted per item.
    const std::string long_text(900, 'x');
    // The answer puts unconfirmed terms before decisions, while the output has a fixed order with
    // decisions first. The repeated id 2 must collapse, leaving 2 and 6, and "K8S" must merge into
    // "k8s", which leaves two variants and a drift of 1.
    const std::string answer =
        "Here you go:\n```json\n{\"unconfirmed_terms\":["
        "{\"source\":\"  \",\"target\":\"\",\"term\":\"  \"},"
        "{\"source\":\"\",\"target\":\"\",\"term\":\" Kubernetes \",\"owner\":\"  \","
        "\"observed_variants\":[\"k8s\",\"K8S\",\"Kube\"],\"evidence_segment_ids\":[2,2,6]}],"
        "\"decisions\":[{\"source\":\" " +
        long_text +
        " \",\"target\":\"决定\",\"due_date\":\" Friday \","
        "\"value\":\"\",\"evidence_segment_ids\":[1],\"confidence\":0.5}]}\n```";
    auto recap = build(answer);
    // The 900 letters come out as 800 once the surrounding blanks are gone. The blank first term
    // is dropped, yet the next one is still numbered 2. The decision's 0.5 is the one low
    // confidence in the stats, and the term supplies the confirmation and the drift.
    const OJson want = OJson::parse(R"({
      "source_sessions":[
        {"file_name":"a.md","created_at":"2025-03-01T09:30:00+01:00","source_lang":"en","target_lang":"zh","segment_count":5},
        {"file_name":"b.md","created_at":"2025-03-01T09:30:00+01:00","source_lang":"en","target_lang":"zh","segment_count":7}],
      "sections":{
        "decisions":[{"id":"decision-1","category":"decision","source":")" +
                                    std::string(800, 'x') + R"(","target":"决定",
          "owner":null,"due_date":"Friday","value":null,"term":null,"observed_variants":[],"evidence_segment_ids":[1],
          "evidence":[{"segment_id":1,"direction":"listen","time":"10:00:01","original":"original 1","translated":"译文 1"}],
          "confidence":0.5,
          "quality_flags":[{"kind":"evidence_sufficient","count":1},{"kind":"low_confidence","count":null}]}],
        "action_items":[],"numbers":[],"dates":[],"commitments":[],
        "unconfirmed_terms":[{"id":"unconfirmed_term-2","category":"unconfirmed_term","source":"","target":"",
          "owner":null,"due_date":null,"value":null,"term":"Kubernetes","observed_variants":["k8s","Kube"],
          "evidence_segment_ids":[2,6],
          "evidence":[{"segment_id":2,"direction":"speak","time":null,"original":"original 2","translated":"译文 2"},
                      {"segment_id":6,"direction":"listen","time":"10:00:01","original":"original 6","translated":"译文 6"}],
          "confidence":0.65,
          "quality_flags":[{"kind":"evidence_sufficient","count":2},{"kind":"needs_confirmation_scope","count":null},
                           {"kind":"term_drift","count":1}]}]},
      "stats":{"selected_session_count":2,"evidence_segment_count":12,"decision_count":1,"action_item_count":0,
        "number_count":0,"date_count":0,"commitment_count":0,"unconfirmed_term_count":1,"low_confidence_count":1,
        "needs_confirmation_count":1,"term_drift_count":1}})");
    OJson got = to_json(recap);
    ASSERT_EQ(got["evidence_segments"].size(), 12u);  // every segment, cited or not
    // Ids run on across the sessions, so the last segment of the second one is 5 + 7 = 12.
    EXPECT_EQ(got["evidence_segments"][11]["id"], 12);
    // Taken out once checked, so the expected text need not spell out all twelve segments.
    got.erase("evidence_segments");
    // Both sides keep their keys in insertion order, so comparing the dumps also fixes the order
    // of the fields and how numbers are written.
    EXPECT_EQ(got.dump(), want.dump());
}

// Sessions and segments are counted from the bundle and not from what the answer cites, so they
// stay at 2 and 12 with no items at all.
TEST(RecapAnswer, EmptyAnswerStillCountsTheBundle) {
    auto recap = build("{}");
    const OJson j = to_json(recap);
    EXPECT_EQ(j["stats"]["selected_session_count"], 2);
    EXPECT_EQ(j["stats"]["evidence_segment_count"], 12);
    // The sections are still walked by name, and each must be an empty list; the name is printed
    // when one is not.
    for (const auto& [name, list] : j["sections"].items()) EXPECT_TRUE(list.empty()) << name;
    EXPECT_EQ(j["evidence_segments"].size(), 12u);
}

// Writing a float as a double would show digits the float never held. The short form must still
// read back as the same float.
TEST(RecapAnswer, ConfidenceJsonIsTheFloatsShortestText) {
    for (float f : {0.55f, 0.65f, 0.6f, 0.1f, 1.0f / 3.0f, 0.0f, 1.0f}) {
        const std::string text = confidence_json(f).dump();
        // Exact equality: the text may be short, but it must not lose a single bit of the float.
        EXPECT_EQ(std::stof(text), f) << text;
        // One third needs about eight digits as a float and some sixteen as a double, so a limit
        // of 11 characters catches the long form.
        EXPECT_LE(text.size(), 11u) << text;
    }
    EXPECT_EQ(confidence_json(0.55f).dump(), "0.55");
    // JSON has no way to write NaN or infinity, so both become null.
    EXPECT_TRUE(confidence_json(std::nanf("")).is_null());
    EXPECT_TRUE(confidence_json(std::numeric_limits<float>::infinity()).is_null());
}

}  // namespace
}  // namespace parlanto::recap
