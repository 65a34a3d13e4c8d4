// Diagnostics upload: target validation, and prepared bundles PUT to the
// stand-in's upload target, directly and through the dispatcher.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "diagnostics/bundle.h"
#include "diagnostics/bundle_commands.h"
#include "diagnostics/temp_store.h"
#include "diagnostics/upload.h"
#include "infra/bundle_upload.h"
#include "support/codec.h"
#include "standin.h"
#include "standin_upload.h"

namespace parlanto::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::TempStore;

// An object storage address over HTTPS on the default port. It is accepted even with no service
// address, so the method and header cases can vary one thing at a time.
const std::string kBucket = "https://parlanto-diag.s3.eu-central-1.amazonaws.com/reports/r1.zip";

TEST(UploadTarget, RefusalsAndAcceptances) {
    struct Case {
        std::string url;
        std::string method;
        UploadHeaders headers;
        // The service's base address, or nothing when no deployment is configured.
        std::optional<std::string> api;
        std::string error;  // empty: accepted
    };
    const std::string api = "https://api.parlanto.app";
    // The rows pin the checks and, where two things are wrong, their order. The method ignores
    // case but not a trailing space. User details and a fragment make the URL invalid, even when
    // the user name or the fragment is empty. The host must then be the service's own origin or
    // object storage: a port of 443 equals none for HTTPS, and 8443 is refused for both. An
    // unreadable service address matches nothing. Header names come from a short list or begin
    // with x-amz-, and control characters in a value are refused, except a tab.
    const Case cases[] = {
        {kBucket, "PUT", {}, std::nullopt, ""},
        {kBucket, "put", {}, std::nullopt, ""},
        {kBucket, "pUt", {}, api, ""},
        // The method is checked before the URL.
        {"not a url", "POST", {}, api, "diagnostic upload method must be PUT"},
        {kBucket, "PUT ", {}, api, "diagnostic upload method must be PUT"},
        {"not a url", "PUT", {}, api, "diagnostic upload url is invalid"},
        {"https://user@bucket.s3.amazonaws.com/x", "PUT", {}, api, "diagnostic upload url is invalid"},
        {"https://:pw@bucket.s3.amazonaws.com/x", "PUT", {}, api, "diagnostic upload url is invalid"},
        {kBucket + "#frag", "PUT", {}, api, "diagnostic upload url is invalid"},
        {kBucket + "#", "PUT", {}, api, "diagnostic upload url is invalid"},
        {kBucket + "?X-Amz-Signature=abc&X-Amz-Expires=60", "PUT", {}, api, ""},
        // The service's own origin, with or without an explicit default port.
        {"https://api.parlanto.app/v1/diagnostics/uploads/x", "PUT", {}, api, ""},
        {"https://API.parlanto.app:443/v1/x", "PUT", {}, api, ""},
        {"http://api.parlanto.app/v1/x", "PUT", {}, api, "diagnostic upload host is not allowed"},
        {"https://api.parlanto.app:8443/v1/x", "PUT", {}, api, "diagnostic upload host is not allowed"},
        {"https://api.parlanto.app/v1/x", "PUT", {}, std::nullopt, "diagnostic upload host is not allowed"},
        {"http://127.0.0.1:8080/up", "PUT", {}, std::string("http://127.0.0.1:8080"), ""},
        {"http://127.0.0.1:8081/up",
         "PUT",
         {},
         std::string("http://127.0.0.1:8080"),
         "diagnostic upload host is not allowed"},
        {"https://api.parlanto.app/v1/x", "PUT", {}, std::string("not a url"), "diagnostic upload host is not allowed"},
        // Object storage: HTTPS on the default port only.
        {"http://bucket.s3.amazonaws.com/x", "PUT", {}, api, "diagnostic upload host is not allowed"},
        {"https://bucket.s3.amazonaws.com:8443/x", "PUT", {}, api, "diagnostic upload host is not allowed"},
        {"https://bucket.s3.amazonaws.com:443/x", "PUT", {}, api, ""},
        {"https://evil.example/x", "PUT", {}, api, "diagnostic upload host is not allowed"},
        {"file:///etc/passwd", "PUT", {}, api, "diagnostic upload host is not allowed"},
        // Headers.
        {kBucket,
         "PUT",
         {{"Content-Type", "application/zip"},
          {"X-Diagnostic-Upload-Token", "t"},
          {"x-amz-meta-a", "1"},
          {"X-AMZ-ACL", "private"}},
         api,
         ""},
        {kBucket,
         "PUT",
         {{"Authorization", "Bearer x"}},
         api,
         "diagnostic upload header is not allowed: Authorization"},
        {kBucket, "PUT", {{"content-length", "1"}}, api, "diagnostic upload header is not allowed: content-length"},
        {kBucket, "PUT", {{"", "x"}}, api, "diagnostic upload header is not allowed: "},
        {kBucket, "PUT", {{"x-amz-a b", "x"}}, api, "diagnostic upload header is not allowed: x-amz-a b"},
        {kBucket,
         "PUT",
         {{"x-amz-meta", "a\r\nHost: evil"}},
         api,
         "diagnostic upload header value is not allowed: x-amz-meta"},
        {kBucket,
         "PUT",
         {{"content-type", "a\x01"}},
         api,
         "diagnostic upload header value is not allowed: content-type"},
        {kBucket, "PUT", {{"content-type", "a\tb"}}, api, ""},
    };
    for (const auto& c : cases) {
        auto r = validate_upload_target(c.url, c.method, c.headers, c.api);
        if (c.error.empty()) {
            // error() may be called only on a failed result, so the message is built
            // conditionally.
            EXPECT_TRUE(r) << c.url << " " << c.method << ": " << (r ? "" : r.error());
            if (r) {
                // Accepted headers come back with the same names, letter case and order.
                EXPECT_EQ(r->headers, c.headers);
            }
        } else {
            // An unexpected success is turned into the word "accepted", so the failure output
            // shows both sides as text.
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.url << " " << c.method;
        }
    }
}

TEST(UploadTarget, ObjectStorageHosts) {
    // The host has to end in the storage domain at a label boundary, so neither evilamazonaws.com
    // nor a longer name that merely contains the domain passes. Before that comes a label that is
    // "s3" or begins with "s3-". The dashed regional form needs a bucket in front of it, while the
    // plain s3 host does not. Letter case is ignored.
    const std::pair<std::string, bool> cases[] = {
        {"s3.amazonaws.com", true},
        {"bucket.s3.amazonaws.com", true},
        {"bucket.s3.eu-central-1.amazonaws.com", true},
        {"bucket.s3-eu-west-1.amazonaws.com", true},
        {"BUCKET.S3.AMAZONAWS.COM", true},
        {"s3-eu-west-1.amazonaws.com", false},
        {"amazonaws.com", false},
        {"bucket.amazonaws.com", false},
        {"bucket.s3.amazonaws.com.evil.net", false},
        {"bucket.s3.evilamazonaws.com", false},
        {"s3.example.com", false},
        {"", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(is_s3_host(host), ok) << host;
    // The second argument replaces the default storage domain, and the same label rule applies to
    // it.
    EXPECT_TRUE(is_s3_host("b.s3.storage.test", "storage.test"));
}

// Two addresses share an origin when scheme, host and port agree. Path, query and user details
// play no part, and a port left out counts as the scheme's default, so 443 matches here and 444
// does not.
TEST(UploadTarget, SameOrigin) {
    auto u = support::parse_url("https://api.parlanto.app/a?b").value();
    EXPECT_TRUE(same_origin(u, "https://api.parlanto.app"));
    EXPECT_TRUE(same_origin(u, "https://user:pw@api.parlanto.app:443/other"));
    EXPECT_FALSE(same_origin(u, "http://api.parlanto.app"));
    EXPECT_FALSE(same_origin(u, "https://api.parlanto.app:444"));
    EXPECT_FALSE(same_origin(u, "https://parlanto.app"));
    // Text that cannot be parsed has no origin, so the answer is false and not an error.
    EXPECT_FALSE(same_origin(u, "::"));
    // A scheme with no known default port still compares by its explicit one.
    auto opaque = support::parse_url("foo://x:5/p").value();
    EXPECT_TRUE(same_origin(opaque, "foo://x:5/q"));
}

// A diagnostics store with a prepared bundle and a stand-in upload target.
class UploadTest : public ::testing::Test {
protected:
    // The order matters: the log has to be in place before the bundle is prepared from it, and the
    // server has to run before options or target_url is called, as both read its address.
    void SetUp() override {
        state_.emplace(store_.start());
        // Replaces the log of the start with one known line.
        store_.write("events.ndjson", "{\"eventType\":\"client_session_started\"}\n");
        auto b = prepare_upload_bundle(*state_);
        ASSERT_TRUE(b) << b.error();
        bundle_ = *b;
        auto s = standin::ServiceStandin::start();
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
    }

    UploadOptions options() const {
        UploadOptions o;
        // The test server's address doubles as the service address. It uses plain HTTP on a
        // loopback port, so it is allowed only as the service's own origin.
        o.api_base_url = standin_->base_url();
        o.timeout = 10s;
        // The transport is passed in as an option, so the diagnostics code does not create its own
        // HTTP client.
        o.sender = infra::bundle_upload_sender();
        return o;
    }
    std::string target_url(std::string_view query = "") const {
        return standin_->base_url() + std::string(standin::kUploadTargetPath) + std::string(query);
    }

    // Runs the asynchronous upload to its end on the test thread, so a test can check the server's
    // records straight after it. The method comes last because nearly all calls use the default.
    Status upload(std::string bundle_id, std::string url, UploadHeaders headers, UploadOptions o,
                  std::string method = "PUT") {
        return rt_.block_on(upload_bundle(*state_, std::move(bundle_id), std::move(url), std::move(method),
                                          std::move(headers), std::move(o)));
    }

    // Declared first, so it is destroyed last, after the server and the state that the uploads
    // used.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    TempStore store_;
    // Optional because the state is started in SetUp, after the store exists.
    std::optional<DiagnosticsState> state_;
    DiagnosticUploadBundle bundle_;
    std::unique_ptr<standin::ServiceStandin> standin_;
};

TEST_F(UploadTest, DeliversTheBundleWithItsHeaders) {
    standin::add_upload_target(*standin_, {.required_token = "tok-123"});
    // Mixed letter case on purpose: names are matched without regard to case on both sides.
    UploadHeaders headers = {
        {"Content-Type", "application/zip"}, {"x-diagnostic-upload-token", "tok-123"}, {"X-Amz-Meta-Report", "r1"}};
    // The query holds an escaped slash. The signature covers the query as it was written, so
    // decoding or re-encoding it on the way would make a real storage service refuse the upload.
    auto s = upload(bundle_.bundleId, target_url("?X-Amz-Signature=sig%2Fx&a=1"), headers, options());
    ASSERT_TRUE(s) << s.error();

    auto got = standin::upload_requests(*standin_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].query, "X-Amz-Signature=sig%2Fx&a=1");
    // The hash and the size were computed when the bundle was prepared, so a match shows that the
    // file arrived whole and unchanged.
    EXPECT_EQ(support::sha256_hex(got[0].body), bundle_.bundleSha256);
    EXPECT_EQ(got[0].body.size(), bundle_.bundleSizeBytes);
    // A fixed length has to be announced. A chunked body would carry no such header.
    EXPECT_EQ(got[0].header("content-length"), std::to_string(bundle_.bundleSizeBytes));
    EXPECT_EQ(got[0].header("content-type"), "application/zip");
    EXPECT_EQ(got[0].header("x-amz-meta-report"), "r1");
    // The client must not add credentials of its own to a request that may go to another host.
    EXPECT_FALSE(got[0].header("authorization"));

    // The bundle stays registered: a second upload works too.
    ASSERT_TRUE(upload(bundle_.bundleId, target_url(), headers, options()));
    EXPECT_EQ(standin::upload_requests(*standin_).size(), 2u);
}

TEST_F(UploadTest, StatusOutcomes) {
    // Any 2xx status counts as success, here 204 with no body.
    standin::add_upload_target(*standin_, {.status = 204});
    EXPECT_TRUE(upload(bundle_.bundleId, target_url(), {}, options()));

    // Registering the same path again replaces the earlier answer, so this upload meets the token
    // check.
    standin::add_upload_target(*standin_, {.required_token = "right"});
    EXPECT_EQ(upload(bundle_.bundleId, target_url(), {{"x-diagnostic-upload-token", "wrong"}}, options()).error(),
              "diagnostic bundle upload failed with HTTP 403");

    // Redirects are not followed.
    standin::Reply moved;
    // 307 keeps the method and the body, so a client that followed it would send the whole bundle
    // to the new address.
    moved.status = 307;
    moved.headers = {{"Location", standin_->base_url() + "/elsewhere"}};
    standin_->on("PUT", std::string(standin::kUploadTargetPath), moved);
    EXPECT_EQ(upload(bundle_.bundleId, target_url(), {}, options()).error(),
              "diagnostic bundle upload failed with HTTP 307");
    // The error text alone would not prove that no second request went out, so the server's full
    // record is searched.
    for (auto& r : standin_->requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST_F(UploadTest, ValidationComesFirstAndLookupSecond) {
    standin::add_upload_target(*standin_);
    // Both the method and the bundle id are wrong, and the error names the method. That shows the
    // target is checked before the bundle is looked up.
    EXPECT_EQ(upload("bundle_unknown", target_url(), {}, options(), "POST").error(),
              "diagnostic upload method must be PUT");
    EXPECT_EQ(upload("bundle_unknown", target_url(), {{"Authorization", "x"}}, options()).error(),
              "diagnostic upload header is not allowed: Authorization");
    // Without a resolved deployment configuration only object storage passes.
    UploadOptions no_api = options();
    no_api.api_base_url.reset();
    // The bundle exists here, so the refusal can only come from the host check.
    EXPECT_EQ(upload(bundle_.bundleId, target_url(), {}, no_api).error(), "diagnostic upload host is not allowed");
    // The target is valid this time, so the call gets as far as the lookup.
    EXPECT_EQ(upload("bundle_unknown", target_url(), {}, options()).error(), "diagnostic upload bundle was not found");

    // Deleting also ends the registration: the id that worked a moment ago is now unknown.
    ASSERT_TRUE(delete_upload_bundle(*state_, bundle_.bundleId));
    EXPECT_EQ(upload(bundle_.bundleId, target_url(), {}, options()).error(), "diagnostic upload bundle was not found");
    // None of the refused calls may have opened a request, whatever error they returned.
    EXPECT_TRUE(standin::upload_requests(*standin_).empty());
}

TEST_F(UploadTest, MissingFileAndTransportFailuresKeepTheSignedUrlOut) {
    // The registered file vanished.
    std::filesystem::remove(*upload_bundle_path(*state_, bundle_.bundleId));
    standin::add_upload_target(*standin_);
    EXPECT_EQ(upload(bundle_.bundleId, target_url(), {}, options()).error(),
              "open diagnostic upload bundle: No such file or directory");

    // A new bundle is needed, as the first one no longer has a file.
    auto again = prepare_upload_bundle(*state_);
    ASSERT_TRUE(again);
    // A dropped connection and an unreachable port.
    standin::Reply drop;
    // The server closes the connection before it answers, so the failure comes from the transport
    // and not from a status.
    drop.drop = standin::Drop::BeforeHeaders;
    standin_->on("PUT", std::string(standin::kUploadTargetPath), drop);
    // A signed URL grants access to whoever holds it. HTTP libraries often put the URL in their
    // error text, so the query and the path are searched for in the message.
    const std::string query = "?X-Amz-Credential=AKIA%2Fsecret&X-Amz-Signature=deadbeefcafe";
    auto dropped = upload(again->bundleId, target_url(query), {}, options());
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().starts_with("send diagnostic bundle: ")) << dropped.error();
    EXPECT_EQ(dropped.error().find("deadbeefcafe"), std::string::npos) << dropped.error();
    EXPECT_EQ(dropped.error().find(std::string(standin::kUploadTargetPath)), std::string::npos);

    // The port and the options are read before the server is destroyed, because both come from it.
    // Afterwards nothing listens on that port and the connection is refused.
    auto port = standin_->port();
    UploadOptions o = options();
    standin_.reset();
    auto closed = upload(again->bundleId, fmt::format("http://127.0.0.1:{}/up{}", port, query), {}, o);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("send diagnostic bundle: ")) << closed.error();
    EXPECT_EQ(closed.error().find("secret"), std::string::npos) << closed.error();
    EXPECT_EQ(closed.error().find("/up"), std::string::npos) << closed.error();
}

TEST_F(UploadTest, OverHttps) {
    // A second server with its own certificate authority, beside the plain one of the fixture. The
    // client finds that authority through SSL_CERT_FILE, which is set only around this one upload
    // so that other tests keep the system's certificates.
    auto tls = standin::ServiceStandin::start({.tls = true});
    ASSERT_TRUE(tls) << tls.error();
    standin::add_upload_target(**tls);
    ::setenv("SSL_CERT_FILE", (*tls)->ca_file().c_str(), 1);
    UploadOptions o = options();
    // The service address has to move to the TLS server as well, or its origin would not match and
    // the upload would be refused before a connection is made.
    o.api_base_url = (*tls)->base_url();
    auto s = upload(bundle_.bundleId, (*tls)->base_url() + std::string(standin::kUploadTargetPath), {}, o);
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(s) << s.error();
    auto got = standin::upload_requests(**tls);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(support::sha256_hex(got[0].body), bundle_.bundleSha256);
}

// The four commands through the dispatcher, as the web UI calls them.
class BundleCommandsTest : public ::testing::Test {
protected:
    // Wires the commands as the application does: bind the handlers, register the state type under
    // its name, then hand the dispatcher and the state object to the app. A command gets its state
    // from the app, so the state has to be managed before the first call.
    BundleCommandsTest() : dispatcher_(std::make_shared<commands::Dispatcher>(rt_)) {
        // No service address is set here, which the refused upload below relies on.
        UploadOptions o;
        o.timeout = 10s;
        bind_bundle_commands(*dispatcher_, {}, o);
        dispatcher_->register_state<DiagnosticsState>("DiagnosticsState");
        app_.set_command_handler(dispatcher_);
        app_.manage(std::make_shared<DiagnosticsState>(store_.start()));
    }

    // Sends one command as the main window would and waits for its answer. The flag in the pair
    // tells success from failure, and the value is the result or the error text.
    std::pair<bool, commands::Json> call(const std::string& cmd, commands::Json args = commands::Json::object()) {
        // The callback may run on another thread and owns a share of the promise, so the promise
        // lives until the answer is set.
        auto done = std::make_shared<std::promise<std::pair<bool, commands::Json>>>();
        auto fut = done->get_future();
        app_.invoke("main", cmd, std::move(args), true, platform::shell::Resolver([done](bool ok, commands::Json v) {
                        done->set_value({ok, std::move(v)});
                    }));
        // Twice the upload timeout, so a slow upload ends with its own error before this wait
        // gives up.
        EXPECT_EQ(fut.wait_for(20s), std::future_status::ready) << cmd;
        return fut.get();
    }

    // The dispatcher keeps using the runtime it was built with, so the runtime is declared first
    // and destroyed last.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    TempStore store_;
    platform::shell::App app_;
    std::shared_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(BundleCommandsTest, ExportPrepareUploadDelete) {
    for (const char* name : {"export_diagnostic_bundle", "prepare_diagnostic_upload_bundle",
                             "delete_diagnostic_upload_bundle", "upload_diagnostic_bundle"})
        EXPECT_TRUE(dispatcher_->is_bound(name)) << name;

    auto path = store_.root() / "Parlanto-diagnostics-2026-12-17.zip";
    auto exported = call("export_diagnostic_bundle", {{"path", path.string()}});
    EXPECT_TRUE(exported.first) << exported.second;
    // Export has nothing to return, so success is a JSON null.
    EXPECT_EQ(exported.second, nullptr);
    EXPECT_TRUE(std::filesystem::exists(path));
    // The ending is checked on the given path, so nothing is written under this name.
    EXPECT_EQ(call("export_diagnostic_bundle", {{"path", "x.zip"}}).second,
              "diagnostic bundle must be exported to a .zip file");

    auto prepared = call("prepare_diagnostic_upload_bundle");
    ASSERT_TRUE(prepared.first) << prepared.second;
    // The id is all the caller needs for the later steps. The path stays on this side.
    std::string id = prepared.second["bundleId"];
    EXPECT_EQ(prepared.second.size(), 7u);
    // The reported size is compared with the file on disk, which is named after the id. This ties
    // the answer to the real file in the upload folder.
    EXPECT_EQ(prepared.second["bundleSizeBytes"].get<std::uint64_t>(),
              std::filesystem::file_size(store_.dir() / "pending-uploads" / (id + ".zip")));

    // No deployment configuration resolved in this process: the loopback
    // service is not an allowed target.
    auto refused = call(
        "upload_diagnostic_bundle",
        {{"bundleId", id}, {"url", "http://127.0.0.1:9/up"}, {"method", "PUT"}, {"headers", commands::Json::object()}});
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, "diagnostic upload host is not allowed");

    auto deleted = call("delete_diagnostic_upload_bundle", {{"bundleId", id}});
    EXPECT_TRUE(deleted.first) << deleted.second;
    // The second delete fails with the lookup error, which shows that the first one removed the
    // registration.
    EXPECT_EQ(call("delete_diagnostic_upload_bundle", {{"bundleId", id}}).second,
              "diagnostic upload bundle was not found");
}

}  // namespace
}  // namespace parlanto::diagnostics
