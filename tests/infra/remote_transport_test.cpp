// Request ids, endpoint addresses, identity headers, address ordering,
// presence and the "[transport:remote]" record.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

// GCC 12 reports a std::function member of <regex>'s automaton as maybe
// uninitialised when the automaton is inlined here; a false positive in the
// library, silenced for this include only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>

#include <nlohmann/json.hpp>

#include "infra/auth_secrets.h"
#include "infra/http_client.h"
#include "infra/presence.h"
#include "infra/remote_dns.h"
#include "infra/remote_transport.h"
#include "runtime/runtime.h"
#include "standin.h"
#include "support/console.h"

namespace parlanto::infra {
namespace {

using namespace std::chrono_literals;
namespace rt_ = remote_transport;

std::vector<nlohmann::json> transport_lines(const console::Capture& cap) {
    std::vector<nlohmann::json> out;
    for (const auto& l : cap.with_prefix("[transport:remote] "))
        out.push_back(nlohmann::json::parse(l.substr(std::string_view("[transport:remote] ").size())));
    return out;
}

// Runs first in this binary: nothing else has taken a request id yet.
TEST(RequestIds, EachServiceCountsFromOneIndependently) {
    // regex_match needs the whole id to fit. Group 1 is the service tag, group 2 the time and
    // group 3 the counter.
    const std::regex form(R"(req_desktop_(asr|llm|tts)_(\d+)_(\d+))");
    std::smatch m;
    // Two Tts ids are taken before the first Llm one, so a counter shared between services would
    // give the Llm id 3 instead of 1.
    auto tts1 = rt_::next_request_id(rt_::Service::Tts);
    auto tts2 = rt_::next_request_id(rt_::Service::Tts);
    auto llm1 = rt_::next_request_id(rt_::Service::Llm);
    auto asr1 = rt_::next_request_id(rt_::Service::Asr);
    for (const auto& [id, tag, n] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {tts1, "tts", "1"}, {tts2, "tts", "2"}, {llm1, "llm", "1"}, {asr1, "asr", "1"}}) {
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        EXPECT_EQ(m[1], tag);
        EXPECT_EQ(m[3], n) << id;
        // The bound has thirteen digits; a time in seconds has ten and would fail here.
        EXPECT_GT(std::stoull(m[2]), 1'700'000'000'000ull) << "unix milliseconds";
    }
    // Same millisecond: the ids differ only in the counter.
    EXPECT_EQ(rt_::format_request_id(rt_::Service::Tts, 1234, 1), "req_desktop_tts_1234_1");
    EXPECT_EQ(rt_::format_request_id(rt_::Service::Tts, 1234, 2), "req_desktop_tts_1234_2");
}

TEST(RequestIds, ConcurrentTakersGetDistinctIds) {
    std::set<std::string> ids;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto id = rt_::next_request_id(rt_::Service::Llm);
                // The lock comes after the id is taken, so the calls to next_request_id still
                // overlap and only the set is serialised.
                std::lock_guard g(mu);
                // Keeps just the underscore and the counter, such as "_17". With the time cut off,
                // two ids that differ only in their millisecond collapse into one entry, so the
                // counter alone has to be unique.
                ids.insert(id.substr(id.rfind('_')));
            }
        });
    for (auto& t : threads) t.join();
    // 8 threads times 500 ids; a single repeated counter would leave 3999.
    EXPECT_EQ(ids.size(), 4000u);
}

// In the second row the slash becomes the last character only once the blank and line feed after
// it are gone, so blanks must be trimmed before slashes. A base with nothing left gives no URL,
// just like an absent one.
TEST(EndpointUrl, TrimsBlanksAndTrailingSlashes) {
    struct Case {
        std::optional<std::string> base;
        std::optional<std::string> want;
    } cases[] = {
        {"https://api.example.test///", "https://api.example.test/v1/translate"},
        {"  https://api.example.test/base/ \n", "https://api.example.test/base/v1/translate"},
        {"https://api.example.test", "https://api.example.test/v1/translate"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rt_::endpoint_url(c.base, "/v1/translate"), c.want) << c.base.value_or("<none>");
}

TEST(IdentityHeaders, FourHeadersInOrder) {
    // The device id is passed in, so this test needs neither the secret store nor an environment.
    auto h = rt_::identity_headers("req_desktop_llm_5_9", std::string(64, 'a'));
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], (Header{"x-client-protocol-version", "2026-09-14.phase1"}));
    // The protocol and client versions are compared as literals, so a change of either has to be
    // made here too.
    EXPECT_EQ(h[1], (Header{"x-client-version", "1.0.1"}));
    EXPECT_EQ(h[2], (Header{"x-request-id", "req_desktop_llm_5_9"}));
    EXPECT_EQ(h[3], (Header{"x-device-id", std::string(64, 'a')}));
}

TEST(IdentityHeaders, MissingInstallationIdentityFailsWithItsText) {
    auto store = std::make_shared<platform::secrets::MemoryStore>();
    // The store fails every call and the environment below names no directory, so the identity has
    // no source left. The error expected is the one about the directory, not the store's.
    store->fail_all(platform::secrets::kNotAvailable);
    auth_secrets::set_store(store);
    auth_secrets::set_env(support::env_from({}));  // no HOME, no XDG: no data directory
    auto h = rt_::identity_headers("req_desktop_llm_1_1");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "could not resolve the local application data directory");
    // Ends the override, which would otherwise stay in force for the tests that follow.
    auth_secrets::set_env(nullptr);
}

TEST(RemoteDns, PutsIpv4BeforeIpv6KeepingResolverOrder) {
    using boost::asio::ip::make_address;
    auto a = make_address("2001:db8::a"), b = make_address("192.0.2.2"), c = make_address("2001:db8::c"),
         d = make_address("192.0.2.4");
    // Hands out the families interleaved, v6, v4, v6, v4, so that a resolver which left the order
    // alone would fail.
    HostResolver fake = [&](const std::string& host) -> Result<ResolvedAddresses> {
        if (host == "fails.test") return err("no such host");
        return ResolvedAddresses{a, b, c, d};
    };
    auto r = RemoteDns::resolve("svc.test", fake);
    ASSERT_TRUE(r);
    // From a, b, c, d the IPv4 pair b, d moves to the front and a, c follow, each family in the
    // order the resolver gave.
    EXPECT_EQ(*r, (ResolvedAddresses{b, d, a, c}));
    // The wrapped form must pass the inner resolver's error on unchanged.
    auto f = RemoteDns::resolver(fake)("fails.test");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "no such host");
    // The system resolver through the same ordering.
    auto local = RemoteDns::resolve("localhost");
    ASSERT_TRUE(local) << local.error();
    ASSERT_FALSE(local->empty());
    // Latches on the first IPv6 address; an IPv4 one after that is a failure. The check holds
    // whether localhost has one family or both.
    bool seen_v6 = false;
    for (const auto& addr : *local) {
        if (addr.is_v6()) {
            seen_v6 = true;
        } else {
            EXPECT_FALSE(seen_v6) << "IPv4 after IPv6";
        }
    }
}

TEST(Presence, OffTakesNoGenerationOnTakesOneEach) {
    // The disabled calls come first: had they used up generations, the first enabled call would
    // give 3 and not 1.
    EXPECT_FALSE(presence::next_context(false));
    EXPECT_FALSE(presence::next_context(false));
    auto first = presence::next_context(true);
    auto second = presence::next_context(true);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->pipeline_generation, 1u);
    EXPECT_EQ(second->pipeline_generation, 2u);
    EXPECT_EQ(first->app_session_id, second->app_session_id);
    // The pattern is that of a random UUID: the fixed 4 is its version, and 8, 9, a or b opens the
    // variant group.
    EXPECT_TRUE(std::regex_match(first->app_session_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Compared as text, so the key order counts too. It is not alphabetical, so to_json must keep
    // the order of insertion.
    EXPECT_EQ(first->to_json().dump(),
              fmt::format(R"({{"appSessionId":"{}","pipelineGeneration":1,"os":"linux","appVersion":"1.0.1"}})",
                          first->app_session_id));
}

TEST(TransportRecord, ConnectFailureLogsStartThenErrorOnly) {
    // A port that refuses: bind one, note it, close it.
    std::uint16_t port;
    {
        boost::asio::io_context io;
        // Port 0 lets the kernel pick a free port, which can be read back only after the bind.
        boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = acc.local_endpoint().port();
    }
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    console::Capture cap;
    std::string url = fmt::format("http://127.0.0.1:{}/v1/translate", port);
    {
        // The inner block destroys rec before the lines are read. A record that error() had not
        // finished would add a line on destruction and break the count of two.
        auto rec = rt_::Request::start(7, "req_desktop_llm_1_42", "llm");
        auto r = client->send(HttpRequest{"POST", url, {}, "{}"});
        ASSERT_FALSE(r);
        auto e = rec.error(r.error(), url);
        // The URL is handed to error() but must not turn up in the message it returns.
        EXPECT_EQ(e.message.find(url), std::string::npos);
    }
    auto lines = transport_lines(cap);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["outcome"], "start");
    EXPECT_EQ(lines[0]["detail"], nullptr);
    EXPECT_EQ(lines[0]["clientId"], 7);
    EXPECT_EQ(lines[0]["route"], "llm");
    EXPECT_EQ(lines[1]["outcome"], "error");
    EXPECT_EQ(lines[1]["phase"], "send_or_headers");
    EXPECT_EQ(lines[1]["requestId"], "req_desktop_llm_1_42");
    EXPECT_EQ(lines[1]["detail"]["connect"], true);
    EXPECT_EQ(lines[1]["detail"]["timeout"], false);
    EXPECT_TRUE(lines[1]["detail"]["causes"].is_array());
    // Keys in sorted order on the line itself.
    auto raw = cap.with_prefix("[transport:remote] ")[0];
    EXPECT_LT(raw.find("\"clientId\""), raw.find("\"detail\""));
    EXPECT_LT(raw.find("\"phase\""), raw.find("\"requestId\""));
}

TEST(TransportRecord, CancelledWhileReadingBodyLogsPhaseBody) {
    auto s = standin::ServiceStandin::start();
    ASSERT_TRUE(s) << s.error();
    standin::Reply slow = standin::Reply::text(200, std::string(2000, 'x'));
    // The head goes out at once and the body then stalls for 5 s, which leaves time to abort
    // between the two.
    slow.delay_mid_body = 5s;
    (*s)->on("POST", "/v1/tts/synthesize", slow);
    auto client = HttpClient::create();
    ASSERT_TRUE(client);

    console::Capture cap;
    runtime::Runtime rt;
    std::atomic<bool> got_head{false};
    // Captures nothing: a coroutine's parameters are copied into its frame, while captures would
    // stay behind in the lambda object. The two pointers refer to locals that outlast the join.
    auto task = [](const HttpClient* c, std::string url, std::atomic<bool>* head) -> runtime::Task<void> {
        auto rec = rt_::Request::start(3, "req_desktop_tts_1_77", "tts");
        BodySink sink;
        sink.on_head = [&rec, head](const HttpResponseHead& h) {
            rec.headers(h);
            head->store(true);
            return true;
        };
        sink.on_chunk = [](std::string_view) { return true; };
        HttpRequest req{"POST", std::move(url), {}, "{}"};
        auto r = co_await c->async_stream(std::move(req), std::move(sink));
        if (!r) co_return;  // aborted mid-body: the record is dropped unfinished
        // Reached only if the whole body arrives; the third line would then say "complete" and the
        // test would fail.
        rec.log("complete");
        rec.set_finished();
    };
    auto h = rt.spawn_abortable(task(&*client, (*s)->base_url() + "/v1/tts/synthesize", &got_head), "req");
    // Waits at most 500 times 10 ms for the head. Aborting earlier could end the request before
    // its "headers" line.
    for (int i = 0; i < 500 && !got_head; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(got_head);
    h.abort();
    // The last line is written when the coroutine's record is destroyed, so the task must be over
    // before the capture is read.
    ASSERT_TRUE(h.join(5s));
    auto lines = transport_lines(cap);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["outcome"], "start");
    EXPECT_EQ(lines[1]["outcome"], "headers");
    EXPECT_EQ(lines[1]["detail"]["status"], 200);
    EXPECT_EQ(lines[1]["detail"]["httpVersion"], "HTTP/1.1");
    EXPECT_TRUE(lines[1]["detail"]["peer"].get<std::string>().starts_with("127.0.0.1:"));
    // The headers line still carries the first phase; "body" applies only to what is logged after
    // it.
    EXPECT_EQ(lines[1]["phase"], "send_or_headers");
    EXPECT_EQ(lines[2]["outcome"], "cancelled_or_early_return");
    EXPECT_EQ(lines[2]["phase"], "body");
    EXPECT_EQ(lines[2]["detail"], nullptr);
}

}  // namespace
}  // namespace parlanto::infra
