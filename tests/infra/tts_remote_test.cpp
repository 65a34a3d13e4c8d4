// The whole synthesis against the stand-in over HTTPS: the request it sends,
// every row of the reply table with its text and "[tts:remote]" line, the
// transport records, the time-out, the reply cap and the dispatch by mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "infra/tts.h"
#include "runtime/runtime.h"
#include "service_fixture.h"
#include "standin.h"
#include "standin_auth.h"
#include "standin_tts.h"
#include "support/codec.h"
#include "support/console.h"

namespace parlanto::infra::tts {
namespace {

using namespace std::chrono_literals;
using standin::Reply;

// Runs syntheses against standin_, the HTTPS server held by the base fixture, and blocks the test
// thread on rt_ until a result is there. The tests then compare several views of one call: the
// returned Result, the requests the server recorded and the console lines a Capture caught.
class RemoteSynthesis : public ServiceTest {
protected:
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Without a url the provider gets the server's address with two blanks on both sides and two
    // slashes at the end, so tests using the default also depend on the trimming. A url that is
    // passed goes in unchanged. The cast yields a null pointer if the factory returns another
    // type, and synthesize would then dereference it.
    std::shared_ptr<RemoteBackedTtsProvider> provider(RemoteProviderMode mode = RemoteProviderMode::Remote,
                                                      std::uint64_t synthesize_ms = 120000,
                                                      std::optional<std::string> url = {}) {
        if (!url) url = "  " + standin_->base_url() + "//  ";
        return std::dynamic_pointer_cast<RemoteBackedTtsProvider>(
            create_remote_tts_provider({url, 15000, synthesize_ms, mode}));
    }
    // Blocks until the coroutine is done, so a request held by reference outlives the call even
    // when it is a temporary of the calling expression.
    Result<TtsOutput> synthesize(const std::shared_ptr<RemoteBackedTtsProvider>& p, const TtsRequest& req) {
        return rt_.block_on(p->synthesize(req));
    }
    // "Hello there" has 11 characters, which is the text_chars=11 expected in the log lines. The
    // voice is left out by default because dispatch in Local mode depends on whether there is one.
    static TtsRequest request(std::optional<std::string> voice = std::nullopt) {
        return TtsRequest{"Hello there", "en", "male", "normal", std::move(voice), std::nullopt};
    }
    // Parses the JSON behind the prefix of a transport record and collects the outcomes of the
    // "tts" route in printed order. Comparing the whole list, not just its last entry, also shows
    // that there was no second exchange.
    static std::vector<std::string> transport_outcomes(const console::Capture& cap) {
        std::vector<std::string> out;
        for (const auto& line : cap.with_prefix("[transport:remote] ")) {
            auto j = nlohmann::json::parse(line.substr(std::string("[transport:remote] ").size()));
            if (j["route"] == "tts") out.push_back(j["outcome"]);
        }
        return out;
    }

    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
};

// The client draws the request id itself, so the test reads it back from the x-request-id header
// and rebuilds the expected body with it. The configured address ends in "//", yet the recorded
// target must be exactly the route.
TEST_F(RemoteSynthesis, SendsTheByteFormWithIdentityHeadersToTheTrimmedBase) {
    standin::TokenGate gate(*standin_);
    gate.accept("tok");
    gate.on("POST", "/v1/tts/synthesize", standin::tts_synthesis_handler({1.0}));
    ServerAuth::shared()->set_token("tok");
    auto p = provider();
    console::Capture cap;
    auto req = request("voice-1");
    req.language = " en ";
    auto out = synthesize(p, req);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->wav_base64, support::base64_encode(standin::make_wav(1.0)));

    auto reqs = standin_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/tts/synthesize");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    std::string id(*reqs[0].header("x-request-id"));
    EXPECT_TRUE(id.starts_with("req_desktop_tts_")) << id;
    auto expected = RemoteTtsRequest::from_tts_request(req, id).to_bytes();
    EXPECT_EQ(reqs[0].body, expected);
    // The expected body above comes from the same untrimmed request, so equality alone would not
    // show that the language was cut from " en " to "en"; this search does.
    EXPECT_NE(reqs[0].body.find("\"language\":\"en\""), std::string::npos);

    EXPECT_EQ(transport_outcomes(cap), (std::vector<std::string>{"start", "headers", "complete"}));
    auto ok = cap.with_prefix("[tts:remote] mode=remote elapsed_ms=");
    ASSERT_EQ(ok.size(), 1u);
    // The elapsed time varies from run to run, so the prefix stops before its value and the rest
    // is searched for. One second of audio gives duration_ms=1000, and audio_chars counts the
    // Base64 text, not the decoded WAV bytes.
    EXPECT_NE(ok[0].find(fmt::format(" status=ok provider=standin model=tone-1 audio_format=wav sample_rate=24000 "
                                     "duration_ms=1000 audio_chars={} text_chars=11",
                                     out->wav_base64.size())),
              std::string::npos)
        << ok[0];

    // Each call takes a new request id.
    ASSERT_TRUE(synthesize(p, req));
    // The token was set on the shared ServerAuth and not on an object of this test, so it is taken
    // back here; otherwise later users of that instance would start with "tok".
    ServerAuth::shared()->set_token(std::nullopt);
    EXPECT_NE(standin_->requests()[1].header("x-request-id"), id);
}

// Sends one request per row and checks the Result, the log line and the transport records
// together. The rows fix an order of precedence: an error block wins over a result even with
// status 200, a status that is not 2xx wins over a valid result, and a body that does not parse is
// reported as a parse error whatever its status.
TEST_F(RemoteSynthesis, ReplyTable) {
    const std::string wav64 = support::base64_encode(standin::make_wav(0.1));
    auto result = [&](nlohmann::json audio) {
        return nlohmann::json{{"audio", audio},    {"audioFormat", "wav"}, {"sampleRate", 24000},
                              {"durationMs", 100}, {"provider", "p"},      {"model", "m"}};
    };
    // Removes one key from an otherwise valid result, so a failure can come from nothing but that
    // key. The row using it shows that durationMs is required although the audio itself is
    // present.
    auto without = [&](const char* key) {
        auto r = result(wav64);
        r.erase(key);
        return r;
    };
    std::string html = "<html>\n  <body>\n\t<h1>502   Bad Gateway</h1>" + std::string(600, 'x') + "</body></html>";
    // The preview folds runs of white space into one blank, keeps 500 characters and adds "..."
    // inside quotes. The folded markup is 38 characters long, so 500 - 38 = 462 of the 600 x's
    // remain.
    std::string html_preview = "\"<html> <body> <h1>502 Bad Gateway</h1>" + std::string(500 - 38, 'x') + "...\"";

    // The name is more than a label: it is the key into the replies map below, and "html" also
    // selects an extra check in the loop. Renaming a row means changing those places too.
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> error;  // nullopt: success with wav64
        std::string line;                  // "" for no "[tts:remote]" line; else a part of it
    } cases[] = {
        {"audio trimmed", Reply::json(200, {{"result", result("  " + wav64 + "\n")}, {"timing", nullptr}, {"x", 1}}),
         std::nullopt, " status=ok provider=p model=m audio_format=wav sample_rate=24000 duration_ms=100"},
        {"missing informational key", Reply::json(200, {{"result", without("durationMs")}}),
         "remote TTS response parse failed: missing field `durationMs`; http_status=200 OK; "
         "content_type=application/json; body_preview=",
         " status=parse_error http_status=200 OK content_type=application/json text_chars=11 error=missing field "
         "`durationMs` body_preview="},
        {"error block beats a result",
         Reply::json(200, {{"result", result(wav64)}, {"error", {{"code", "TTS_BUSY"}, {"message", "try later"}}}}),
         "TTS_BUSY: try later", " status=error http_status=200 OK text_chars=11 error=TTS_BUSY: try later"},
        {"empty error block", Reply::json(200, {{"error", nlohmann::json::object()}}),
         "remote TTS returned an unknown error", " status=error http_status=200 OK"},
        {"500 without error block", Reply::json(500, {{"result", result(wav64)}}),
         "remote TTS returned HTTP 500 Internal Server Error",
         " status=error http_status=500 Internal Server Error text_chars=11 error=remote TTS returned HTTP 500 "
         "Internal Server Error"},
        {"503 with code only", Reply::json(503, {{"error", {{"code", "QUOTA"}}}}), "QUOTA",
         " status=error http_status=503 Service Unavailable"},
        {"401 survives", Reply::json(401, nlohmann::json::object()), "remote TTS returned HTTP 401 Unauthorized",
         " status=error http_status=401 Unauthorized"},
        {"no result", Reply::json(200, nlohmann::json::object()), "remote TTS returned empty result", ""},
        {"blank audio", Reply::json(200, {{"result", result(" \n\t ")}}), "remote TTS returned empty audio",
         " status=empty_audio provider=p model=m text_chars=11"},
        {"html", Reply::text(502, html, "text/html; charset=utf-8"), "remote TTS response parse failed: ",
         " status=parse_error http_status=502 Bad Gateway content_type=text/html; charset=utf-8"},
        {"html without content type", Reply{200, "", {}, html},
         "remote TTS response parse failed: ", "content_type=unknown text_chars=11"},
        {"latin-1 body",
         Reply{200,
               "",
               {{"Content-Type", "application/json; charset=ISO-8859-1"}},
               "{\"error\":{\"message\":\"caf\xE9\"}}"},
         "caf\xC3\xA9", " status=error"},
    };
    // What the error carries of the reply beside its words: the HTTP status of
    // a reply that is not 2xx and the service's own code, for the page to read.
    const std::map<std::string_view, std::pair<unsigned, std::string>> replies = {
        {"error block beats a result", {0, "TTS_BUSY"}},
        {"500 without error block", {500, ""}},
        {"503 with code only", {503, "QUOTA"}},
        {"401 survives", {401, ""}},
        {"html", {502, ""}},
    };
    // One provider serves the whole table, so a row also shows that the bad reply before it left
    // nothing behind that spoils the next call.
    auto p = provider();
    for (const auto& c : cases) {
        standin_->on("POST", "/v1/tts/synthesize", c.reply);
        console::Capture cap;
        auto out = synthesize(p, request());
        auto lines = cap.with_prefix("[tts:remote] ");
        if (!c.error) {
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ(out->wav_base64, wav64) << c.name;
        } else {
            ASSERT_FALSE(out) << c.name;
            // An expected text ending in ": " or "body_preview=" is just the fixed beginning,
            // because a parser message or a preview of the body follows it. The other texts must
            // match completely.
            if (std::string_view(c.error->data()).ends_with(": ") || c.error->ends_with("body_preview=")) {
                EXPECT_TRUE(out.error().starts_with(*c.error)) << c.name << ": " << out.error();
            } else {
                EXPECT_EQ(out.error(), *c.error) << c.name;
            }
            // A row without an entry must carry status 0 and an empty code. "no result", for
            // example, fails with status 200, and a 2xx status is not handed on with the error.
            const auto reply = replies.find(c.name);
            EXPECT_EQ(out.error().http_status(), reply == replies.end() ? 0u : reply->second.first) << c.name;
            EXPECT_EQ(out.error().server_code(), reply == replies.end() ? "" : reply->second.second) << c.name;
        }
        if (c.line.empty()) {
            // lines.front() is evaluated only when the expectation fails, and then the list has an
            // element.
            EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];
        }
        // The transport records describe the exchange and not its meaning: a 502 page that cannot
        // be parsed still counts as "complete", since its body was read to the end. The single
        // triple also shows that the 401 row is not sent again here.
        EXPECT_EQ(transport_outcomes(cap), (std::vector<std::string>{"start", "headers", "complete"})) << c.name;
        if (std::string_view(c.name) == "html") {
            // The parser's own message stands between the fixed beginning and this tail, so the
            // two ends are checked separately.
            EXPECT_TRUE(
                out.error().ends_with("; http_status=502 Bad Gateway; content_type=text/html; charset=utf-8; "
                                      "body_preview=" +
                                      html_preview))
                << out.error();
        }
    }
}

// The blocks go from failures before sending to failures while reading. The last one destroys the
// server, so new blocks belong before it.
TEST_F(RemoteSynthesis, SendAndReadFailures) {
    // No server address: nothing sent, nothing logged.
    {
        console::Capture cap;
        auto out = synthesize(provider(RemoteProviderMode::Remote, 120000, " \t "), request());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "remote TTS server URL is not configured");
        EXPECT_TRUE(cap.lines().empty());
    }
    // The synthesis time-out covers the reply head.
    {
        Reply slow = standin::tts_reply(0.1);
        // The reply head comes after 3 s while the synthesis limit below is 300 ms, so the call
        // must give up long before there is a status to report. That is why the records hold
        // "start" and "error" without "headers".
        slow.delay_before_headers = 3s;
        standin_->on("POST", "/v1/tts/synthesize", slow);
        console::Capture cap;
        auto out = synthesize(provider(RemoteProviderMode::Remote, 300), request());
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("remote TTS request timed out: ")) << out.error();
        EXPECT_EQ(out.error().find(standin_->base_url()), std::string::npos);
        EXPECT_EQ(transport_outcomes(cap), (std::vector<std::string>{"start", "error"}));
    }
    // The connection drops in the middle of the body.
    {
        Reply cut = standin::tts_reply(0.5);
        cut.drop = standin::Drop::MidBody;
        standin_->on("POST", "/v1/tts/synthesize", cut);
        console::Capture cap;
        auto out = synthesize(provider(), request());
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("remote TTS response read failed: ")) << out.error();
        EXPECT_EQ(transport_outcomes(cap), (std::vector<std::string>{"start", "headers", "error"}));
        // A body that breaks off leaves its trace in the transport records alone; the
        // "[tts:remote]" line belongs to replies that were read completely.
        EXPECT_TRUE(cap.with_prefix("[tts:remote]").empty());
    }
    // A reply announcing more than the cap is refused before it is read.
    {
        Reply huge;
        huge.raw = true;
        // With raw set, the body carries its own status line and headers. It announces 70000000
        // bytes and holds a single "{", so the length in the header is what makes the reply too
        // large.
        huge.body = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 70000000\r\n\r\n{";
        standin_->on("POST", "/v1/tts/synthesize", huge);
        auto out = synthesize(provider(), request());
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("remote TTS response read failed: ")) << out.error();
    }
    // Nothing listens any more.
    {
        // The provider has to be built first, because provider() asks standin_ for its address and
        // the next line destroys it.
        auto p = provider();
        standin_.reset();
        auto out = synthesize(p, request());
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("remote TTS request failed: ")) << out.error();
    }
}

// Dropping the coroutine in the middle of the body must still close both kinds of record, since no
// code after the pending read runs any more. The closing entries can therefore come from nothing
// but clean-up during destruction.
TEST_F(RemoteSynthesis, DroppedWhileReadingTheBodyLeavesCancelledAndIncompleteRecords) {
    Reply slow = standin::tts_reply(0.5);
    // The pause of 3000 ms in the body is longer than the 800 ms allowed below, so the time-out
    // strikes after the headers and before the end of the body.
    slow.delay_mid_body = std::chrono::milliseconds(3000);
    standin_->on("POST", "/v1/tts/synthesize", slow);
    auto p = provider();
    auto req = request();
    diagnostics::latency::TaskTraces traces(diagnostics::latency::LatencyTrace::unanchored("speak"));
    console::Capture cap;
    auto r = rt_.block_on(runtime::with_timeout(std::chrono::milliseconds(800), p->remote_synthesize(req, traces)));
    EXPECT_FALSE(r);  // timed out: the call was dropped
    EXPECT_EQ(transport_outcomes(cap), (std::vector<std::string>{"start", "headers", "cancelled_or_early_return"}));
    std::vector<std::string> statuses;
    for (const auto& line : cap.with_prefix("[latency] ")) {
        auto j = nlohmann::json::parse(line.substr(10));
        // The default value lets records without a "stage" key pass through the filter instead of
        // throwing. The substr(10) above skips "[latency] ", which is ten characters with its
        // blank.
        if (j.value("stage", "") == "tts_request") statuses.push_back(j["status"]);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"started", "incomplete"}));
    EXPECT_TRUE(cap.with_prefix("[tts:remote]").empty());
}

// Shows where a request goes in each mode by comparing the returned error with the number of
// requests the server has seen.
TEST_F(RemoteSynthesis, DispatchByMode) {
    standin::serve_tts_synthesis(*standin_, {0.2});
    const std::string local = "client local TTS providers are not compiled into this build";
    EXPECT_EQ(local.size(), 59u);
    EXPECT_EQ(RemoteBackedTtsProvider::local().error(), local);

    // Local: no voice fails at once; a voice goes to the service.
    auto lp = provider(RemoteProviderMode::Local);
    // The default request has no voice, so Local mode answers with its fixed error. The count of 0
    // below shows that the server was not even asked.
    EXPECT_EQ(synthesize(lp, request()).error(), local);
    EXPECT_EQ(standin_->requests().size(), 0u);
    EXPECT_TRUE(synthesize(lp, request("v")));
    EXPECT_EQ(standin_->requests().size(), 1u);

    // Auto with a server: the remote result, or a fallback line and the local failure.
    auto ap = provider(RemoteProviderMode::Auto);
    EXPECT_TRUE(synthesize(ap, request()));
    // This handler stays in place to the end of the test: the Auto call below falls back because
    // of it, and the closing Remote call gets its "DOWN" from it.
    standin_->on("POST", "/v1/tts/synthesize", Reply::json(503, {{"error", {{"code", "DOWN"}}}}));
    {
        console::Capture cap;
        auto out = synthesize(ap, request());
        ASSERT_FALSE(out);
        // After a failed fallback the caller sees the local error; the remote cause "DOWN" appears
        // just in the console line.
        EXPECT_EQ(out.error(), local);
        EXPECT_TRUE(cap.contains("[tts:remote] mode=auto status=fallback text_chars=11 error=DOWN"));
    }
    // Auto without a usable server: the local failure without a line.
    {
        console::Capture cap;
        auto out = synthesize(provider(RemoteProviderMode::Auto, 120000, "   "), request());
        EXPECT_EQ(out.error(), local);
        EXPECT_TRUE(cap.lines().empty());
    }
    // Remote passes errors through unchanged.
    EXPECT_EQ(synthesize(provider(), request()).error(), "DOWN");
}

}  // namespace
}  // namespace parlanto::infra::tts
