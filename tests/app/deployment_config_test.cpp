#include "app/deployment_config.h"
#include "standin.h"
#include "support/console.h"
#include "support/files.h"
#include "support/temp_files.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace parlanto;
using namespace parlanto::app::deployment_config;
namespace fs = std::filesystem;

namespace {

// The identity is the same in each document built here, so two results differ only in the URLs and
// the revision.
DeploymentConfig make(const std::string& api, const std::string& website, std::uint64_t revision = 1) {
    DeploymentConfig d;
    d.revision = revision;
    d.apiBaseUrl = api;
    d.websiteUrl = website;
    d.identity = {"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_abc", "0123456789abcdefghijklmnop"};
    return d;
}

// Works on its own copy, so the caller's baseline stays as it was. Revision and API URL are set
// together because a changed URL is accepted only with a higher revision.
std::string with(DeploymentConfig d, std::uint64_t revision, std::string api) {
    d.revision = revision;
    d.apiBaseUrl = std::move(api);
    return d.to_json();
}

}  // namespace

TEST(DeploymentConfig, WritesDeclaredOrderCompact) {
    auto d = make("https://api.example.test", "https://example.test");
    // The exact text matters, not just its meaning: the cache checks further down compare file
    // contents with to_json byte for byte.
    EXPECT_EQ(
        d.to_json(),
        R"({"schemaVersion":1,"revision":1,"apiBaseUrl":"https://api.example.test","websiteUrl":"https://example.test","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_abc","clientId":"0123456789abcdefghijklmnop"}})");
    EXPECT_EQ(*read_document(d.to_json()), d);
}

TEST(DeploymentConfig, ValidationTable) {
    auto base = make("https://api.example.test", "https://example.test");
    // Despite its name this is an error text, expected where the API URL can be parsed but is not
    // acceptable, such as a trailing slash, an explicit port or another host.
    const std::string ok_schema = "deployment config must retain the trusted HTTPS API origin";
    auto changed_site = base;
    // The higher revision rules out a stale document as the cause, so the refusal can come only
    // from the changed website.
    changed_site.revision = 2;
    changed_site.websiteUrl = "https://evil.test";
    // Rows are judged against revision 1. The same document again is accepted, and so is revision
    // 2 with a path added; revision 1 with a new path is not. 9007199254740992 is 2 to the power
    // 53 and is refused although it is higher than the baseline's revision. A repeated key, an
    // unknown key and text after the closing brace all count as schema errors.
    struct Case {
        std::string doc;
        std::string error;  // empty: accepted
    } cases[] = {
        {base.to_json(), ""},
        {with(base, 2, "https://api.example.test/v2"), ""},
        {with(base, 2, "https://api.example.test/v2/"), ok_schema},
        {with(base, 2, "https://api.example.test/"), ok_schema},
        {with(base, 2, "https://API.example.test"), ok_schema},
        {with(base, 2, "https://api.example.test:443"), ok_schema},
        {with(base, 2, "https://api.example.test?x=1"), ok_schema},
        {with(base, 2, "https://api.example.test#f"), ok_schema},
        {with(base, 2, "https://api.example.test/a%20b"), ok_schema},
        {with(base, 2, "http://api.example.test"), ok_schema},
        {with(base, 2, "https://user@api.example.test"), ok_schema},
        {with(base, 2, "https://other.example.test"), ok_schema},
        {with(base, 2, "not a url"), "invalid API URL"},
        {changed_site.to_json(), "deployment config changes fixed identity or rolls back revision"},
        {with(base, 9007199254740992ull, "https://api.example.test"),
         "deployment config changes fixed identity or rolls back revision"},
        {with(base, 1, "https://api.example.test/v1"), "deployment config changed without a new revision"},
        {R"({"schemaVersion":2,"revision":1,"apiBaseUrl":"https://api.example.test","websiteUrl":"https://example.test","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_abc","clientId":"0123456789abcdefghijklmnop"}})",
         "deployment config changes fixed identity or rolls back revision"},
        {base.to_json().substr(0, base.to_json().size() - 1) + R"(,"extra":1})", "invalid deployment config schema"},
        {R"({"schemaVersion":1,"schemaVersion":1})", "invalid deployment config schema"},
        {base.to_json() + "x", "invalid deployment config schema"},
        {std::string(16385, ' '), "deployment config exceeds size limit"},
    };
    for (auto& c : cases) {
        auto r = parse(c.doc, base);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.doc << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.doc;
            EXPECT_EQ(r.error(), c.error) << c.doc;
        }
    }
    // The document itself has a valid API URL here, so the message must name the baseline as the
    // part that can't be parsed.
    auto bad_base = make("nope", "https://example.test");
    EXPECT_EQ(parse(with(bad_base, 1, "https://api.example.test"), bad_base).error(), "invalid baseline URL");
}

// Gives each test its own server, empty cache folder and matching baseline. The baseline is built
// in SetUp because the server's address is known only once it runs.
class DeploymentFetch : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = standin::start_trusted();
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        base_ = make(standin_->base_url(), standin_->base_url());
        dir_ = tmp_.path();
    }
    // The environment belongs to the whole process, so the variable is removed before the next
    // test starts.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    // A test may call this again to change the answer for its next load.
    void serve(standin::Reply reply) { standin_->on("GET", "/.well-known/parlanto-client.json", std::move(reply)); }
    standin::Reply doc(const std::string& body) { return standin::Reply::text(200, body, "application/json"); }

    std::unique_ptr<standin::ServiceStandin> standin_;
    DeploymentConfig base_;
    test::TempDir tmp_{"parlanto-deploy-"};
    fs::path dir_;
};

TEST_F(DeploymentFetch, AcceptsAndCachesOverHttps) {
    serve(doc(base_.to_json()));
    console::Capture cap;
    auto c = load(dir_, base_);
    EXPECT_EQ(c, base_);
    EXPECT_EQ(*support::read_file(dir_ / "deployment-config.json", 1 << 20), base_.to_json());
    EXPECT_FALSE(fs::exists(dir_ / "deployment-config.tmp"));
    // A successful load logs nothing; only fallbacks do.
    EXPECT_TRUE(cap.lines().empty());
    auto reqs = standin_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/.well-known/parlanto-client.json");
    EXPECT_EQ(reqs[0].header("Cache-Control"), "no-cache");

    // A newer revision with a path below the same origin replaces the cache.
    auto next = with(base_, 3, base_.apiBaseUrl + "/v2");
    serve(doc(next));
    EXPECT_EQ(load(dir_, base_).revision, 3u);
    EXPECT_EQ(*support::read_file(dir_ / "deployment-config.json", 1 << 20), next);
}

TEST_F(DeploymentFetch, FallbacksLogOneLine) {
    struct Case {
        standin::Reply reply;
        std::string message;
    } cases[] = {
        {standin::Reply::text(304, ""), "deployment config HTTP status is not 200"},
        {[] {
             auto r = standin::Reply::text(302, "");
             // The redirect must be reported as a wrong status, not followed.
             r.headers = {{"Location", "/elsewhere"}};
             return r;
         }(),
         "deployment config HTTP status is not 200"},
        {doc(std::string(16385, ' ')), "deployment config exceeds size limit"},
        {[&] {
             auto r = doc(std::string(16385, ' '));
             // A chunked body announces no total length, so the limit has to hold for the bytes
             // that arrive as well.
             r.chunked = true;
             return r;
         }(),
         "deployment config exceeds size limit"},
        {[&] {
             auto d = base_;
             d.revision = 2;
             d.websiteUrl = "https://evil.test";
             return doc(d.to_json());
         }(),
         "deployment config changes fixed identity or rolls back revision"},
        {[] {
             standin::Reply r;
             // Losing the connection before the headers and losing it within the body give
             // different messages, which the last two rows tell apart.
             r.drop = standin::Drop::BeforeHeaders;
             return r;
         }(),
         "deployment config unavailable"},
        {[&] {
             auto r = doc(base_.to_json());
             r.drop = standin::Drop::MidBody;
             return r;
         }(),
         "cannot read deployment config"},
    };
    for (auto& c : cases) {
        serve(c.reply);
        // A fresh capture for each row lets the comparison demand exactly one error line.
        console::Capture cap;
        EXPECT_EQ(load(dir_, base_), base_);
        EXPECT_EQ(cap.lines(console::Stream::Err), std::vector<std::string>{"[deployment-config] " + c.message +
                                                                            "; using validated fallback revision 1"})
            << c.message;
        // Nothing may be cached after a failure. It also keeps the rows independent, since a
        // leftover cache would become the fallback of the next one.
        EXPECT_FALSE(fs::exists(dir_ / "deployment-config.json"));
    }
}

TEST_F(DeploymentFetch, ExactlyTheLimitIsRead) {
    std::string body = base_.to_json();
    // JSON allows white space after the value, so padding reaches the limit exactly without
    // changing the content. Together with the refused 16385-byte bodies this pins down the
    // boundary.
    body += std::string(kMaxDocumentBytes - body.size(), ' ');
    serve(doc(body));
    EXPECT_EQ(load(dir_, base_), base_);
    EXPECT_TRUE(fs::exists(dir_ / "deployment-config.json"));
}

TEST_F(DeploymentFetch, CachedRevisionCannotRollBack) {
    // The cache holds revision 5 while the baseline is still 1. The served revision 4 would pass
    // against the baseline, so its refusal shows that the cache is what counts.
    auto five = with(base_, 5, base_.apiBaseUrl + "/five");
    ASSERT_TRUE(support::write_file(dir_ / "deployment-config.json", five));
    serve(doc(with(base_, 4, base_.apiBaseUrl)));
    console::Capture cap;
    EXPECT_EQ(load(dir_, base_).revision, 5u);
    EXPECT_TRUE(
        cap.contains("[deployment-config] deployment config changes fixed identity or rolls back revision; "
                     "using validated fallback revision 5"));
    // Same revision as the cache but different content.
    serve(doc(with(base_, 5, base_.apiBaseUrl + "/other")));
    cap.clear();
    EXPECT_EQ(load(dir_, base_).apiBaseUrl, base_.apiBaseUrl + "/five");
    EXPECT_TRUE(
        cap.contains("[deployment-config] deployment config changed without a new revision; using "
                     "validated fallback revision 5"));
    // Neither refused document may have touched the cache file.
    EXPECT_EQ(*support::read_file(dir_ / "deployment-config.json", 1 << 20), five);
    // An unreadable cache is ignored silently.
    ASSERT_TRUE(support::write_file(dir_ / "deployment-config.json", "{"));
    EXPECT_EQ(cached_or_embedded(dir_, base_), base_);
}

TEST_F(DeploymentFetch, TimesOutAfterFiveSeconds) {
    auto r = doc(base_.to_json());
    // The server answers only after 6.5 seconds, so a load that waited for it would break the
    // 6.4-second bound below. The gap above five seconds leaves room for a slow machine.
    r.delay_before_headers = std::chrono::milliseconds(6500);
    serve(r);
    console::Capture cap;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(load(dir_, base_), base_);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(6400));
    EXPECT_TRUE(cap.contains("[deployment-config] deployment config unavailable; using validated fallback revision 1"));
}

TEST_F(DeploymentFetch, SlotIsSetOnce) {
    // The slot is shared by the whole process, so this holds only while no earlier test in the
    // same run has called initialize.
    EXPECT_EQ(get_deployment_config(), std::nullopt);
    serve(doc(base_.to_json()));
    auto env = support::env_from({{"PARLANTO_DEV_DEPLOYMENT_BASELINE", base_.to_json()}});
    console::Capture cap;
    initialize(dir_, env);
    // The second call must change nothing, which shows as a single startup line in the log.
    initialize(dir_, env);
    EXPECT_EQ(get_deployment_config(), base_);
    EXPECT_EQ(cap.with_prefix("[deployment-config] startup revision"),
              std::vector<std::string>{"[deployment-config] startup revision 1 selected"});
}
