// Playback controls, whole-WAV playback through the speak output, the local
// test playback on SimHAL output devices, the resampler and the audio cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/shell_recorder.h"
#include "../support/fake_speak_output.h"
#include "../support/sim_process.h"
#include "audio/audio_cache.h"
#include "audio/device_playback.h"
#include "audio/playback_commands.h"
#include "audio/resample.h"
#include "audio_platform/macos/host.h"
#include "platform/simhal/simhal.h"
#include "runtime/runtime.h"
#include "support/console.h"
#include "wav_fixture.h"

// Declared outside the namespace so that the calls below link to the global definitions. Counting
// is switched on around the code under test and the total is read afterwards.
void alloc_counting(bool on);
std::size_t alloc_count();

namespace parlanto::audio {
namespace {

namespace fs = std::filesystem;
namespace hal = platform::simhal;
using namespace std::chrono_literals;
using test::float_wav;
using test::float_wav_b64;

// The shell with a playback owner and a recording speak output.
struct Host {
    parlanto::test::RecordedApp host;
    std::shared_ptr<PlaybackManager> manager = std::make_shared<PlaybackManager>();
    // Not owned: the fake belongs to the SpeakOutputState that the app manages, so this pointer
    // must not be used once the app is gone.
    parlanto::test::FakeSpeakOutput* out = nullptr;

    Host() {
        auto fake = std::make_unique<parlanto::test::FakeSpeakOutput>();
        // The raw pointer has to be taken before the move below, which leaves the unique_ptr
        // empty.
        out = fake.get();
        // The playback commands receive only the app and find the manager and the speak output
        // through it, so both are registered before a test can call one.
        host.app.manage(manager);
        host.app.manage(std::make_shared<audio::SpeakOutputState>(audio::SpeakOutputState{std::move(fake)}));
    }
    platform::shell::App& app() { return host.app; }
    std::vector<nlohmann::json> done() { return host.named("playback-done"); }
};

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

// Starts a short sound of 160 samples at 16 kHz, which is 10 ms, and returns its playback id. A
// failed start is recorded as a non-fatal failure and gives 0, so the calling test goes on.
std::uint64_t play_dual(Host& h, PlaybackOwner owner = PlaybackOwner::TypeQueue) {
    auto id = start_dual_playback_with_owner(h.app(), float_wav_b64(16000, 1, constant(160, 0.5f)), std::nullopt, 0,
                                             true, owner);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or(0);
}

TEST(PlaybackControls, StopPauseResumeReachTheSpeakOutputWithTheIdActedOn) {
    Host h;
    {
        console::Capture cap;
        // With nothing playing, the answer is a plain false: the speak output is not called and no
        // stop request is logged, only the result.
        EXPECT_EQ(stop_playback(h.app()), false);
        EXPECT_TRUE(h.out->calls("stop").empty());
        EXPECT_TRUE(cap.with_prefix("[audio] stop requested").empty());
        EXPECT_TRUE(cap.contains("[audio] stop_playback -> false (active=false)"));
    }
    const auto a = play_dual(h);
    EXPECT_EQ(pause_playback(h.app()), true);
    // Pausing twice is no error. The second call answers false because nothing changes, and resume
    // below behaves the same way.
    EXPECT_EQ(pause_playback(h.app()), false);
    EXPECT_EQ(get_playback_state(h.app()), PlaybackState::Paused);
    EXPECT_EQ(resume_playback(h.app()), true);
    EXPECT_EQ(resume_playback(h.app()), false);
    ASSERT_EQ(h.out->calls("pause").size(), 1u) << "the second pause does not reach the speak output";
    EXPECT_EQ(h.out->calls("pause")[0].id, a);
    EXPECT_EQ(h.out->calls("resume")[0].id, a);

    // A newer playback replaces it: the stop names the playback it ended.
    PlaybackStart b;
    // This playback is started at the manager alone, so the speak output has never seen its id.
    // The stop must therefore take the id from the manager and not from the last play call.
    b.id = next_playback_id();
    b.mode = "platform-pcm-stream";
    b.owner = PlaybackOwner::SpeakPipeline;
    h.manager->start(b);
    EXPECT_EQ(stop_playback(h.app()), true);
    ASSERT_EQ(h.out->calls("stop").size(), 1u);
    EXPECT_EQ(h.out->calls("stop")[0].id, b.id);
    EXPECT_EQ(get_playback_state(h.app()), PlaybackState::Idle);

    // The speak output's failure is the answer; the manager's change stands.
    play_dual(h);
    h.out->fail("stop", "renderer control failed");
    EXPECT_EQ(stop_playback(h.app()).error(), "renderer control failed");
    // The manager has already ended the playback when the speak output reports its failure, and
    // the error does not bring it back.
    EXPECT_FALSE(h.manager->is_active());
    h.out->fail("stop", std::nullopt);
}

TEST(PlaybackControls, TargetedStopAndLocalMonitor) {
    Host h;
    const auto a = play_dual(h, PlaybackOwner::SpeakVoice);
    console::Capture cap;
    // An id other than the current one leaves both the playback and the speak output untouched, so
    // a late stop cannot end a newer sound.
    EXPECT_EQ(stop_playback_if_current(h.app(), a + 100), false);
    EXPECT_TRUE(h.out->calls("stop").empty());
    EXPECT_EQ(stop_playback_if_current(h.app(), a), true);
    EXPECT_EQ(h.out->calls("stop").at(0).id, a);
    EXPECT_TRUE(cap.contains(fmt::format("[audio] stop_playback_if_current({}) -> true (active=false)", a)));

    play_dual(h);
    EXPECT_EQ(stop_local_monitor_playback(h.app()), false) << "no path registers a monitor stop flag";
    // The monitor is switched off at the speak output even though the command answers false, and
    // the playback itself stays active.
    EXPECT_EQ(h.out->calls("set_monitor_enabled").at(0).flag, false);
    EXPECT_TRUE(h.manager->is_active());
    h.out->fail("set_monitor_enabled", "monitor switch failed");
    EXPECT_EQ(stop_local_monitor_playback(h.app()).error(), "monitor switch failed");
}

TEST(DualPlayback, HandsTheWavToTheSpeakOutputAndReplacesThePrevious) {
    Host h;
    const auto a = play_dual(h);
    auto plays = h.out->calls("play");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].id, a);
    EXPECT_EQ(plays[0].owner, PlaybackOwner::TypeQueue);
    EXPECT_EQ(plays[0].rate, 16000u);
    EXPECT_EQ(plays[0].channels, 1u);
    // Exact equality is possible because the WAV already holds floats and 0.5 has an exact binary
    // form. The samples arrive at their own rate and are not resampled on the way.
    EXPECT_EQ(plays[0].samples, constant(160, 0.5f));
    EXPECT_TRUE(plays[0].flag);
    EXPECT_FALSE(plays[0].traced);
    EXPECT_EQ(get_playback_state(h.app()), PlaybackState::Playing);

    const auto b = play_dual(h, PlaybackOwner::SpeakVoice);
    EXPECT_EQ(h.out->calls("stop").at(0).id, a) << "the previous playback is stopped at the speak output";
    // The newer playback is current at the manager, so stopping the old one has not cleared the
    // state that belongs to the new one.
    EXPECT_EQ(h.manager->current_id(), b);

    // Ended by the speak output's event reader.
    parlanto::test::FakeSpeakOutput::complete(h.app(), b, PlaybackOwner::SpeakVoice, PlaybackEndReason::Interrupted);
    ASSERT_TRUE(h.host.wait_for("playback-done", 1, 10s));
    // nlohmann::json sorts its keys, hence owner, playbackId, reason here, whatever order the
    // event was built in.
    EXPECT_EQ(h.done()[0].dump(), fmt::format(R"({{"owner":"speakVoice","playbackId":{},"reason":"interrupted"}})", b));
}

TEST(DualPlayback, RefusalsLeaveTheOwnerIdle) {
    Host h;
    h.out->fail("play", "Parlanto Microphone renderer is not running");
    console::Capture cap;
    auto r = start_dual_playback_with_owner(h.app(), float_wav_b64(16000, 1, constant(16, 0.1f)), std::nullopt, 0,
                                            false, PlaybackOwner::TypeQueue);
    EXPECT_EQ(r.error(), "Parlanto Microphone renderer is not running");
    // The refused start leaves no playback behind. A state stuck on Playing would have no sound
    // that could ever end it.
    EXPECT_EQ(get_playback_state(h.app()), PlaybackState::Idle);
    EXPECT_EQ(cap.with_prefix("[audio:process-tap] playback=").size(), 2u);  // begin line and the failure
    h.out->fail("play", std::nullopt);

    // The wanted text is compared as a prefix, because the Base64 message goes on with a detail
    // that the test does not fix.
    struct Case {
        std::string wav;
        std::string want;
    } cases[] = {
        {float_wav_b64(0, 1, constant(16, 0.1f)), "不支持的 WAV 格式: rate=0, channels=1"},
        {float_wav_b64(16000, 0, constant(16, 0.1f)), "不支持的 WAV 格式: rate=16000, channels=0"},
        {"not base64!", "Base64 解码失败: "},
        {support::base64_encode(std::string("RIFF....WAVE")), "不是有效的 WAV 文件"},
    };
    for (const auto& c : cases) {
        auto e = start_dual_playback_with_owner(h.app(), c.wav, std::nullopt, 0, false, PlaybackOwner::TypeQueue);
        ASSERT_FALSE(e.has_value());
        EXPECT_TRUE(e.error().starts_with(c.want)) << e.error();
    }
    // The one recorded play is the refused attempt from the start of this test; the four bad WAVs
    // add none.
    EXPECT_TRUE(h.out->calls("play").size() == 1u) << "refused WAVs never reach the speak output";
}

TEST(DualPlayback, CommandsOnTheBlockingPool) {
    // These commands take no environment argument, so the cache is redirected through the process
    // environment. The variable is set before the first cache access and removed at the end, to
    // keep it from reaching later tests.
    parlanto::test::TempDir home("dual-home-");
    ::setenv("XDG_CACHE_HOME", (home.dir / "cache").c_str(), 1);
    Host h;
    runtime::Runtime rt;
    // Something has to be playing first, otherwise the insert below would have nothing to stop and
    // no id to report.
    const auto first = play_dual(h);

    console::Capture cap;
    auto id = rt.block_on(
        play_wav_dual_with_delay(h.app(), float_wav_b64(16000, 1, constant(8, 0.2f)), "Any Mic", 250, false));
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(cap.contains("[audio] emergency insert: stopped current, delay_ms=250"));
    EXPECT_EQ(h.out->calls("stop").at(0).id, first);
    EXPECT_EQ(h.out->calls("play").back().delay_ms, 250u);

    // A cached phrase plays from its path; a link leading out of the cache does not.
    auto saved = save_audio_file(float_wav_b64(24000, 2, constant(8, 0.3f)), "phrase-1");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    auto from_path = rt.block_on(play_wav_dual_from_path(h.app(), *saved, std::nullopt, true));
    ASSERT_TRUE(from_path.has_value()) << from_path.error();
    // The saved phrase is 24 kHz and the sounds before it were 16 kHz, so this rate shows that the
    // file's content was played.
    EXPECT_EQ(h.out->calls("play").back().rate, 24000u);
    // The target is a valid WAV, so a refusal can only come from where it lies and not from its
    // content.
    std::ofstream(home.dir / "outside.wav") << float_wav(16000, 1, constant(8, 0.3f));
    const auto cache = fs::path(*saved).parent_path();
    fs::create_symlink(home.dir / "outside.wav", cache / "leak.wav");
    EXPECT_EQ(rt.block_on(play_wav_dual_from_path(h.app(), (cache / "leak.wav").string(), std::nullopt, true)).error(),
              "音频文件不在缓存目录内");
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
    // rest of the message depends on the system's error text.
    EXPECT_EQ(rt.block_on(play_wav_dual_from_path(h.app(), (cache / "gone.wav").string(), std::nullopt, true))
                  .error()
                  .rfind("读取音频文件失败: ", 0),
              0u);
    EXPECT_EQ(rt.block_on(play_wav_dual(h.app(), "%%%", std::nullopt, true)).error().rfind("Base64 解码失败: ", 0), 0u);
    ::unsetenv("XDG_CACHE_HOME");
}

TEST(Resample, LinearInterpolationAsSpecified) {
    // 4800 mono frames 48 kHz -> 16 kHz.
    EXPECT_EQ(resample(constant(4800, 0.1f), 48000, 16000, 1, 1).size(), 1600u);
    // 3 frames 16 kHz -> 48 kHz: 9 frames, interpolated, the last input held.
    const std::vector<float> three{0.0f, 0.3f, 0.6f};
    // Output frame i reads input position i/3. Frame 1 lies a third of the way from 0.0 to 0.3 and
    // gives 0.1; frames 7 and 8 lie beyond the last input frame at position 2 and repeat 0.6.
    const std::vector<float> nine{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.6f, 0.6f};
    auto up = resample(three, 16000, 48000, 1, 1);
    ASSERT_EQ(up.size(), 9u);
    // Positions in thirds have no exact float form, so a small tolerance replaces equality.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(up[i], nine[i], 1e-6) << i;
    // Channels: stereo -> mono keeps the left; mono -> stereo repeats.
    EXPECT_EQ(resample(std::vector<float>{1, 2, 3, 4}, 8000, 8000, 2, 1), (std::vector<float>{1, 3}));
    // Each mono sample is written to both output channels, so the result has twice as many samples
    // for the same number of frames.
    EXPECT_EQ(resample(std::vector<float>{1, 2}, 8000, 8000, 1, 2), (std::vector<float>{1, 1, 2, 2}));
    // Nothing to change: a copy; a trailing partial frame is dropped otherwise.
    EXPECT_EQ(resample(std::vector<float>{1, 2, 3}, 8000, 8000, 2, 2), (std::vector<float>{1, 2, 3}));
    // Three samples in stereo make one whole frame, and the third sample is dropped. Doubling the
    // rate gives two frames, or four samples.
    EXPECT_EQ(resample(std::vector<float>{1, 2, 3}, 8000, 16000, 2, 2).size(), 4u);
    // Degenerate formats answer a finite result.
    EXPECT_TRUE(resample(constant(100, 1), 0, 48000, 1, 2).empty());
    // No output channels means no samples, whatever the number of frames.
    EXPECT_TRUE(resample(constant(100, 1), 16000, 48000, 1, 0).empty());
    // Zero input channels count as one: four samples are four frames, and doubling the rate makes
    // eight.
    EXPECT_EQ(resample(constant(4, 1), 8000, 16000, 0, 1).size(), 8u);
    // The length counts samples, not frames: 16000 frames become 48000 at the higher rate, times
    // two channels is 96000.
    EXPECT_EQ(resampled_len(16000, 16000, 48000, 1, 2), 96000u);
    EXPECT_EQ(resampled_len(16000, 0, 48000, 1, 2), 0u);
}

TEST(AudioCache, PathsKeysAndFiles) {
    parlanto::test::TempDir home("cache-home-");
    // The environment is passed in as a value, so this test needs no change to the process's own
    // variables.
    auto env = support::env_from({{"HOME", home.dir.string()}, {"XDG_CACHE_HOME", (home.dir / "cache").string()}});
    auto dir = audio_cache_dir(env);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, home.dir / "cache" / "com.parlanto.desktop" / "audio");
    // The directory exists as soon as its path has been asked for, and only its owner can enter,
    // list or change it.
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string d = dir->string();
    // A path is first judged by its file name and then by its directory. A doubled slash or a
    // "/./" is tolerated, but a way through ".." is refused even where it leads back into the
    // cache.
    struct Case {
        std::string path;
        std::string want;  // resolved file name, or the error text
    } cases[] = {
        {d + "/voice-1_a.wav", "voice-1_a.wav"},
        {d + "//x.wav", "x.wav"},
        {d + "/./y.wav", "y.wav"},
        {d + "/a b.wav", "音频文件路径无效"},
        {d + "/a.WAV", "音频文件路径无效"},
        {d + "/a.wav.txt", "音频文件路径无效"},
        {d + "/.wav", "音频文件路径无效"},
        {d + "/..", "音频文件路径无效"},
        {"", "音频文件路径无效"},
        {d + "/语音.wav", "音频文件路径无效"},
        {"/tmp/x.wav", "音频文件不在缓存目录内"},
        {d + "/sub/x.wav", "音频文件不在缓存目录内"},
        {d + "/../audio/x.wav", "音频文件不在缓存目录内"},
        {"x.wav", "音频文件不在缓存目录内"},
    };
    // None of these files has been created: resolving checks the path, not whether something is
    // there. The accepted name or the error is folded into one string, so a single comparison
    // covers both outcomes.
    for (const auto& c : cases) {
        auto r = resolve_audio_cache_file(*dir, c.path);
        EXPECT_EQ(r ? r->filename().string() : r.error(), c.want) << c.path;
    }

    console::Capture cap;
    const auto wav = float_wav(16000, 1, constant(4, 0.25f));
    auto saved = save_audio_file(support::base64_encode(wav), "voice/../x 1", env);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, d + "/voicex1.wav");
    EXPECT_EQ(fs::status(*saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(cap.contains("[audio] saved audio file: " + *saved));
    // Neither key has a permitted character, so no file name would be left after filtering, and
    // the save is refused.
    for (const char* key : {"/", "中文"})
        EXPECT_EQ(save_audio_file(support::base64_encode(wav), key, env).error(), "音频缓存 key 无效");
    EXPECT_EQ(save_audio_file("abc", "k", env).error().rfind("Base64 解码失败: ", 0), 0u);

    // A link planted at the target is replaced, not written through.
    std::ofstream(home.dir / "victim") << "keep";
    fs::create_symlink(home.dir / "victim", d + "/planted.wav");
    ASSERT_TRUE(save_audio_file(support::base64_encode(wav), "planted", env).has_value());
    EXPECT_FALSE(fs::is_symlink(d + "/planted.wav"));
    std::ifstream victim(home.dir / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");

    EXPECT_EQ(audio_file_exists(*saved, env), true);
    // The existence query answers false for a path it would not accept, so a caller sees no
    // difference between a refused path and an absent file.
    EXPECT_EQ(audio_file_exists("/etc/passwd.wav", env), false);
    EXPECT_EQ(audio_file_exists(d + "/bad name.wav", env), false);
    // The answer is the Base64 text of the stored bytes, so saving and reading give back the same
    // string.
    EXPECT_EQ(read_cached_audio(*saved, env), support::base64_encode(wav));

    std::ofstream(home.dir / "outside.wav") << wav;
    fs::create_symlink(home.dir / "outside.wav", d + "/link.wav");
    EXPECT_EQ(read_cached_audio(d + "/link.wav", env).error(), "音频文件不在缓存目录内");
    // The text has to be long enough to get past the size check, so that the refusal comes from
    // the missing WAV header.
    std::ofstream(d + "/junk.wav") << "not a wav file at all, but long enough to pass the size check";
    EXPECT_EQ(read_cached_audio(d + "/junk.wav", env).error(), "不是有效的 WAV 文件");
    EXPECT_EQ(read_cached_audio(d + "/missing.wav", env).error().rfind("读取音频文件失败: ", 0), 0u);
    // The link itself is present but its target is not, and that counts as no file.
    fs::create_symlink(d + "/nothing", d + "/dangling.wav");
    EXPECT_EQ(audio_file_exists(d + "/dangling.wav", env), false);

    // Earlier log lines are dropped, so the match below can only come from the delete.
    cap.clear();
    EXPECT_TRUE(delete_audio_file(*saved, env).has_value());
    EXPECT_FALSE(fs::exists(*saved));
    EXPECT_TRUE(cap.contains("[audio] deleted audio file: " + *saved));
    cap.clear();
    // Deleting is idempotent: a missing file counts as success, but no line claims a deletion that
    // did not take place.
    EXPECT_TRUE(delete_audio_file(*saved, env).has_value()) << "already gone";
    EXPECT_TRUE(cap.with_prefix("[audio] deleted").empty());
    EXPECT_EQ(delete_audio_file("/tmp/x.wav", env).error(), "音频文件不在缓存目录内");

    // Without any variables the cache directory cannot be determined. That is an error, unlike the
    // plain false for a path that is refused.
    EXPECT_EQ(audio_file_exists(*saved, support::env_from({})).error(), "获取缓存目录失败: unknown path");
}

// ---- the local test playback on SimHAL output devices (manual clock) ----

struct DeviceHost : Host {
    // With the manual clock no period passes until a test advances the world, so frame counts are
    // exact and do not depend on the machine's speed.
    std::shared_ptr<hal::World> world = parlanto::test::open_world(std::nullopt, hal::ClockMode::Manual);
    // Initialised from world, so it must stay declared after it. Both are ready before the
    // constructor body creates the audio host.
    hal::ScopedWorld scoped{world};
    static constexpr const char* kSpeakers = "BuiltInSpeakerDevice";

    DeviceHost() { host.app.manage(std::shared_ptr<AudioHost>(audio_platform::macos::make_audio_host())); }

    // One period's output of the speakers (stereo, 480 frames).
    std::vector<float> tick() {
        world->advance(1);
        // played returns the most recent frames, here the 480 of the period just advanced,
        // interleaved as 960 floats.
        return world->played(kSpeakers, 480);
    }
    bool wait_done(std::size_t n) { return host.wait_for("playback-done", n, 10s); }
};

// Counts the frames whose left sample is not zero. A sound measured with it must not contain zero
// samples, or they would be taken for silence.
std::size_t sounding_frames(const std::vector<float>& stereo) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) n += stereo[i] != 0.0f;
    return n;
}

// An application that registered no audio host gets an error, not a crash.
TEST(LocalTestPlayback, WithoutAnAudioHostEveryPathAnswersAnError) {
    // A plain Host is used on purpose: unlike DeviceHost, it registers no AudioHost with the app.
    Host h;
    auto played = play_wav_to_device_blocking(h.app(), float_wav_b64(16000, 1, constant(160, 0.25f)), std::nullopt);
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error(), kNoAudioHost);
    EXPECT_FALSE(h.manager->is_active());
    auto [tx, rx] = frame_queue(4);
    CaptureConfig config{std::nullopt, CaptureObservation("check"), false};
    // The capture object can be had without a host; the error appears only when it is started.
    auto started =
        meeting_capture(h.app())->start(std::move(config), std::move(tx), std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), kNoAudioHost);
}

TEST(LocalTestPlayback, PlaysTheWholeSoundThenReportsCompleted) {
    DeviceHost h;
    console::Capture cap;
    // One second of mono 16 kHz on the stereo 48 kHz speakers.
    auto id = play_wav_to_device_blocking(h.app(), float_wav_b64(16000, 1, constant(16000, 0.25f)), std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(h.manager->current_id(), *id);
    // 16000 frames at 16 kHz become 48000 at 48 kHz, which is 100 periods of 480. The loop runs
    // 102, so the two spare periods would reveal any frame played too many.
    std::size_t frames = 0;
    bool equal = true;
    for (int i = 0; i < 102; ++i) {
        auto out = h.tick();
        frames += sounding_frames(out);
        // The mono source has to reach both channels alike; one differing pair clears the flag for
        // good.
        for (std::size_t k = 0; k + 1 < out.size(); k += 2) equal = equal && out[k] == out[k + 1];
    }
    EXPECT_EQ(frames, 48000u);
    EXPECT_TRUE(equal);
    ASSERT_TRUE(h.wait_done(1));
    EXPECT_EQ(h.done()[0].dump(), fmt::format(R"({{"owner":"debug","playbackId":{},"reason":"completed"}})", *id));
    EXPECT_FALSE(h.manager->is_active());
    EXPECT_TRUE(
        cap.contains(fmt::format("[audio:hal] playback={} requested output selected=MacBook Pro Speakers id={} "
                                 "reason=default-physical transport=bltn rate=48000Hz channels=2",
                                 *id, h.world->device_id(DeviceHost::kSpeakers))));
    EXPECT_TRUE(cap.contains(fmt::format("[audio] playback {} finished naturally", *id)));
}

TEST(LocalTestPlayback, StopSilencesAtOnceAndPauseKeepsThePosition) {
    DeviceHost h;
    // A ramp at the device's own format, so positions can be read back.
    std::vector<float> ramp(2 * 48000);
    // Frame f holds (f+1)/48000 in both channels. No frame is zero, so all of them count as
    // sounding, and a single sample tells its position.
    for (std::size_t f = 0; f < 48000; ++f) ramp[2 * f] = ramp[2 * f + 1] = float(f + 1) / 48000.0f;
    auto id = play_wav_to_device_blocking(h.app(), float_wav_b64(48000, 2, ramp), "macbook pro speakers");
    ASSERT_TRUE(id.has_value()) << id.error();
    for (int i = 0; i < 5; ++i) h.tick();
    // Five periods are 2400 frames, so the last one heard is f=2399 with the value 2400/48000.
    // Rate and channels match the device, so nothing is interpolated and exact equality holds.
    EXPECT_EQ(h.world->played(DeviceHost::kSpeakers, 1)[0], float(5 * 480) / 48000.0f);

    EXPECT_EQ(pause_playback(h.app()), true);
    EXPECT_EQ(sounding_frames(h.tick()), 0u);
    EXPECT_EQ(sounding_frames(h.tick()), 0u);
    EXPECT_EQ(resume_playback(h.app()), true);
    auto resumed = h.tick();
    // The next value is 2401/48000: the two silent periods during the pause have consumed no frame
    // of the sound.
    EXPECT_EQ(resumed[0], float(5 * 480 + 1) / 48000.0f) << "goes on at the same frame";

    // The render callback takes no allocation while it plays.
    alloc_counting(true);
    // The world is advanced directly instead of through tick(), whose returned vector would itself
    // allocate and be counted.
    h.world->advance(1);
    alloc_counting(false);
    EXPECT_EQ(alloc_count(), 0u);

    EXPECT_EQ(stop_playback(h.app()), true);
    EXPECT_EQ(sounding_frames(h.tick()), 0u) << "silent within one period";
    ASSERT_TRUE(h.wait_done(1));
    EXPECT_EQ(h.done()[0]["reason"], "interrupted");
    EXPECT_EQ(h.done()[0]["owner"], "debug");
    // The stop also reaches the speak output with this id, although the sound was playing on a
    // device and not there.
    EXPECT_EQ(h.out->calls("stop").at(0).id, *id);
}

TEST(LocalTestPlayback, DeviceChoiceAndFormats) {
    DeviceHost h;
    hal::DeviceDesc loop{"loop", "Loopback Audio", hal::kTransportVirtual, 48000, 2, std::nullopt};
    ASSERT_TRUE(h.world->add_device(loop).has_value());
    const auto wav = float_wav_b64(16000, 1, constant(160, 0.5f));
    {
        console::Capture cap;
        // The request names an existing device, but a virtual one, so it is passed over and the
        // default physical output is used.
        auto id = play_wav_to_device_blocking(h.app(), wav, "Loopback Audio");
        ASSERT_TRUE(id.has_value()) << id.error();
        auto hal_lines =
            cap.with_prefix(fmt::format("[audio:hal] playback={} requested output selected=MacBook Pro Speakers", *id));
        ASSERT_EQ(hal_lines.size(), 1u);
        EXPECT_NE(hal_lines[0].find("reason=default-physical"), std::string::npos) << hal_lines[0];
        // 160 frames at 16 kHz become 480 at 48 kHz, exactly one period. The further periods give
        // the playback room to notice its end.
        for (int i = 0; i < 3; ++i) h.tick();
        ASSERT_TRUE(h.wait_done(1));
    }
    // An odd device: nominal rate 0 and six channels.
    hal::DeviceDesc odd{"odd", "Odd Interface", hal::kTransportUSB, 0, 6, std::nullopt};
    ASSERT_TRUE(h.world->add_device(odd).has_value());
    {
        console::Capture cap;
        auto id = play_wav_to_device_blocking(h.app(), wav, "odd interface");
        ASSERT_TRUE(id.has_value()) << id.error();
        // The nominal rate of 0 is replaced by 48000 Hz and the six channels are limited to two.
        // The name matches regardless of case.
        EXPECT_EQ(cap.with_prefix("[audio:hal]").at(0),
                  fmt::format("[audio:hal] playback={} requested output selected=Odd Interface id={} "
                              "reason=requested-physical transport=usb rate=48000Hz channels=2",
                              *id, h.world->device_id("odd")));
        for (int i = 0; i < 3; ++i) h.tick();
        // The recorded events add up over the test, so the second playback is awaited as a count
        // of two.
        ASSERT_TRUE(h.wait_done(2));
    }
    // Only virtual outputs: refused, and the current playback keeps playing.
    ASSERT_TRUE(h.world->remove_device("odd").has_value());
    ASSERT_TRUE(h.world->remove_device(DeviceHost::kSpeakers).has_value());
    const auto current = play_dual(h);
    // Clears the recorded calls, so that an empty stop list below speaks for the refused attempt
    // alone.
    h.out->clear();
    // The loopback device is still present, but this playback does not fall back to a virtual
    // output. The refusal comes before the current playback is replaced.
    EXPECT_EQ(play_wav_to_device_blocking(h.app(), wav, std::nullopt).error(), "没有可用的 CoreAudio 输出设备");
    EXPECT_EQ(h.manager->current_id(), current);
    EXPECT_TRUE(h.out->calls("stop").empty());
}

TEST(LocalTestPlayback, StartFailuresAndOversizedSounds) {
    DeviceHost h;
    // The fault hits the start of the output unit, so the device is found and chosen first and
    // fails only afterwards. With no other candidate, the error names this device and its status.
    h.world->inject_fault(h.world->device_id(DeviceHost::kSpeakers), hal::op::kUnitStart,
                          {hal::Fault::Kind::Fail, hal::kDeviceUnavailable});
    auto r = play_wav_to_device_blocking(h.app(), float_wav_b64(16000, 1, constant(16, 0.5f)), std::nullopt);
    EXPECT_EQ(r.error(),
              fmt::format("无法启动任何 CoreAudio 输出设备: MacBook Pro Speakers: start HAL output audio unit "
                          "failed: OSStatus {}",
                          hal::kDeviceUnavailable));
    // A start that fails on the device must not leave a playback registered, since no completion
    // would follow to clear it.
    EXPECT_FALSE(h.manager->is_active());
    // The fault is removed so that the next error can only come from the length. 1500 frames at 1
    // Hz would become 72,000,000 frames at 48 kHz, or 144,000,000 stereo samples.
    h.world->clear_faults();
    // A header claiming 1 Hz would need 48000 output frames per input frame.
    EXPECT_EQ(play_wav_to_device_blocking(h.app(), float_wav_b64(1, 1, constant(1500, 0.5f)), std::nullopt).error(),
              "WAV 音频过长");
}

}  // namespace
}  // namespace parlanto::audio
