// The server token: storing, the refresh after 401, the token headers and
// the authorised send against the stand-in over HTTPS.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "infra/auth_secrets.h"
#include "infra/remote_dns.h"
#include "infra/remote_transport.h"
#include "infra/server_auth.h"
#include "runtime/runtime.h"
#include "standin.h"
#include "standin_auth.h"
#include "support/console.h"

namespace parlanto::infra {
namespace {

using namespace std::chrono_literals;
namespace rt_ = remote_transport;

// Acts as the web UI: on every "server-auth-refresh-required" it pushes its
// current answer with the set_server_auth_token command, from its own thread.
class FakeUi {
public:
    // The thread starts in the constructor body, when the mutex, the condition variable and the
    // answer that run() uses already exist.
    explicit FakeUi(std::optional<std::string> answer) : answer_(std::move(answer)) {
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set under the mutex so that run() cannot miss it between testing its condition and
    // going to sleep. The join comes before the members are destroyed. Events still queued at that
    // point are dropped, since run() looks at stop_ first.
    ~FakeUi() {
        {
            std::lock_guard g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The refresh requester: never blocks, only queues the event.
    std::function<void()> requester() {
        // The returned function holds a bare pointer to this object and must not be called once it
        // is gone. The tests finish their send before the FakeUi leaves scope.
        return [this] {
            std::lock_guard g(mu_);
            ++pending_;
            // pending_ falls again as events are answered, while events_ only grows and is what
            // the tests count.
            ++events_;
            cv_.notify_all();
        };
    }
    int events() const {
        std::lock_guard g(mu_);
        return events_;
    }
    void set_answer(std::optional<std::string> a) {
        std::lock_guard g(mu_);
        answer_ = std::move(a);
    }

private:
    void run() {
        std::unique_lock g(mu_);
        for (;;) {
            // The condition is tested before sleeping, so an event queued while the previous one
            // was being answered is not lost.
            cv_.wait(g, [&] { return stop_ || pending_ > 0; });
            if (stop_) return;
            --pending_;
            auto a = answer_;
            // The answer is copied under the lock and pushed without it. The push wakes the
            // waiting refresh, and a requester called meanwhile can still take the mutex at once.
            g.unlock();
            (void)server_auth::set_server_auth_token(a);
            g.lock();
        }
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> answer_;
    int pending_ = 0;
    int events_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

TEST(ServerAuthToken, SetTokenTrimsAndClears) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> stored;
    } cases[] = {
        {"  tok-1 \t\n", "tok-1"}, {"tok 2", "tok 2"},           {"", std::nullopt},
        {" \t ", std::nullopt},    {std::nullopt, std::nullopt},
    };
    // Only the outer blanks go, so "tok 2" keeps its inner space. The "" row follows one that
    // stored a token, so its nullopt shows a stored token being cleared.
    for (const auto& c : cases) {
        auto r = server_auth::set_server_auth_token(c.in);
        ASSERT_TRUE(r);
        // The command answers null whether it stored a token or cleared one.
        EXPECT_EQ(*r, nullptr);
        EXPECT_EQ(ServerAuth::shared()->token(), c.stored) << c.in.value_or("<none>");
    }
}

TEST(ServerAuthToken, EveryStoreWakesWaitersEvenWhenUnchanged) {
    ServerAuth auth;
    auth.set_token("same");
    // Subscribing after the first store means that only the second can count as a change.
    auto sub = auth.subscribe();
    auth.set_token("same");
    // With a wait of 0 ms the change must already be recorded. A refresh relies on this: when the
    // UI pushes the same token again, the waiter has to wake and give up instead of sitting out
    // its whole wait.
    EXPECT_TRUE(sub.blocking_changed(0ms));
}

struct RefreshFixture : ::testing::Test {
    runtime::Runtime rt;
    std::optional<std::string> refresh(ServerAuth& auth, std::optional<std::string> failed) {
        // Blocks until the coroutine has finished, so it can take auth by reference and the
        // requesters can capture the tests' local counters.
        return rt.block_on(auth.refreshed_token_after_unauthorized(std::move(failed)));
    }
};

TEST_F(RefreshFixture, NewerTokenAlreadyStoredIsUsedWithoutAskingTheUi) {
    ServerAuth auth;
    int asked = 0;
    auth.set_refresh_requester([&] { ++asked; });
    auth.set_token("B");
    // The stored "B" differs from the "A" that failed, so another token is already at hand and is
    // returned at once.
    EXPECT_EQ(refresh(auth, "A"), "B");
    // Signed out meanwhile: give up, still without asking.
    auth.set_token(std::nullopt);
    EXPECT_EQ(refresh(auth, "A"), std::nullopt);
    // Covers both calls above: neither the newer token nor the missing one leads to a question to
    // the UI.
    EXPECT_EQ(asked, 0);
}

TEST_F(RefreshFixture, AsksTheUiAndTakesItsAnswer) {
    struct Case {
        std::optional<std::string> failed;   // token the request sent (also the stored one)
        std::optional<std::string> ui_push;  // what the UI pushes back
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, "fresh", "fresh"},  // no token stored: the event goes out
        {"A", "B", "B"},
        {"A", "A", std::nullopt},  // unchanged token: give up at once
        {"A", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The wait is far longer than an answer takes. With a short one, the rows that want
        // nullopt could pass by running out of time instead of by the UI's push.
        auto auth = std::make_shared<ServerAuth>(30s);
        // Stores the very token that failed, so there is no newer one to return and the UI has to
        // be asked.
        auth->set_token(c.failed ? std::optional<std::string_view>(*c.failed) : std::nullopt);
        int asked = 0;
        // The UI answers from its own thread, after the event.
        auth->set_refresh_requester([auth = std::weak_ptr<ServerAuth>(auth), push = c.ui_push, &asked] {
            ++asked;
            std::thread([auth = auth.lock(), push] {
                auth->set_token(push ? std::optional<std::string_view>(*push) : std::nullopt);
            }).detach();
        });
        EXPECT_EQ(refresh(*auth, c.failed), c.want)
            << c.failed.value_or("<none>") << " -> " << c.ui_push.value_or("<none>");
        // One event per refresh, also in the rows where the answer is of no use.
        EXPECT_EQ(asked, 1);
    }
}

TEST_F(RefreshFixture, NoRequesterOrNoAnswerGivesUp) {
    // The wait is short because the second refresh below has to sit it out in full.
    ServerAuth quick(50ms);
    EXPECT_EQ(refresh(quick, std::nullopt), std::nullopt);  // no requester installed
    int asked = 0;
    quick.set_refresh_requester([&] { ++asked; });
    EXPECT_EQ(refresh(quick, std::nullopt), std::nullopt);  // nobody answers within the wait
    EXPECT_EQ(asked, 1);
}

TEST(TokenHeaders, AttachedInOrderAndCheckedForTheHandshake) {
    HttpRequest req;
    req.headers = {{"content-type", "application/json"}};
    // The request's own header stays in front; the two token headers are appended after it.
    server_auth::with_auth_headers(req, "tok");
    ASSERT_EQ(req.headers.size(), 3u);
    EXPECT_EQ(req.headers[1], (Header{"authorization", "Bearer tok"}));
    EXPECT_EQ(req.headers[2], (Header{"x-parlanto-auth-token", "tok"}));
    HttpRequest none;
    server_auth::with_auth_headers(none, std::nullopt);
    EXPECT_TRUE(none.headers.empty());

    // The old header is matched without regard to case and removed. The new one goes to the end
    // and does not take its place, so x-request-id moves to the front.
    Headers map{{"Authorization", "Bearer old"}, {"x-request-id", "r"}};
    // A tab inside the token is accepted, unlike the line feed, carriage return, NUL and DEL tried
    // below.
    ASSERT_TRUE(server_auth::insert_auth_headers(map, "new\ttab"));
    EXPECT_EQ(
        map,
        (Headers{{"x-request-id", "r"}, {"authorization", "Bearer new\ttab"}, {"x-parlanto-auth-token", "new\ttab"}}));
    // The length is given for the NUL case because a string built from the bare literal would stop
    // after "a".
    for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
        Headers h{{"x-request-id", "r"}};
        auto st = server_auth::insert_auth_headers(h, bad);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "server auth token is not a valid header value");
        // A refused token leaves the headers as they were; the check must come before any change.
        EXPECT_EQ(h.size(), 1u);
    }
    Headers untouched{{"a", "b"}};
    EXPECT_TRUE(server_auth::insert_auth_headers(untouched, std::nullopt));
    EXPECT_EQ(untouched.size(), 1u);
}

// The authorised send against the stand-in over HTTPS, through the shared
// holder and the set_server_auth_token command, as the application runs it.
class AuthorisedSend : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = standin::start_trusted();
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        HttpClientOptions o;
        // Bounds a request that gets no answer, so that it fails the test and does not hang it.
        o.timeout = 10s;
        o.resolver = RemoteDns::resolver();
        auto c = HttpClient::create(o);
        ASSERT_TRUE(c) << c.error();
        client_.emplace(std::move(*c));
        ::unsetenv("SSL_CERT_FILE");

        store_ = std::make_shared<platform::secrets::MemoryStore>();
        auth_secrets::set_store(store_);
        gate_ = std::make_unique<standin::TokenGate>(*standin_);
        gate_->on("POST", "/v1/tts/synthesize", standin::Reply::json(200, {{"result", {{"ok", true}}}}));
    }
    void TearDown() override {
        // The shared holder outlives the fixture. A requester left in it would point to a FakeUi
        // that no longer exists, and a token left in it would reach the next test.
        ServerAuth::shared()->set_refresh_requester(nullptr);
        ServerAuth::shared()->set_token(std::nullopt);
    }

    // One request as the synthesis client makes it; the request id is taken
    // once and reused for a resend.
    HttpResult<HttpResponse> send(std::vector<std::string>* steps) {
        std::string id = rt_::next_request_id(rt_::Service::Tts);
        // The added slash makes the base go through the trimming as well. The result is
        // dereferenced without a check because the base is not blank.
        std::string url = *rt_::endpoint_url(standin_->base_url() + "/", "/v1/tts/synthesize");
        // Holds copies of id and url, so a request built for the resend carries the same
        // x-request-id as the first.
        server_auth::RequestBuilder build = [id, url]() -> Result<HttpRequest> {
            auto identity = rt_::identity_headers(id);
            // A missing identity becomes the error of the whole send, before there is a request to
            // send.
            if (!identity) return err(identity.error());
            HttpRequest r{"POST", url, {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, "{}"};
            r.headers.insert(r.headers.end(), identity->begin(), identity->end());
            return r;
        };
        server_auth::Observer observe = [steps](std::string_view s) { steps->emplace_back(s); };
        return rt_.block_on(
            server_auth::send_with_auth_observed(ServerAuth::shared(), *client_, std::move(build), std::move(observe)));
    }

    std::vector<std::string> request_ids() const {
        std::vector<std::string> out;
        for (const auto& r : standin_->requests()) out.emplace_back(r.header("x-request-id").value_or(""));
        return out;
    }
    std::vector<std::string> tokens() const {
        std::vector<std::string> out;
        // A request without the header gives an empty entry, so positions still match the order of
        // the requests.
        for (const auto& r : standin_->requests()) out.emplace_back(r.header("x-parlanto-auth-token").value_or(""));
        return out;
    }

    // Shares its name with the namespace alias. rt_:: still finds the alias, because the lookup of
    // a name before :: ignores variables.
    runtime::Runtime rt_;
    std::unique_ptr<standin::ServiceStandin> standin_;
    std::optional<HttpClient> client_;
    std::shared_ptr<platform::secrets::MemoryStore> store_;
    std::unique_ptr<standin::TokenGate> gate_;
};

TEST_F(AuthorisedSend, AcceptedTokenPassesWithIdentityHeadersInOrder) {
    gate_->accept("A");
    server_auth::set_server_auth_token("A");
    std::vector<std::string> steps;
    auto r = send(&steps);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(steps, (std::vector<std::string>{"auth_ready", "send_start", "send_headers"}));
    auto reqs = standin_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [k, v] : reqs[0].headers) {
        std::string n = k;
        // The names are compared in lower case. The cast matters because tolower is undefined for
        // negative char values.
        for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Leaves out what the HTTP client adds by itself, such as Host, so that only the order of
        // the application's headers is compared.
        if (n.starts_with("x-") || n == "authorization" || n == "content-type" || n == "accept") names.push_back(n);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"content-type", "accept", "x-client-protocol-version", "x-client-version",
                                        "x-request-id", "x-device-id", "authorization", "x-parlanto-auth-token"}));
    EXPECT_EQ(reqs[0].header("x-device-id"), *auth_secrets::desktop_installation_id_hash());
}

TEST_F(AuthorisedSend, UnauthorisedTokenIsRefreshedThroughTheUiAndResentOnce) {
    // The stored "A" is refused, the UI pushes "B", and the second request passes with it.
    gate_->accept("B");
    server_auth::set_server_auth_token("A");
    FakeUi ui("B");
    ServerAuth::shared()->set_refresh_requester(ui.requester());
    console::Capture cap;
    std::vector<std::string> steps;
    auto r = send(&steps);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(ui.events(), 1);
    auto ids = request_ids();
    ASSERT_EQ(ids.size(), 2u);
    // Both attempts count as one request, so the id must not be taken anew for the resend.
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(tokens(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(cap.with_prefix("[server-auth] retrying").size(), 1u);
    EXPECT_TRUE(cap.contains("[server-auth] retrying after 401 with refreshed token"));
    EXPECT_EQ(steps, (std::vector<std::string>{"auth_ready", "send_start", "send_headers", "auth_refresh_start",
                                               "auth_refresh_ready", "send_retry_start", "send_retry_headers"}));
}

TEST_F(AuthorisedSend, UiPushingTheSameTokenEndsWithThe401) {
    gate_->accept("B");
    server_auth::set_server_auth_token("A");
    FakeUi ui("A");
    ServerAuth::shared()->set_refresh_requester(ui.requester());
    console::Capture cap;
    std::vector<std::string> steps;
    auto r = send(&steps);
    // A 401 is a response and not a transport error, so the result holds a value here.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 401u);
    EXPECT_NE(r->body.find("unauthorized"), std::string::npos);
    EXPECT_EQ(standin_->requests().size(), 1u);
    EXPECT_TRUE(cap.with_prefix("[server-auth] retrying").empty());
    // The unchanged token ends the refresh. The caller gets the first 401 with its body, and
    // nothing is sent again.
    EXPECT_EQ(steps.back(), "auth_refresh_unavailable");
}

TEST_F(AuthorisedSend, SecondUnauthorisedIsNotResentAgain) {
    server_auth::set_server_auth_token("A");
    // No token was given to the gate's accept(), so "A" and "C" both end in a 401.
    FakeUi ui("C");  // the stand-in accepts neither
    ServerAuth::shared()->set_refresh_requester(ui.requester());
    std::vector<std::string> steps;
    auto r = send(&steps);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(tokens(), (std::vector<std::string>{"A", "C"}));
    // The second 401 is returned as it is; asking the UI again could loop for as long as it pushes
    // refused tokens.
    EXPECT_EQ(ui.events(), 1);
    EXPECT_EQ(gate_->unauthorized_count(), 2u);
}

TEST_F(AuthorisedSend, NoTokenAndNoRequesterGives401AtOnce) {
    std::vector<std::string> steps;
    auto r = send(&steps);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(standin_->requests().size(), 1u);
    EXPECT_FALSE(standin_->requests()[0].header("authorization"));
}

TEST_F(AuthorisedSend, TokenWithLineFeedNeverReachesTheService) {
    // The gate accepts this very token, so a request that did get through would succeed. The
    // failure below can only come from the client side.
    gate_->accept("bad\ntoken");
    ServerAuth::shared()->set_token("bad\ntoken");
    std::vector<std::string> steps;
    auto r = send(&steps);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().invalid_request);
    EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(AuthorisedSend, MissingInstallationIdentityFailsBeforeSending) {
    // Replaces the working store from SetUp; with the empty environment below, no installation
    // identity can be found.
    auto broken = std::make_shared<platform::secrets::MemoryStore>();
    broken->fail_all(platform::secrets::kNotAvailable);
    auth_secrets::set_store(broken);
    auth_secrets::set_env(support::env_from({}));
    std::vector<std::string> steps;
    auto r = send(&steps);
    // Reset before the checks, because a failing ASSERT leaves the test at once and the empty
    // environment would carry over to the next one.
    auth_secrets::set_env(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not resolve the local application data directory");
    EXPECT_TRUE(standin_->requests().empty());
}

}  // namespace
}  // namespace parlanto::infra
