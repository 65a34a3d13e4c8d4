// The translation and recap client against the loopback stand-in over HTTPS:
// the exact request bodies and headers, the reply table, time-outs, the 401
// resend, the mode dispatch and the latency records of every ending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/latency.h"
#include "infra/llm_remote.h"
#include "runtime/runtime.h"
#include "standin.h"
#include "standin_auth.h"
#include "standin_llm.h"
#include "support/console.h"
#include "infra/glossary_context.h"

namespace parlanto::infra::llm {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
namespace latency = diagnostics::latency;

// The provider fixture hands out this id by default, and the header test expects it back unchanged
// in x-device-id. It is 64 hexadecimal characters long.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Selects the provider method that run() calls: translate_text, translate_speak_safe or
// generate_recap.
enum class Op { Translate, Safe, Recap };

// Builds a final listen translation from English to Chinese. The system prompt is set to a marker
// text so that the exact body comparison fails if the client ever puts it in a request. Without a
// pack the request carries no context; a plain pack and a glossary transport both travel through
// the same field.
LlmTranslationRequest translation(std::string input, std::optional<std::string> pack = std::nullopt) {
    LlmTranslationRequest r;
    r.role = LlmRole::Listen;
    r.kind = TranslationKind::Final;
    r.source_language = "en";
    r.target_language = "zh";
    r.input_text = std::move(input);
    r.context_pack_prompt = std::move(pack);
    r.system_prompt = "not sent";
    return r;
}

// The two segments cover both forms of the optional fields: the first leaves time and mode unset,
// which must appear as null in the body, and the second sets them to "10:00" and "type". The user
// prompt is a marker that must not reach the wire.
LlmRecapRequest recap_request() {
    LlmRecapRequest r;
    r.user_prompt = "never sent";
    r.output_language = "zh";
    r.segments.push_back({1, "2026-01-01.md", std::nullopt, "listen", std::nullopt, "Hello.", "你好。"});
    r.segments.push_back({2, "2026-01-01.md", std::string("10:00"), "speak", std::string("type"), "Bye", "再见"});
    return r;
}

// Makes the string form of a small glossary context. Passed as a pack, it is recognised by the
// client and sent as a glossaryContext object instead of as contextPackPrompt text.
std::string glossary_transport() {
    infra::GlossaryContext g;
    g.library_version = "7";
    g.library_hash = "abc";
    g.language_pair = {"en", "zh"};
    return infra::glossary_context::to_transport(g);
}

// The "llm_request" statuses written on the trace, in order.
std::vector<std::string> request_statuses(const console::Capture& capture) {
    std::vector<std::string> out;
    // The prefix "[latency] " is 10 characters long, so substr(10) leaves just the JSON. A change
    // of prefix needs a change of that number as well.
    for (const auto& line : capture.with_prefix("[latency] ")) {
        // With exceptions turned off, a line that does not parse gives a discarded value, which
        // fails is_object() and is skipped instead of ending the test with a throw.
        auto j = nlohmann::json::parse(line.substr(10), nullptr, false);
        if (j.is_object() && j.value("stage", "") == "llm_request") out.push_back(j.value("status", ""));
    }
    return out;
}

// Works like request_statuses, but on the transport lines: their prefix is 19 characters with its
// blank, and the "route" filter keeps out traffic that does not belong to the translation client.
std::vector<std::string> transport_outcomes(const console::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.with_prefix("[transport:remote] ")) {
        auto j = nlohmann::json::parse(line.substr(19), nullptr, false);
        if (j.is_object() && j.value("route", "") == "llm") out.push_back(j.value("outcome", ""));
    }
    return out;
}

// The prefix has no blank at its end, so this returns whole lines, prefix included, and takes both
// the "mode=remote" and the "mode=auto" lines.
std::vector<std::string> llm_lines(const console::Capture& capture) { return capture.with_prefix("[llm:remote]"); }

class LlmRemote : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = standin::start_trusted();
        // A fatal failure here makes gtest skip the test body, so the tests may use standin_
        // without checking it. The check must come before the result is dereferenced.
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        gate_ = std::make_unique<standin::TokenGate>(*standin_);
        // The gate and auth_ start out with the same token, so a request passes unless a test
        // changes one side. The 401 tests do this by giving auth_ a token the gate does not know.
        gate_->accept("good");
        auth_ = std::make_shared<ServerAuth>(300ms);
        auth_->set_token("good");
        settings_.remote_llm_server_url = standin_->base_url();
        settings_.remote_llm_timeout_ms = 3000;
        console::set_echo(false);
    }
    // Runs even when SetUp failed. Both the echo switch and the environment variable belong to the
    // whole process, so leaving them changed would affect tests that run later in the same binary.
    void TearDown() override {
        console::set_echo(true);
        ::unsetenv("SSL_CERT_FILE");
    }

    // Call this after settings_ has been changed: the tests build a new provider for a new
    // address, mode or time-out. auth_ is shared instead, so a token or refresh requester set
    // later still reaches a provider that already exists.
    RemoteBackedLlmProvider provider(DeviceIdSource device = {}) const {
        // An empty source stands for the default identity. Tests about a failing identity pass
        // their own source.
        if (!device) device = [] { return Result<std::string>(std::string(kDevice)); };
        return RemoteBackedLlmProvider(settings_, auth_, std::move(device));
    }

    // Runs one operation on a fresh trace.
    Result<std::string> run(RemoteBackedLlmProvider& p, Op op, LlmTranslationRequest t = translation("Hello."),
                            LlmRecapRequest r = recap_request()) {
        // One trace is given to both requests, although only one of them is used, so the latency
        // records of this call do not mix with those of an earlier run.
        latency::TaskTraces traces(latency::LatencyTrace::unanchored("listen"));
        t.traces = traces;
        r.traces = traces;
        switch (op) {
            case Op::Translate: return rt_.block_on(p.translate_text(std::move(t)));
            case Op::Safe: return rt_.block_on(p.translate_speak_safe(std::move(t)));
            // Recap leaves the switch and is handled by the return below, so the function ends in
            // a return whatever the value of op.
            case Op::Recap: break;
        }
        return rt_.block_on(p.generate_recap(std::move(r)));
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<standin::ServiceStandin> standin_;
    std::unique_ptr<standin::TokenGate> gate_;
    std::shared_ptr<ServerAuth> auth_;
    LlmProviderSettings settings_;
};

// Sends three requests through one provider and compares them as text, so key order, null fields
// and header order are part of the contract. The indexes 0, 1 and 2 mean the plain translation,
// the safety-checked one and the recap throughout, so the order of the three run() calls matters.
TEST_F(LlmRemote, RequestBodiesAndHeadersAreExact) {
    // The blanks around the text are deliberate: the results below must come back trimmed, for the
    // safe variant as well.
    gate_->on("POST", "/v1/translate", standin::llm_translate_reply(" 你好 ", nlohmann::json::object()));
    gate_->on("POST", "/v1/recap", standin::llm_recap_reply("{\"summary\":\"x\"}"));
    // Blanks around the address and slashes at its end must be dropped before the path is added.
    // Otherwise the recorded paths below would not be exactly "/v1/translate" and "/v1/recap".
    settings_.remote_llm_server_url = "  " + standin_->base_url() + "///  ";
    auto p = provider();
    const std::string transport = glossary_transport();

    console::Capture capture;
    ASSERT_EQ(run(p, Op::Translate, translation("Hello.", "- keep=Parlanto")).value(), "你好");
    // The same pack field now holds a glossary transport, which leads to a different body: compare
    // the first request's contextPackPrompt with the second one's glossaryContext.
    auto safe_request = translation("Hi", transport);
    safe_request.role = LlmRole::Speak;
    safe_request.kind = TranslationKind::SpeakSend;
    // The safe variant returns a JSON text holding the translation and its safety items, not the
    // bare translation. With no items reported, the list is present and empty.
    ASSERT_EQ(run(p, Op::Safe, safe_request).value(), R"({"safety_items":[],"translation":"你好"})");
    ASSERT_EQ(run(p, Op::Recap).value(), "{\"summary\":\"x\"}");

    auto requests = standin_->requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> ids;
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, r.path);
        // Must be fatal, since the next line dereferences the header.
        ASSERT_TRUE(r.header("x-request-id"));
        ids.emplace_back(*r.header("x-request-id"));
        EXPECT_TRUE(ids.back().starts_with("req_desktop_llm_")) << ids.back();
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headers)
            if (name != "Host" && name != "Content-Length") names.push_back(name);
        // Compares the names with their letter case and in the order sent. Host and Content-Length
        // are left out above, so neither their position nor their presence is checked here.
        EXPECT_EQ(names,
                  (std::vector<std::string>{"Content-Type", "Accept", "x-client-protocol-version", "x-client-version",
                                            "x-request-id", "x-device-id", "authorization", "x-parlanto-auth-token"}));
        EXPECT_EQ(*r.header("content-type"), "application/json");
        EXPECT_EQ(*r.header("accept"), "application/json");
        EXPECT_EQ(*r.header("x-device-id"), kDevice);
        EXPECT_EQ(*r.header("authorization"), "Bearer good");
    }
    EXPECT_EQ(requests[0].path, "/v1/translate");
    EXPECT_EQ(requests[2].path, "/v1/recap");
    // The request id appears twice, as requestId and as idempotencyKey, which is why {0} is used
    // in both places. Doubled braces are literal braces to fmt. The quota scope goes with the
    // kind: "final" is sent with "final_translation".
    EXPECT_EQ(requests[0].body,
              fmt::format(R"({{"protocolVersion":"2026-09-14.phase1","requestId":"{0}","role":"listen",)"
                          R"("sourceLanguage":"en","targetLanguage":"zh","inputText":"Hello.",)"
                          R"("translationKind":"final","contextPackPrompt":"- keep=Parlanto",)"
                          R"("quota":{{"quotaScope":"final_translation"}},"idempotencyKey":"{0}"}})",
                          ids[0]));
    // With a glossary, glossaryContext comes first and contextPackPrompt is absent; the safety
    // check adds its flag at the very end. The expected object is made by parsing the transport
    // and writing it compactly, so this checks its place in the body, while its own format is left
    // to the glossary functions.
    EXPECT_EQ(requests[1].body,
              fmt::format(R"({{"glossaryContext":{1},"protocolVersion":"2026-09-14.phase1","requestId":"{0}",)"
                          R"("role":"speak","sourceLanguage":"en","targetLanguage":"zh","inputText":"Hi",)"
                          R"("translationKind":"speak_send","quota":{{"quotaScope":"speak_send"}},)"
                          R"("idempotencyKey":"{0}","safetyCheck":true}})",
                          ids[1],
                          infra::glossary_context::to_compact_json(
                              *infra::glossary_context::parse_transport(transport).value())));
    // A recap body has neither quota nor idempotencyKey. Unset time and mode are written as null
    // and not left out, as the first segment shows.
    EXPECT_EQ(requests[2].body,
              fmt::format(R"({{"protocolVersion":"2026-09-14.phase1","requestId":"{}","outputLanguage":"zh",)"
                          R"("retry":false,"segments":[)"
                          R"({{"id":1,"sessionFile":"2026-01-01.md","time":null,"direction":"listen","mode":null,)"
                          R"("original":"Hello.","translated":"你好。"}},)"
                          R"({{"id":2,"sessionFile":"2026-01-01.md","time":"10:00","direction":"speak","mode":"type",)"
                          R"("original":"Bye","translated":"再见"}}]}})",
                          ids[2]));

    // Ids come from one counter, in order.
    auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
    // Just the differences are compared, so the test does not depend on where the counter stands
    // when it starts. The number is whatever follows the last underscore of the id.
    EXPECT_EQ(counter(ids[1]), counter(ids[0]) + 1);
    EXPECT_EQ(counter(ids[2]), counter(ids[1]) + 1);

    auto lines = llm_lines(capture);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].find("mode=remote elapsed_ms=") != std::string::npos) << lines[0];
    // The count is in characters: "你好" is 2 characters but 6 bytes in UTF-8. It is also taken
    // after trimming, since the reply had a blank on either side.
    EXPECT_TRUE(lines[0].ends_with("status=ok role=listen kind=final output_chars=2")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("status=ok role=speak kind=speak_safe output_chars=2 safety_items=0")) << lines[1];
    // The recap content {"summary":"x"} is 15 characters long, braces and quotes included.
    EXPECT_TRUE(
        lines[2].ends_with("status=ok role=recap kind=recap segments=2 transcript_truncated=false "
                           "output_chars=15"))
        << lines[2];
    // Three groups of start, headers and complete, one for each request in the order sent.
    EXPECT_EQ(transport_outcomes(capture), (std::vector<std::string>{"start", "headers", "complete", "start", "headers",
                                                                     "complete", "start", "headers", "complete"}));
}

// One row of ReplyTable: the reply to serve and what must be seen of it in three places, namely
// the returned result, the log line and the latency trace. The three are listed apart because they
// can disagree: a blank translation is an error to the caller, yet its trace ends "ok" and no log
// line is written.
struct ReplyCase {
    const char* name;
    Op op;
    Reply reply;
    Result<std::string> expected;  // an error that ends in "*" is matched as a prefix
    const char* line;              // the "[llm:remote]" status, or "" for none
    const char* ending;            // the last "llm_request" status
    // Stands last and has a default, so that rows without a context can leave it out.
    std::optional<std::string> pack = std::nullopt;
};

// Serves a body exactly as given, which the reply builders cannot do for malformed JSON, repeated
// keys or bytes that are not UTF-8. The content type is JSON unless the row replaces the headers.
Reply raw(unsigned status, std::string body, standin::Headers headers = {{"Content-Type", "application/json"}}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Translations one after another in one task, as the final-translation
// worker sends them: each result with the connections the stand-in had
// accepted by then.
runtime::Task<std::vector<std::pair<Result<std::string>, std::uint64_t>>> translate_in_turn(
    RemoteBackedLlmProvider& p, const standin::ServiceStandin& standin, int count) {
    std::vector<std::pair<Result<std::string>, std::uint64_t>> out;
    for (int i = 0; i < count; ++i) {
        LlmTranslationRequest request = translation(fmt::format("Hello {}.", i));
        request.traces = latency::TaskTraces(latency::LatencyTrace::unanchored("listen"));
        // Awaiting here means a translation starts after the one before it has ended. Sent side by
        // side, they could need several connections and the counts would mean nothing.
        Result<std::string> r = co_await p.translate_text(std::move(request));
        // Read after the reply has arrived, so the number includes a connection opened for this
        // very translation.
        out.emplace_back(std::move(r), standin.connections_accepted());
    }
    co_return out;
}

TEST_F(LlmRemote, TranslationsInTurnKeepOneConnection) {
    // The second reply ends its connection without saying so: the third
    // translation finds it closed and opens another, which the fourth reuses.
    const Reply ok = standin::llm_translate_reply("你好", nlohmann::json::object());
    Reply ends = ok;
    ends.close_after = true;
    // The handler captures by copy and an atomic cannot be copied. Holding it through a shared
    // pointer also makes copies of the handler advance one common count.
    auto count = std::make_shared<std::atomic<int>>(0);
    gate_->on("POST", "/v1/translate", [=](const standin::RecordedRequest&) { return ++*count == 2 ? ends : ok; });
    auto p = provider();

    auto results = rt_.block_on(translate_in_turn(p, *standin_, 4));
    ASSERT_EQ(results.size(), 4u);
    std::vector<std::uint64_t> connections;
    for (const auto& [r, accepted] : results) {
        EXPECT_EQ(r.value_or(r.error()), "你好");
        connections.push_back(accepted);
    }
    // The first translation opens connection 1 and the second reuses it, giving 1, 1. The second
    // reply closes it, so the third opens connection 2 and the fourth reuses that, giving 2, 2. No
    // translation fails on the closed connection, and the request count below shows that none was
    // sent twice.
    EXPECT_EQ(connections, (std::vector<std::uint64_t>{1, 1, 2, 2}));
    EXPECT_EQ(standin_->requests().size(), 4u);
}

// Runs a list of replies through the client and checks result, log line and trace for each row. To
// cover a new reply form, add a row; if its error should carry an HTTP status or a service code,
// add it by name to the replies map too.
TEST_F(LlmRemote, ReplyTable) {
    const std::string html =
        "<html>\n  <head><title>502 Bad Gateway</title></head>\n<body>" + std::string(600, 'x') + "</body></html>";
    const std::string html_preview =
        "\"<html> <head><title>502 Bad Gateway</title></head> <body>" + std::string(500 - 57, 'x') + "...\"";
    // Has neither body nor content type, so its row expects a parse error that reports the content
    // type as "unknown".
    Reply empty_204;
    empty_204.status = 204;
    // Ten bytes over the limit. The client must give up while reading, so the row expects "read
    // failed" and not the parse error that a body of blanks would otherwise give.
    Reply oversized = raw(200, std::string(kMaxReplyBytes + 10, ' '));
    auto e = [](std::string text) { return Result<std::string>(std::unexpected(std::move(text))); };
    auto ok = [](std::string text) { return Result<std::string>(std::move(text)); };

    // The last trace status follows how far a reply got. It is "incomplete" when the body could
    // not be read or parsed, "error" when it parsed but held an error or no result, and "ok" when
    // it held a result, even if a later check refuses it, as with a blank translation or an
    // unacknowledged glossary. An acknowledgement of false counts as an answer; only its absence
    // is refused, and only if a glossary was sent.
    std::vector<ReplyCase> cases = {
        {"trimmed word", Op::Translate, standin::llm_translate_reply("  word \u3000"), ok("word"), "ok", "ok"},
        {"blank translation", Op::Translate, standin::llm_translate_reply("   "), e(std::string(kEmptyTranslation)), "",
         "ok"},
        {"null result", Op::Translate, raw(200, R"({"result":null})"), e(std::string(kEmptyResult)), "", "error"},
        {"error block in 200", Op::Translate, standin::llm_error_reply(200, "QUOTA", "quota exhausted"),
         e("QUOTA: quota exhausted"), "status=error http_status=200 OK", "error"},
        {"503 message only", Op::Translate, standin::llm_error_reply(503, std::nullopt, "busy"), e("busy"),
         "status=error http_status=503 Service Unavailable", "error"},
        {"503 empty code counts", Op::Translate, standin::llm_error_reply(503, "", std::nullopt), e(""), "status=error",
         "error"},
        {"503 empty error block", Op::Translate, raw(503, R"({"error":{}})"), e(std::string(kUnknownError)),
         "status=error", "error"},
        {"503 empty envelope", Op::Translate, raw(503, "{}"), e("remote LLM returned HTTP 503 Service Unavailable"),
         "status=error http_status=503 Service Unavailable", "error"},
        {"HTML 502", Op::Translate, standin::Reply::text(502, html, "text/html; charset=utf-8"),
         e("remote LLM response parse failed: *"),
         "status=parse_error http_status=502 Bad Gateway "
         "content_type=text/html; charset=utf-8",
         "incomplete"},
        {"empty 204", Op::Translate, empty_204, e("remote LLM response parse failed: *"),
         "status=parse_error http_status=204 No Content content_type=unknown", "incomplete"},
        {"white space body", Op::Recap, raw(200, " \n "), e("remote LLM response parse failed: *"),
         "status=parse_error", "incomplete"},
        {"duplicate key", Op::Translate, raw(200, R"({"result":{"translatedText":"a","translatedText":"b"}})"),
         e("remote LLM response parse failed: duplicate field `translatedText`; http_status=200 OK; "
           "content_type=application/json; body_preview=\"{\\\"result\\\":{\\\"translatedText\\\":\\\"a\\\","
           "\\\"translatedText\\\":\\\"b\\\"}}\""),
         "status=parse_error", "incomplete"},
        {"missing translatedText", Op::Translate, raw(200, R"({"result":{}})"),
         e("remote LLM response parse failed: missing field `translatedText`;*"), "status=parse_error", "incomplete"},
        {"result of wrong type", Op::Translate, raw(200, R"({"result":"x"})"),
         e("remote LLM response parse failed: invalid type: string \"x\", expected struct RemoteTranslateResponse;*"),
         "status=parse_error", "incomplete"},
        {"short envelope array", Op::Translate, raw(200, "[null]"),
         e("remote LLM response parse failed: invalid length 1, expected struct RemoteApiEnvelope with 3 elements;*"),
         "status=parse_error", "incomplete"},
        {"envelope as array", Op::Translate, raw(200, R"([[null,"hi",[]],null,null])"), ok("hi"), "ok", "ok"},
        {"trailing garbage", Op::Translate, raw(200, R"({"result":{"translatedText":"a"}} x)"),
         e("remote LLM response parse failed: *"), "status=parse_error", "incomplete"},
        {"bad timing block", Op::Translate,
         raw(200, R"({"result":{"translatedText":"a"},"timing":{"routeElapsedMs":1}})"),
         e("remote LLM response parse failed: missing field `providerElapsedMs`;*"), "status=parse_error",
         "incomplete"},
        {"unknown keys skipped", Op::Translate,
         raw(200,
             R"({"extra":1,"result":{"translatedText":"a","more":[1]},"timing":{"routeElapsedMs":3,"providerElapsedMs":2}})"),
         ok("a"), "ok", "ok"},
        {"oversized reply", Op::Translate, oversized, e("remote LLM response read failed: *"), "", "incomplete"},
        {"safety item without lists", Op::Safe,
         standin::llm_translate_reply("译文", std::nullopt, nlohmann::json::array({{{"kind", "profanity"}}})),
         ok(R"({"safety_items":[{"kind":"profanity","source":[],"translated":[]}],"translation":"译文"})"), "ok", "ok"},
        {"safety item without kind", Op::Safe,
         standin::llm_translate_reply("译文", std::nullopt, nlohmann::json::array({{{"source", {"a"}}}})),
         e("remote LLM response parse failed: missing field `kind`;*"), "status=parse_error", "incomplete"},
        {"null safety items", Op::Safe, raw(200, R"({"result":{"translatedText":"a","safetyItems":null}})"),
         e("remote LLM response parse failed: invalid type: null, expected a sequence;*"), "status=parse_error",
         "incomplete"},
        {"glossary not acknowledged", Op::Translate, standin::llm_translate_reply("a"),
         e(std::string(kGlossaryUnsupported)), "", "ok", glossary_transport()},
        {"glossary acknowledged by false", Op::Translate, standin::llm_translate_reply("a", false), ok("a"), "ok", "ok",
         glossary_transport()},
        {"no glossary asked, none given", Op::Translate, standin::llm_translate_reply("a", nullptr), ok("a"), "ok",
         "ok", "plain pack"},
        {"recap content kept as sent", Op::Recap, standin::llm_recap_reply("  "), ok("  "),
         "transcript_truncated=false", "ok"},
        {"recap truncated", Op::Recap, standin::llm_recap_reply("x", true), ok("x"), "transcript_truncated=true", "ok"},
        {"recap transcriptTruncated null", Op::Recap,
         raw(200, R"({"result":{"content":"x","transcriptTruncated":null}})"),
         e("remote LLM response parse failed: invalid type: null, expected a boolean;*"), "status=parse_error",
         "incomplete"},
        {"latin-1 body decoded", Op::Translate,
         raw(200, "{\"result\":{\"translatedText\":\"caf\xe9\"}}",
             {{"Content-Type", "application/json; charset=ISO-8859-1"}}),
         ok("café"), "ok", "ok"},
        {"invalid UTF-8 replaced", Op::Translate, raw(200, "{\"result\":{\"translatedText\":\"a\xff\"}}"),
         ok("a\xEF\xBF\xBD"), "ok", "ok"},
    };

    // Rows not named here must report status 0 and an empty code. The error block in a 200 keeps
    // its code but reports 0, because its status is a success; the HTML 502 reports 502 although
    // its body never parsed.
    const std::map<std::string_view, std::pair<unsigned, std::string>> replies = {
        {"error block in 200", {0, "QUOTA"}}, {"503 message only", {503, ""}},   {"503 empty code counts", {503, ""}},
        {"503 empty error block", {503, ""}}, {"503 empty envelope", {503, ""}}, {"HTML 502", {502, ""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the route of the row before, so a row cannot be answered with an earlier
        // reply.
        standin_->clear_routes();
        gate_->on("POST", c.op == Op::Recap ? "/v1/recap" : "/v1/translate", c.reply);
        auto p = provider();
        // A new capture for each row, so that the line counts and the first and last statuses
        // below belong to this request alone.
        console::Capture capture;
        auto got = run(p, c.op, translation("Hello.", c.pack));
        if (c.expected) {
            // A fatal check leaves the whole test, so the rows after a failing one are not run;
            // the EXPECT checks let the loop go on. It has to be fatal because the value is
            // dereferenced next.
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got) << *got;
            const std::string& want = c.expected.error();
            // For "remote LLM response read failed: *" the star is cut off and the rest must open
            // the error. This leaves room for the words of the parser or the transport, which the
            // table does not fix.
            if (want.ends_with("*")) {
                EXPECT_TRUE(got.error().starts_with(want.substr(0, want.size() - 1))) << got.error();
            } else {
                EXPECT_EQ(got.error(), want);
            }
            // The error text reaches the user, so the server address must not appear in it.
            EXPECT_EQ(got.error().find(standin_->base_url()), std::string::npos);
            // The reply beside the words: the status of a reply that is not
            // 2xx and the service's own code, for the page to read.
            const auto reply = replies.find(c.name);
            EXPECT_EQ(got.error().http_status(), reply == replies.end() ? 0u : reply->second.first);
            EXPECT_EQ(got.error().server_code(), reply == replies.end() ? "" : reply->second.second);
        }
        auto lines = llm_lines(capture);
        if (std::string_view(c.line).empty()) {
            // The streamed part is evaluated only if the check fails, which means the list is not
            // empty, so front() is valid there.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        }
        auto statuses = request_statuses(capture);
        // Fatal because front() and back() need at least one element.
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front(), "started");
        EXPECT_EQ(statuses.back(), c.ending);
    }
}

TEST_F(LlmRemote, HtmlPreviewIsCollapsedAndCut) {
    // Uses line breaks, a tab and repeated blanks between the tags, and enough text after them to
    // pass the 500-character limit once they are collapsed.
    const std::string page = "<html>\n  <head>\t<title>502 Bad Gateway</title></head>\n" + std::string(600, 'x');
    gate_->on("POST", "/v1/translate", Reply::text(502, page, "text/html"));
    auto p = provider();
    console::Capture capture;
    auto got = run(p, Op::Translate);
    ASSERT_FALSE(got);
    // The text above with each run of white space turned into one blank. The cut is made on this
    // form, so blanks that were dropped do not use up any of the 500 characters.
    const std::string collapsed = "<html> <head> <title>502 Bad Gateway</title></head> " + std::string(600, 'x');
    const std::string preview = "\"" + collapsed.substr(0, 500) + "...\"";
    EXPECT_TRUE(got.error().ends_with("; http_status=502 Bad Gateway; content_type=text/html; body_preview=" + preview))
        << got.error();
    auto lines = llm_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    // "remote LLM response parse failed: " is 34 characters long. Taking the text from there to ";
    // http_status=" leaves the parser's own reason, which the log line repeats without the opening
    // words. The preview then follows as its own field.
    EXPECT_TRUE(lines[0].ends_with(
        "role=listen kind=final error=" + got.error().substr(34, got.error().find("; http_status=") - 34) +
        " body_preview=" + preview))
        << lines[0];
    // The transport counts the exchange as complete, since the body arrived in full; that it was
    // not JSON matters only to the layer above.
    EXPECT_EQ(transport_outcomes(capture), (std::vector<std::string>{"start", "headers", "complete"}));
}

TEST(LlmPieces, BodyPreview) {
    // Exactly 500 characters still fit, so there are no dots. The quotes are added around the text
    // and do not count.
    EXPECT_EQ(remote_body_preview(std::string(500, 'a')), "\"" + std::string(500, 'a') + "\"");
    EXPECT_EQ(remote_body_preview(std::string(600, 'a')), "\"" + std::string(500, 'a') + "...\"");
    // White space at the ends is dropped and a run inside becomes one blank.
    EXPECT_EQ(remote_body_preview("  a \n\t b  "), "\"a b\"");
    EXPECT_EQ(remote_body_preview(""), "\"\"");
    // Quotes in the text are escaped, and the ideographic space U+3000 is treated as white space
    // like any other.
    EXPECT_EQ(remote_body_preview("say \"hi\"\u3000now"), "\"say \\\"hi\\\" now\"");
    // Characters, not bytes: 600 CJK characters keep 500 of them.
    std::string cjk;
    for (int i = 0; i < 600; ++i) cjk += "字";
    // The character takes 3 bytes in UTF-8, so the 500 that are kept end at byte 1500. A cut by
    // bytes would keep far fewer.
    EXPECT_EQ(remote_body_preview(cjk), "\"" + cjk.substr(0, 1500) + "...\"");
    // A blank that lands on the cut is kept, as the collapsed text had it.
    EXPECT_EQ(remote_body_preview(std::string(499, 'a') + "   bb"), "\"" + std::string(499, 'a') + " ...\"");
}

TEST(LlmPieces, ErrorMessagesAndStatus) {
    EXPECT_EQ(remote_error_message({std::string("C"), std::string("m")}), "C: m");
    EXPECT_EQ(remote_error_message({std::string("C"), std::nullopt}), "C");
    EXPECT_EQ(remote_error_message({std::nullopt, std::string("m")}), "m");
    // Empty strings count as given, unlike nullopt: both parts are joined as usual and only the
    // separator remains. The unknown-error text is kept for when neither part is there.
    EXPECT_EQ(remote_error_message({std::string(""), std::string("")}), ": ");
    EXPECT_EQ(remote_error_message({}), "remote LLM returned an unknown error");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    // A code without a known reason still gives a text, so log lines and errors keep the same
    // shape.
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(LlmPieces, LoopbackHosts) {
    struct {
        std::optional<std::string> url;
        bool loopback;
    } cases[] = {
        {"https://[::1]:8443/api", true},
        {"http://LOCALHOST:8080", true},
        {"http://127.3.4.5", true},
        {"  https://127.0.0.1/  ", true},
        {"http://10.0.0.1", false},
        {"http://192.168.1.2:80", false},
        {"https://api.example.com", false},
        {"   ", false},
        {std::nullopt, false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(names_loopback_host(c.url), c.loopback) << c.url.value_or("<none>");
}

// The time-out of 1200 ms must stay well below the 2500 ms delays, or the late replies would
// arrive in time. The two translations differ in when the time runs out, which decides both the
// error text and whether "headers" is recorded.
TEST_F(LlmRemote, TimeOuts) {
    settings_.remote_llm_timeout_ms = 1200;
    Reply late_head = standin::llm_translate_reply("late");
    late_head.delay_before_headers = 2500ms;
    Reply late_body = standin::llm_translate_reply("late");
    late_body.delay_mid_body = 2500ms;
    // Also 2500 ms late, yet it must succeed: remote_llm_timeout_ms applies to translations and
    // does not limit a recap.
    Reply slow_recap = standin::llm_recap_reply("recap");
    slow_recap.delay_before_headers = 2500ms;

    struct {
        const char* name;
        Op op;
        Reply reply;
        std::string error_prefix;  // empty: success
        std::vector<std::string> outcomes;
        std::string ending;
    } cases[] = {
        {"head too late", Op::Translate, late_head, "remote LLM request timed out: ", {"start", "error"}, "incomplete"},
        {"body too late",
         Op::Translate,
         late_body,
         "remote LLM response read failed: ",
         {"start", "headers", "error"},
         "incomplete"},
        {"recap has its own time-out", Op::Recap, slow_recap, "", {"start", "headers", "complete"}, "ok"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_->clear_routes();
        gate_->on("POST", c.op == Op::Recap ? "/v1/recap" : "/v1/translate", c.reply);
        auto p = provider();
        console::Capture capture;
        auto got = run(p, c.op);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(c.error_prefix)) << got.error();
        }
        // "headers" before "error" shows that the late body failed after the head had come in,
        // while the late head goes straight from "start" to "error".
        EXPECT_EQ(transport_outcomes(capture), c.outcomes);
        EXPECT_EQ(request_statuses(capture).back(), c.ending);
    }
}

TEST_F(LlmRemote, RefusedConnectionFailsTheSend) {
    settings_.remote_llm_server_url = "https://127.0.0.1:1";
    auto p = provider();
    console::Capture capture;
    auto got = run(p, Op::Translate);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("remote LLM request failed: ")) << got.error();
    // The error may describe the failure but must not quote the request's address and path.
    EXPECT_EQ(got.error().find("127.0.0.1:1/v1"), std::string::npos);
    EXPECT_EQ(transport_outcomes(capture), (std::vector<std::string>{"start", "error"}));
    // The trace gets as far as "send_start" and closes as "incomplete". There is no
    // "send_headers", because no reply ever began.
    EXPECT_EQ(request_statuses(capture),
              (std::vector<std::string>{"started", "request_prepared", "auth_ready", "send_start", "incomplete"}));
}

TEST_F(LlmRemote, UnauthorizedIsResentOnceWithRefreshedToken) {
    gate_->on("POST", "/v1/translate", standin::llm_translate_reply("ok"));
    auth_->set_token("stale");
    // Sets the good token from within the request for a refresh, so it is there before the
    // client's wait runs out. The raw pointer is deliberate: a shared one, kept inside the object
    // it points to, would keep that object alive for good.
    auth_->set_refresh_requester([auth = auth_.get()] { auth->set_token("good"); });
    auto p = provider();
    console::Capture capture;
    ASSERT_EQ(run(p, Op::Translate).value(), "ok");
    EXPECT_TRUE(capture.contains("[server-auth] retrying after 401 with refreshed token"));
    // Fixes the full order of a resend: the first reply's headers, the refresh, then a second send
    // with its own status names. After that the steps are those of an ordinary success.
    EXPECT_EQ(request_statuses(capture),
              (std::vector<std::string>{"started", "request_prepared", "auth_ready", "send_start", "send_headers",
                                        "auth_refresh_start", "auth_refresh_ready", "send_retry_start",
                                        "send_retry_headers", "body_received", "response_parsed", "ok"}));
    // Two requests went out, but the transport lines show a single exchange; the resend is visible
    // only in the latency trace.
    EXPECT_EQ(transport_outcomes(capture), (std::vector<std::string>{"start", "headers", "complete"}));
    auto requests = standin_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Equal bodies mean an equal requestId and idempotencyKey, so the service can tell the resend
    // from a new translation. Only the token differs.
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(*requests[1].header("x-parlanto-auth-token"), "good");
}

TEST_F(LlmRemote, UnauthorizedThatStandsGoesDownTheTable) {
    // The gate answers 401 with an error block; a bare 401 has none.
    auth_->set_token("stale");
    // The refresh does deliver a new token, but one the gate refuses as well. This separates
    // "refreshed and still refused" from "no refresh", which comes further down.
    auth_->set_refresh_requester([auth = auth_.get()] { auth->set_token("also-stale"); });
    gate_->on("POST", "/v1/translate", standin::llm_translate_reply("never"));
    auto p = provider();
    {
        console::Capture capture;
        auto got = run(p, Op::Translate);
        ASSERT_FALSE(got);
        // The original and one resend. A second 401 is handled as an ordinary error reply and does
        // not start another refresh.
        EXPECT_EQ(standin_->requests().size(), 2u);
        auto lines = llm_lines(capture);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("status=error http_status=401 Unauthorized"), std::string::npos) << lines[0];
        EXPECT_EQ(request_statuses(capture).back(), "error");
    }
    standin_->clear_requests();
    standin_->on("POST", "/v1/translate", Reply::text(401, "", "text/plain"));
    auth_->set_refresh_requester([] {});  // no fresh token arrives
    console::Capture capture;
    auto got = run(p, Op::Translate);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("remote LLM response parse failed: ")) << got.error();
    EXPECT_NE(got.error().find("http_status=401 Unauthorized"), std::string::npos);
    // Without a fresh token nothing is resent, so the count since the clearing above is 1. The
    // first 401 then goes through the normal reply handling, where the empty body fails to parse.
    EXPECT_EQ(standin_->requests().size(), 1u);
    auto statuses = request_statuses(capture);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "auth_refresh_unavailable"), statuses.end());

    // An empty object parses but holds neither error nor result, so the message is made from the
    // status alone, as for the empty 503 envelope in ReplyTable.
    standin_->on("POST", "/v1/translate", Reply::json(401, nlohmann::json::object()));
    auto bare = run(p, Op::Translate);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "remote LLM returned HTTP 401 Unauthorized");
}

// Goes through refusals in the order the client meets them: address, glossary, identity, then
// header values. How much is traced grows along the way, from nothing to a trace that was started.
// The check at the end covers the whole test, so do not clear the recorded requests in between.
TEST_F(LlmRemote, RefusalsBeforeAnythingIsSent) {
    // Blank server address: nothing recorded, nothing sent.
    settings_.remote_llm_server_url = "   ";
    {
        auto p = provider();
        console::Capture capture;
        EXPECT_EQ(run(p, Op::Translate).error(), kServerUrlMissing);
        EXPECT_EQ(run(p, Op::Recap).error(), kServerUrlMissing);
        EXPECT_TRUE(request_statuses(capture).empty());
        EXPECT_TRUE(transport_outcomes(capture).empty());
    }
    settings_.remote_llm_server_url = standin_->base_url();
    // A working route is registered so that a request sent by mistake would succeed and be
    // recorded, and not go unnoticed.
    gate_->on("POST", "/v1/translate", standin::llm_translate_reply("x"));
    {
        // A broken glossary transport takes no request id and sends nothing.
        auto p = provider();
        console::Capture capture;
        // The header marks the pack as a glossary transport, so the broken rest is an error;
        // without the header it would be sent as plain context text.
        auto got =
            run(p, Op::Translate, translation("Hello.", std::string(infra::glossary_context::kHeader) + "{not json"));
        EXPECT_EQ(got.error(), "invalid glossary context transport");
        EXPECT_TRUE(request_statuses(capture).empty());
    }
    {
        // No installation identity: the trace ends incomplete, no transport line.
        auto p = provider([] { return Result<std::string>(std::unexpected(std::string("keychain locked"))); });
        console::Capture capture;
        EXPECT_EQ(run(p, Op::Translate).error(), "keychain locked");
        // "started" shows that the trace is opened before the identity is asked for, and
        // "incomplete" that it is still closed when this fails.
        EXPECT_EQ(request_statuses(capture), (std::vector<std::string>{"started", "incomplete"}));
        EXPECT_TRUE(transport_outcomes(capture).empty());
    }
    {
        // A token that cannot be a header value is refused by the client, unsent.
        auth_->set_token("bad\x01token");
        auto p = provider();
        console::Capture capture;
        auto got = run(p, Op::Translate);
        EXPECT_TRUE(got.error().starts_with("remote LLM request failed: ")) << got.error();
        // The refusal must not repeat any of the token in its message.
        EXPECT_EQ(got.error().find("bad"), std::string::npos);
    }
    EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(LlmRemote, ModeDispatch) {
    gate_->on("POST", "/v1/translate", standin::llm_error_reply(500, "DOWN", "offline"));
    gate_->on("POST", "/v1/recap", standin::llm_recap_reply("recap"));
    // Remote mode stays remote even without an address, Auto needs one that is not blank, and
    // Local ignores it. Plain completion never goes to the service: Remote mode says it is
    // disabled, the other two that no local model is available.
    struct {
        RemoteProviderMode mode;
        std::optional<std::string> url;
        bool remote;
        std::string complete;
    } cases[] = {
        {RemoteProviderMode::Remote, standin_->base_url(), true, std::string(kRemoteCompletionDisabled)},
        {RemoteProviderMode::Remote, std::nullopt, true, std::string(kRemoteCompletionDisabled)},
        {RemoteProviderMode::Auto, standin_->base_url(), true, std::string(kLocalUnavailable)},
        {RemoteProviderMode::Auto, std::string(" \t"), false, std::string(kLocalUnavailable)},
        {RemoteProviderMode::Local, standin_->base_url(), false, std::string(kLocalUnavailable)},
    };
    for (const auto& c : cases) {
        settings_.remote_llm_mode = c.mode;
        settings_.remote_llm_server_url = c.url;
        auto p = provider();
        EXPECT_EQ(p.routes_translation_remotely(), c.remote);
        EXPECT_EQ(rt_.block_on(p.complete("s", "u")).error(), c.complete);
        EXPECT_EQ(rt_.block_on(p.complete_with_options("s", "u", {})).error(), c.complete);
    }
    // Neither the routing question nor the completions may cause a request, in any of the five
    // rows.
    EXPECT_TRUE(standin_->requests().empty());

    // Auto with an address: the service first; its failure is only logged.
    settings_.remote_llm_mode = RemoteProviderMode::Auto;
    settings_.remote_llm_server_url = standin_->base_url();
    auto p = provider();
    console::Capture capture;
    // The service answers with an error, so Auto turns to the local side, which is not available.
    // The caller sees that second error, and the service's "DOWN: offline" is found only in the
    // log lines checked below.
    EXPECT_EQ(run(p, Op::Translate).error(), kLocalUnavailable);
    EXPECT_EQ(run(p, Op::Safe).error(), kLocalUnavailable);
    // The recap route works, so Auto returns the service's answer without a fallback.
    EXPECT_EQ(run(p, Op::Recap).value(), "recap");
    EXPECT_TRUE(capture.contains("[llm:remote] mode=auto status=fallback role=listen kind=final error=DOWN: offline"));
    EXPECT_TRUE(
        capture.contains("[llm:remote] mode=auto status=fallback role=listen kind=speak_safe error=DOWN: offline"));
    auto lines = llm_lines(capture);
    EXPECT_NE(lines.back().find("mode=auto"), std::string::npos);
    // One request per operation: a fallback does not ask the service again.
    EXPECT_EQ(standin_->requests().size(), 3u);

    // Local and Auto without an address send nothing.
    standin_->clear_requests();
    // The two cases differ in why nothing is sent: Local has a usable address but must ignore it,
    // and Auto has no address to use. Neither writes a log line, since no attempt was made that
    // could fall back.
    for (auto mode : {RemoteProviderMode::Local, RemoteProviderMode::Auto}) {
        settings_.remote_llm_mode = mode;
        settings_.remote_llm_server_url =
            mode == RemoteProviderMode::Local ? std::optional(standin_->base_url()) : std::nullopt;
        auto q = provider();
        console::Capture quiet;
        EXPECT_EQ(run(q, Op::Translate).error(), kLocalUnavailable);
        EXPECT_EQ(run(q, Op::Recap).error(), kLocalUnavailable);
        EXPECT_TRUE(llm_lines(quiet).empty());
    }
    EXPECT_TRUE(standin_->requests().empty());
}

// Checks that the service's own timings are carried over under other names: routeElapsedMs becomes
// server_route_ms and providerElapsedMs becomes provider_ms. The values 7 and 5 differ so that
// swapped fields are noticed.
TEST_F(LlmRemote, ServiceTimingReachesTheOkRecord) {
    gate_->on("POST", "/v1/translate",
              standin::llm_translate_reply("a", std::nullopt, std::nullopt,
                                           nlohmann::json{{"routeElapsedMs", 7}, {"providerElapsedMs", 5}}));
    auto p = provider();
    console::Capture capture;
    ASSERT_TRUE(run(p, Op::Translate));
    // Without this flag the test would pass when no "ok" record is written, because the checks
    // inside the loop would then never run.
    bool found = false;
    for (const auto& line : capture.with_prefix("[latency] ")) {
        auto j = nlohmann::json::parse(line.substr(10));
        if (j.value("stage", "") != "llm_request" || j.value("status", "") != "ok") continue;
        found = true;
        EXPECT_EQ(j["server_route_ms"], 7);
        EXPECT_EQ(j["provider_ms"], 5);
    }
    EXPECT_TRUE(found);
}

// Checks what the factory gives from settings with nothing but an address set. The loopback
// address is what the proxy check needs, and nothing is sent to it.
TEST(LlmFactory, CreatesDistinctClientIds) {
    LlmProviderSettings settings;
    settings.remote_llm_server_url = "http://[::1]:9";
    auto a = create_remote_llm_provider(settings);
    auto b = create_remote_llm_provider(settings);
    auto* pa = dynamic_cast<RemoteBackedLlmProvider*>(a.get());
    auto* pb = dynamic_cast<RemoteBackedLlmProvider*>(b.get());
    // Fatal, because a failed cast gives null and the lines below dereference both pointers.
    ASSERT_TRUE(pa && pb);
    // The ids are consecutive, so no other provider may be created between the two calls above.
    EXPECT_EQ(pb->client_id(), pa->client_id() + 1);
    EXPECT_TRUE(pa->bypasses_proxy());
    // The default time-out, as opposed to the 3000 ms the fixture sets for the other tests.
    EXPECT_EQ(pa->timeout_ms(), 5000u);
    EXPECT_TRUE(a->routes_translation_remotely());
}

}  // namespace
}  // namespace parlanto::infra::llm
