// The virtual microphone manager in this process, driving the built
// executable as its real renderer helper on a real-time shared world; a
// sim-meeting-app records "Parlanto Microphone" as a meeting would.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "../support/shell_recorder.h"
#include "../support/sound_match.h"
#include "audio/playback_manager.h"
#include "audio_platform/macos/virtual_mic.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/session.h"
#include "platform/simhal/wav.h"
#include "sim_fixture.h"
#include "support/console.h"

namespace parlanto::audio_platform::macos {
namespace {

namespace hal = platform::simhal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlanto::test::audible_seconds;
using parlanto::test::channel0;
using parlanto::test::match_without_inserted_silence;
using parlanto::test::resample;

std::string binary_dir() {
    const char* bin = std::getenv("PARLANTO_BINARY_DIR");
    return bin ? bin : ".";
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The first number after `key` in the captured console lines.
std::optional<long> number_after(const console::Capture& cap, const std::string& key) {
    for (const auto& l : cap.lines()) {
        auto at = l.find(key);
        if (at != std::string::npos) return std::atol(l.c_str() + at + key.size());
    }
    return std::nullopt;
}

// Whether a captured line starts with `prefix`.
bool has_line(const console::Capture& cap, const std::string& prefix) { return !cap.with_prefix(prefix).empty(); }

bool lock_is_free(const fs::path& lock) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A peer on the helper's control socket that is not the helper; -1 when it
// could not connect.
int connect_control(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool input_device_named(const std::string& name) {
    auto devices = hal::host_input_devices();
    if (!devices) return false;
    for (auto d : *devices)
        if (auto n = hal::device_name(d); n && *n == name) return true;
    return false;
}

struct VirtualMicTest : ::testing::Test {
    parlanto::test::TempDir world_dir{"vmic-world-"};
    parlanto::test::TempDir base{"vmic-run-", false};
    parlanto::test::TempDir data{"vmic-data-"};
    std::shared_ptr<hal::World> world;
    std::optional<hal::ScopedWorld> scoped;
    parlanto::test::RecordedApp host;
    std::shared_ptr<audio::PlaybackManager> playbacks = std::make_shared<audio::PlaybackManager>();
    std::optional<diagnostics::DiagnosticsState> diag;
    console::Capture cap;

    void SetUp() override {
        world = parlanto::test::open_world(world_dir.dir, hal::ClockMode::RealTime);
        ASSERT_TRUE(world);
        scoped.emplace(world);
        // The helper child finds the same world through its environment.
        ::setenv(hal::kWorldEnv, world_dir.dir.c_str(), 1);
        host.app.manage(playbacks);
        diagnostics::InitOptions o;
        o.app_data_dir = data.dir / "app";
        o.log_dir = data.dir / "logs";
        o.app_version = "0.1.0";
        o.install_panic_capture = false;
        auto d = diagnostics::initialize(o);
        ASSERT_TRUE(d) << d.error();
        diag = *d;
        host.app.manage(std::make_shared<diagnostics::DiagnosticsState>(*diag));
    }
    void TearDown() override { scoped.reset(); }

    VirtualMicOptions options() const {
        VirtualMicOptions o;
        o.base_dir = base.dir;
        o.executable = binary_dir() + "/parlanto";
        // The helper is this build's whole (sanitizer-instrumented) program:
        // on a loaded machine it can take longer than the product's 5 s to
        // connect and get ready. A start that works ends the wait as soon as
        // the helper answers; the cases about these bounds set their own.
        o.accept_timeout = 60s;
        o.read_timeout = 60s;
        return o;
    }
    fs::path session_dir() const { return base.dir / ("session-" + std::to_string(::getpid())); }

    std::vector<nlohmann::json> diagnostics_events(const std::string& code) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(data.dir / "app" / "diagnostics" / "events.ndjson");
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("code") && j["code"] == code) out.push_back(j);
        }
        return out;
    }
    // "playback-done" payloads for one id.
    std::vector<nlohmann::json> done_for(std::uint64_t id) {
        std::vector<nlohmann::json> out;
        for (auto& p : host.named("playback-done"))
            if (p["playbackId"] == id) out.push_back(p);
        return out;
    }
    bool wait_done(std::uint64_t id, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!done_for(id).empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(VirtualMicTest, StartsReusesSwitchesOutputAndDropsCleanly) {
    VirtualMicManager mic(options());
    // Before any start: the default record, and controls reach nothing.
    EXPECT_EQ(
        mic.status().to_json().dump(),
        R"({"ready":false,"name":"Parlanto Microphone","uid":"com.parlanto.microphone","monitorEnabled":false,"rendererPid":null})");
    EXPECT_EQ(mic.pause(1), Result<bool>(false));
    EXPECT_EQ(mic.stop(1), Result<bool>(false));
    EXPECT_TRUE(mic.set_monitor_enabled(true));
    EXPECT_FALSE(mic.status().ready);

    ASSERT_TRUE(mic.ensure(host.app, false, std::string("   ")));
    auto s = mic.status();
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(s.renderer_pid);
    EXPECT_GT(*s.renderer_pid, 0);
    EXPECT_FALSE(s.monitor_enabled);
    EXPECT_TRUE(
        has_line(cap, fmt::format("[virtual-mic:start] session ready generation=1 renderer_pid={} ", *s.renderer_pid)));
    EXPECT_TRUE(input_device_named("Parlanto Microphone"));
    EXPECT_EQ(mode_of(base.dir), 0700u);
    EXPECT_EQ(mode_of(session_dir()), 0700u);
    EXPECT_EQ(mode_of(session_dir() / "control.sock"), 0600u);
    EXPECT_EQ(mode_of(session_dir() / "audio.sock"), 0600u);
    EXPECT_TRUE(fs::is_regular_file(base.dir / "virtual-mic.lock"));
    EXPECT_FALSE(lock_is_free(base.dir / "virtual-mic.lock"));
    // The blank output name was no preference: the helper got null.
    std::ifstream cmdline("/proc/" + std::to_string(*s.renderer_pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_TRUE(args.ends_with(std::string("\0null\0", 6))) << args;

    // The same arguments again reuse the helper; a new output name is sent
    // to it; a new monitor flag switches the tap.
    ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
    EXPECT_TRUE(cap.contains(
        fmt::format("[virtual-mic:start] reusing generation=1 renderer_pid={} monitor=false", *s.renderer_pid)));
    ASSERT_TRUE(mic.ensure(host.app, true, std::string(" Speakers ")));
    EXPECT_TRUE(
        cap.contains(fmt::format("[virtual-mic:start] updating output for next playback generation=1 "
                                 "renderer_pid={} output None -> Some(\"Speakers\")",
                                 *s.renderer_pid)));
    EXPECT_TRUE(cap.contains(
        fmt::format("[virtual-mic:start] reusing generation=1 renderer_pid={} and updating monitor false -> true",
                    *s.renderer_pid)));
    EXPECT_TRUE(mic.status().monitor_enabled);
    EXPECT_EQ(mic.status().renderer_pid, s.renderer_pid);
    ASSERT_TRUE(mic.set_monitor_enabled(false));
    EXPECT_FALSE(mic.status().monitor_enabled);
    EXPECT_EQ(mic.pause(77), Result<bool>(true));

    mic.shutdown();
    EXPECT_FALSE(mic.status().ready);
    EXPECT_FALSE(fs::exists(session_dir()));
    EXPECT_TRUE(lock_is_free(base.dir / "virtual-mic.lock"));
    EXPECT_FALSE(input_device_named("Parlanto Microphone"));
    EXPECT_EQ(::kill(*s.renderer_pid, 0), -1);
    EXPECT_TRUE(cap.contains(fmt::format("[virtual-mic] dropping session generation=1 renderer_pid={} socket_dir={}",
                                         *s.renderer_pid, session_dir().string())));
}

TEST_F(VirtualMicTest, SecondOwnerIsRefusedAndTheFirstKeepsRunning) {
    VirtualMicManager first(options());
    ASSERT_TRUE(first.ensure(host.app, false, std::nullopt));
    VirtualMicManager second(options());
    auto st = second.ensure(host.app, false, std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "prepare sockets and ownership lock: Parlanto Microphone 已被另一个应用实例占用");
    EXPECT_TRUE(first.status().ready);
    EXPECT_TRUE(fs::exists(session_dir() / "control.sock"));
}

// Planted links and foreign directories: nothing is followed, nothing
// outside our own directory is touched.
TEST_F(VirtualMicTest, RuntimeDirectoryIsCheckedWithoutFollowingLinks) {
    parlanto::test::TempDir victim{"vmic-victim-"};
    std::ofstream(victim.dir / "keep") << "x";
    ::chmod(victim.dir.c_str(), 0755);

    {  // The base directory is a symlink.
        fs::create_symlink(victim.dir, base.dir);
        VirtualMicManager mic(options());
        auto st = mic.ensure(host.app, false, std::nullopt);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "prepare sockets and ownership lock: " + base.dir.string() + " is not a directory");
        EXPECT_FALSE(fs::exists(victim.dir / "virtual-mic.lock"));
        EXPECT_EQ(mode_of(victim.dir), 0755u);
        fs::remove(base.dir);
    }
    {  // The base directory belongs to someone else.
        fs::create_directory(base.dir);
        ASSERT_EQ(::chown(base.dir.c_str(), 4242, 4242), 0);
        VirtualMicManager mic(options());
        auto st = mic.ensure(host.app, false, std::nullopt);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "prepare sockets and ownership lock: " + base.dir.string() + " belongs to another user");
        EXPECT_FALSE(fs::exists(base.dir / "virtual-mic.lock"));
        fs::remove_all(base.dir);
    }
    {  // A session directory planted as a link, and a loose mode: the link
        // goes, its target stays, and the mode is made private.
        fs::create_directory(base.dir);
        ::chmod(base.dir.c_str(), 0777);
        fs::create_directory_symlink(victim.dir, session_dir());
        VirtualMicManager mic(options());
        ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
        EXPECT_EQ(mode_of(base.dir), 0700u);
        EXPECT_TRUE(fs::is_regular_file(victim.dir / "keep"));
        EXPECT_FALSE(fs::exists(victim.dir / "control.sock"));
        EXPECT_FALSE(fs::is_symlink(session_dir()));
    }
}

TEST_F(VirtualMicTest, FailedStartsLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string executable;
        bool impostor;
        std::string expected;  // with "{pid}" for the helper's and "{self}" for this process's id
    };
    const std::vector<Case> cases{
        {"helper never connects", "/bin/true", false, "accept control IPC: renderer IPC connection timed out"},
        // A helper that never connects, so the impostor is the first peer
        // however the machine schedules the two; the start waits for it as
        // long as it takes (its connection ends the wait).
        {"impostor connects first", "/bin/true", true,
         "accept control IPC: renderer peer PID mismatch: expected {pid}, received {self}"},
        {"not executable", "/nonexistent/parlanto", false, "launch renderer: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        auto o = options();
        o.executable = c.executable;
        o.accept_timeout = c.impostor ? 60s : 400ms;
        VirtualMicManager mic(o);
        std::atomic<bool> stop{false};
        std::thread impostor;
        if (c.impostor) {
            impostor = std::thread([&] {
                const auto path = session_dir() / "control.sock";
                int fd = -1;
                while (!stop && (fd = connect_control(path)) < 0) std::this_thread::sleep_for(100us);
                while (!stop) std::this_thread::sleep_for(1ms);
                if (fd >= 0) ::close(fd);
            });
        }
        auto st = mic.ensure(host.app, false, std::nullopt);
        stop = true;
        if (impostor.joinable()) impostor.join();
        ASSERT_FALSE(st);
        std::string expected = c.expected;
        auto pid = number_after(cap, "[virtual-mic:start] renderer spawned pid=");
        if (auto at = expected.find("{pid}"); at != std::string::npos) {
            ASSERT_TRUE(pid);
            expected.replace(at, 5, std::to_string(*pid));
        }
        if (auto at = expected.find("{self}"); at != std::string::npos)
            expected.replace(at, 6, std::to_string(::getpid()));
        EXPECT_EQ(st.error(), expected);
        if (pid) {
            EXPECT_EQ(::kill(pid_t(*pid), 0), -1) << "helper left running";
        }
        EXPECT_FALSE(fs::exists(session_dir()));
        EXPECT_TRUE(lock_is_free(base.dir / "virtual-mic.lock"));
        EXPECT_FALSE(mic.status().ready);
    }
    // No failed start consumed a generation.
    VirtualMicManager mic(options());
    ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
    EXPECT_TRUE(has_line(cap, fmt::format("[virtual-mic:start] session ready generation=1 renderer_pid={} ",
                                          *mic.status().renderer_pid)));
}

TEST_F(VirtualMicTest, StatusAnswersAtOnceWhileAStartWaitsInAccept) {
    auto o = options();
    o.executable = "/bin/true";
    // The start holds the session until a peer connects, or for a minute.
    o.accept_timeout = 60s;
    VirtualMicManager mic(o);
    Status started;
    std::atomic<bool> ended{false};
    std::thread start([&] {
        started = mic.ensure(host.app, false, std::nullopt);
        ended = true;
    });
    while (!has_line(cap, "[virtual-mic:start] waiting for control IPC pid=")) std::this_thread::sleep_for(1ms);
    auto s = mic.status();
    EXPECT_FALSE(s.ready);
    // Only now does a peer end the wait: the start fails on it, not on its
    // minute, so the status came while the start still held the session.
    int fd = -1;
    while (!ended && (fd = connect_control(session_dir() / "control.sock")) < 0) std::this_thread::sleep_for(1ms);
    start.join();
    if (fd >= 0) ::close(fd);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("accept control IPC: renderer peer PID mismatch")) << started.error();
}

// ---- playback through the real helper -------------------------------------

// A spoken sentence from espeak-ng, at `rate` Hz, mono.
std::vector<float> speech(const fs::path& dir, const std::string& text, unsigned rate) {
    const auto raw = dir / "speech-raw.wav", out = dir / ("speech-" + std::to_string(rate) + ".wav");
    std::string cmd = "espeak-ng -w '" + raw.string() + "' '" + text + "' && sox '" + raw.string() + "' -r " +
                      std::to_string(rate) + " -c 1 -e floating-point '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto w = hal::read_wav(out);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    return w ? w->samples : std::vector<float>{};
}

TEST_F(VirtualMicTest, PlayAndStreamReachTheMeetingIntact) {
    VirtualMicManager mic(options());
    ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
    const auto whole = speech(data.dir, "The quarterly numbers look better than we expected.", 22050);
    const auto streamed = speech(data.dir, "Could you share the slides with everyone after the call?", 24000);
    ASSERT_GT(whole.size(), 22050u);
    ASSERT_GT(streamed.size(), 24000u);

    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream_pcm" : "play");
        const auto out = data.dir / (stream ? "rec-stream.wav" : "rec-play.wav");
        auto rec = audio_platform::test::start_meeting_app(
            world_dir.dir, {"--bundle-id", "us.zoom.xos", "--name", "zoom.us", "--record", "Parlanto Microphone",
                            "--out", out.string(), "--seconds", "30"});
        // Recording from its first frame on, so the onset is not missed.
        ASSERT_TRUE(rec.wait_for_line("[sim-meeting-app] first frame monotonic_ns="));
        const std::uint64_t id = audio::next_playback_id();
        const auto owner = stream ? audio::PlaybackOwner::SpeakPipeline : audio::PlaybackOwner::TypeQueue;
        if (!stream) {
            ASSERT_TRUE(mic.play(host.app, id, owner, 22050, 1, whole, 0, false, std::nullopt));
        } else {
            constexpr std::size_t kChunk = 4096;
            std::uint64_t seq = 0;
            const auto paced_from = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at < streamed.size(); at += kChunk, ++seq) {
                const auto n = std::min(kChunk, streamed.size() - at);
                const bool last = at + n >= streamed.size();
                ASSERT_TRUE(mic.stream_pcm(host.app, id, owner, 24000, 1,
                                           std::span<const float>(streamed).subspan(at, n), seq, last, false,
                                           std::nullopt));
                // Two chunks ahead, as the pipeline's pre-buffer does, then
                // 1.5x real time, on a fixed schedule: a late wake-up on a
                // loaded machine does not push the later chunks back.
                if (seq > 0)
                    std::this_thread::sleep_until(paced_from +
                                                  std::chrono::milliseconds(seq * kChunk * 1000 / 24000 * 2 / 3));
            }
        }
        ASSERT_TRUE(wait_done(id, 20s));
        const auto& input = stream ? streamed : whole;
        ASSERT_TRUE(audio_platform::test::wait_heard(rec, audible_seconds(input, stream ? 24000 : 22050) - 0.05));
        rec.stop();
        auto recorded = hal::read_wav(out);
        ASSERT_TRUE(recorded) << recorded.error();
        // The input brought to the meeting's rate, against what the meeting
        // heard. A helper starved of its turn plays silence and goes on, so
        // the silence it inserted is taken out; nothing may be lost, changed
        // or added.
        const auto m = match_without_inserted_silence(resample(input, stream ? 24000 : 22050, recorded->sample_rate),
                                                      channel0(*recorded));
        EXPECT_GT(m.correlation, 0.99) << m.pieces << " pieces, " << m.inserted << " samples of silence inserted";
        EXPECT_NEAR(m.energy_ratio, 1.0, 0.05);
        auto done = done_for(id);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["owner"], stream ? "speakPipeline" : "typeQueue");
        EXPECT_EQ(done[0]["reason"], "completed");
    }
    EXPECT_TRUE(diagnostics_events("RENDERER_IPC_DISCONNECTED").empty());
}

TEST_F(VirtualMicTest, LostHelperEndsItsPlaybacksOnceAndTheNextStartIsGenerationTwo) {
    VirtualMicManager mic(options());
    ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
    const pid_t pid = *mic.status().renderer_pid;
    std::vector<float> chunk(4096, 0.1f);
    const std::uint64_t a = audio::next_playback_id();
    ASSERT_TRUE(mic.stream_pcm(host.app, a, audio::PlaybackOwner::SpeakPipeline, 24000, 1, chunk, 0, false, false,
                               std::nullopt));
    ASSERT_TRUE(mic.stream_pcm(host.app, a, audio::PlaybackOwner::SpeakPipeline, 24000, 1, chunk, 1, false, false,
                               std::nullopt));
    // A chunk of another owner under the same id is not this stream.
    EXPECT_EQ(
        mic.stream_pcm(host.app, a, audio::PlaybackOwner::TypeQueue, 24000, 1, chunk, 2, false, false, std::nullopt),
        Status(err("renderer stream is no longer active")));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_done(a, 60s));
    std::this_thread::sleep_for(200ms);
    auto done = done_for(a);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["reason"], "interrupted");
    auto lost = diagnostics_events("RENDERER_IPC_DISCONNECTED");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0]["metadata"], nlohmann::json({{"rendererGeneration", 1}}));
    EXPECT_EQ(lost[0]["eventType"], "renderer_unexpected_exit");
    EXPECT_EQ(lost[0]["severity"], "critical");
    EXPECT_FALSE(mic.status().ready);
    EXPECT_EQ(mic.stream_pcm(host.app, a, audio::PlaybackOwner::SpeakPipeline, 24000, 1, chunk, 2, false, false,
                             std::nullopt),
              Status(err("renderer stream is no longer active")));

    ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
    EXPECT_TRUE(has_line(cap, fmt::format("[virtual-mic:start] session ready generation=2 renderer_pid={} ",
                                          *mic.status().renderer_pid)));
    EXPECT_EQ(diagnostics_events("RENDERER_IPC_DISCONNECTED").size(), 1u);
}

// A whole playback the helper would not survive (more values than it reads
// in a frame, or a source rate that converts into gigabytes) is refused
// before it is sent, with its reason; the same helper plays the next one.
TEST_F(VirtualMicTest, WholePlaybackOutsideTheHelpersBoundsIsRefusedBeforeSending) {
    VirtualMicManager mic(options());
    ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
    const pid_t pid = *mic.status().renderer_pid;
    // One value over the limit, in pages that are never touched.
    const std::size_t over = renderer::kMaxWholeSamples + 1;
    void* pages = ::mmap(nullptr, over * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const std::vector<float> second(48000, 0.1f);
    const struct {
        std::uint32_t rate;
        std::span<const float> samples;
        const char* refusal;
    } cases[] = {
        {1, second, "PCM source rate 1Hz is below the renderer's minimum of 8000Hz"},
        {7999, second, "PCM source rate 7999Hz is below the renderer's minimum of 8000Hz"},
        {48000,
         {static_cast<const float*>(pages), over},
         "PCM frame of 100000001 values is above the renderer's limit of 100000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        const auto st = mic.play(host.app, audio::next_playback_id(), audio::PlaybackOwner::TypeQueue, c.rate, 1,
                                 c.samples, 0, false, std::nullopt);
        EXPECT_EQ(st ? std::string("sent") : st.error().text(), c.refusal);
    }
    ::munmap(pages, over * sizeof(float));
    EXPECT_FALSE(has_line(cap, "[virtual-mic:play] PCM sent"));

    const std::uint64_t id = audio::next_playback_id();
    ASSERT_TRUE(mic.play(host.app, id, audio::PlaybackOwner::TypeQueue, 8000, 1, std::span(second).first(8000), 0,
                         false, std::nullopt));
    ASSERT_TRUE(wait_done(id, 60s));
    EXPECT_EQ(done_for(id)[0]["reason"], "completed");
    EXPECT_EQ(mic.status().renderer_pid, pid);
    EXPECT_TRUE(diagnostics_events("RENDERER_IPC_DISCONNECTED").empty());
}

// A helper that stops reading: the audio write times out, the session is
// given up, and the stream's next chunk 0 starts generation 2.
TEST_F(VirtualMicTest, StalledAudioWriteGivesTheSessionUp) {
    auto o = options();
    o.send_timeout = 300ms;
    o.exit_wait = 300ms;
    VirtualMicManager mic(o);
    ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
    const pid_t pid = *mic.status().renderer_pid;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::vector<float> chunk(65536, 0.1f);
    const std::uint64_t a = audio::next_playback_id();
    Status st;
    for (std::uint64_t seq = 0; seq < 200 && st; ++seq)
        st = mic.stream_pcm(host.app, a, audio::PlaybackOwner::SpeakPipeline, 24000, 1, chunk, seq, false, false,
                            std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Resource temporarily unavailable");
    EXPECT_FALSE(mic.status().ready);
    EXPECT_EQ(mic.stream_pcm(host.app, a, audio::PlaybackOwner::SpeakPipeline, 24000, 1, chunk, 500, false, false,
                             std::nullopt),
              Status(err("renderer stream is no longer active")));

    const std::uint64_t b = audio::next_playback_id();
    ASSERT_TRUE(mic.stream_pcm(host.app, b, audio::PlaybackOwner::SpeakPipeline, 24000, 1,
                               std::span<const float>(chunk).first(4096), 0, true, false, std::nullopt));
    EXPECT_TRUE(mic.status().ready);
    EXPECT_NE(*mic.status().renderer_pid, pid);
    EXPECT_TRUE(has_line(cap, fmt::format("[virtual-mic:start] session ready generation=2 renderer_pid={} ",
                                          *mic.status().renderer_pid)));
    // The stalled helper's stream ended with its session.
    ASSERT_TRUE(wait_done(a, 60s));
    EXPECT_EQ(done_for(a)[0]["reason"], "interrupted");
    ASSERT_TRUE(wait_done(b, 60s));
    EXPECT_EQ(done_for(b)[0]["reason"], "completed");
    EXPECT_TRUE(diagnostics_events("RENDERER_IPC_DISCONNECTED").empty());
}

// A whole utterance whose write stalls: the helper is replaced once and the
// utterance goes to the new one, whose events end it.
TEST_F(VirtualMicTest, PlayRebuildsTheHelperOnceAfterAFailedWrite) {
    auto o = options();
    // The stopped helper never reads again; the new one, starved, may pause
    // between its reads for a while without failing the second attempt.
    o.send_timeout = 3s;
    o.exit_wait = 300ms;
    VirtualMicManager mic(o);
    ASSERT_TRUE(mic.ensure(host.app, false, std::nullopt));
    const pid_t stalled = *mic.status().renderer_pid;
    ASSERT_EQ(::kill(stalled, SIGSTOP), 0);
    std::vector<float> samples(24000 * 20, 0.1f);  // more than the socket buffers hold
    const std::uint64_t id = audio::next_playback_id();
    // The trace carries the helper's report of the utterance's first frame.
    ASSERT_TRUE(mic.play(host.app, id, audio::PlaybackOwner::Debug, 24000, 1, samples, 0, false,
                         diagnostics::latency::LatencyTrace::unanchored("test")));
    EXPECT_TRUE(
        has_line(cap, fmt::format("[virtual-mic:play] PCM send failed playback={} generation=1 attempt=1: ", id)));
    EXPECT_TRUE(
        cap.contains(fmt::format("[virtual-mic:play] rebuilding renderer for playback={} after send failure", id)));
    EXPECT_TRUE(cap.contains(fmt::format("[virtual-mic:play] PCM sent playback={} attempt=2", id)));
    ASSERT_TRUE(mic.status().ready);
    EXPECT_NE(*mic.status().renderer_pid, stalled);
    // A stop that reaches the helper before it has read the frame would
    // only keep the frame from starting: stop once the new helper plays it.
    const auto first_frame = [&] {
        for (const auto& l : cap.with_prefix(diagnostics::latency::kLatencyPrefix))
            if (l.find("\"stage\":\"playback_first_frame\"") != std::string::npos &&
                l.find(fmt::format("\"playback_id\":{}", id)) != std::string::npos)
                return true;
        return false;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !first_frame();) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the new helper never played the utterance";
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(mic.stop(id).value_or(false));
    ASSERT_TRUE(wait_done(id, 60s));
    std::this_thread::sleep_for(200ms);
    auto done = done_for(id);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["owner"], "debug");
    EXPECT_EQ(done[0]["reason"], "interrupted");
}

// The helper's error naming a playback ends that playback, once.
TEST_F(VirtualMicTest, HelperErrorForAPlaybackEndsIt) {
    VirtualMicManager mic(options());
    std::vector<float> chunk(4096, 0.1f);
    const std::uint64_t id = audio::next_playback_id();
    ASSERT_TRUE(mic.stream_pcm(host.app, id, audio::PlaybackOwner::SpeakPipeline, 24000, 1, chunk, 0, false, false,
                               std::nullopt));
    // The helper refuses a format change inside a stream.
    ASSERT_TRUE(mic.stream_pcm(host.app, id, audio::PlaybackOwner::SpeakPipeline, 16000, 1, chunk, 1, false, false,
                               std::nullopt));
    ASSERT_TRUE(wait_done(id, 60s));
    std::this_thread::sleep_for(200ms);
    auto done = done_for(id);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["reason"], "interrupted");
    EXPECT_TRUE(cap.contains("[virtual-mic] renderer error: stream PCM format changed"));
    EXPECT_TRUE(mic.status().ready);
}

TEST_F(VirtualMicTest, ShutdownMidPlaybackInterruptsWithoutADiagnosticsEvent) {
    VirtualMicManager mic(options());
    std::vector<float> tone(24000 * 10);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * float(std::sin(2 * M_PI * 440 * double(i) / 24000));
    const std::uint64_t id = audio::next_playback_id();
    ASSERT_TRUE(mic.play(host.app, id, audio::PlaybackOwner::SpeakVoice, 24000, 1, tone, 0, false, std::nullopt));
    std::this_thread::sleep_for(300ms);
    mic.shutdown();
    ASSERT_TRUE(wait_done(id, 60s));
    auto done = done_for(id);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["owner"], "speakVoice");
    EXPECT_EQ(done[0]["reason"], "interrupted");
    EXPECT_TRUE(diagnostics_events("RENDERER_IPC_DISCONNECTED").empty());
    EXPECT_EQ(mic.stop(id), Result<bool>(false));
}

}  // namespace
}  // namespace parlanto::audio_platform::macos
