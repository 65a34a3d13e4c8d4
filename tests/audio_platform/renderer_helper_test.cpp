// The built executable as a renderer helper child process, with this test
// acting as the application: private sockets, a real-time shared world, and
// a private tap on the helper to hear what it played.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/sim_process.h"
#include "audio_platform/macos/process_tap_shim.h"
#include "audio_platform/macos/renderer_protocol.h"
#include "platform/simhal/simhal.h"
#include "support/fd.h"

extern char** environ;

namespace parlanto::audio_platform::macos::renderer {
namespace {

namespace hal = platform::simhal;
namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string helper_binary() {
    const char* bin = std::getenv("PARLANTO_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/parlanto";
}

int listen_at(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::chmod(path.c_str(), 0600);
    return fd;
}

// Accepts within 10 s; -1 otherwise.
int accept_within(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The helper child: standard output and error on one pipe, read by a thread.
struct Helper {
    pid_t pid = -1;
    int out = -1;
    std::thread reader;
    std::mutex mu;
    std::string text;

    Helper(const std::vector<std::string>& args, const fs::path& world) {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind(std::string(hal::kWorldEnv) + "=", 0) != 0) env.push_back(*e);
        env.push_back(std::string(hal::kWorldEnv) + "=" + world.string());
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        out = p[0];
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(out, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mu);
                text.append(buf, std::size_t(n));
            }
        });
    }
    ~Helper() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        reader.join();
        ::close(out);
    }
    // Exit code within 10 s (-1 on a signal or time-out).
    int wait_exit() {
        for (int i = 0; i < 1000; ++i) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Waits up to 10 s for `text` in what the helper has printed so far.
    bool printed(std::string_view what) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mu);
                if (text.find(what) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string output() {
        reader.join();
        reader = std::thread([] {});
        std::lock_guard lock(mu);
        return text;
    }
};

struct HelperTest : ::testing::Test {
    parlanto::test::TempDir world_dir{"renderer-world-"};
    parlanto::test::TempDir sock_dir{"renderer-ipc-"};
    std::shared_ptr<hal::World> world;
    std::optional<hal::ScopedWorld> scoped;
    int control_listener = -1, audio_listener = -1;
    int control = -1, audio = -1;

    void SetUp() override {
        world = parlanto::test::open_world(world_dir.dir, hal::ClockMode::RealTime);
        ASSERT_TRUE(world);
        scoped.emplace(world);
        ::chmod(sock_dir.dir.c_str(), 0700);
        control_listener = listen_at(sock_dir.dir / "control.sock");
        audio_listener = listen_at(sock_dir.dir / "audio.sock");
    }
    void TearDown() override {
        for (int fd : {control, audio, control_listener, audio_listener})
            if (fd >= 0) ::close(fd);
        scoped.reset();
    }

    std::unique_ptr<Helper> spawn(std::vector<std::string> extra = {}, std::vector<std::string> prefix = {}) {
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {helper_binary(), "--parlanto-renderer", (sock_dir.dir / "control.sock").string(),
                                 (sock_dir.dir / "audio.sock").string(), kToken});
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Helper>(args, world_dir.dir);
    }

    // Accepts both channels and answers the helper's authentication. After a
    // wrong control token the helper ends, so it may be gone before the audio
    // channel's exchange: that exchange is then allowed to fail.
    void handshake(const std::string& control_token = kToken, const std::string& audio_token = kToken) {
        control = accept_within(control_listener);
        ASSERT_GE(control, 0);
        audio = accept_within(audio_listener);
        ASSERT_GE(audio, 0);
        for (auto [fd, answer] : {std::pair{control, control_token}, std::pair{audio, audio_token}}) {
            if (fd == audio && control_token != kToken) {
                if (read_ipc_line(fd)) (void)write_command(fd, command::Authenticate{answer});
                break;
            }
            auto line = read_ipc_line(fd);
            ASSERT_TRUE(line) << line.error();
            auto cmd = parse_command(*line);
            ASSERT_TRUE(cmd);
            ASSERT_EQ(std::get<command::Authenticate>(*cmd).token, kToken);
            ASSERT_TRUE(write_command(fd, command::Authenticate{answer}));
        }
    }
    std::optional<RendererEvent> event() {
        auto line = read_ipc_line(control);
        if (!line) return std::nullopt;
        auto e = parse_event(*line);
        EXPECT_TRUE(e) << *line;
        return e ? std::optional(*e) : std::nullopt;
    }
    // Events up to (and including) the first of type `until`.
    std::vector<RendererEvent> events_until(std::string_view until) {
        std::vector<RendererEvent> out;
        while (auto e = event()) {
            out.push_back(*e);
            if (type_name(*e) == until) break;
        }
        return out;
    }
    // Both "authenticated" and "ready", in either order.
    void ready() {
        bool authenticated = false, is_ready = false;
        while (!(authenticated && is_ready)) {
            auto e = event();
            ASSERT_TRUE(e) << "the helper did not get ready";
            authenticated |= std::holds_alternative<event::Authenticated>(*e);
            is_ready |= std::holds_alternative<event::Ready>(*e);
        }
    }
};

struct Recorder {
    std::vector<float> samples = std::vector<float>(48000 * 2 * 8);
    std::atomic<std::size_t> n{0};
    static void on_pcm(const float* data, std::size_t count, std::uint32_t, std::uint32_t, void* ctx) {
        auto* r = static_cast<Recorder*>(ctx);
        std::size_t at = r->n.load();
        std::size_t k = std::min(count, r->samples.size() - at);
        std::memcpy(r->samples.data() + at, data, k * sizeof(float));
        r->n.store(at + k);
    }
};

TEST_F(HelperTest, StreamsASineAndShutsDownCleanly) {
    auto helper = spawn();
    handshake();
    ready();
    ASSERT_TRUE(write_command(control, command::Heartbeat{}));
    EXPECT_EQ(type_name(*event()), "heartbeat");

    // Hear the helper through a private tap on its process.
    ObjectID object = 0;
    for (int i = 0; i < 200 && !object; ++i) {
        auto list = hal::get_ids(hal::kSystemObject, {hal::sel::kProcessObjectList});
        for (auto o : list.value) {
            auto p = hal::get_u32(o, {hal::sel::kProcessPID});
            if (p.ok() && pid_t(p.value) == helper->pid) object = o;
        }
        if (!object) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(object, 0u);
    Recorder rec;
    std::uint32_t rate = 0, channels = 0;
    vp_tap_session* tap = nullptr;
    char error[256] = {0};
    ASSERT_EQ(vp_start_private_process_tap(&object, 1, "renderer-test", &Recorder::on_pcm, &rec, &rate, &channels, &tap,
                                           error, sizeof error),
              0)
        << error;
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(channels, 2u);
    // The tap's clock runs once it has delivered its first period (the
    // helper's idle output: silence); from then on it hears every period,
    // late on a loaded machine but in order. The tone goes out after that.
    for (int i = 0; i < 1000 && rec.n.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(rec.n.load(), 0u) << "the tap delivered nothing in 10 s";

    // 1 s of 440 Hz at 24 kHz mono in 4096-sample chunks, then an empty final chunk.
    std::vector<float> sine(24000);
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = float(0.5 * std::sin(2 * M_PI * 440.0 * double(i) / 24000));
    std::uint64_t seq = 0;
    for (std::size_t at = 0; at < sine.size(); at += 4096) {
        std::span<const float> part(sine.data() + at, std::min<std::size_t>(4096, sine.size() - at));
        ASSERT_TRUE(send_stream_audio(audio, 1, 24000, 1, part, seq++, false));
    }
    ASSERT_TRUE(send_stream_audio(audio, 1, 24000, 1, {}, seq, true));

    auto evs = events_until("completed");
    std::vector<std::string> types;
    for (auto& e : evs) types.emplace_back(type_name(e));
    EXPECT_EQ(types, (std::vector<std::string>{"started", "bufferStats", "completed"}));
    ASSERT_EQ(evs.size(), 3u);
    auto stats = std::get<event::BufferStats>(evs[1]);
    EXPECT_EQ(stats.playback_id, 1u);
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(std::get<event::Completed>(evs[2]).playback_id, 1u);
    EXPECT_EQ(std::get<event::Started>(evs[0]).playback_id, 1u);

    // The tap hears the helper a little later (later still on a loaded
    // machine): until it has heard the tone and 100 ms after it.
    auto heard_all = [&] {
        const std::size_t got = rec.n.load();
        std::size_t first = 0;
        while (first < got && rec.samples[first] == 0.0f) ++first;
        return first >= 4 && got >= first - 4 + 96000 + 9600;
    };
    for (int i = 0; i < 1000 && !heard_all(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vp_stop_process_tap(tap);
    // Every source sample four times (twice in time, once per channel), 48,000 frames.
    const std::size_t got = rec.n.load();
    std::size_t first = 0;
    while (first < got && rec.samples[first] == 0.0f) ++first;
    ASSERT_GE(first, 4u);
    const std::size_t start = first - 4;  // the sine's first value is 0
    ASSERT_LE(start + 96000, got);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < 96000; ++i)
        if (rec.samples[start + i] != sine[i / 4]) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
    for (std::size_t i = start + 96000; i < std::min(got, start + 96000 + 9600); ++i)
        ASSERT_EQ(rec.samples[i], 0.0f) << "audio after the end at " << i;

    ASSERT_TRUE(write_command(control, command::Shutdown{}));
    EXPECT_EQ(helper->wait_exit(), 0);
    auto out = helper->output();
    EXPECT_NE(out.find("[renderer] helper cleanup complete"), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
}

TEST_F(HelperTest, WrongControlTokenEndsTheHelper) {
    auto helper = spawn();
    std::string wrong(kToken);
    wrong[0] = 'F';
    handshake(wrong);
    EXPECT_EQ(helper->wait_exit(), 1);
    auto out = helper->output();
    EXPECT_NE(out.find("[renderer:control] parent authentication failed"), std::string::npos);
    EXPECT_NE(out.find("[renderer] renderer control authentication failed"), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
}

TEST_F(HelperTest, WrongAudioTokenOnlyStopsTheAudioReader) {
    auto helper = spawn();
    handshake(kToken, "nope");
    auto evs = events_until("error");
    ASSERT_FALSE(evs.empty());
    auto e = std::get<event::Error>(evs.back());
    EXPECT_FALSE(e.playback_id);
    EXPECT_EQ(e.message, "renderer audio authentication failed");
    ASSERT_TRUE(write_command(control, command::Heartbeat{}));
    EXPECT_EQ(type_name(events_until("heartbeat").back()), "heartbeat");
    ASSERT_TRUE(write_command(control, command::Shutdown{}));
    EXPECT_EQ(helper->wait_exit(), 0);
}

TEST_F(HelperTest, BadInputRows) {
    auto helper = spawn({"\"No Such Device\""});
    handshake();
    ready();
    // Chunks 0, 1, 3.
    const std::vector<float> some(64, 0.1f);
    ASSERT_TRUE(send_stream_audio(audio, 1, 48000, 2, some, 0, false));
    ASSERT_TRUE(send_stream_audio(audio, 1, 48000, 2, some, 1, false));
    ASSERT_TRUE(send_stream_audio(audio, 1, 48000, 2, some, 3, false));
    auto evs = events_until("error");
    EXPECT_EQ(std::get<event::Error>(evs.back()).message, "renderer stream sequence mismatch");
    EXPECT_EQ(std::get<event::Error>(evs.back()).playback_id, 1u);
    // Stop 9, then a stream 9: nothing starts.
    // Control and audio are two sockets: the stop is taken once the control
    // channel has answered the heartbeat sent after it.
    ASSERT_TRUE(write_command(control, command::Stop{9}));
    ASSERT_TRUE(write_command(control, command::Heartbeat{}));
    events_until("heartbeat");
    ASSERT_TRUE(send_stream_audio(audio, 9, 48000, 2, some, 0, true));
    // The audio channel is read in order: once stream 11 behind it has played
    // to the end, stream 9 has been taken and dropped.
    ASSERT_TRUE(send_stream_audio(audio, 11, 48000, 2, some, 0, true));
    evs = events_until("completed");
    ASSERT_TRUE(!evs.empty() && type_name(evs.back()) == "completed");
    EXPECT_EQ(std::get<event::Completed>(evs.back()).playback_id, 11u);
    // Stream 9 never played: no start, and 11 interrupted nothing of it.
    for (auto& e : evs) {
        if (auto* s = std::get_if<event::Started>(&e)) {
            EXPECT_NE(s->playback_id, 9u);
        }
        if (auto* i = std::get_if<event::Interrupted>(&e)) {
            EXPECT_NE(i->playback_id, 9u);
        }
    }
    // A 65,537-value chunk stops the audio reader; control goes on.
    std::vector<std::uint8_t> frame;
    encode_stream_frame(frame, 10, 48000, 2, {}, 0, false);
    frame[24] = 0x01, frame[25] = 0x00, frame[26] = 0x01;  // 65537
    ASSERT_EQ(support::write_all(audio, frame.data(), frame.size()), 0);
    ASSERT_TRUE(helper->printed("[renderer:audio] reader exiting"));
    ASSERT_TRUE(write_command(control, command::Heartbeat{}));
    EXPECT_EQ(type_name(events_until("heartbeat").back()), "heartbeat");
    // A line over 8192 bytes ends the helper.
    std::string big(8193, ' ');
    big += "\n";
    ASSERT_EQ(support::write_all(control, big.data(), big.size()), 0);
    EXPECT_EQ(helper->wait_exit(), 1);
    auto out = helper->output();
    EXPECT_NE(out.find("requested_output=Some(\"No Such Device\")"), std::string::npos);
    EXPECT_NE(out.find("[renderer:audio] rejected oversized PCM frame playback=10 samples=65537"), std::string::npos);
    EXPECT_NE(out.find("[renderer] control channel closed: renderer control frame is too large"), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
}

TEST_F(HelperTest, ClosedControlChannelEndsWithOne) {
    auto helper = spawn({"not json"});
    handshake();
    ready();
    ::close(control);
    control = -1;
    EXPECT_EQ(helper->wait_exit(), 1);
    auto out = helper->output();
    EXPECT_NE(out.find("requested_output=None"), std::string::npos);
    EXPECT_NE(out.find("[renderer] control channel closed: renderer socket closed"), std::string::npos);
}

TEST_F(HelperTest, NoOutputDeviceExitsBeforeConnecting) {
    ASSERT_TRUE(world->remove_device("BuiltInSpeakerDevice"));
    auto helper = spawn();
    EXPECT_EQ(helper->wait_exit(), 1);
    pollfd p{control_listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // nobody connected
    EXPECT_NE(helper->output().find("[renderer] renderer has no CoreAudio output device"), std::string::npos);
}

// A listener that is not the helper's parent gets nothing: here the helper's
// parent is a shell, while this test listens.
TEST_F(HelperTest, ListenerThatIsNotTheParentGetsNothing) {
    std::string cmd =
        fmt::format("'{}' --parlanto-renderer '{}' '{}' {}; exit $?", helper_binary(),
                    (sock_dir.dir / "control.sock").string(), (sock_dir.dir / "audio.sock").string(), kToken);
    auto helper = std::make_unique<Helper>(std::vector<std::string>{"/bin/sh", "-c", cmd}, world_dir.dir);
    control = accept_within(control_listener);
    ASSERT_GE(control, 0);
    char c;
    EXPECT_EQ(::read(control, &c, 1), 0);  // closed without a byte
    EXPECT_EQ(helper->wait_exit(), 1);
    auto out = helper->output();
    EXPECT_NE(out.find("[renderer] renderer parent peer mismatch"), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace parlanto::audio_platform::macos::renderer
