/*
 * Drives PlaybackManager through start, pause, resume, stop and finish, then checks how the
 * backend configuration is parsed, stored and logged. No audio runs: a playback here is an id with
 * shared atomic flags, and the tests read those flags to see what the manager asked of it. The end
 * reason travels over a oneshot channel whose sender goes into the manager while the receiver
 * stays in the test. Playback ids are literals except in the id test, so the other tests do not
 * use up generated ones.
 */
#include <gtest/gtest.h>

#include "audio/audio_backend.h"
#include "audio/playback_manager.h"
#include "runtime/runtime.h"
#include "support/console.h"

namespace parlanto::audio {
namespace {

// A lowered flag behind a shared pointer, so the manager and the test look at the same atomic.
Flag flag() { return std::make_shared<std::atomic<bool>>(false); }

// Keeps its own handles to the flags it puts into the start record. The flag members are
// initialised before the constructor body runs, so the body can copy them.
struct Registered {
    PlaybackStart start;
    Flag stop = flag(), pause = flag(), output = flag();
    explicit Registered(std::uint64_t id, PlaybackOwner owner = PlaybackOwner::TypeQueue) {
        start.id = id;
        start.mode = "process-tap-aggregate";
        start.owner = owner;
        start.output_stop_flags = {output};
        start.pause_flag = pause;
        start.stop_flag = stop;
    }
};

TEST(PlaybackManager, IdsStartAtOneAndAreNeverReused) {
    // Expecting 1 needs this to be the first id taken in the process.
    const auto first = next_playback_id();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(next_playback_id(), first + 1);
}

TEST(PlaybackManager, ANewPlaybackReplacesThePausedCurrentOne) {
    PlaybackManager m;
    Registered a(10), b(11);
    m.start(a.start);
    auto [tx, rx] = runtime::make_oneshot<PlaybackEndReason>();
    ASSERT_TRUE(m.attach_end_sender(10, std::move(tx)));
    ASSERT_TRUE(m.pause_current());
    EXPECT_TRUE(a.pause->load());
    EXPECT_EQ(m.state(), PlaybackState::Paused);

    // Replacing 10 raises its stop flag and its output stop flag, and the paused state does not
    // carry over to 11.
    m.start(b.start);
    EXPECT_TRUE(a.stop->load());
    EXPECT_TRUE(a.output->load());
    EXPECT_TRUE(rx.sender_dropped()) << "the replaced playback's waiter sees a closed channel";
    EXPECT_FALSE(m.is_paused());
    EXPECT_EQ(m.current_id(), 11u);
    EXPECT_FALSE(b.stop->load());
}

TEST(PlaybackManager, FinishSendsTheReasonOnlyForTheCurrentId) {
    PlaybackManager m;
    Registered a(20, PlaybackOwner::SpeakVoice);
    m.start(a.start);
    auto [tx, rx] = runtime::make_oneshot<PlaybackEndReason>();
    ASSERT_TRUE(m.attach_end_sender(20, std::move(tx)));
    auto [stale_tx, stale_rx] = runtime::make_oneshot<PlaybackEndReason>();
    // The sender is moved into the call even when the id is refused, so it is destroyed there and
    // its receiver sees a closed channel instead of waiting for ever.
    EXPECT_FALSE(m.attach_end_sender(19, std::move(stale_tx)));
    EXPECT_TRUE(stale_rx.sender_dropped());

    m.finish_with_reason(19, PlaybackEndReason::Interrupted);  // stale: nothing changes
    EXPECT_EQ(m.current_id(), 20u);
    // Unlike a stop, finishing clears the current playback without raising its stop flag.
    m.finish_with_reason(20, PlaybackEndReason::Interrupted);
    EXPECT_FALSE(m.is_active());
    EXPECT_FALSE(a.stop->load()) << "a finished playback's flags stay down";
    runtime::Runtime rt;
    // The receiver is a coroutine parameter, so the coroutine's frame owns it. The reason was sent
    // before this wait began and is kept in the channel until read.
    auto got = rt.block_on(
        [](runtime::OneShotReceiver<PlaybackEndReason> r) -> runtime::Task<std::optional<PlaybackEndReason>> {
            co_return co_await r.receive();
        }(std::move(rx)));
    EXPECT_EQ(got, PlaybackEndReason::Interrupted);

    const PlaybackDoneEvent done{20, PlaybackOwner::SpeakVoice, PlaybackEndReason::Interrupted};
    EXPECT_EQ(done.to_json().dump(), R"({"playbackId":20,"owner":"speakVoice","reason":"interrupted"})");
}

TEST(PlaybackManager, StopsPausesAndLogs) {
    // Captures from the start because the last check compares the whole output: the refused calls
    // and the pause and resume must add no line.
    console::Capture cap;
    PlaybackManager m;
    EXPECT_FALSE(m.stop());
    EXPECT_FALSE(m.pause_current());
    Registered a(30, PlaybackOwner::Debug);
    a.start.mode = "local-test";
    m.start(a.start);
    EXPECT_TRUE(m.pause_current());
    EXPECT_FALSE(m.pause_current()) << "pausing twice changes nothing the second time";
    EXPECT_TRUE(m.resume_current());
    EXPECT_FALSE(a.pause->load());
    EXPECT_FALSE(m.resume_current());
    EXPECT_FALSE(m.stop_if_current(29));
    EXPECT_TRUE(m.stop_if_current(30));
    EXPECT_TRUE(a.stop->load());
    EXPECT_EQ(m.state(), PlaybackState::Idle);
    EXPECT_EQ(
        cap.lines(console::Stream::Out),
        std::vector<std::string>{"[audio] targeted stop requested for playback 30, stopping local-test (owner=Debug)"});
}

TEST(AudioBackend, ReadsBothFormsAndRefusesBadOnes) {
    struct Case {
        const char* json;
        const char* want;  // serialised config, or the error text
    };
    // Unknown keys are ignored, and the array form is read by position, listen before speak.
    const Case cases[] = {
        {R"({"listen":"processTap","speak":"usbMicrophone","extra":1})",
         R"({"listen":"processTap","speak":"usbMicrophone"})"},
        {R"(["applicationLoopback","processTapAggregate"])",
         R"({"listen":"applicationLoopback","speak":"processTapAggregate"})"},
        {R"({"listen":"processTap"})", "missing field `speak`"},
        {R"({"listen":"wasapi","speak":"usbMicrophone"})",
         "unknown variant `wasapi`, expected `processTap` or `applicationLoopback`"},
        {R"("processTap")", "invalid type: string \"processTap\", expected struct AudioBackendConfig"},
    };
    for (const auto& c : cases) {
        auto r = parse_audio_backend_config(nlohmann::json::parse(c.json));
        EXPECT_EQ(r ? r->to_json().dump() : r.error(), c.want) << c.json;
    }
    console::Capture cap;
    AudioBackendState st;
    // The left sides of the arrows show the initial values. Listen is logged although it does not
    // change.
    set_audio_backend_config(st, ListenAudioBackend::ProcessTap, SpeakAudioBackend::UsbMicrophone);
    EXPECT_EQ(st.get().speak, SpeakAudioBackend::UsbMicrophone);
    EXPECT_EQ(cap.lines(console::Stream::Out),
              std::vector<std::string>{
                  "[audio-backend] update listen=ProcessTap->ProcessTap speak=ProcessTapAggregate->UsbMicrophone"});
}

}  // namespace
}  // namespace parlanto::audio
