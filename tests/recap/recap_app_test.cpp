// The recap commands end to end: the application on the headless shell with
// the service stand-in, transcripts in its temporary HOME, called from the
// recap window, the main window and the subtitle window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "recap_fixture.h"
#include "headless_app.h"
#include "standin.h"
#include "standin_auth.h"
#include "standin_llm.h"
#include "transcript/session.h"

namespace parlanto::recap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_test","clientId":"test-client"}})";
}

// The JSON sits inside prose and a code fence, and its values are untidy: an id beyond the 13
// segments, a confidence that is a string above 1, a blank decision, ids given as one bare string,
// and a term with neither evidence nor confidence. Of the three variants, Kube alone still differs
// from K8s once case and outer spaces are ignored, which fits the term_drift count of 1 expected
// below.
constexpr const char* kAnswer =
    R"(Here is the recap:
```json
{"decisions":[
   {"source":"Ship on Friday","target":"周五发布","evidence_segment_ids":[1,999],"confidence":"1.7"},
   {"source":"  ","target":""},
   {"source":"Budget 1,200 units","evidence_segment_ids":"4","confidence":0.4}],
 "unconfirmed_terms":[{"term":"K8s","observed_variants":["k8s","Kube"," K8S "]}]}
```)";

TEST(RecapApp, CommandsFromTheRecapWindow) {
    auto s = standin::ServiceStandin::start();
    ASSERT_TRUE(s) << s.error();
    auto& svc = **s;
    svc.on("GET", "/.well-known/parlanto-client.json",
           standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));
    // The token accepted here has to equal the one passed to set_server_auth_token below, and the
    // recap route is registered through the gate rather than directly on the service.
    standin::TokenGate gate(svc);
    gate.accept("tok-recap");
    gate.on("POST", "/v1/recap", standin::llm_recap_reply(kAnswer));

    parlanto::testing::HeadlessHome home;
    const fs::path transcripts = home.app_data() / "transcripts";
    fs::create_directories(transcripts);
    for (auto name : {"session-20250301093000.md", "session-20250301100000.md"})
        fs::copy_file(testing::fixtures_dir() / "transcripts" / name, transcripts / name);
    // Kept forever: the fixture sessions are older than the default retention.
    std::ofstream(transcripts / "preferences.json") << R"({"retention_days":0})";

    // The variables must be in place before the spawn, since a child process receives its
    // environment at start and does not see later changes to this map.
    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc(svc.base_url());
    auto app = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
    parlanto::testing::HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, app)) << "no headless socket; stderr:\n" << app.err_buf;

    // The later session is named first, so the results below show sorting by time and not request
    // order. Two bare strings in braces make a JSON array; a brace list whose entries are pairs
    // headed by a string, as in the call arguments, makes an object.
    const OJson names = {"session-20250301100000.md", "session-20250301093000.md"};
    EXPECT_EQ(client.call("main", "set_server_auth_token", {{"token", "tok-recap"}}, &app)["ok"], nullptr);

    // The preview: the earlier session first, ids across both.
    auto parsed = client.call("meeting-recap", "parse_transcript_sessions", {{"fileNames", names}}, &app);
    ASSERT_TRUE(parsed.contains("ok")) << parsed.dump();
    // Records reach the page in their declared key order.
    const OJson expected = OJson::parse(testing::read_text(testing::fixtures_dir() / "expected_bundle.json"));
    // The 13 counts the segments of both sessions together. It is not the sum of the sessions' own
    // segment_count fields, which can be larger than what was read.
    OJson want_bundle = {{"sessions", OJson::array()}, {"segments", OJson::array()}, {"segment_count", 13}};
    // The expected fixture bundle holds these two sessions as its 2nd and 3rd.
    want_bundle["sessions"].push_back(expected["sessions"][1]);
    want_bundle["sessions"].push_back(expected["sessions"][2]);
    // Ids in the fixture bundle run across its four sessions, so the two taken from it carry
    // numbers that start too late. Renumbering from 1 happens before each segment is copied into
    // the flat list, which keeps both places equal.
    std::uint64_t id = 1;
    for (auto& session : want_bundle["sessions"])
        for (auto& seg : session["segments"]) {
            seg["id"] = id++;
            want_bundle["segments"].push_back(seg);
        }
    EXPECT_EQ(parsed["ok"].dump(), want_bundle.dump());

    auto generated = client.call("meeting-recap", "generate_meeting_recap",
                                 {{"fileNames", names}, {"outputLanguage", "English"}}, &app);
    ASSERT_TRUE(generated.contains("ok")) << generated.dump();
    // Plain Json sorts its keys, so comparisons on this copy ignore key order. The order itself is
    // checked on the ordered reply just below.
    const Json recap = Json::parse(generated["ok"].dump());
    std::vector<std::string> keys;
    for (auto& [k, v] : generated["ok"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source_sessions", "evidence_segments", "sections", "stats"}));
    keys.clear();
    for (auto& [k, v] : generated["ok"]["sections"]["decisions"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "source", "target", "owner", "due_date", "value",
                                              "term", "observed_variants", "evidence_segment_ids", "evidence",
                                              "confidence", "quality_flags"}));
    const Json& decisions = recap["sections"]["decisions"];
    // The size check must end the test on a mismatch, because indexing a const JSON array out of
    // range is undefined.
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0]["id"], "decision-1");
    // Id 999 matches none of the 13 segments and is dropped. The one id left gives the
    // evidence_sufficient count of 1.
    EXPECT_EQ(decisions[0]["evidence_segment_ids"], Json::parse("[1]"));
    // The quoted evidence is the transcript's own text, with its double space and line break kept,
    // not wording from the answer.
    EXPECT_EQ(decisions[0]["evidence"][0]["original"], "Hello  everyone,\nwelcome.");
    // The string "1.7" is read as a number and then limited to 1.0.
    EXPECT_EQ(decisions[0]["confidence"], 1.0);
    EXPECT_EQ(decisions[0]["quality_flags"], Json::parse(R"([{"kind":"evidence_sufficient","count":1}])"));
    // Ids follow the position in the answer. The blank second decision is dropped but still uses
    // up its number, so the third entry stays decision-3.
    EXPECT_EQ(decisions[1]["id"], "decision-3");
    EXPECT_EQ(decisions[1]["evidence_segment_ids"], Json::parse("[4]"));
    // A confidence of 0.4 adds the low_confidence flag. Flags that count nothing carry a null
    // count.
    EXPECT_EQ(decisions[1]["quality_flags"],
              Json::parse(R"([{"kind":"evidence_sufficient","count":1},{"kind":"low_confidence","count":null}])"));
    const Json& term = recap["sections"]["unconfirmed_terms"][0];
    EXPECT_EQ(term["id"], "unconfirmed_term-1");
    // 0.55 is what an entry without a confidence receives, and the flags below show that it does
    // not count as low.
    EXPECT_EQ(term["confidence"], 0.55);
    EXPECT_EQ(term["quality_flags"], Json::parse(R"([{"kind":"no_locatable_evidence","count":null},
        {"kind":"needs_confirmation_scope","count":null},{"kind":"term_drift","count":1}])"));
    // The counts follow from the entries above: two decisions remain of three, decision-3 supplies
    // the low confidence, and the term supplies both the confirmation and the drift.
    EXPECT_EQ(recap["stats"], Json::parse(R"({"selected_session_count":2,"evidence_segment_count":13,
        "decision_count":2,"action_item_count":0,"number_count":0,"date_count":0,"commitment_count":0,
        "unconfirmed_term_count":1,"low_confidence_count":1,"needs_confirmation_count":1,"term_drift_count":1})"));
    EXPECT_EQ(recap["evidence_segments"].size(), 13u);
    // The 12 is the session's stored count, not the number of segments read from it. The fixture
    // test over four files reads 17 segments with this session named twice; against 13 here, that
    // leaves 4 for this session and the undated file together.
    EXPECT_EQ(recap["source_sessions"][0], Json::parse(R"({"file_name":"session-20250301093000.md",
        "created_at":"2025-03-01T09:30:00+01:00","source_lang":"en","target_lang":"zh","segment_count":12})"));

    // The service saw the token and the segments, not the prompt.
    auto requests = svc.requests();
    // Requests on other paths are skipped, so the count of 1 covers recap calls alone. With retry
    // false in its body, it shows that the untidy answer was accepted without a second attempt.
    std::size_t recap_requests = 0;
    for (const auto& r : requests) {
        if (r.path != "/v1/recap") continue;
        ++recap_requests;
        EXPECT_EQ(r.header("x-parlanto-auth-token").value_or(""), "tok-recap");
        const Json body = Json::parse(r.body);
        EXPECT_EQ(body["outputLanguage"], "English");
        EXPECT_EQ(body["retry"], false);
        EXPECT_EQ(body["segments"].size(), 13u);
        EXPECT_FALSE(body.contains("userPrompt"));
    }
    EXPECT_EQ(recap_requests, 1u);

    for (auto cmd : {"parse_transcript_sessions", "generate_meeting_recap"}) {
        // The arguments are the ones that succeeded from the recap window, so the calling window
        // is what gets the command refused.
        auto refused = client.call("subtitle", cmd, {{"fileNames", names}, {"outputLanguage", "English"}}, &app);
        EXPECT_EQ(refused["err"], std::string("Command ") + cmd + " not allowed by ACL");
    }
    // Parsing an empty list succeeds and logs its line; the generate step then turns the empty
    // bundle into this error.
    auto empty = client.call("meeting-recap", "generate_meeting_recap",
                             {{"fileNames", OJson::array()}, {"outputLanguage", "English"}}, &app);
    EXPECT_EQ(empty["err"], "没有可用于生成会后摘要的字幕段落");
    // The main window passes the access check, so the call gets as far as the file name check and
    // fails there.
    auto main_window = client.call("main", "parse_transcript_sessions", {{"fileNames", {"../etc.md"}}}, &app);
    EXPECT_EQ(main_window["err"], "字幕文件名无效");

    // A session the application's own writer stored reads back the same.
    {
        using namespace std::chrono;
        // This is 14:00 UTC, and the file name and segment times expected below show the same
        // clock digits.
        const auto at = sys_days{2025y / 3 / 2} + 14h;
        // The test process writes straight into the directory the running application reads. The
        // "ko" argument shows up in the speaker labels, which stay Korean after the language
        // change below.
        auto written = transcript::create_session(transcripts, "en", "ja", "ko", at);
        ASSERT_TRUE(written);
        // The CRLF comes back as a plain line feed. The translation's structure-like lines must
        // return as text, including the last one, whose backslash belongs to the text itself.
        ASSERT_TRUE(transcript::append_directional_segment_with_mode(*written, "speak", "type", "Typed\r\nby hand",
                                                                     "---\n**Me**\n# x\n> y\n\\---", at + 5s));
        ASSERT_TRUE(transcript::update_lang(*written, "en", "zh", at + 6s));
        ASSERT_TRUE(transcript::append_directional_segment_with_mode(*written, "listen", std::nullopt, "Okay", "好的",
                                                                     at + 7s));
        ASSERT_TRUE(transcript::close_session(*written, at + 8s));
        const std::string name = written->path.filename().string();
        auto back = client.call("meeting-recap", "parse_transcript_sessions", {{"fileNames", {name}}}, &app);
        ASSERT_TRUE(back.contains("ok")) << back.dump();
        EXPECT_EQ(back["ok"]["segments"].dump(),
                  R"([{"id":1,"session_file":")" + name +
                      R"(","index":1,"direction":"speak","mode":"type","speaker":"나","time":"14:00:05",)"
                      R"("original":"Typed\nby hand","translated":"---\n**Me**\n# x\n> y\n\\---"},)"
                      R"({"id":2,"session_file":")" +
                      name +
                      R"(","index":2,"direction":"listen","mode":null,"speaker":"상대방","time":"14:00:07",)"
                      R"("original":"Okay","translated":"好的"}])");
    }

    ::kill(app.pid, SIGTERM);
    // Once the process has ended it can print nothing more, so the list of lines checked next is
    // final.
    EXPECT_EQ(app.wait(), 0) << app.err_buf;
    // The files appear in request order although the bundle is sorted. The second parsed line
    // comes from generate, which parses the files again. The calls refused for their window or
    // file name left no line.
    EXPECT_EQ(app.out_lines("[meeting_recap] "),
              (std::vector<std::string>{
                  "[meeting_recap] parsed sessions=2 segments=13 "
                  "files=session-20250301100000.md,session-20250301093000.md",
                  "[meeting_recap] parsed sessions=2 segments=13 "
                  "files=session-20250301100000.md,session-20250301093000.md",
                  "[meeting_recap] generated sessions=2 segments=13 decisions=2 actions=0 numbers=0 dates=0 "
                  "commitments=0 terms=1",
                  "[meeting_recap] parsed sessions=0 segments=0 files=",
                  "[meeting_recap] parsed sessions=1 segments=2 files=session-20250302140000.md"}))
        << app.out_buf;
}

}  // namespace
}  // namespace parlanto::recap
