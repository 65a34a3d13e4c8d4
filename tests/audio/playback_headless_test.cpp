// The audio cache and the local test playback through the running
// application's headless socket, with a shared SimHAL world on the real-time
// clock.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/sim_process.h"
#include "standin.h"
#include "wav_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_test","clientId":"test-client"}})";
}

// The application as a child process; its output is drained into a file.
struct App {
    pid_t pid = -1;
    explicit App(const std::map<std::string, std::string>& env, const fs::path& log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = PARLANTO_EXE;
        char* argv[] = {exe.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~App() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
    }
};

// One connection to the headless socket: requests and answers by id, events
// kept as they arrive.
class Client {
public:
    explicit Client(const fs::path& sock) {
        for (int i = 0; i < 1200 && fd_ < 0; ++i) {
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = s;
            } else {
                ::close(s);
                std::this_thread::sleep_for(25ms);
            }
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    json call(const std::string& cmd, const json& args) {
        const int id = next_++;
        const std::string line = json{{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        EXPECT_EQ(::write(fd_, line.data(), line.size()), ssize_t(line.size()));
        for (;;) {
            auto m = read_message(60s);
            if (!m) return json{{"err", "no answer"}};
            if (m->contains("id") && (*m)["id"] == id) return *m;
        }
    }
    std::optional<json> event(const std::string& name, std::chrono::milliseconds timeout) {
        for (auto it = events_.begin(); it != events_.end(); ++it)
            if ((*it)["event"] == name) {
                json e = *it;
                events_.erase(it);
                return e;
            }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = read_message(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!m) break;
            if (m->contains("event") && (*m)["event"] == name) return m;
        }
        return std::nullopt;
    }

private:
    std::optional<json> read_message(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                auto m = json::parse(buf_.substr(0, nl));
                buf_.erase(0, nl + 1);
                if (m.contains("event")) {
                    events_.push_back(m);
                    return m;
                }
                return m;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char tmp[65536];
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, std::size_t(n));
        }
    }

    int fd_ = -1;
    int next_ = 1;
    std::string buf_;
    std::vector<json> events_;
};

TEST(PlaybackHeadless, CacheCommandsAndALocalTestPlayback) {
    auto standin = parlanto::standin::ServiceStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));

    parlanto::test::TempDir home("playback-headless-");
    for (auto d : {"home", "config", "cache", "data", "run", "world"}) fs::create_directories(home.dir / d);
    fs::permissions(home.dir / "run", fs::perms::owner_all);
    const auto sock = home.dir / "headless.sock";
    std::map<std::string, std::string> env{
        {"HOME", (home.dir / "home").string()},          {"XDG_CONFIG_HOME", (home.dir / "config").string()},
        {"XDG_CACHE_HOME", (home.dir / "cache").string()}, {"XDG_DATA_HOME", (home.dir / "data").string()},
        {"XDG_RUNTIME_DIR", (home.dir / "run").string()},  {"PATH", "/usr/bin:/bin"},
        {"TZ", "UTC"},                                     {"PARLANTO_HEADLESS_SOCKET", sock.string()},
        {"PARLANTO_DEV_DEPLOYMENT_BASELINE", deployment_doc(svc.base_url())},
        {"PARLANTO_SIMHAL_WORLD", (home.dir / "world").string()}};
    const auto log = home.dir / "app.log";
    App app(env, log);
    Client c(sock);
    ASSERT_TRUE(c.connected()) << std::ifstream(log).rdbuf();

    const auto wav = parlanto::audio::test::float_wav(16000, 1, std::vector<float>(3200, 0.25f));
    auto saved = c.call("save_audio_file", {{"wavBase64", parlanto::support::base64_encode(wav)}, {"key", "voice/../x 1"}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const fs::path file = saved["ok"].get<std::string>();
    const fs::path cache = home.dir / "cache" / "com.parlanto.desktop" / "audio";
    EXPECT_EQ(file, cache / "voicex1.wav");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::ofstream(home.dir / "outside.wav") << wav;
    fs::create_symlink(home.dir / "outside.wav", cache / "out.wav");
    const std::string d = cache.string();
    const std::pair<std::string, std::string> reads[] = {
        {d + "/voicex1.WAV", R"({"err":"音频文件路径无效"})"},
        {d + "/voice x1.wav", R"({"err":"音频文件路径无效"})"},
        {(home.dir / "outside.wav").string(), R"({"err":"音频文件不在缓存目录内"})"},
        {d + "/out.wav", R"({"err":"音频文件不在缓存目录内"})"},
        {d + "//voicex1.wav", json{{"ok", parlanto::support::base64_encode(wav)}}.dump()},
    };
    for (const auto& [path, want] : reads) {
        auto r = c.call("read_cached_audio", {{"path", path}});
        r.erase("id");
        EXPECT_EQ(r.dump(), want) << path;
    }
    EXPECT_EQ(c.call("audio_file_exists", {{"path", (home.dir / "outside.wav").string()}})["ok"], false);
    EXPECT_EQ(c.call("audio_file_exists", {{"path", file.string()}})["ok"], true);

    // 0.2 s on the built-in speakers of the shared world.
    auto played = c.call("play_wav_to_device", {{"wavBase64", parlanto::support::base64_encode(wav)}, {"deviceName", nullptr}});
    ASSERT_TRUE(played.contains("ok")) << played.dump() << std::ifstream(log).rdbuf();
    auto done = c.event("playback-done", 10s);
    ASSERT_TRUE(done) << std::ifstream(log).rdbuf();
    EXPECT_EQ((*done)["payload"], (json{{"owner", "debug"}, {"playbackId", played["ok"]}, {"reason", "completed"}}));
    EXPECT_EQ(c.call("get_playback_state", json::object())["err"], "Command get_playback_state not allowed by ACL");
}

}  // namespace
