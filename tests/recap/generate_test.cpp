// Recap generation with the real language-model client against the loopback
// stand-in over HTTPS: the prompt budget, the retry rules and the recorded
// request bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/llm_remote.h"
#include "recap/generate.h"
#include "recap_fixture.h"
#include "runtime/runtime.h"
#include "standin.h"
#include "standin_llm.h"
#include "support/console.h"
#include "text/unicode.h"

namespace parlanto::recap {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using standin::Reply;

// A fixed device id for the provider's callback, so no test depends on the machine it runs on.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A readable answer with one decision that cites segments 1 and 99. The two fixture sessions give
// 13 segments, so 99 matches nothing and has to vanish from the recap while the decision itself
// stays.
constexpr const char* kValid =
    R"({"decisions":[{"source":"Ship on Friday","target":"周五发布","evidence_segment_ids":[1,99]}]})";

// Joins a real provider to a local HTTPS server. Tests script the server's replies, call run(),
// then look at three results: the returned recap or error, the bodies the server received, and the
// captured console lines.
class RecapGeneration : public ::testing::Test {
protected:
    // The server comes first because the provider's settings need its base URL. The fixture
    // transcripts are copied before any run, since run() names them by default.
    void SetUp() override {
        auto s = standin::start_trusted();
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        auto auth = std::make_shared<infra::ServerAuth>(300ms);
        auth->set_token("good");
        infra::llm::LlmProviderSettings settings;
        settings.remote_llm_server_url = standin_->base_url();
        settings.remote_llm_timeout_ms = 3000;
        // The device id is supplied by a callback that returns a Result, so a fixed success stands
        // in for a lookup that could fail.
        provider_ = std::make_shared<infra::llm::RemoteBackedLlmProvider>(
            settings, auth, [] { return Result<std::string>(std::string(kDevice)); });
        files_.copy_fixture("session-20250301093000.md");
        files_.copy_fixture("session-20250301100000.md");
        // Turned off for the length of the test and on again in TearDown, because the setting is
        // global and would otherwise leak into later tests.
        console::set_echo(false);
    }
    void TearDown() override {
        console::set_echo(true);
        ::unsetenv("SSL_CERT_FILE");
    }

    // The default names list the later session first on purpose: the request must order segments
    // by session time, while the log keeps the order asked for. The call blocks until the
    // generation task has finished.
    Result<MeetingRecap> run(std::vector<std::string> names = {"session-20250301100000.md",
                                                               "session-20250301093000.md"}) {
        return rt_.block_on(
            generate_professional_meeting_recap(files_.config(), provider_, std::move(names), "简体中文"));
    }

    // Picks the recap requests out of everything the server received, in order of arrival. Their
    // number shows whether a retry took place.
    std::vector<Json> recap_bodies() const {
        std::vector<Json> out;
        for (const auto& r : standin_->requests())
            if (r.path == "/v1/recap") out.push_back(Json::parse(r.body));
        return out;
    }

    std::vector<std::string> recap_lines() const { return capture_.with_prefix("[meeting_recap] "); }

    runtime::Runtime rt_{runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<standin::ServiceStandin> standin_;
    std::shared_ptr<infra::LLMProvider> provider_;
    testing::TempTranscripts files_;
    console::Capture capture_;
};

TEST_F(RecapGeneration, UnreadableAnswerIsRetriedOnceWithTheRetryFlag) {
    // The first reply has no braces, so no JSON is found in it. The second wraps the valid answer
    // in a Markdown fence, which the reader must see through.
    standin_->on_sequence("POST", "/v1/recap",
                          {standin::llm_recap_reply("Sorry, I cannot help with that."),
                           standin::llm_recap_reply(std::string("```json\n") + kValid + "\n```")});
    auto recap = run();
    ASSERT_TRUE(recap) << recap.error();
    ASSERT_EQ(recap->sections.decisions.size(), 1u);
    // Id 99 from the answer is gone because no segment carries it.
    EXPECT_EQ(recap->sections.decisions[0].evidence_segment_ids, std::vector<std::uint64_t>{1});
    EXPECT_EQ(recap->stats.selected_session_count, 2u);
    EXPECT_EQ(recap->stats.evidence_segment_count, 13u);

    auto bodies = recap_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["retry"], false);
    // The flag and nothing else tells the server that this is a second attempt; the segments are
    // compared below and must be identical.
    EXPECT_EQ(bodies[1]["retry"], true);
    EXPECT_EQ(bodies[0]["outputLanguage"], "简体中文");
    EXPECT_EQ(bodies[0]["segments"], bodies[1]["segments"]);
    // The earlier session first; full texts, not the prompt's compacted ones.
    const Json& first = bodies[0]["segments"][0];
    // The original keeps its double space and line break. The compacted form would read "Hello
    // everyone, welcome.", so this tells the two apart.
    EXPECT_EQ(first, Json::parse(R"({"id":1,"sessionFile":"session-20250301093000.md","time":"09:30:05",
        "direction":"speak","mode":"type","original":"Hello  everyone,\nwelcome.","translated":"大家好，\n欢迎。"})"));
    EXPECT_EQ(bodies[0]["segments"].size(), 13u);
    // Compares the whole list, so an extra or missing line fails as well. The files appear in the
    // order passed to run(), unlike the segments above.
    EXPECT_EQ(recap_lines(), (std::vector<std::string>{
                                 "[meeting_recap] parsed sessions=2 segments=13 "
                                 "files=session-20250301100000.md,session-20250301093000.md",
                                 "[meeting_recap] retrying generation after invalid recap JSON",
                                 "[meeting_recap] generated sessions=2 segments=13 decisions=1 actions=0 numbers=0 "
                                 "dates=0 commitments=0 terms=0"}));
}

// Each case scripts two replies and counts the requests. A failure that is not retried has a valid
// answer waiting second, so a wrong retry would show both as a second request and as a recap where
// an error is expected.
TEST_F(RecapGeneration, ProviderErrors) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        // Two when the first failure is retried, one when it is final; no case reaches a third.
        std::size_t requests;
        std::string error;  // empty: a recap
        std::vector<std::string> lines;
    } cases[] = {
        {"a parse failure code is retried",
         {standin::llm_error_reply(502, "OUTPUT_PARSE_FAILED", "model output unusable"),
          standin::llm_recap_reply(kValid)},
         2,
         "",
         {"[meeting_recap] retrying generation after provider output parse failure"}},
        {"a marker in another case is retried",
         {standin::llm_error_reply(502, "upstream", "JSON Parsing Failed"), standin::llm_recap_reply(kValid)},
         2,
         "",
         {"[meeting_recap] retrying generation after provider output parse failure"}},
        {"an internal error fails at once",
         {standin::llm_error_reply(500, "INTERNAL", "boom"), standin::llm_recap_reply(kValid)},
         1,
         "INTERNAL: boom",
         {}},
        {"the second provider error is final",
         {standin::llm_error_reply(502, "FAILED_GENERATION", "first"),
          standin::llm_error_reply(500, "INTERNAL", "second")},
         2,
         "INTERNAL: second",
         {"[meeting_recap] retrying generation after provider output parse failure"}},
        {"two unreadable answers give the second reading error",
         {standin::llm_recap_reply("no json here"), standin::llm_recap_reply("{\"decisions\":null}")},
         2,
         "解析会后摘要 JSON 失败: ",
         {"[meeting_recap] retrying generation after invalid recap JSON"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server and one capture serve all cases, so both are emptied first; otherwise the
        // counts and lines of earlier cases would add up.
        standin_->clear_requests();
        capture_.clear();
        // A case may leave its second reply unused, so each one sets its own sequence before
        // running.
        standin_->on_sequence("POST", "/v1/recap", c.replies);
        auto recap = run();
        EXPECT_EQ(recap_bodies().size(), c.requests);
        if (c.error.empty()) {
            ASSERT_TRUE(recap) << recap.error();
            EXPECT_EQ(recap->sections.decisions.size(), 1u);
        } else {
            // Fatal, because error() may be read only when there is no recap.
            ASSERT_FALSE(recap);
            // Only the start is compared, as the reading error goes on with details from the JSON
            // reader. For the server errors the start is the code, a colon and the message.
            EXPECT_TRUE(recap.error().starts_with(c.error)) << recap.error();
        }
        // Keeps just the retry lines. The "parsed" line and the "generated" line of a success are
        // left aside, so the cases list only what differs.
        std::vector<std::string> retries;
        for (const auto& l : recap_lines())
            if (l.find("retrying") != std::string::npos) retries.push_back(l);
        EXPECT_EQ(retries, c.lines);
    }
}

// Covers both ways to have nothing to send, no files at all and a file without segments, and a
// name that is refused. None of them may cost a request.
TEST_F(RecapGeneration, NothingToRecap) {
    // The metadata is complete, so the file reads well and the missing segments are the only
    // reason to stop.
    files_.write("empty.md", "# T\n<!-- metadata: created=2025-01-01T00:00:00Z source=en target=zh -->\n");
    for (auto names : {std::vector<std::string>{}, std::vector<std::string>{"empty.md"}}) {
        auto recap = run(names);
        ASSERT_FALSE(recap);
        EXPECT_EQ(recap.error(), "没有可用于生成会后摘要的字幕段落");
    }
    // A name that climbs out of the transcript directory gets an error of its own, not the one for
    // empty input.
    auto bad = run({"../x.md"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "字幕文件名无效");
    // Checked once at the end, so it holds for all three runs above.
    EXPECT_TRUE(recap_bodies().empty());
}

TEST_F(RecapGeneration, PromptBudgetDecidesTheSegmentsSent) {
    // 400 CJK-heavy segments; each entry is counted in characters, not bytes.
    std::string text = "# T\n<!-- metadata: created=2025-01-01T00:00:00Z source=zh target=en -->\n";
    // Segment i is stamped i seconds after 10:00:00, so the last one, 399, reads 10:06:39. The
    // double spaces make the compacted text shorter than the full text, so counting the wrong one
    // would give another total.
    for (int i = 0; i < 400; ++i)
        text += fmt::format("\n**对方说** `10:{:02}:{:02}`\n\n> 第{}段  会议内容：预算与进度\n第 {} 段 translation\n",
                            i / 60, i % 60, i, i);
    files_.write("long.md", text);
    // An empty object is a readable answer without items, so one request is enough and no retry
    // blurs the count.
    standin_->on("POST", "/v1/recap", standin::llm_recap_reply("{}"));
    auto recap = run({"long.md"});
    ASSERT_TRUE(recap) << recap.error();
    // The recap reports every parsed segment, including those the budget kept out of the request.
    EXPECT_EQ(recap->stats.evidence_segment_count, 400u);

    // The entries that fit, counted here from their own template.
    std::size_t chars = kRecapPromptHeader.size(), n = 0;
    for (const auto& s : recap->evidence_segments) {
        // Entries are measured on compacted text although the request carries the full text.
        const std::string entry =
            fmt::format("[{}] file=long.md time={} direction=listen mode=\nORIGINAL: {}\nTRANSLATED: {}\n\n", s.id,
                        *s.time, compact_for_prompt(s.original), compact_for_prompt(s.translated));
        // An entry that fills the budget exactly still fits. The first one that goes over ends the
        // count, so what is sent is an unbroken run from the start and no later, shorter entry
        // slips in.
        if (chars + text::char_count(entry) > kRecapPromptBudgetChars) break;
        chars += text::char_count(entry);
        ++n;
    }
    // With these two bounds the budget must cut somewhere in the middle. If all 400 fitted or
    // hardly any did, the comparison below would prove little.
    ASSERT_GT(n, 10u);
    ASSERT_LT(n, 400u);
    auto bodies = recap_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    ASSERT_EQ(bodies[0]["segments"].size(), n);
    // Ids start at 1, so the last of n segments has id n; the number in its text starts at 0 and
    // is therefore n - 1.
    EXPECT_EQ(bodies[0]["segments"][n - 1]["id"], n);
    EXPECT_EQ(bodies[0]["segments"][n - 1]["original"], fmt::format("第{}段  会议内容：预算与进度", n - 1));

    // With no segments the prompt is the bare header and nothing counts as included.
    auto prompt = build_recap_user_prompt(testing::make_bundle(0, 0));
    EXPECT_EQ(prompt.text, kRecapPromptHeader);
    EXPECT_EQ(prompt.included, 0u);
}

// Checks the prompt text to the last character, then the list of error texts that allow a second
// attempt.
TEST(RecapPrompt, EntriesAndCompaction) {
    ParsedTranscriptBundle b;
    ParsedTranscriptSegment s;
    s.id = 1;
    s.session_file = "a.md";
    s.time = "10:00:01";
    s.direction = "listen";
    // Blanks at both ends, a double space and a line break between the words: all of it must
    // shrink to "Hello world".
    s.original = " Hello  \n world\t";
    s.translated = "你好 世界";
    b.segments.push_back(s);
    // push_back stored a copy, so the same variable can be changed into the second segment. That
    // one lacks a time and has a mode, the reverse of the first, which shows that absent values
    // leave the label with nothing after it.
    s.id = 2;
    s.time.reset();
    s.direction = "speak";
    s.mode = "type";
    b.segments.push_back(s);
    auto p = build_recap_user_prompt(b);
    EXPECT_EQ(p.included, 2u);
    EXPECT_EQ(p.text, std::string(kRecapPromptHeader) +
                          "[1] file=a.md time=10:00:01 direction=listen mode=\nORIGINAL: Hello world\n"
                          "TRANSLATED: 你好 世界\n\n"
                          "[2] file=a.md time= direction=speak mode=type\nORIGINAL: Hello world\n"
                          "TRANSLATED: 你好 世界\n\n");
    // Pins the header's length, because any change to it shifts how many segments fit the budget.
    EXPECT_EQ(kRecapPromptHeader.size(), 103u);
    // The ideographic space and the no-break space count as blanks too: the first is trimmed away,
    // and the no-break space with the plain space after it becomes one space.
    EXPECT_EQ(compact_for_prompt("\u3000a\u00A0 b\r\n"), "a b");

    // Markers are found anywhere in the text and in any letter case, as "Failed_Generation" shows.
    // The spelling still counts: "OUTPUT_PARSE_FAILED" qualifies, but the same words with spaces
    // do not. A timeout is not worth a second attempt either.
    struct Case {
        std::string_view error;
        bool recoverable;
    } cases[] = {
        {"OUTPUT_PARSE_FAILED: x", true}, {"upstream: Parsing Failed", true},         {"Failed_Generation", true},
        {"LLM 未返回 JSON 对象", true},   {"remote LLM request timed out: x", false}, {"INTERNAL: boom", false},
        {"output parse failed", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_recoverable_recap_generation_error(c.error), c.recoverable) << c.error;
}

}  // namespace
}  // namespace parlanto::recap
