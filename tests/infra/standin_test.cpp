// The stand-in's scenarios, recording and command-line tool, exercised
// through the HTTP client.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "infra/http_client.h"
#include "standin.h"
#include "support/codec.h"
#include "support/files.h"
#include "test_ca.h"

extern char** environ;

namespace parlanto::infra {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using standin::ServiceStandin;

HttpClientOptions with_timeout(std::chrono::milliseconds timeout) {
    HttpClientOptions o;
    o.timeout = timeout;
    return o;
}

HttpClient client() {
    auto c = HttpClient::create(with_timeout(5s));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_TRUE(c);
    return std::move(*c);
}

TEST(Standin, ScenarioServesDeploymentDocumentClientConfigAndRoutes) {
    auto s = ServiceStandin::start();
    ASSERT_TRUE(s) << s.error();
    auto& standin = **s;
    auto scenario = nlohmann::json::parse(R"({
      "deployment_document": {"schemaVersion": 1, "revision": 2, "apiBaseUrl": "{{base_url}}",
                              "websiteUrl": "{{base_url}}",
                              "identity": {"issuer": "https://id.test/pool", "clientId": "abc"}},
      "client_config": {"path": "/client-config.json", "document": "{\"version\":5,\"vad\":{\"hangover_frames\":7}}"},
      "routes": [
        {"method": "POST", "path": "/v1/translate",
         "replies": [{"status": 503, "json": {"error": "busy"}, "headers": {"Retry-After": "1"}},
                     {"status": 200, "json": {"text": "Hallo"}}]},
        {"method": "GET", "path": "/big", "reply": {"body_size": 70000, "chunked": true}}
      ]
    })");
    ASSERT_TRUE(standin.load_scenario(scenario));
    auto c = client();

    auto deployment =
        c.send({"GET", standin.base_url() + "/.well-known/parlanto-client.json", {{"Cache-Control", "no-cache"}}, {}});
    ASSERT_TRUE(deployment) << deployment.error().message;
    EXPECT_EQ(deployment->status, 200u);
    EXPECT_EQ(deployment->header("Content-Type"), "application/json");
    auto doc = nlohmann::json::parse(deployment->body);
    // The placeholder must have become the real address by the time the document is served.
    EXPECT_EQ(doc["apiBaseUrl"], standin.base_url());
    EXPECT_EQ(doc["revision"], 2);

    // The configuration text is served byte for byte.
    auto config = c.send({"GET", standin.base_url() + "/client-config.json", {}, {}});
    ASSERT_TRUE(config);
    // Compared as text: parsing and writing the document again could change spacing or key order
    // unnoticed.
    EXPECT_EQ(config->body, R"({"version":5,"vad":{"hangover_frames":7}})");

    // Successive replies, the last one repeating.
    std::vector<unsigned> statuses;
    // Three requests meet two replies, so the third shows the last one being repeated.
    for (int i = 0; i < 3; ++i) {
        auto r = c.send({"POST", standin.base_url() + "/v1/translate", {}, "{}"});
        ASSERT_TRUE(r);
        statuses.push_back(r->status);
    }
    EXPECT_EQ(statuses, (std::vector<unsigned>{503, 200, 200}));

    auto big = c.send({"GET", standin.base_url() + "/big", {}, {}});
    ASSERT_TRUE(big);
    // The reply is sent in chunks; the client must join them and leave no chunk framing in the
    // body.
    EXPECT_EQ(big->body, std::string(70000, 'x'));

    auto recorded = standin.requests();
    // One deployment document, one configuration, three translations and one big body. Index 2 is
    // therefore the first POST.
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[0].header("cache-control"), "no-cache");
    EXPECT_EQ(recorded[2].method, "POST");
    EXPECT_EQ(recorded[2].body, "{}");
    standin.clear_requests();
    EXPECT_TRUE(standin.requests().empty());
}

TEST(Standin, BadScenariosAreRefusedWithAReason) {
    auto s = ServiceStandin::start();
    ASSERT_TRUE(s);
    struct Case {
        const char* scenario;
        const char* error;
    };
    // Each scenario is valid JSON, so the refusal comes from the scenario checks and not from the
    // parser. The texts are compared in full, so rewording a message means changing its row.
    for (Case c : {
             Case{R"([])", "a scenario must be a JSON object"},
             Case{R"({"routes": {}})", "`routes` must be an array"},
             Case{R"({"routes": [{"method": "GET"}]})", "a route needs text `method` and `path` (or `path_prefix`)"},
             Case{R"({"routes": [{"method": "GET", "path": "/"}]})", "a route needs `reply` or a non-empty `replies`"},
             Case{R"({"routes": [{"method": "GET", "path": "/", "reply": {"status": 42}}]})",
                  "`status` must be a number from 100 to 999"},
             Case{R"({"routes": [{"method": "GET", "path": "/", "reply": {"body": "a", "json": 1}}]})",
                  "give only one of `body`, `json` and `body_size`"},
             Case{R"({"routes": [{"method": "GET", "path": "/", "reply": {"drop": "sometimes"}}]})",
                  "`drop` must be \"none\", \"before_headers\", \"after_headers\" or \"mid_body\""},
             Case{R"({"routes": [{"method": "GET", "path": "/", "reply": {"delay_before_headers_ms": -1}}]})",
                  "`delay_before_headers_ms` must be a whole number of milliseconds"},
             Case{R"({"client_config": {"path": "/c"}})", "`client_config` needs `path` and `document`"},
             Case{R"({"tts_stream": {"tones": {"a": "high"}}})",
                  "`tts_stream.tones` frequencies must be numbers from 1 to 20000"},
             Case{R"({"tts_stream": {"speed": -1}})", "`tts_stream.speed` must be a number from 0 to 1000"},
         }) {
        auto result = (*s)->load_scenario(nlohmann::json::parse(c.scenario));
        ASSERT_FALSE(result) << c.scenario;
        EXPECT_EQ(result.error(), c.error);
    }
    // Only the failure is checked here, not its text.
    auto missing = (*s)->load_scenario_file("/nonexistent/scenario.json");
    ASSERT_FALSE(missing);
}

// The dominant frequency of a sine from its zero crossings.
double crossing_hz(const std::vector<float>& v, double rate) {
    std::size_t crossings = 0;
    // Zero counts as positive, so a sample of exactly 0 on the way through gives one crossing and
    // not two.
    for (std::size_t i = 1; i < v.size(); ++i) crossings += (v[i - 1] < 0) != (v[i] < 0);
    // A sine crosses zero twice per period. For 300 Hz over 8000 samples at 16000 Hz there are
    // about 300 crossings, so 150 periods in 0.5 s, which gives 300. v must not be empty.
    return double(crossings) / 2.0 / (double(v.size()) / rate);
}

TEST(Standin, StreamedSynthesisSpeaksATonePerTextThenInTurn) {
    auto s = ServiceStandin::start();
    ASSERT_TRUE(s);
    auto& standin = **s;
    ASSERT_TRUE(standin.load_scenario(nlohmann::json::parse(R"({"tts_stream":
        {"tones": {"second": 1000, "long": {"hz": 2000, "seconds": 1}}, "frequencies": [300, 600], "seconds": 0.5, "sample_rate": 16000, "chunk_ms": 100}})")));
    auto c = client();
    // In turn 300 Hz; "second" by its text whatever the turn; then the last
    // of the turns repeats; "long" with its own length.
    struct Case {
        const char* text;
        double hz;
        std::size_t pieces;
    };
    // The pieces follow from the length: 0.5 s in chunks of 100 ms makes 5, and the 1 s of "long"
    // makes 10.
    for (auto [text, hz, pieces] : {Case{"first", 300.0, 5}, Case{"second", 1000.0, 5}, Case{"third", 600.0, 5},
                                    Case{"fourth", 600.0, 5}, Case{"long", 2000.0, 10}}) {
        // Each request has its own id, so the start and done lines show that it is echoed and not
        // fixed.
        nlohmann::json body = {{"text", text}, {"requestId", std::string("tts-") + text}};
        auto r = c.send(
            {"POST", standin.base_url() + "/v1/tts/synthesize", {{"Accept", "application/x-ndjson"}}, body.dump()});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("Content-Type"), "application/x-ndjson");
        std::vector<nlohmann::json> lines;
        std::istringstream in(r->body);
        // The body is one JSON object per line; a line that is not valid JSON throws and fails the
        // test.
        for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
        ASSERT_EQ(lines.size(), pieces + 2) << r->body;  // start, pieces of 100 ms, done
        EXPECT_EQ(
            lines.front(),
            nlohmann::json::parse(fmt::format(
                R"({{"type":"start","requestId":"tts-{}","sampleRate":16000,"channels":1,"audioFormat":"pcm_f32le"}})",
                text)));
        EXPECT_EQ(lines.back(), nlohmann::json::parse(fmt::format(
                                    R"({{"type":"done","requestId":"tts-{}","chunks":{}}})", text, pieces)));
        std::vector<float> pcm;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i]["seq"], i - 1);
            auto bytes = support::base64_decode(lines[i]["audio"].get<std::string>());
            ASSERT_TRUE(bytes);
            // 100 ms at 16000 Hz is 1600 samples, each a float of 4 bytes.
            ASSERT_EQ(bytes->size(), 1600u * 4);
            const std::size_t at = pcm.size();
            pcm.resize(at + bytes->size() / 4);
            // Copied as bytes because the decoded buffer need not be aligned for float. The
            // samples are little-endian, so this holds on a little-endian host.
            std::memcpy(pcm.data() + at, bytes->data(), bytes->size());
        }
        // A crossing lost at either end shifts the result by 1 Hz at 0.5 s, so 5 Hz leaves room
        // for that and still tells the tones apart.
        EXPECT_NEAR(crossing_hz(pcm, 16000), hz, 5) << text;
    }
}

TEST(Standin, HandlersSeeTheRecordedRequestAndWaitingWorks) {
    auto s = ServiceStandin::start();
    ASSERT_TRUE(s);
    auto& standin = **s;
    // The local variable standin hides the namespace, but standin:: still names it, because the
    // lookup before :: ignores variables.
    standin.on("POST", "/v1/echo", [](const standin::RecordedRequest& r) {
        // An absent header differs from "dev" as well, so the request without it gets the 401.
        if (r.header("x-device-id") != "dev") return Reply::json(401, {{"error", "unknown token"}});
        return Reply::json(200, {{"query", r.query}, {"body", r.body}});
    });
    // The requests come from a second thread so that the wait below can begin before they have
    // arrived.
    std::thread t([&] {
        auto c = client();
        auto ok = c.send({"POST", standin.base_url() + "/v1/echo?a=1", {{"x-device-id", "dev"}}, "hi"});
        ASSERT_TRUE(ok);
        // The query is recorded without its question mark.
        EXPECT_EQ(nlohmann::json::parse(ok->body), (nlohmann::json{{"query", "a=1"}, {"body", "hi"}}));
        auto denied = c.send({"POST", standin.base_url() + "/v1/echo", {}, ""});
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status, 401u);
    });
    EXPECT_TRUE(standin.wait_for_requests(2, 5s));
    t.join();
    // Only two requests were made, so waiting for a third must run out of time and say so.
    EXPECT_FALSE(standin.wait_for_requests(3, 10ms));
}

// The command-line tool, run as a child process.
class StandinTool : public ::testing::Test {
protected:
    void TearDown() override {
        // The guard matters: kill with pid -1 would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_) std::fclose(out_);
    }

    // Starts the tool and reads its lines up to "[standin] ready".
    std::vector<std::string> launch(std::vector<std::string> args) {
        // Without the variable the tool is looked for below the current directory.
        const char* bin = std::getenv("PARLANTO_BINARY_DIR");
        std::string exe = std::string(bin ? bin : ".") + "/tools/parlanto-service-standin/parlanto-service-standin";
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output goes into the pipe. What the tool writes to standard error is not
        // among the lines returned.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // The pointers lead into exe and args, which both live until the spawn has returned. The
        // list has to end with a null pointer.
        std::vector<char*> argv{exe.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        EXPECT_EQ(rc, 0) << exe;
        // out_ takes over the read end, and TearDown closes it. It stays open after the ready
        // line, so the tool can still write without hitting a broken pipe.
        out_ = ::fdopen(fds[0], "r");
        std::vector<std::string> lines;
        char buf[4096];
        // Also ends when the tool exits before it is ready. That end of file arrives only because
        // the parent closed its own write end above; otherwise the read would block forever.
        while (std::fgets(buf, sizeof buf, out_)) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
            if (line == "[standin] ready") break;
        }
        return lines;
    }

    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST_F(StandinTool, ServesAScenarioOverTlsAndPrintsWhereToFindIt) {
    auto dir = standin::make_temp_dir();
    ASSERT_TRUE(dir);
    auto file = *dir / "scenario.json";
    ASSERT_TRUE(support::write_file(
        file, R"({"deployment_document": {"schemaVersion": 1, "apiBaseUrl": "{{base_url}}/api"}})"));

    auto lines = launch({"--tls", "--scenario", file.string()});
    // With TLS the tool prints the base URL, the CA file, the certificate file and the ready line,
    // in this order.
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_TRUE(lines[0].starts_with("[standin] base_url=https://127.0.0.1:")) << lines[0];
    ASSERT_TRUE(lines[1].starts_with("[standin] ca_file=")) << lines[1];
    ASSERT_TRUE(lines[2].starts_with("[standin] cert_file=")) << lines[2];
    std::string base = lines[0].substr(std::string_view("[standin] base_url=").size());
    std::string ca = lines[1].substr(std::string_view("[standin] ca_file=").size());

    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    // The client picks up the CA file when it is created, so the variable is needed only around
    // this call.
    auto c = client();
    ::unsetenv("SSL_CERT_FILE");
    auto res = c.send({"GET", base + "/.well-known/parlanto-client.json", {}, {}, {}});
    ASSERT_TRUE(res) << res.error().message;
    // The placeholder is replaced inside a longer text too, so the "/api" after it survives.
    EXPECT_EQ(nlohmann::json::parse(res->body)["apiBaseUrl"], base + "/api");

    // SIGTERM stops it cleanly and removes the CA directory.
    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    // The child is reaped and its number may be given to another process, so TearDown must not
    // signal it.
    pid_ = -1;
    // True only if the tool handled the signal and returned; a process killed by SIGTERM would
    // fail here.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(ca));
    std::filesystem::remove_all(*dir);
}

TEST_F(StandinTool, ServesTokenRoutesBehindTheAccountGate) {
    auto dir = standin::make_temp_dir();
    ASSERT_TRUE(dir);
    auto file = *dir / "scenario.json";
    ASSERT_TRUE(support::write_file(file, R"({"routes": [
        {"method": "GET", "path": "/gated", "require_token": true, "reply": {"status": 200, "body": "in"}},
        {"method": "GET", "path": "/open", "require_token": false, "reply": {"status": 200, "body": "open"}}]})"));

    auto lines = launch({"--account", "--scenario", file.string()});
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines[0].starts_with("[standin] base_url=http://127.0.0.1:")) << lines[0];
    std::string base = lines[0].substr(std::string_view("[standin] base_url=").size());
    auto c = client();
    // Sent with neither identity nor token headers, which shows that the account gate leaves this
    // route alone.
    auto open = c.send({"GET", base + "/open", {}, {}, {}});
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_EQ(open->status, 200u);
    // The gate checks identity headers first, then the token.
    Headers identity{{"x-client-protocol-version", "2026-09-14.phase1"},
                     {"x-client-version", "1.0.0"},
                     {"x-request-id", "req_desktop_test_1700000000000_1"},
                     {"x-device-id", std::string(64, 'a')},
                     {"authorization", "Bearer nobody"},
                     {"x-parlanto-auth-token", "nobody"}};
    // The identity headers are complete, so the 401 is due to the unknown token.
    auto gated = c.send({"GET", base + "/gated", identity, {}, {}});
    ASSERT_TRUE(gated) << gated.error().message;
    EXPECT_EQ(gated->status, 401u) << gated->body;
    std::filesystem::remove_all(*dir);
}

TEST_F(StandinTool, RefusesATokenRouteWithoutTheAccountRoutes) {
    auto dir = standin::make_temp_dir();
    ASSERT_TRUE(dir);
    auto file = *dir / "scenario.json";
    ASSERT_TRUE(support::write_file(
        file, R"({"routes": [{"method": "GET", "path": "/gated", "require_token": true, "reply": {"status": 200}}]})"));
    auto lines = launch({"--scenario", file.string()});
    // The tool gives up before printing its base URL, so the read ends at end of file with nothing
    // collected.
    EXPECT_TRUE(lines.empty());
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    // A scenario that cannot be served exits with 1, bad arguments with 2.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::filesystem::remove_all(*dir);
}

TEST_F(StandinTool, RefusesBadArguments) {
    // Port numbers end at 65535, so this value must be refused and not cut down to 16 bits, which
    // would give 4464.
    auto lines = launch({"--port", "70000"});
    EXPECT_TRUE(lines.empty());
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace parlanto::infra
