/*
 * Runs constrained translation against a scripted model: a test queues the answers, runs the call
 * to its end, then checks the result, the recorded requests and the captured console lines. Terms
 * to preserve are sent as placeholders and restored in the answer, and a constraint miss can cause
 * one retry. Several sentences go out as one numbered request on the local route, but one by one
 * on the remote route or with a glossary transport pack. Answers are consumed in order, so they
 * must be queued in the order the requests are expected.
 */
#include "text/constrained_translate.h"

#include <gtest/gtest.h>

#include "scripted_llm.h"
#include "support/console.h"
#include "text/context_pack.h"
#include "infra/glossary_context.h"

using namespace parlanto;
using namespace parlanto::text;
using rules_test::ScriptedLlm;
namespace latency = parlanto::diagnostics::latency;

namespace {

// The token that replaces preserved term number i, counted from 0, in the text sent to the model.
// With kPack, number 0 is Apollo.
std::string ph(int i) { return "__MVP_CONTEXT_PACK_PRESERVE_" + std::to_string(i) + "__"; }

// One entry of each kind. Apollo is swapped for a placeholder before sending, while "ticket" is
// sent as it is and becomes "Jira ticket" in the answer.
const std::string kPack =
    "- source=Apollo; preserve_source=true\n"
    "- source=ticket; fixed=Jira ticket";

// A pack in glossary transport form with no terms set here, so what it changes is the route taken.
std::string transport() {
    infra::GlossaryContext g;
    g.library_version = "1";
    g.library_hash = "h";
    g.language_pair = {"en", "zh"};
    g.topic = "release";
    return infra::glossary_context::to_transport(g);
}

class ConstrainedTranslate : public ::testing::Test {
protected:
    TranslationSetup setup(std::shared_ptr<ScriptedLlm> llm, std::optional<std::string> pack = kPack,
                           std::string target = "zh") {
        TranslationSetup s;
        s.llm = std::move(llm);
        // The prompt is built from the pack before the pack is moved into the setup below; the
        // other order would read a moved-from value.
        s.system_prompt = realtime::build_system_prompt_for_pipeline_with_context(pack);
        s.source_language = "en";
        s.target_language = std::move(target);
        s.context_pack = std::move(pack);
        s.role = infra::LlmRole::Listen;
        s.kind = infra::TranslationKind::Final;
        return s;
    }
    // Blocks until the task is done, so requests and console lines are complete when a test looks
    // at them.
    Result<std::vector<std::string>> batch(TranslationSetup s, std::vector<std::string> sentences,
                                           latency::TaskTraces traces = {}) {
        return rules_test::run(batch_translate_inner_with_constraint_retry(std::move(s), std::move(sentences), traces));
    }
    // Keeps just the latency lines of the llm stage, in the order printed.
    std::vector<std::string> llm_records() const {
        std::vector<std::string> out;
        for (auto& l : capture_.with_prefix("[latency]"))
            if (l.find("\"stage\":\"llm\"") != std::string::npos) out.push_back(l);
        return out;
    }

    // Captures from the construction of the fixture on. Tests with several cases clear it in
    // between, or lines of an earlier case would satisfy a later check.
    console::Capture capture_;
};

}  // namespace

// The written numbers are discarded and entries keep the answer's order, so "3. c" before "1. a"
// gives c, a. Callers must therefore pair entries with sentences by position.
TEST(NumberedAnswerParser, Table) {
    struct Case {
        const char* answer;
        std::vector<std::string> entries;
    } cases[] = {
        {"1. one\n2) two\n3．three\n4、four", {"one", "two", "three", "four"}},
        {"12.). mixed marks", {"mixed marks"}},
        {"1.\n2)\n\n  \n3. kept", {"kept"}},       // number and mark only, blank lines
        {"no number here  ", {"no number here"}},  // taken whole
        {"- dash stays", {"- dash stays"}},
        {"1. a\r\n2. b\r\n", {"a", "b"}},
        {"007 spy", {"spy"}},        // digits are skipped, not read
        {"3. c\n1. a", {"c", "a"}},  // answer order
        {"", {}},
        {"1.2. x", {"2. x"}},  // one run of digits, then marks
    };
    for (const auto& c : cases) EXPECT_EQ(parse_numbered_batch_answer(c.answer), c.entries) << c.answer;
    EXPECT_EQ(numbered_batch_text({"a", "b"}), "1. a\n2. b");
}

TEST_F(ConstrainedTranslate, EmptyListSendsNothingAndRecordsNothing) {
    auto llm = std::make_shared<ScriptedLlm>();
    // A trace is passed on purpose: without one, the missing latency records would prove nothing.
    auto r = batch(setup(llm), {}, latency::TaskTraces(latency::LatencyTrace::unanchored("listen")));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(llm->calls().empty());
    EXPECT_TRUE(llm_records().empty());
}

TEST_F(ConstrainedTranslate, OneSentenceUsesTranslateTextOnTheLocalRoute) {
    auto llm = std::make_shared<ScriptedLlm>(false);
    // The blanks and the newline around the answer are trimmed, the placeholder turns back into
    // Apollo, and "ticket" becomes "Jira ticket".
    llm->answer_translate(" " + ph(0) + " 的 ticket 已关闭 \n");
    auto s = setup(llm);
    auto r = batch(s, {"Apollo ticket closed"}, latency::TaskTraces(latency::LatencyTrace::unanchored("listen")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::vector<std::string>{"Apollo 的 Jira ticket 已关闭"});
    auto calls = llm->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "translate_text");
    // Only the preserved term is masked. The fixed term stays in plain words for the model to
    // translate.
    EXPECT_EQ(calls[0].request.input_text, ph(0) + " ticket closed");
    EXPECT_EQ(calls[0].request.system_prompt, s.system_prompt);
    EXPECT_EQ(calls[0].request.user_prompt, "");
    EXPECT_EQ(calls[0].request.context_pack_prompt, kPack);
    EXPECT_EQ(calls[0].request.source_language, "en");
    EXPECT_EQ(calls[0].request.target_language, "zh");
    EXPECT_EQ(calls[0].request.role, infra::LlmRole::Listen);
    EXPECT_EQ(calls[0].request.kind, infra::TranslationKind::Final);
    auto records = llm_records();
    // One request writes two records, started and ok, and the elapsed time is checked on the
    // second.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find("\"status\":\"started\""), std::string::npos);
    EXPECT_NE(records[1].find("\"status\":\"ok\""), std::string::npos);
    EXPECT_NE(records[1].find("\"elapsed_ms\""), std::string::npos);
}

TEST_F(ConstrainedTranslate, SingleSentenceRetriesOnceOnTheLocalRouteOnly) {
    struct Case {
        const char* name;
        bool remote;
        // Two levels: an empty optional means no retry may happen, while a Result holding an error
        // is a retry that fails.
        std::optional<Result<std::string>> retry;  // none: no retry expected
        std::string expected;
        std::size_t completes;
        // In these lines output_chars counts characters, not bytes: 它发布了 is 4, though it takes 12
        // bytes. Null means that no line is checked.
        const char* line;  // a console line that must appear
    } cases[] = {
        {"retry answer used", false, Result<std::string>(ph(0) + " 发布 ticket"), "Apollo 发布 Jira ticket", 1,
         "[llm:retry] context=realtime_single next_attempt=2 target_lang=zh output_chars=4 "
         "reasons=missing_preserved_source:Apollo"},
        {"retry failure keeps first", false, Result<std::string>(err("model down")), "它发布了", 1,
         "[realtime] retry after translation constraint miss failed: model down"},
        {"blank retry keeps first", false, Result<std::string>(" \n "), "它发布了", 1, nullptr},
        {"service route skips", true, std::nullopt, "它发布了", 0,
         "[llm:retry:skip] context=realtime_single target_lang=zh output_chars=4 skip_reason=remote_translation_route "
         "reasons=missing_preserved_source:Apollo"},
    };
    for (const auto& c : cases) {
        capture_.clear();
        auto llm = std::make_shared<ScriptedLlm>(c.remote);
        llm->answer_translate(std::string("它发布了"));
        // Without a queued answer, the completes count of 0 confirms that the remote route sends
        // no second request.
        if (c.retry) llm->answer_complete(*c.retry);
        auto r = rules_test::run(translate_single_sentence_with_constraint_retry(setup(llm), "Apollo ships"));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.expected) << c.name;
        EXPECT_EQ(llm->count("complete"), c.completes) << c.name;
        if (c.line) {
            EXPECT_TRUE(capture_.contains(c.line)) << c.name;
        }
        if (c.completes) {
            // Call 0 is the translate_text request and call 1 the retry, which goes through
            // complete with the same system prompt. The guard keeps the index valid when there was
            // no retry.
            EXPECT_EQ(llm->calls()[1].system_prompt, setup(llm).system_prompt);
        }
        if (std::string(c.name) == "blank retry keeps first") {
            EXPECT_TRUE(capture_.with_prefix("[realtime]").empty());
        }
    }
}

TEST_F(ConstrainedTranslate, NumberedBatchParsesRetriesOnceAndRestores) {
    auto llm = std::make_shared<ScriptedLlm>(false);
    // Line 2 lost its placeholder: one retry for the whole batch.
    llm->answer_complete("1. 关闭 ticket\n\n2) 它发布了");
    llm->answer_complete("1．关闭 ticket\n2、" + ph(0) + " 发布了\n3. 多余 " + ph(0));
    auto s = setup(llm);
    auto r = batch(s, {"close the ticket", "Apollo ships"});
    ASSERT_TRUE(r) << r.error();
    // The third line has no sentence: no reasons, no repair, no restoring.
    EXPECT_EQ(*r, (std::vector<std::string>{"关闭 Jira ticket", "Apollo 发布了", "多余 " + ph(0)}));
    auto calls = llm->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "complete");
    EXPECT_EQ(calls[0].system_prompt, s.system_prompt);
    EXPECT_EQ(calls[0].user_prompt, "1. close the ticket\n2. " + ph(0) + " ships");
    EXPECT_EQ(calls[1].system_prompt, s.system_prompt);
    EXPECT_TRUE(
        capture_.contains("[llm:retry] context=realtime_batch next_attempt=2 target_lang=zh output_chars=19 "
                          "reasons=line2:missing_preserved_source:Apollo"));
    EXPECT_TRUE(capture_.with_prefix("[llm:retry:skip]").empty());
}

TEST_F(ConstrainedTranslate, NumberedBatchRetryEndings) {
    {  // A failed retry keeps the first entries and prints its line.
        auto llm = std::make_shared<ScriptedLlm>();
        llm->answer_complete("1. 关闭工单\n2. " + ph(0) + " 发布");
        llm->answer_complete(err("local LLM completion is disabled in remote provider mode"));
        auto r = batch(setup(llm), {"close the ticket", "Apollo ships"});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (std::vector<std::string>{"关闭工单", "Apollo 发布"}));
        EXPECT_TRUE(
            capture_.contains("[realtime] batch retry after translation constraint miss failed: "
                              "local LLM completion is disabled in remote provider mode"));
    }
    capture_.clear();
    {  // A blank retry keeps them silently; fewer lines than sentences is no error.
        auto llm = std::make_shared<ScriptedLlm>();
        // An answer without numbers is taken whole as one entry, so two sentences yield a single
        // result. The retry is still tried once, as the count of 2 shows.
        llm->answer_complete("这是工单的说明");
        llm->answer_complete("   ");
        auto r = batch(setup(llm), {"the ticket", "Apollo ships"});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::vector<std::string>{"这是工单的说明"});
        EXPECT_EQ(llm->count("complete"), 2u);
        EXPECT_EQ(capture_.with_prefix("[llm:retry] context=realtime_batch").size(), 1u);
        EXPECT_TRUE(capture_.with_prefix("[realtime]").empty());
    }
    {  // A failed first request is the call's error.
        auto llm = std::make_shared<ScriptedLlm>();
        llm->answer_complete(err("client local LLM providers are not compiled into this build"));
        auto r = batch(setup(llm), {"a", "b"});
        // The error is passed on word for word, with no empty list in its place that would look
        // like success.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "client local LLM providers are not compiled into this build");
    }
}

TEST_F(ConstrainedTranslate, GlossaryTransportTakesThePerSentenceRoute) {
    auto llm = std::make_shared<ScriptedLlm>(false);
    llm->answer_translate(std::string("第一"));
    llm->answer_translate(std::string("second ア"));
    // The model is on the local route, where two sentences would normally share one numbered
    // request. The transport pack alone forces a request per sentence.
    auto s = setup(llm, transport(), "en");
    auto r = batch(s, {"一", "二"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<std::string>{"第一", "second ア"}));
    EXPECT_EQ(llm->count("translate_text"), 2u);
    EXPECT_EQ(llm->count("complete"), 0u);
    EXPECT_EQ(llm->calls()[0].request.context_pack_prompt, transport());
    // Both answers contain Chinese or Japanese characters although the target is en. Each logs a
    // skipped retry, so on this path a miss is reported without a second request, even with a
    // local model.
    EXPECT_EQ(capture_.with_prefix("[llm:retry:skip] context=realtime_single target_lang=en").size(), 2u);
    EXPECT_TRUE(capture_.with_prefix("[llm:retry] ").empty());
}

TEST_F(ConstrainedTranslate, PerSentenceRouteStopsAtTheFirstFailureAndTimesEachSentenceOnItsTrace) {
    auto a = latency::LatencyTrace::unanchored("listen");
    auto b = latency::LatencyTrace::unanchored("listen");
    auto c = latency::LatencyTrace::unanchored("listen");
    // One trace per sentence, matched by position, so the latency records can be told apart later.
    latency::TaskTraces traces(std::vector<latency::LatencyTrace>{a, b, c});
    {
        auto llm = std::make_shared<ScriptedLlm>(true);
        llm->answer_translate(std::string("一"));
        llm->answer_translate(err("remote translation failed: HTTP 502"));
        llm->answer_translate(std::string("三"));
        auto r = batch(setup(llm), {"one", "two", "three"}, traces);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "remote translation failed: HTTP 502");
        // The third answer is still queued: the failure of sentence two ends the run, and the
        // translation of sentence one is given up with it.
        EXPECT_EQ(llm->count("translate_text"), 2u);
    }
    // Drops the records of the failed run, which would otherwise be added to the 6 expected below.
    capture_.clear();
    auto llm = std::make_shared<ScriptedLlm>(true);
    for (const char* t : {"一", "二", "三"}) llm->answer_translate(std::string(t));
    auto r = batch(setup(llm), {"one", "two", "three"}, traces);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"一", "二", "三"}));
    auto records = llm_records();
    ASSERT_EQ(records.size(), 6u);
    // Three sentences with a started and a finished record each make 6. The pairs must follow one
    // another, which shows that the sentences run in sequence and don't overlap.
    const latency::LatencyTrace* order[] = {&a, &a, &b, &b, &c, &c};
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_NE(records[i].find(std::string(order[i]->trace_id())), std::string::npos) << records[i];
}
