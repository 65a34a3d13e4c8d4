// The HTTP client against the loopback stand-in over real sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "infra/http_client.h"
#include "infra/tls.h"
#include "standin.h"
#include "support/files.h"
#include "test_ca.h"

namespace parlanto::infra {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using standin::Drop;
using standin::Reply;
using standin::ServiceStandin;

std::unique_ptr<ServiceStandin> start_standin(bool tls = false) {
    auto s = ServiceStandin::start({.tls = tls});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
}

HttpClientOptions with_timeout(std::chrono::milliseconds timeout) {
    HttpClientOptions o;
    o.timeout = timeout;
    return o;
}

HttpClient make_client(HttpClientOptions options = {}) {
    auto c = HttpClient::create(std::move(options));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return std::move(*c);
}

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { standin_ = start_standin(); }
    std::string url(std::string_view path) const { return standin_->base_url() + std::string(path); }
    std::unique_ptr<ServiceStandin> standin_;
};

TEST_F(HttpClientTest, SendsRequestAndReturnsReplyInOrder) {
    Reply reply = Reply::json(201, {{"ok", true}});
    reply.headers.emplace_back("X-Second", "2");
    reply.headers.emplace_back("X-First", "1");
    standin_->on("POST", "/v1/translate", reply);

    auto client = make_client();
    HttpRequest req{"POST",
                    url("/v1/translate?lang=de&x=1"),
                    {{"Content-Type", "application/json"}, {"x-request-id", "req_1"}, {"Accept", "*/*"}},
                    R"({"text":"hallo"})"};
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201u);
    EXPECT_EQ(res->reason, "Created");
    EXPECT_EQ(res->http_version(), "HTTP/1.1");
    EXPECT_EQ(res->body, R"({"ok":true})");
    EXPECT_EQ(res->peer, fmt::format("127.0.0.1:{}", standin_->port()));
    // Reply headers keep their order.
    std::vector<std::string> names;
    for (const auto& h : res->headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Second", "X-First", "Content-Length"}));
    EXPECT_EQ(res->header("x-first"), "1");

    auto recorded = standin_->requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& r = recorded[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/translate?lang=de&x=1");
    EXPECT_EQ(r.path, "/v1/translate");
    EXPECT_EQ(r.body, R"({"text":"hallo"})");
    ASSERT_EQ(r.headers.size(), 5u);
    EXPECT_EQ(r.headers[0], (standin::Header{"Host", fmt::format("127.0.0.1:{}", standin_->port())}));
    EXPECT_EQ(r.headers[1].first, "Content-Type");
    EXPECT_EQ(r.headers[2], (standin::Header{"x-request-id", "req_1"}));
    EXPECT_EQ(r.headers[3].first, "Accept");
    EXPECT_EQ(r.headers[4], (standin::Header{"Content-Length", "16"}));
}

TEST_F(HttpClientTest, StatusCodesAreReturnedAsTheyAreAndRedirectsAreNotFollowed) {
    struct Case {
        unsigned status;
        const char* body;
    };
    auto client = make_client();
    for (Case c : {Case{200, "fine"}, Case{204, ""}, Case{304, ""}, Case{401, "no"}, Case{404, "gone"},
                   Case{500, "broken"}, Case{503, "later"}}) {
        standin_->on("GET", "/status", Reply::text(c.status, c.body));
        auto res = client.send({"GET", url("/status"), {}, {}, {}});
        ASSERT_TRUE(res) << c.status << ": " << res.error().message;
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
    }
    for (unsigned status : {301u, 302u, 307u, 308u}) {
        standin_->clear_requests();
        Reply r = Reply::text(status, "moved");
        r.headers.emplace_back("Location", url("/elsewhere"));
        standin_->on("GET", "/old", r);
        standin_->on("GET", "/elsewhere", Reply::text(200, "followed"));
        auto res = client.send({"GET", url("/old"), {}, {}, {}});
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, status);
        EXPECT_EQ(res->body, "moved");
        EXPECT_EQ(res->header("Location"), url("/elsewhere"));
        EXPECT_EQ(standin_->requests().size(), 1u);
    }
}

TEST_F(HttpClientTest, UnroutedPathAnswers404) {
    auto res = make_client().send({"GET", url("/nothing"), {}, {}, {}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404u);
}

TEST_F(HttpClientTest, HeadRequestDoesNotWaitForABody) {
    standin_->on("HEAD", "/h", Reply::text(200, "twelve bytes"));
    auto res = make_client(with_timeout(2s)).send({"HEAD", url("/h"), {}, {}, {}});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->header("Content-Length"), "12");
    EXPECT_EQ(res->body, "");
}

TEST_F(HttpClientTest, TotalTimeOutCoversHeadAndBody) {
    Reply slow_head = Reply::text(200, "late");
    slow_head.delay_before_headers = 10s;
    standin_->on("GET", "/slow-head", slow_head);
    Reply slow_body = Reply::text(200, std::string(100, 'b'));
    slow_body.delay_mid_body = 10s;
    standin_->on("GET", "/slow-body", slow_body);

    auto client = make_client(with_timeout(300ms));
    auto t0 = std::chrono::steady_clock::now();
    auto head = client.send({"GET", url("/slow-head?token=secret"), {}, {}, {}});
    ASSERT_FALSE(head);
    EXPECT_TRUE(head.error().timeout);
    EXPECT_FALSE(head.error().connect);
    EXPECT_FALSE(head.error().body);
    EXPECT_EQ(head.error().message, "request failed: timed out");

    auto body = client.send({"GET", url("/slow-body"), {}, {}, {}});
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().timeout);
    EXPECT_TRUE(body.error().body);
    // Both gave up long before the stand-in's delays ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(HttpClientTest, ConnectTimeOutCoversASlowResolver) {
    HttpClientOptions options;
    options.connect_timeout = 200ms;
    options.resolver = [](const std::string&) -> Result<ResolvedAddresses> {
        std::this_thread::sleep_for(1500ms);
        return ResolvedAddresses{boost::asio::ip::make_address("127.0.0.1")};
    };
    auto res = make_client(options).send({"GET", fmt::format("http://slow.test:{}/", standin_->port()), {}, {}, {}});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().timeout);
    EXPECT_TRUE(res.error().connect);
}

TEST_F(HttpClientTest, ResolverAddressesAreTriedInOrder) {
    standin_->on("GET", "/", Reply::text(200, "here"));
    std::vector<std::string> asked;
    HttpClientOptions options;
    options.resolver = [&asked](const std::string& host) -> Result<ResolvedAddresses> {
        asked.push_back(host);
        // Nothing listens on 127.0.0.2; the client moves on to 127.0.0.1.
        return ResolvedAddresses{boost::asio::ip::make_address("127.0.0.2"),
                                 boost::asio::ip::make_address("127.0.0.1")};
    };
    auto res =
        make_client(options).send({"GET", fmt::format("http://API.Example.test:{}/", standin_->port()), {}, {}, {}});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "here");
    EXPECT_EQ(asked, std::vector<std::string>{"api.example.test"});
    ASSERT_EQ(standin_->requests().size(), 1u);
    EXPECT_EQ(standin_->requests()[0].header("Host"), fmt::format("api.example.test:{}", standin_->port()));

    options.resolver = [](const std::string&) -> Result<ResolvedAddresses> { return err("no such host"); };
    auto failed = make_client(options).send({"GET", "http://missing.test/", {}, {}, {}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().connect);
    EXPECT_EQ(failed.error().message, "request failed: cannot resolve host missing.test: no such host");
}

TEST_F(HttpClientTest, ReplyBodyCap) {
    struct Case {
        std::size_t size;
        bool chunked;
        bool ok;
    };
    HttpClientOptions options;
    options.max_body = 16384;
    auto client = make_client(options);
    for (Case c :
         {Case{16384, false, true}, Case{16385, false, false}, Case{16384, true, true}, Case{16385, true, false},
          Case{0, false, true}, Case{4 << 20, false, false}, Case{4 << 20, true, false}}) {
        Reply r = Reply::text(200, std::string(c.size, 'x'));
        r.chunked = c.chunked;
        standin_->on("GET", "/doc", r);
        auto res = client.send({"GET", url("/doc"), {}, {}, {}});
        SCOPED_TRACE(fmt::format("size {} chunked {}", c.size, c.chunked));
        ASSERT_EQ(res.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(res->body.size(), c.size);
        } else {
            EXPECT_TRUE(res.error().too_large);
            EXPECT_TRUE(res.error().body);
            EXPECT_EQ(res.error().message, "request failed: response body exceeds 16384 bytes");
        }
    }
}

TEST_F(HttpClientTest, DroppedConnections) {
    struct Case {
        Drop drop;
        bool body;
    };
    for (Case c : {Case{Drop::BeforeHeaders, false}, Case{Drop::AfterHeaders, true}, Case{Drop::MidBody, true}}) {
        Reply r = Reply::text(200, std::string(1000, 'd'));
        r.drop = c.drop;
        standin_->on("GET", "/drop", r);
        auto res = make_client(with_timeout(5s)).send({"GET", url("/drop"), {}, {}});
        SCOPED_TRACE(static_cast<int>(c.drop));
        ASSERT_FALSE(res);
        EXPECT_FALSE(res.error().timeout);
        EXPECT_EQ(res.error().body, c.body);
        EXPECT_FALSE(res.error().causes.empty());
        EXPECT_TRUE(res.error().message.starts_with("request failed: cannot read the response")) << res.error().message;
    }
}

TEST_F(HttpClientTest, HeaderValuesWithControlCharactersAreRefusedBeforeSending) {
    auto client = make_client();
    for (std::string bad : {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("nul\0x", 5),
                            std::string("del\x7f"), std::string("esc\x1b")}) {
        auto res = client.send({"GET", url("/"), {{"x-device-id", bad}}, {}});
        ASSERT_FALSE(res);
        EXPECT_TRUE(res.error().invalid_request);
        EXPECT_EQ(res.error().message, "request failed: header `x-device-id` contains control characters");
    }
    for (const char* name : {"Bad Name", "", "a:b", "x\r\ny"}) {
        auto res = client.send({"GET", url("/"), {{name, "v"}}, {}});
        ASSERT_FALSE(res);
        EXPECT_TRUE(res.error().invalid_request);
    }
    auto bad_method = client.send({"GE T", url("/"), {}, {}});
    ASSERT_FALSE(bad_method);
    EXPECT_TRUE(bad_method.error().invalid_request);
    EXPECT_TRUE(standin_->requests().empty());

    standin_->on("GET", "/", Reply::text(200, "ok"));
    auto tab = client.send({"GET", url("/"), {{"x-note", "tab\there"}}, {}});
    ASSERT_TRUE(tab) << tab.error().message;
    EXPECT_EQ(standin_->requests().at(0).header("x-note"), "tab\there");
}

TEST_F(HttpClientTest, ErrorTextsCarryNoCredentialsPathOrQuery) {
    auto client = make_client(with_timeout(2s));
    std::uint16_t port = closed_port();
    auto refused = client.send({"GET", fmt::format("http://127.0.0.1:{}/v1/private/path?token=secret", port), {}, {}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().connect);
    EXPECT_EQ(refused.error().message, "request failed: cannot connect to 127.0.0.1: Connection refused");

    auto with_user = client.send({"GET", fmt::format("http://user:hunter2@127.0.0.1:{}/", standin_->port()), {}, {}});
    ASSERT_FALSE(with_user);
    EXPECT_TRUE(with_user.error().invalid_request);
    EXPECT_EQ(with_user.error().message.find("hunter2"), std::string::npos);

    for (const char* bad : {"ftp://127.0.0.1/", "no-scheme", "http:///path", "http://host:99999/", "http://h:x/",
                            "http://[::1/", "http://a b/"}) {
        auto res = client.send({"GET", bad, {}, {}});
        ASSERT_FALSE(res) << bad;
        EXPECT_TRUE(res.error().invalid_request) << bad;
    }
}

TEST_F(HttpClientTest, AsyncRequestsRunConcurrentlyOnTheRuntime) {
    Reply slow = Reply::text(200, "slow");
    slow.delay_before_headers = 1s;
    standin_->on("GET", "/slow", slow);
    auto client = make_client();

    // Eight requests on a loop run by three threads. The stand-in holds every
    // reply for a second, so when the first head arrives all eight must
    // already have been sent.
    constexpr std::size_t kCount = 8;
    boost::asio::io_context io;
    std::atomic<std::size_t> seen_at_first_head{0};
    std::vector<std::future<HttpResult<HttpResponseHead>>> futures;
    for (std::size_t i = 0; i < kCount; ++i) {
        BodySink sink{[&](const HttpResponseHead&) {
                          std::size_t expected = 0;
                          seen_at_first_head.compare_exchange_strong(expected, standin_->requests().size());
                          return true;
                      },
                      nullptr};
        futures.push_back(boost::asio::co_spawn(io, client.async_stream({"GET", url("/slow"), {}, {}}, sink),
                                                boost::asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    for (auto& f : futures) {
        auto res = f.get();
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, 200u);
    }
    EXPECT_EQ(seen_at_first_head.load(), kCount);
}

TEST_F(HttpClientTest, CancelledRequestEndsCleanly) {
    Reply stalled = Reply::text(200, std::string(1000, 'a'));
    stalled.delay_mid_body = 20s;
    standin_->on("GET", "/stalled", stalled);
    auto client = make_client();

    boost::asio::io_context io;
    std::vector<std::string> events;
    std::size_t received = 0;
    auto body = [&]() -> boost::asio::awaitable<std::size_t> {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(executor);
        timer.expires_after(500ms);
        BodySink sink{[&](const HttpResponseHead&) {
                          events.push_back("head");
                          return true;
                      },
                      [&](std::string_view chunk) {
                          if (events.back() == "head") events.push_back("body");
                          received += chunk.size();
                          return true;
                      }};
        HttpRequest request{"GET", url("/stalled"), {}, {}};
        auto winner = co_await (client.async_stream(std::move(request), std::move(sink)) ||
                                timer.async_wait(boost::asio::use_awaitable));
        co_return winner.index();
    };
    auto t0 = std::chrono::steady_clock::now();
    auto winner = boost::asio::co_spawn(io, body(), boost::asio::use_future);
    io.run();
    EXPECT_EQ(winner.get(), 1u);  // the timer won; the request was cancelled
    EXPECT_EQ(events, (std::vector<std::string>{"head", "body"}));
    EXPECT_EQ(received, 500u);  // the first half, then the stall
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(HttpClientTest, StreamingDeliversHeadThenChunksAndCanStopEarly) {
    Reply r = Reply::text(200, std::string(50000, 'a') + std::string(50000, 'b'));
    r.chunked = true;
    r.delay_mid_body = 200ms;
    standin_->on("GET", "/ndjson", r);
    Reply stalled = r;
    stalled.delay_mid_body = 20s;
    standin_->on("GET", "/stalled", stalled);
    auto client = make_client();

    std::vector<std::string> events;
    std::string received;
    auto head = client.stream({"GET", url("/ndjson"), {}, {}},
                              BodySink{[&](const HttpResponseHead& h) {
                                           events.push_back("head " + std::to_string(h.status));
                                           return true;
                                       },
                                       [&](std::string_view chunk) {
                                           if (events.back() != "chunk") events.push_back("chunk");
                                           received.append(chunk);
                                           return true;
                                       }});
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(events, (std::vector<std::string>{"head 200", "chunk"}));
    EXPECT_EQ(received.size(), 100000u);
    EXPECT_EQ(received.find('b'), 50000u);

    // The consumer stops after the first piece; the call ends without waiting
    // for the stalled second half.
    std::size_t pieces = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto stopped = client.stream({"GET", url("/stalled"), {}, {}},
                                 BodySink{nullptr, [&](std::string_view) { return ++pieces < 1; }});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(pieces, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // Stopping at the head reads no body.
    auto at_head =
        client.stream({"GET", url("/ndjson"), {}, {}}, BodySink{[](const HttpResponseHead&) { return false; },
                                                                [&](std::string_view) {
                                                                    ADD_FAILURE() << "body read";
                                                                    return true;
                                                                }});
    ASSERT_TRUE(at_head);
    EXPECT_EQ(at_head->header("Transfer-Encoding"), "chunked");
}

TEST_F(HttpClientTest, MalformedChunkedBodyIsADecodeError) {
    Reply r;
    r.raw = true;
    r.headers = {{"Transfer-Encoding", "chunked"}};
    r.body = "5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n";
    standin_->on("GET", "/bad", r);
    auto res = make_client().send({"GET", url("/bad"), {}, {}});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().decode) << res.error().message;
    EXPECT_TRUE(res.error().body);
}

// HTTPS against the stand-in's own CA.
// Sends `requests` one after another from one task on one loop.
boost::asio::awaitable<std::vector<HttpResult<HttpResponse>>> send_in_turn(HttpClient client,
                                                                           std::vector<HttpRequest> requests) {
    std::vector<HttpResult<HttpResponse>> out;
    for (const auto& r : requests) {
        HttpRequest request = r;
        out.push_back(co_await client.async_send(std::move(request)));
    }
    co_return out;
}

std::vector<HttpResult<HttpResponse>> in_turn(const HttpClient& client, std::vector<HttpRequest> requests) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, send_in_turn(client, std::move(requests)), boost::asio::use_future);
    io.run();
    return done.get();
}

// Requests are POSTs, as translations are: one the service may have received
// whole is never sent twice.
TEST(HttpKeepAlive, RequestsInTurnShareOneConnectionUntilItCannotBeUsed) {
    Reply ok = Reply::text(200, "fine");
    Reply says_close = ok;
    says_close.headers.emplace_back("Connection", "close");
    Reply ends_after = ok;  // the server ends the kept connection without saying so
    ends_after.close_after = true;
    Reply dropped = ok;  // the request is read, then the connection closes unanswered
    dropped.drop = Drop::BeforeHeaders;
    Reply cuts_next = ok;  // the next request is reset while it is being sent
    cuts_next.cut_next_request = true;
    // Far more than the sockets' buffers take in before the reset (the first
    // request stays small, so the kept connection's buffers have not grown).
    const std::string large(std::size_t{16} << 20, 'x');
    struct Case {
        const char* name;
        std::vector<Reply> replies;  // in turn, the last repeats
        std::vector<bool> answered;  // per request
        std::uint64_t connections;
        std::size_t received;  // requests the stand-in read whole
        bool keep_alive = true;
        bool large_body = false;  // every request after the first
    };
    const std::vector<Case> cases = {
        {"kept", {ok}, {true, true, true}, 1, 3},
        {"not kept without keep-alive", {ok}, {true, true, true}, 3, 3, false},
        {"the reply says close", {says_close}, {true, true, true}, 3, 3},
        {"closed by the server while idle", {ends_after, ok}, {true, true}, 2, 2},
        {"taken, then closed unanswered: not sent again", {ok, dropped, ok}, {true, false, true}, 2, 3},
        {"reset while being sent: once more on a new connection", {cuts_next, ok}, {true, true}, 2, 2, true, true},
        {"sent once more only", {cuts_next, dropped}, {true, false}, 2, 2, true, true},
        {"a new connection is not retried", {dropped, ok}, {false, true}, 2, 2},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} over {}", c.name, tls ? "https" : "http"));
            auto standin = start_standin(tls);
            ASSERT_TRUE(standin);
            ScopedEnv env("SSL_CERT_FILE", tls ? standin->ca_file().c_str() : nullptr);
            standin->on_sequence("POST", "/kept", c.replies);
            HttpClientOptions options = with_timeout(30s);
            options.keep_alive = c.keep_alive;
            auto client = make_client(options);
            HttpRequest kept;
            kept.method = "POST";
            kept.url = standin->base_url() + "/kept";
            kept.body = "text";
            std::vector<HttpRequest> requests(c.answered.size(), kept);
            if (c.large_body)
                for (std::size_t i = 1; i < requests.size(); ++i) requests[i].body = large;
            auto results = in_turn(client, requests);
            ASSERT_EQ(results.size(), c.answered.size());
            for (std::size_t i = 0; i < results.size(); ++i) {
                EXPECT_EQ(results[i].has_value(), c.answered[i]) << "request " << i;
                if (results[i])
                    EXPECT_EQ(results[i]->body, "fine");
                else
                    EXPECT_TRUE(results[i].error().message.starts_with("request failed: cannot "))
                        << results[i].error().message;
            }
            EXPECT_EQ(standin->connections_accepted(), c.connections);
            EXPECT_EQ(standin->requests().size(), c.received);
        }
    }
}

class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_ = start_standin(true);
        ASSERT_TRUE(standin_);
        standin_->on("GET", "/secure", Reply::text(200, "over tls"));
    }
    std::unique_ptr<ServiceStandin> standin_;
};

TEST_F(HttpsTest, TrustsTheCaNamedBySslCertFile) {
    ASSERT_TRUE(standin_->base_url().starts_with("https://127.0.0.1:"));
    ScopedEnv env("SSL_CERT_FILE", standin_->ca_file().c_str());
    auto client = make_client();
    auto res = client.send({"GET", standin_->base_url() + "/secure", {}, {}});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "over tls");

    // A DNS name in the certificate, reached through the caller's resolver.
    HttpClientOptions options;
    options.resolver = [](const std::string&) -> Result<ResolvedAddresses> {
        return ResolvedAddresses{boost::asio::ip::make_address("127.0.0.1")};
    };
    auto by_name =
        make_client(options).send({"GET", fmt::format("https://localhost:{}/secure", standin_->port()), {}, {}});
    ASSERT_TRUE(by_name) << by_name.error().message;
    EXPECT_EQ(by_name->body, "over tls");
}

TEST_F(HttpsTest, RefusesAnUntrustedCertificate) {
    // Another CA only: the stand-in's certificate does not chain to it.
    auto other = standin::TestCa::create();
    ASSERT_TRUE(other);
    auto dir = standin::make_temp_dir();
    ASSERT_TRUE(dir);
    auto other_file = *dir / "other.pem";
    ASSERT_TRUE(support::write_file(other_file, other->ca_cert_pem));
    {
        ScopedEnv env("SSL_CERT_FILE", other_file.c_str());
        auto res = make_client().send({"GET", standin_->base_url() + "/secure?key=abc", {}, {}});
        ASSERT_FALSE(res);
        EXPECT_TRUE(res.error().connect);
        EXPECT_FALSE(res.error().timeout);
        EXPECT_TRUE(res.error().message.starts_with("request failed: TLS handshake with 127.0.0.1 failed: "))
            << res.error().message;
        EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos);
        EXPECT_EQ(res.error().message.find("key=abc"), std::string::npos);
    }
    std::filesystem::remove_all(*dir);
    EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(HttpsTest, RefusesACertificateForAnotherHost) {
    ScopedEnv env("SSL_CERT_FILE", standin_->ca_file().c_str());
    HttpClientOptions options;
    options.resolver = [](const std::string&) -> Result<ResolvedAddresses> {
        return ResolvedAddresses{boost::asio::ip::make_address("127.0.0.1")};
    };
    auto res =
        make_client(options).send({"GET", fmt::format("https://api.other.test:{}/secure", standin_->port()), {}, {}});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().connect);
    EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos) << res.error().message;
    EXPECT_TRUE(standin_->requests().empty());
}

// The trust paths a user's machine and the tests give: a hashed directory
// (SSL_CERT_DIR, searched during the handshake), a file (SSL_CERT_FILE, read
// whole), both, and the system's own store, which lacks the stand-in's CA.
// Through each, the chain and the host name are checked as before.
TEST_F(HttpsTest, ChecksTheChainAndTheNameThroughEveryTrustPath) {
    auto dir = standin::make_temp_dir();
    ASSERT_TRUE(dir);
    auto ca_pem = support::read_file(standin_->ca_file(), 1 << 20);
    ASSERT_TRUE(ca_pem);
    // Another authority of the same name: its namesake's chain does not verify.
    auto other = standin::TestCa::create();
    ASSERT_TRUE(other);
    const auto trusted_dir = *dir / "trusted", other_dir = *dir / "other", empty_dir = *dir / "empty";
    ASSERT_TRUE(standin::write_hashed_ca(trusted_dir, *ca_pem));
    ASSERT_TRUE(standin::write_hashed_ca(other_dir, other->ca_cert_pem));
    std::filesystem::create_directories(empty_dir);
    const std::string ca_file = standin_->ca_file().string(), system_bundle = X509_get_default_cert_file();

    struct Case {
        const char* name;
        std::optional<std::string> cert_file, cert_dir;  // nullopt: unset
        const char* host;
        bool trusted;
    };
    const Case cases[] = {
        {"hashed directory, by address", {}, trusted_dir.string(), "127.0.0.1", true},
        {"hashed directory, by name", {}, trusted_dir.string(), "localhost", true},
        {"hashed directory, another name", {}, trusted_dir.string(), "api.other.test", false},
        {"hashed directory of another CA", {}, other_dir.string(), "localhost", false},
        {"hashed directories, the CA in the second",
         {},
         empty_dir.string() + ":" + trusted_dir.string(),
         "localhost",
         true},
        {"the system's bundle beside the directory", system_bundle, trusted_dir.string(), "localhost", true},
        {"file beside an empty directory", ca_file, empty_dir.string(), "localhost", true},
        {"file, another name", ca_file, empty_dir.string(), "api.other.test", false},
        {"system store, by address", {}, {}, "127.0.0.1", false},
        {"system store, by name", {}, {}, "localhost", false},
        {"system store, another name", {}, {}, "api.other.test", false},
    };
    HttpClientOptions options;
    options.resolver = [](const std::string&) -> Result<ResolvedAddresses> {
        return ResolvedAddresses{boost::asio::ip::make_address("127.0.0.1")};
    };
    std::size_t served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv file("SSL_CERT_FILE", c.cert_file ? c.cert_file->c_str() : nullptr);
        ScopedEnv dirs("SSL_CERT_DIR", c.cert_dir ? c.cert_dir->c_str() : nullptr);
        auto res =
            make_client(options).send({"GET", fmt::format("https://{}:{}/secure", c.host, standin_->port()), {}, {}});
        if (c.trusted) {
            if (!res) {
                ADD_FAILURE() << res.error().message;
                continue;
            }
            EXPECT_EQ(res->body, "over tls");
            ++served;
        } else if (res) {
            ADD_FAILURE() << "trusted";
            ++served;
        } else {
            EXPECT_TRUE(res.error().connect);
            EXPECT_TRUE(
                res.error().message.starts_with(fmt::format("request failed: TLS handshake with {} failed: ", c.host)))
                << res.error().message;
            EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos) << res.error().message;
        }
        EXPECT_EQ(standin_->requests().size(), served);
    }
    std::filesystem::remove_all(*dir);
}

// Each authority of the system's bundle verifies against the platform store
// (the system's hashed directory, searched by subject) exactly as it does
// against the whole bundle read at once: same result, same error.
TEST(PlatformTrust, TheSystemStoreAnswersAsTheWholeBundle) {
    auto bundle = support::read_file(X509_get_default_cert_file(), 64 << 20, support::Links::Follow);
    if (!bundle) GTEST_SKIP() << "no system bundle at " << X509_get_default_cert_file();
    X509_STORE* whole = X509_STORE_new();
    ASSERT_EQ(X509_STORE_load_file(whole, X509_get_default_cert_file()), 1);
    // 1 or the verification error, with the time left out of the question.
    auto verify = [](X509_STORE* s, X509* cert) {
        X509_STORE_CTX* check = X509_STORE_CTX_new();
        EXPECT_EQ(X509_STORE_CTX_init(check, s, cert, nullptr), 1);
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(check), X509_V_FLAG_NO_CHECK_TIME);
        int ok = X509_verify_cert(check);
        int result = ok == 1 ? 1 : -X509_STORE_CTX_get_error(check);
        X509_STORE_CTX_free(check);
        return result;
    };
    // With nothing set, and with SSL_CERT_FILE naming the system's bundle.
    for (const char* cert_file : {static_cast<const char*>(nullptr), X509_get_default_cert_file()}) {
        SCOPED_TRACE(cert_file ? cert_file : "SSL_CERT_FILE unset");
        ScopedEnv file("SSL_CERT_FILE", cert_file);
        ScopedEnv dirs("SSL_CERT_DIR", nullptr);
        auto ctx = make_client_tls_context();
        ASSERT_TRUE(ctx) << ctx.error();
        X509_STORE* store = SSL_CTX_get_cert_store((*ctx)->native_handle());
        BIO* in = BIO_new_mem_buf(bundle->data(), static_cast<int>(bundle->size()));
        ASSERT_NE(in, nullptr);
        std::size_t checked = 0, verified = 0;
        while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
            char subject[256];
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
            const int expected = verify(whole, cert);
            EXPECT_EQ(verify(store, cert), expected) << subject;
            verified += expected == 1;
            X509_free(cert);
            ++checked;
        }
        ERR_clear_error();
        BIO_free(in);
        EXPECT_GT(checked, 0u);
        EXPECT_GT(verified, checked / 2);
    }
    X509_STORE_free(whole);
}

TEST(PlatformTrust, AHashedDirectoryIsOneWithSubjectHashNames) {
    auto dir = standin::make_temp_dir();
    ASSERT_TRUE(dir);
    auto make = [&](const std::string& name, std::initializer_list<const char*> files) {
        auto d = *dir / name;
        std::filesystem::create_directories(d);
        for (const char* f : files) EXPECT_TRUE(support::write_file(d / f, "pem"));
        return d;
    };
    const auto linked = make("linked", {"ca.pem"});
    std::filesystem::create_symlink(linked / "ca.pem", linked / "5ad8a5d6.0");
    const auto dangling = make("dangling", {});
    std::filesystem::create_symlink(dangling / "gone.pem", dangling / "5ad8a5d6.0");
    const auto hashed_subdir = make("subdir", {});
    std::filesystem::create_directories(hashed_subdir / "5ad8a5d6.0");
    const std::pair<std::filesystem::path, bool> cases[] = {
        {make("hashed", {"ca-certificates.crt", "5ad8a5d6.0"}), true},
        {make("second suffix", {"5ad8a5d6.12"}), true},
        {linked, true},
        {make("bundle only", {"ca-bundle.crt", "tls-ca-bundle.pem", "README"}), false},
        {make("empty", {}), false},
        {make("crl only", {"5ad8a5d6.r0"}), false},
        {make("upper case", {"5AD8A5D6.0"}), false},
        {make("short", {"5ad8a5d.0", "5ad8a5d6.", "5ad8a5d6.0x"}), false},
        {dangling, false},
        {hashed_subdir, false},
        {*dir / "missing", false},
    };
    for (const auto& [path, hashed] : cases)
        EXPECT_EQ(is_hashed_certificate_directory(path), hashed) << path.filename();
    std::filesystem::remove_all(*dir);
}

TEST_F(HttpsTest, PlainHttpToATlsPortFails) {
    auto res = make_client(with_timeout(2s))
                   .send({"GET", fmt::format("http://127.0.0.1:{}/secure", standin_->port()), {}, {}});
    ASSERT_FALSE(res);
    EXPECT_FALSE(res.error().timeout);
}

}  // namespace
}  // namespace parlanto::infra
