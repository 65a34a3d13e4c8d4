// The audio cache and the local test playback through the running
// application's headless socket, with a shared SimHAL world on the real-time
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "headless_app.h"
#include "standin.h"
#include "wav_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_test","clientId":"test-client"}})";
}

TEST(PlaybackHeadless, CacheCommandsAndALocalTestPlayback) {
    auto standin = parlanto::standin::ServiceStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    // Registered before the process is spawned, so the document is there whenever the application
    // asks for it.
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));

    parlanto::testing::HeadlessHome home;
    fs::create_directories(home.root() / "world");
    const auto sock = home.root() / "headless.sock";
    auto env = home.env();
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc(svc.base_url());
    env["PARLANTO_SIMHAL_WORLD"] = (home.root() / "world").string();
    auto app = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
    parlanto::testing::HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, app)) << app.err_buf;
    auto call = [&](const char* cmd, const json& args) { return client.call("main", cmd, args, &app, 60s); };

    // 3200 mono samples at 16000 Hz last 0.2 s, short enough to play out in real time further
    // down.
    const auto wav = parlanto::audio::test::float_wav(16000, 1, std::vector<float>(3200, 0.25f));
    // The key is reduced to its permitted characters rather than refused: the slashes, dots and
    // space drop out, and "voice/../x 1" is stored as voicex1.wav.
    auto saved =
        call("save_audio_file", {{"wavBase64", parlanto::support::base64_encode(wav)}, {"key", "voice/../x 1"}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const fs::path file = saved["ok"].get<std::string>();
    const fs::path cache = home.root() / "cache" / "com.parlanto.desktop" / "audio";
    EXPECT_EQ(file, cache / "voicex1.wav");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The link has a valid name and sits directly in the cache, so only following it to its target
    // shows that the file lies outside.
    std::ofstream(home.root() / "outside.wav") << wav;
    fs::create_symlink(home.root() / "outside.wav", cache / "out.wav");
    const std::string d = cache.string();
    // Whole replies are compared as text, which fixes the error code and the order of the fields
    // too. A wrong extension case or a space makes a path invalid, while a doubled slash still
    // reaches the cached file.
    const std::pair<std::string, std::string> reads[] = {
        {d + "/voicex1.WAV", R"({"err":"音频文件路径无效","code":"AUDIO_PATH_INVALID","details":[]})"},
        {d + "/voice x1.wav", R"({"err":"音频文件路径无效","code":"AUDIO_PATH_INVALID","details":[]})"},
        {(home.root() / "outside.wav").string(),
         R"({"err":"音频文件不在缓存目录内","code":"AUDIO_PATH_OUTSIDE_CACHE","details":[]})"},
        {d + "/out.wav", R"({"err":"音频文件不在缓存目录内","code":"AUDIO_PATH_OUTSIDE_CACHE","details":[]})"},
        {d + "//voicex1.wav", json{{"ok", parlanto::support::base64_encode(wav)}}.dump()},
    };
    for (const auto& [path, want] : reads) {
        auto r = call("read_cached_audio", {{"path", path}});
        // The reply's id is no part of the expected text, so it goes before the comparison.
        r.erase("id");
        EXPECT_EQ(r.dump(), want) << path;
    }
    // The file does exist, yet a path outside the cache is answered with false, not with an error.
    EXPECT_EQ(call("audio_file_exists", {{"path", (home.root() / "outside.wav").string()}})["ok"], false);
    EXPECT_EQ(call("audio_file_exists", {{"path", file.string()}})["ok"], true);

    // 0.2 s on the built-in speakers of the shared world.
    auto played =
        call("play_wav_to_device", {{"wavBase64", parlanto::support::base64_encode(wav)}, {"deviceName", nullptr}});
    ASSERT_TRUE(played.contains("ok")) << played.dump() << app.err_buf;
    // This world runs on the real-time clock, so the test waits for the sound to end instead of
    // advancing periods itself.
    auto done = client.wait_event("playback-done", 10s, &app);
    ASSERT_FALSE(done.is_null()) << app.out_buf << app.err_buf;
    // In the record's declared order.
    EXPECT_EQ(done["payload"].dump(),
              (json{{"playbackId", played["ok"]}, {"owner", "debug"}, {"reason", "completed"}}).dump());
    // Other commands pass on this connection, but this one is refused by the access list before it
    // can give a state.
    EXPECT_EQ(call("get_playback_state", json::object())["err"], "Command get_playback_state not allowed by ACL");
}

}  // namespace
