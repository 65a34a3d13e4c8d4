// Whole listen pipelines: a sim-meeting-app child plays into a SimHAL world
// shared across processes, ProcessTapCapture taps it, the real recognition
// client streams to the stand-in's recognition service over WSS, and the
// events the UI would see are recorded from the shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio_platform/macos/process_tap.h"
#include "audio_platform/sim_fixture.h"
#include "infra/asr/asr_protocol.h"
#include "infra/asr/asr_remote.h"
#include "platform/simhal/wav.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/listen/listen_pipeline.h"
#include "realtime/core/realtime_state.h"
#include "shell_recorder.h"
#include "realtime_service.h"
#include "support/console.h"
#include "support/eventually.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
namespace at = audio_platform::test;
namespace hal = platform::simhal;
using Clock = std::chrono::steady_clock;

using test::eventually;

class ListenPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        console::set_echo(false);
        ASSERT_TRUE(service_.start());
        shell_.app.manage(state_);
        // The results of recognition go to a reader that keeps them; the
        // listen translation stage is not part of these checks.
        stage_ = [this](ListenTranslationInputs in) {
            auto reader = [](runtime::Receiver<infra::asr::AsrResult> rx, std::atomic<int>* n) -> runtime::Task<void> {
                while (co_await rx.receive()) n->fetch_add(1);
            };
            ListenTranslationStage stage;
            stage.tasks.push_back(
                runtime::Runtime::current()->spawn_abortable(reader(std::move(in.results), &results_), "results"));
            return stage;
        };
    }
    void TearDown() override {
        {
            std::lock_guard lock(state_->mu);
            state_->state.listen_pipeline.reset();
        }
        for (auto& t : threads_) EXPECT_TRUE(eventually([&] { return t.finished(); }, 2s));
        console::set_echo(true);
    }

    // Starts as the listen start command does: a fresh token under the state
    // lock, the launch outside it, the pipeline stored under it.
    Result<void> start(std::string device = "us.zoom.xos", bool processing = true) {
        audio::StopFlag token;
        {
            std::lock_guard lock(state_->mu);
            token = state_->state.listen_starts.begin();
        }
        auto p = launch(device, processing, token);
        if (!p) return err(p.error());
        std::lock_guard lock(state_->mu);
        for (auto& t : p->capture_threads) threads_.push_back(t);
        state_->state.listen_pipeline.emplace(std::move(*p));
        return {};
    }

    Result<RealtimePipeline> launch(std::string device, bool processing, audio::StopFlag token) {
        LaunchArgs args;
        args.asr = service_.asr_provider(infra::asr::AsrRole::Listen);
        args.capture = std::make_unique<audio_platform::macos::ProcessTapCapture>();
        args.capture_device = device;
        args.outlets = RealtimeHost(shell_.app).outlets();
        args.source_lang = "en";
        args.target_lang = "ja";
        args.start_token = std::move(token);
        args.role = PipelineRole::Listen;
        args.start_processing = processing;
        return rt_.block_on(launch_listen_pipeline(std::move(args), stage_));
    }

    bool streaming(std::size_t frames = 5) {
        return eventually(
            [&] {
                auto s = service_.asr->sessions();
                return !s.empty() && s.back().binary_messages >= frames;
            },
            20s);
    }

    std::vector<test::RecordedEvent> realtime_events() {
        std::vector<test::RecordedEvent> out;
        for (auto& e : shell_.events())
            if (e.name.starts_with("realtime-")) out.push_back(e);
        return out;
    }

    at::TempDir dir_;
    at::MeetingApp zoom_ =
        at::start_meeting_app(dir_.dir, {"--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"});
    std::shared_ptr<hal::World> world_ = at::open_world(dir_.dir, hal::ClockMode::RealTime);
    hal::ScopedWorld scoped_{world_};
    test::RecordedApp shell_;
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    test::RealtimeService service_;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
    std::vector<CaptureThreadHandle> threads_;
    std::atomic<int> results_{0};
    ListenTranslationStarter stage_;
};

TEST_F(ListenPipeline, ProviderErrorEndsTheSessionOnce) {
    standin::AsrScript script;
    script.steps = {standin::AsrStep::send(16000, R"({"type":"provider_error","message":"down","retryable":true})")};
    service_.asr->set_script(script);
    ASSERT_TRUE(start());
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 30s));
    std::this_thread::sleep_for(300ms);
    auto events = realtime_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "realtime-error");
    EXPECT_EQ(
        events[0].payload.dump(),
        R"j({"direction":"listen","message":"down (retryable=true)","personText":{"kind":"provider_error"},"stage":"asr"})j");
    EXPECT_EQ(events[1].payload.dump(), R"({"direction":"listen"})");
    // The failed session stopped its capture; the pipeline stays stored.
    EXPECT_TRUE(eventually([&] { return at::count_ids(hal::sel::kTapList) == 0; }, 1s));
    std::lock_guard lock(state_->mu);
    EXPECT_TRUE(state_->state.listen_pipeline.has_value());
    EXPECT_FALSE(state_->state.listen_pipeline->processing_gate->active());
}

TEST_F(ListenPipeline, QuittingMeetingAppFailsTheCapture) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(streaming());
    zoom_.kill_now();
    ASSERT_TRUE(shell_.wait_for("realtime-stopped", 1, 10s));
    std::this_thread::sleep_for(300ms);
    auto events = realtime_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["stage"], "capture");
    EXPECT_EQ(events[0].payload["message"], audio_platform::macos::kTargetExitedText);
    EXPECT_EQ(events[1].name, "realtime-stopped");
}

TEST_F(ListenPipeline, AfterAStopFailuresStaySilent) {
    standin::AsrScript script;
    script.steps = {standin::AsrStep::send(48000, R"({"type":"provider_error","message":"late"})")};
    service_.asr->set_script(script);
    ASSERT_TRUE(start());
    ASSERT_TRUE(streaming());
    {
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline->stop_all();
        EXPECT_EQ(state_->state.listen_pipeline->processing_gate->epoch(), 2u);
        state_->state.listen_pipeline->stop_all();  // harmless
        EXPECT_EQ(state_->state.listen_pipeline->processing_gate->epoch(), 2u);
    }
    zoom_.kill_now();
    ASSERT_TRUE(service_.asr->wait_for_done(1, 10s));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(realtime_events().empty());
}

TEST_F(ListenPipeline, DroppingFreesTheTapAndClosesTheRecognitionSession) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(streaming());
    EXPECT_EQ(at::count_ids(hal::sel::kTapList), 1u);
    {
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline.reset();
    }
    const auto dropped = Clock::now();
    EXPECT_TRUE(eventually([&] { return at::count_ids(hal::sel::kTapList) == 0; }, 1s));
    EXPECT_LE(Clock::now() - dropped, 200ms);
    ASSERT_TRUE(service_.asr->wait_for_done(1, 10s));
    auto session = service_.asr->sessions().at(0);
    EXPECT_NE(std::find(session.texts.begin(), session.texts.end(), std::string(infra::asr::kFinalizeText)),
              session.texts.end());
    EXPECT_TRUE(session.client_closed);
    EXPECT_TRUE(realtime_events().empty());
}

TEST_F(ListenPipeline, TokenRaisedWhileTheTapOpens) {
    const auto devices = at::count_ids(hal::sel::kDevices);
    world_->inject_fault(hal::kSystemObject, hal::op::kCreateTap, {hal::Fault::Kind::Hang, 0, 600ms, 1});
    audio::StopFlag token;
    {
        std::lock_guard lock(state_->mu);
        token = state_->state.listen_starts.begin();
    }
    auto pending = std::async(std::launch::async, [&] { return launch("us.zoom.xos", true, token); });
    std::this_thread::sleep_for(150ms);
    {
        std::lock_guard lock(state_->mu);
        state_->state.listen_starts.begin();  // a newer start
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCaptureCancelledText);
    const auto failed = Clock::now();
    EXPECT_TRUE(eventually(
        [&] { return at::count_ids(hal::sel::kTapList) == 0 && at::count_ids(hal::sel::kDevices) == devices; }, 1s));
    EXPECT_LE(Clock::now() - failed, 200ms);
    EXPECT_TRUE(service_.asr->sessions().empty());
}

// 48 kHz stereo speech on the left channel only, with 5 s of digital silence
// in the middle: recognition receives the left channel box-decimated to
// 16 kHz mono, and of the silence only the hangover.
TEST_F(ListenPipeline, WavSpeechReachesRecognitionAsDecimatedLeftChannel) {
    constexpr std::uint32_t kRate = 48000;
    constexpr std::size_t kSpeech1 = 3 * kRate, kSilence = 5 * kRate, kSpeech2 = 2 * kRate;
    // A voiced sound with a gliding pitch and a syllable envelope that never
    // reaches zero, so every 10 ms block is well above the voice gate.
    auto speech = [](std::size_t i) {
        const double t = static_cast<double>(i) / kRate;
        const double phase = 2 * M_PI * (140.0 * t - 30.0 / (2 * M_PI * 0.7) * std::cos(2 * M_PI * 0.7 * t));
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::cos(h * phase) / h;
        const double envelope = 0.35 + 0.25 * std::sin(2 * M_PI * 4.0 * t);
        return static_cast<float>(0.25 * envelope * v);
    };
    hal::WavData wav{kRate, 2, {}};
    const std::size_t total = kSpeech1 + kSilence + kSpeech2;
    wav.samples.assign(total * 2, 0.0f);
    for (std::size_t i = 0; i < total; ++i)
        if (i < kSpeech1 || i >= kSpeech1 + kSilence) wav.samples[2 * i] = speech(i);
    const auto wav_path = dir_.dir / "speech-left.wav";
    ASSERT_TRUE(hal::write_wav(wav_path, wav, true));

    // Reference: each three left-channel values averaged, as 16-bit samples.
    std::vector<std::int16_t> reference;
    for (std::size_t i = 0; i + 3 <= total; i += 3) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < 3; ++k) sum += wav.samples[2 * (i + k)];
        reference.push_back(static_cast<std::int16_t>(std::clamp(sum / 3.0f, -1.0f, 1.0f) * 32767.0f));
    }
    const std::size_t silence_at = kSpeech1 / 3, speech2_at = (kSpeech1 + kSilence) / 3;

    console::Capture lines;
    auto teams = at::start_meeting_app(dir_.dir, {"--bundle-id", "com.microsoft.teams2", "--name", "Microsoft Teams",
                                                  "--wav", wav_path.string(), "--no-loop"});
    const auto started = Clock::now();
    // The player is a tap target once its output runs.
    auto started_ok = start("com.microsoft.teams2");
    for (int i = 0; i < 20 && !started_ok; ++i) {
        std::this_thread::sleep_for(100ms);
        started_ok = start("com.microsoft.teams2");
    }
    ASSERT_TRUE(started_ok) << started_ok.error();
    // The file has played out once no audio has arrived for a while after its end.
    std::size_t last = 0;
    auto quiet_since = Clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            auto s = service_.asr->sessions();
            const std::size_t n = s.empty() ? 0 : s.back().binary_messages;
            if (n != last) last = n, quiet_since = Clock::now();
            return Clock::now() - started > std::chrono::seconds(11) && Clock::now() - quiet_since > 1500ms;
        },
        40s));
    {
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline->stop_all();
    }
    ASSERT_TRUE(service_.asr->wait_for_done(1, 10s));
    ASSERT_TRUE(eventually([&] { return lines.contains("[realtime:Listen] forward_task stopped"); }, 5s));

    const std::string pcm = service_.asr->sessions().at(0).pcm;
    std::vector<std::int16_t> got(pcm.size() / 2);
    std::memcpy(got.data(), pcm.data(), got.size() * 2);

    // Block by block (a 10 ms period is 160 samples here): every received
    // block is the reference's within 1 LSB. Under a loaded machine SimHAL's
    // real-time clock loses a period now and then (the player rendered it too
    // late for the tap: a silent block; or a clock skipped it: the file jumps
    // on); those are counted and must stay rare.
    constexpr std::size_t kBlock = 160;
    std::size_t lost = 0;
    auto exact = [&](std::size_t got_at, std::ptrdiff_t ref_at, std::size_t n) {
        if (ref_at < 0 || got_at + n > got.size() || static_cast<std::size_t>(ref_at) + n > reference.size())
            return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::abs(got[got_at + i] - reference[static_cast<std::size_t>(ref_at) + i]) > 1) return false;
        return true;
    };
    auto silent = [&](std::size_t got_at) {
        return std::all_of(got.begin() + static_cast<std::ptrdiff_t>(got_at),
                           got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), got_at + kBlock)),
                           [](std::int16_t v) { return v == 0; });
    };
    // Follows the file from received `at` (file index `ref_at`) up to file
    // index `ref_end`; answers the received index there, or a description of
    // the first block that is not the file's.
    auto follow = [&](std::size_t at, std::ptrdiff_t ref_at,
                      std::size_t ref_end) -> std::variant<std::size_t, std::string> {
        std::ptrdiff_t offset = ref_at - static_cast<std::ptrdiff_t>(at);
        for (; static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + offset) < ref_end; at += kBlock) {
            if (at + kBlock > got.size()) return fmt::format("received audio ends at {}", got.size());
            const std::ptrdiff_t ref = static_cast<std::ptrdiff_t>(at) + offset;
            const std::size_t n = std::min(kBlock, ref_end - static_cast<std::size_t>(ref));
            if (exact(at, ref, n)) continue;
            ++lost;
            if (silent(at)) continue;
            bool found = false;
            for (std::ptrdiff_t d = 1; d <= 20 && !found; ++d)
                for (std::ptrdiff_t shift : {d, -d})
                    if (!found && exact(at, ref + shift * static_cast<std::ptrdiff_t>(kBlock), n)) {
                        offset += shift * static_cast<std::ptrdiff_t>(kBlock);
                        found = true;
                    }
            if (!found) return fmt::format("block at {} is not in the file near {}", at, ref);
        }
        return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(ref_end) - offset);
    };

    // Where in the file the tap came in: the first received period with sound
    // that is found in the file (the tap's first periods may be empty or
    // partial).
    std::size_t probe = 0;
    while (probe < got.size() && got[probe] == 0) ++probe;
    probe -= probe % kBlock;
    std::optional<std::size_t> probe_ref;
    for (int tries = 0; tries < 20 && !probe_ref; ++tries, probe += kBlock)
        for (std::size_t k = 0; k + kBlock <= silence_at && !probe_ref; ++k)
            if (exact(probe, static_cast<std::ptrdiff_t>(k), kBlock)) probe_ref = k;
    probe -= kBlock;
    ASSERT_TRUE(probe_ref) << "the received audio is not the file's left channel";
    const auto first = follow(probe, static_cast<std::ptrdiff_t>(*probe_ref), silence_at);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(first)) << "first stretch: " << std::get<std::string>(first);

    // Of the silence only the hangover is sent, then the second stretch of
    // speech, then the hangover after the file's end.
    const std::size_t hangover = PipelineSettings{}.voice_gate.hangover_frames * kBlock;
    const std::size_t silence_from = std::get<std::size_t>(first);
    std::optional<std::size_t> resumed;
    for (std::size_t r = silence_from; r + kBlock <= got.size() && !resumed; ++r)
        if (!silent(r) && exact(r, static_cast<std::ptrdiff_t>(speech2_at), kBlock)) resumed = r;
    ASSERT_TRUE(resumed) << "the second stretch of speech never arrived";
    EXPECT_NEAR(static_cast<double>(*resumed - silence_from), static_cast<double>(hangover), kBlock);
    for (std::size_t i = silence_from; i < *resumed; ++i) ASSERT_EQ(got[i], 0) << i;
    const auto second = follow(*resumed, static_cast<std::ptrdiff_t>(speech2_at), reference.size());
    ASSERT_TRUE(std::holds_alternative<std::size_t>(second)) << "second stretch: " << std::get<std::string>(second);
    const std::size_t speech_end = std::get<std::size_t>(second);
    ASSERT_LE(speech_end, got.size());
    EXPECT_NEAR(static_cast<double>(got.size() - speech_end), static_cast<double>(hangover), kBlock);
    for (std::size_t i = speech_end; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
    EXPECT_LE(lost, got.size() / kBlock / 20) << lost << " periods lost";

    // Every frame the forwarder took while the gate was open is accounted for
    // once in its counts. The full stop closes the gate before the forwarder
    // sees its stop, so the frames it takes in between are in the forward
    // record only: a few periods at most.
    auto record = [&](std::string_view stage) {
        for (auto& line : lines.with_prefix("[capture-timing] ")) {
            auto j = nlohmann::json::parse(line.substr(std::strlen("[capture-timing] ")));
            if (j.value("stage", "") == stage) return j;
        }
        return nlohmann::json();
    };
    const auto forward = record("forward"), send = record("asr_send");
    ASSERT_TRUE(forward.is_object() && send.is_object());
    EXPECT_EQ(send["dropped_frames"], 0);
    const std::uint64_t counted =
        send["sent_frames"].get<std::uint64_t>() + send["dropped_frames"].get<std::uint64_t>() +
        send["empty_frames"].get<std::uint64_t>() + send["vad_skipped_frames"].get<std::uint64_t>();
    const std::uint64_t taken = forward["frames"].get<std::uint64_t>();
    EXPECT_LE(counted, taken);
    EXPECT_LE(taken - std::min(counted, taken), 10u) << "frames taken after the gate closed";
    EXPECT_EQ(send["sent_frames"].get<std::uint64_t>(), service_.asr->sessions().at(0).binary_messages);
    EXPECT_GT(send["vad_skipped_frames"].get<std::uint64_t>(), 300u);
}

TEST_F(ListenPipeline, StartErrorsPassThroughAndWithoutProcessing) {
    audio::StopFlag token = std::make_shared<std::atomic<bool>>(false);
    auto r = launch("bundle:com.apple.Safari", true, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "所选会议音频进程未运行或尚未使用音频: bundle:com.apple.Safari");
    EXPECT_TRUE(token->load());

    console::Capture lines;
    auto idle = launch("us.zoom.xos", false, nullptr);
    ASSERT_TRUE(idle) << idle.error();
    threads_.push_back(idle->capture_threads.at(0));
    EXPECT_TRUE(lines.contains("[realtime:Listen] start_processing=false; ASR/LLM tasks not started"));
    EXPECT_TRUE(
        lines.contains("[realtime:Listen] Process Tap capture uses normal system playback; passthrough disabled"));
    EXPECT_EQ(idle->tasks.size(), 3u);
    EXPECT_FALSE(idle->processing_tasks_started);
    idle->update_target_lang("fr");
    idle->update_context_pack_prompt("pack");
    EXPECT_TRUE(lines.with_prefix("[realtime:Listen] target_lang").empty());
    EXPECT_TRUE(lines.with_prefix("[realtime:Listen] context_pack_prompt").empty());
    idle->stop_all();
    EXPECT_TRUE(lines.with_prefix("[realtime:Listen] processing epoch").empty());
}

}  // namespace
}  // namespace parlanto::realtime
