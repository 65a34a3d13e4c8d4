// The service route of the rule-checked translation, end to end: the real
// language-model client posting to the loopback stand-in over HTTPS, one
// request per sentence, rule breaks logged and never retried.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "infra/llm_remote.h"
#include "scripted_llm.h"
#include "standin.h"
#include "standin_llm.h"
#include "support/console.h"
#include "text/constrained_translate.h"
#include "text/context_pack.h"
#include "infra/glossary_context.h"

using namespace parlanto;
using namespace parlanto::text;
namespace latency = parlanto::diagnostics::latency;

namespace {

// ph(0) is the text sent in place of "Apollo". It has to match exactly, because scripted replies
// are looked up by the sent sentence.
std::string ph(int i) { return "__MVP_CONTEXT_PACK_PRESERVE_" + std::to_string(i) + "__"; }

// One rule of each kind: "Apollo" is hidden behind a placeholder before sending, while "ticket" is
// sent as it is and gets its fixed writing in the answer.
const std::string kPack =
    "- source=Apollo; preserve_source=true\n"
    "- source=ticket; fixed=Jira ticket";

// Runs a local HTTPS service for each test and captures the console. capture_ is declared first,
// so it exists before the server starts and is destroyed after it.
class RemoteRoute : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = standin::start_trusted();
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        service_ = standin::LlmTranslateService::attach(*standin_);
        console::set_echo(false);
    }
    // The echo flag and the environment outlive the test, so echo is turned on again and the
    // certificate variable cleared for whatever runs next in the process.
    void TearDown() override {
        console::set_echo(true);
        ::unsetenv("SSL_CERT_FILE");
    }

    // Needs the server address, so it can be called only after SetUp. The token is set before the
    // provider is built, which lets its first request go out authorised.
    std::shared_ptr<infra::LLMProvider> provider(infra::RemoteProviderMode mode = infra::RemoteProviderMode::Remote) {
        infra::llm::LlmProviderSettings settings;
        settings.remote_llm_server_url = standin_->base_url();
        settings.remote_llm_timeout_ms = 3000;
        settings.remote_llm_mode = mode;
        auto auth = std::make_shared<infra::ServerAuth>(std::chrono::milliseconds(200));
        auth->set_token("token");
        return std::make_shared<infra::llm::RemoteBackedLlmProvider>(
            settings, auth, [] { return Result<std::string>(std::string(64, 'd')); });
    }

    TranslationSetup setup(std::shared_ptr<infra::LLMProvider> llm, std::optional<std::string> pack = kPack) {
        TranslationSetup s;
        s.llm = std::move(llm);
        // The pack is used twice, so the prompt must be built before the pack is moved into the
        // setup below. For a glossary transport this prompt comes out empty.
        s.system_prompt = realtime::build_system_prompt_for_pipeline_with_context(pack);
        s.source_language = "en";
        s.target_language = "zh";
        s.context_pack = std::move(pack);
        s.role = infra::LlmRole::Listen;
        s.kind = infra::TranslationKind::Final;
        return s;
    }

    std::vector<std::string> inputs() const {
        std::vector<std::string> out;
        // A body without inputText gives an empty string instead of being skipped, so the list
        // still shows how many requests arrived and in which order.
        for (const auto& b : service_->bodies()) out.push_back(b.value("inputText", ""));
        return out;
    }

    console::Capture capture_;
    std::unique_ptr<standin::ServiceStandin> standin_;
    std::shared_ptr<standin::LlmTranslateService> service_;
};

}  // namespace

TEST_F(RemoteRoute, OneRequestPerSentenceWithRulesKeptAndNoRetry) {
    // Keys are the sentences as sent, after protection. The blanks around this reply check that
    // the result is trimmed.
    service_->set(ph(0) + " ticket closed", " " + ph(0) + " 的 ticket 已关闭 ");
    service_->set(ph(0) + " ships", "它发布了");  // the placeholder is lost
    service_->set("close the ticket", "关闭 ticket");

    // One trace for each sentence, in the same order; the latency lines are matched to them by id
    // further down.
    std::vector<latency::LatencyTrace> traces = {latency::LatencyTrace::unanchored("listen"),
                                                 latency::LatencyTrace::unanchored("listen"),
                                                 latency::LatencyTrace::unanchored("listen")};
    auto r = rules_test::run(batch_translate_inner_for_remote(
        setup(provider()), {"Apollo ticket closed", "Apollo ships", "close the ticket"}, latency::TaskTraces(traces)));
    ASSERT_TRUE(r) << r.error();
    // The first answer gets "Apollo" back and the fixed writing for "ticket". The second is
    // returned as received: a lost term is logged but does not fail the call.
    EXPECT_EQ(*r, (std::vector<std::string>{"Apollo 的 Jira ticket 已关闭", "它发布了", "关闭 Jira ticket"}));

    // Sentences went one at a time, in order, protected, with the pack.
    EXPECT_EQ(inputs(), (std::vector<std::string>{ph(0) + " ticket closed", ph(0) + " ships", "close the ticket"}));
    for (const auto& body : service_->bodies()) {
        EXPECT_EQ(body["contextPackPrompt"], kPack);
        EXPECT_EQ(body["translationKind"], "final");
        EXPECT_EQ(body["role"], "listen");
        EXPECT_FALSE(body.contains("safetyCheck"));
    }
    // The break was logged as skipped on the service route; nothing retried.
    EXPECT_TRUE(capture_.contains(
        "[llm:retry:skip] context=realtime_single target_lang=zh output_chars=4 skip_reason=remote_translation_route "
        "reasons=missing_preserved_source:Apollo"));
    // The bracket and blank in the prefix keep the "[llm:retry:skip]" line out of this search. In
    // that line output_chars=4 counts the characters of "它发布了", not its 12 bytes.
    EXPECT_TRUE(capture_.with_prefix("[llm:retry] ").empty());
    EXPECT_EQ(standin_->requests().size(), 3u);

    // Each sentence's "llm" stage is on its own trace only.
    std::map<std::string, std::vector<std::string>> by_trace;
    for (const auto& line : capture_.with_prefix("[latency] ")) {
        // The prefix "[latency] " is 10 characters long; what follows is one JSON object. Statuses
        // are collected in log order, so "started" has to come before "ok".
        auto j = nlohmann::json::parse(line.substr(10));
        if (j.value("stage", "") == "llm") by_trace[j["trace_id"]].push_back(j["status"]);
    }
    ASSERT_EQ(by_trace.size(), 3u);
    for (const auto& t : traces)
        EXPECT_EQ(by_trace[std::string(t.trace_id())], (std::vector<std::string>{"started", "ok"}));
    EXPECT_EQ(capture_.with_prefix("[llm:remote] mode=remote").size(), 3u);
}

TEST_F(RemoteRoute, FailureOfTheSecondSentenceFailsTheCall) {
    service_->set_reply("second", standin::llm_error_reply(429, "RATE_LIMITED", "slow down"));
    // Sentences go one after another, so the error on the second ends the call: "third" is never
    // sent, "second" is not sent again, and the finished first translation is not returned.
    auto r = rules_test::run(
        batch_translate_inner_with_constraint_retry(setup(provider(), std::nullopt), {"first", "second", "third"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "RATE_LIMITED: slow down");
    EXPECT_EQ(inputs(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(RemoteRoute, GlossaryTransportTravelsAsGlossaryContext) {
    infra::GlossaryContext g;
    g.library_version = "3";
    g.library_hash = "hash";
    g.language_pair = {"en", "zh"};
    const std::string transport = infra::glossary_context::to_transport(g);
    auto r = rules_test::run(batch_translate_inner_with_constraint_retry(setup(provider(), transport), {"a", "b"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<std::string>{"[zh] a", "[zh] b"}));
    auto bodies = service_->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The raw body is checked because a parsed object does not keep the order of its keys, and
    // glossaryContext is expected to come first.
    EXPECT_TRUE(standin_->requests()[0].body.starts_with("{\"glossaryContext\":"));
    EXPECT_FALSE(bodies[0].contains("contextPackPrompt"));
}

TEST_F(RemoteRoute, LocalModeOnAGlossaryRouteFailsWithoutSending) {
    // The glossary transport picks the per-sentence route, but a provider in
    // Local mode has no model to send it to.
    infra::GlossaryContext g;
    g.library_version = "3";
    g.library_hash = "hash";
    g.language_pair = {"en", "zh"};
    // The error arrives as an ordinary failed result, and the empty request list shows that the
    // call stopped before reaching the network.
    auto r = rules_test::run(batch_translate_inner_with_constraint_retry(
        setup(provider(infra::RemoteProviderMode::Local), infra::glossary_context::to_transport(g)), {"a", "b"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), infra::llm::kLocalUnavailable);
    EXPECT_TRUE(standin_->requests().empty());
}
