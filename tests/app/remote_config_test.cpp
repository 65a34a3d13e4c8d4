/*
 * Tests how the client configuration is chosen at start and refreshed from a server. Loading
 * weighs a cached client-config.json against the document built into the program and falls back to
 * the latter when the cache is absent, older or unreadable. Fetching asks a test service for a
 * document and, once it parses, writes it to that same cache file, so a fetch reaches the program
 * through a later load. The fetch tests share a fixture that owns the service and a temporary
 * directory, and small blocking helpers drive the coroutines to their end.
 */
#include "app/remote_config.h"
#include "standin.h"
#include "support/console.h"
#include "support/files.h"
#include "support/temp_files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace parlanto;
using app::ClientConfig;
namespace fs = std::filesystem;

namespace {

// Drives a coroutine to its end on a private io_context and returns its value. An exception from
// the coroutine is rethrown in the completion handler and leaves through io.run(), so `out` is
// read only after a normal completion.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    return std::move(*out);
}

// A coroutine without a value completes with the exception pointer alone, and std::optional<void>
// cannot exist, so the template's body does not fit. Overload resolution prefers this non-template
// for awaitable<void>.
void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}
}  // namespace

TEST(RemoteConfig, BuiltinDocument) {
    auto c = ClientConfig::builtin();
    EXPECT_EQ(c.version, 4u);
    // The built-in document says 100, while a cache that omits the field gives 50 in LoadTable;
    // that difference tells the two sources apart there.
    EXPECT_EQ(c.vad.hangover_frames, 100u);
    EXPECT_FLOAT_EQ(c.vad.rms_threshold, 0.001f);
    EXPECT_EQ(c.channels.audio_tx_asr, 4096u);
    EXPECT_EQ(c.capture.max_rate, 48000u);
    EXPECT_FALSE(c.remote_config_url);
}

TEST(RemoteConfig, LoadTable) {
    // A cache that parses is used when its version is at least the built-in 4: 5 and 4 are taken,
    // 3 is not. Fields it omits take the field defaults (hangover 50), not the built-in document's
    // values (100). The unknown key `surprise` is ignored, but a null struct, a repeated key or a
    // capacity of 0 rejects the whole cache.
    struct Case {
        const char* cache;  // nullptr: no file
        std::uint64_t version;
        std::uint64_t hangover;
        std::uint64_t tts_tx;
        const char* line;
        console::Stream stream;
    } cases[] = {
        {nullptr, 4, 100, 8, "[remote_config] 无本地缓存，使用内嵌默认值 v4", console::Stream::Out},
        {R"({"version":5})", 5, 50, 8, "[remote_config] 使用本地缓存 v5 (cache=DIR/client-config.json)",
         console::Stream::Out},
        {R"({"version":3})", 4, 100, 8, "[remote_config] 本地缓存 v3 低于内嵌 v4，使用内嵌默认值",
         console::Stream::Out},
        {R"({"version":4,"channels":{"tts_tx":16},"surprise":true})", 4, 50, 16,
         "[remote_config] 使用本地缓存 v4 (cache=DIR/client-config.json)", console::Stream::Out},
        {R"({"version":6,"vad":null})", 4, 100, 8,
         "[remote_config] 本地缓存解析失败: invalid type: null, expected struct VadConfig，使用内嵌默认值",
         console::Stream::Err},
        {R"({"version":6,"version":7})", 4, 100, 8,
         "[remote_config] 本地缓存解析失败: duplicate field `version`，使用内嵌默认值", console::Stream::Err},
        {R"({"version":6,"channels":{"result_tx":0}})", 4, 100, 8,
         "[remote_config] 本地缓存解析失败: invalid value: integer `0`, expected a queue capacity from 1 to "
         "65536，使用内嵌默认值",
         console::Stream::Err},
        {"{\"version\":6,\"x\":\"\xff\"}", 4, 100, 8,
         "[remote_config] 读取本地缓存失败: stream did not contain valid UTF-8，使用内嵌默认值", console::Stream::Err},
    };
    for (auto& c : cases) {
        const test::TempDir tmp("parlanto-rc-");
        const fs::path& dir = tmp.path();
        if (c.cache) {
            ASSERT_TRUE(support::write_file(dir / "client-config.json", c.cache));
        }
        // Made anew for each case, so the comparison below requires exactly one line on the
        // expected stream.
        console::Capture cap;
        auto cfg = ClientConfig::load(dir);
        EXPECT_EQ(cfg.version, c.version) << c.line;
        EXPECT_EQ(cfg.vad.hangover_frames, c.hangover) << c.line;
        EXPECT_EQ(cfg.channels.tts_tx, c.tts_tx) << c.line;
        std::string expected = c.line;
        if (auto p = expected.find("DIR"); p != std::string::npos) {
            expected.replace(p, 3, dir.string());
        }
        EXPECT_EQ(cap.lines(c.stream), std::vector<std::string>{expected});
    }
    // With no directory at all the built-in document is used silently, unlike a directory without
    // the file, which prints a line.
    console::Capture cap;
    EXPECT_EQ(ClientConfig::load(std::nullopt).vad.hangover_frames, 100u);
    EXPECT_TRUE(cap.lines().empty());
}

class RemoteFetch : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = standin::start_trusted();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use standin_
        // without a null check.
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        // Only named here, not created: a fetch that saves must create the directory itself.
        dir_ = tmp_.path() / "nested";
    }
    // OpenSSL can take its certificate file from this variable; clearing it keeps a value set
    // during one test from reaching later ones in the process.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    std::string url() const { return standin_->base_url() + "/client-config"; }
    std::unique_ptr<standin::ServiceStandin> standin_;
    test::TempDir tmp_{"parlanto-rc-"};
    fs::path dir_;
};

TEST_F(RemoteFetch, CachesTheTextAsSent) {
    // The uneven spacing would be lost if the cache were written from the parsed config rather
    // than from the body.
    std::string text = "{ \"version\": 9, \"channels\": {\"tts_tx\": 12} }";
    standin_->on("GET", "/client-config", standin::Reply::text(200, text, "application/json"));
    console::Capture cap;
    run(app::remote_config::background_fetch(url(), dir_));
    EXPECT_EQ(*support::read_file(dir_ / "client-config.json", 1 << 20), text);
    auto path = (dir_ / "client-config.json").string();
    EXPECT_EQ(cap.lines(console::Stream::Out),
              (std::vector<std::string>{"[remote_config] 后台拉取远端配置...", "[remote_config] 从远端拉取: " + url(),
                                        "[remote_config] 远端配置 v9 已缓存到 " + path,
                                        "[remote_config] 远端配置 v9 拉取成功"}));
    EXPECT_EQ(standin_->requests().at(0).header("Cache-Control"), "no-cache");
    // The next start uses it.
    cap.clear();
    // Version 9 beats the built-in 4, and 12 must come from the fetched text because the default
    // is 8.
    EXPECT_EQ(ClientConfig::load(dir_).channels.tts_tx, 12u);
}

TEST_F(RemoteFetch, FailuresLeaveTheCache) {
    ASSERT_TRUE(support::ensure_dir(dir_));
    ASSERT_TRUE(support::write_file(dir_ / "client-config.json", R"({"version":5})"));
    // Two replies fail on their status, 304 included, and two arrive with 200 but fail in parsing,
    // so parsing has to come before the cache file is replaced.
    struct Case {
        standin::Reply reply;
        std::string message;
    } cases[] = {
        {standin::Reply::text(304, ""), "远端返回 304 Not Modified"},
        {standin::Reply::text(500, "boom"), "远端返回 500 Internal Server Error"},
        {standin::Reply::text(200, R"({"vad":null})"),
         "远端配置解析失败: invalid type: null, expected struct VadConfig"},
        {standin::Reply::text(200, R"({"channels":{"audio_tx_asr":70000}})"),
         "远端配置解析失败: invalid value: integer `70000`, expected a queue capacity from 1 to 65536"},
    };
    for (auto& c : cases) {
        standin_->on("GET", "/client-config", c.reply);
        console::Capture cap;
        run(app::remote_config::background_fetch(url(), dir_));
        EXPECT_EQ(cap.lines(console::Stream::Err),
                  std::vector<std::string>{"[remote_config] 远端拉取失败（使用本地配置）: " + c.message});
        EXPECT_EQ(*support::read_file(dir_ / "client-config.json", 1 << 20), R"({"version":5})");
    }
}

TEST_F(RemoteFetch, FollowsRedirectsAndDecodesCharset) {
    auto moved = standin::Reply::text(302, "");
    moved.headers = {{"Location", "/v2/client-config"}};
    standin_->on("GET", "/client-config", moved);
    // "é" in ISO-8859-1 inside an ignored key.
    standin_->on(
        "GET", "/v2/client-config",
        standin::Reply::text(200, "{\"version\":7,\"note\":\"caf\xe9\"}", "application/json; charset=ISO-8859-1"));
    auto r = run(ClientConfig::fetch_and_save(url(), dir_));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, 7u);
    // The byte E9 becomes the UTF-8 pair C3 A9. The cache must hold UTF-8 whatever charset the
    // server used, because load refuses other bytes, as the last case of LoadTable shows.
    EXPECT_EQ(*support::read_file(dir_ / "client-config.json", 1 << 20), "{\"version\":7,\"note\":\"caf\xc3\xa9\"}");
}

TEST_F(RemoteFetch, BlankAddressStartsNothing) {
    console::Capture cap;
    run(app::remote_config::background_fetch("   ", dir_));
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(standin_->requests().empty());
}

TEST(RemoteConfigSlot, InitOnce) {
    ClientConfig a;
    a.version = 11;
    ClientConfig b;
    b.version = 12;
    // The first init wins and the second is ignored. The slot outlives this test, so an earlier
    // init elsewhere in the same process would change what get() returns here.
    app::remote_config::init(a);
    app::remote_config::init(b);
    EXPECT_EQ(app::remote_config::get().version, 11u);
}
