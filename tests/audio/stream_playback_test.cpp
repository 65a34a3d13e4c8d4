// Streamed sentence playback against a recording speak output.
#include <gtest/gtest.h>

#include "../support/shell_recorder.h"
#include "../support/fake_speak_output.h"
#include "audio/playback_commands.h"
#include "audio/stream_playback.h"
#include "runtime/runtime.h"
#include "support/console.h"

namespace parlanto::audio {
namespace {

using diagnostics::latency::LatencyTrace;
using infra::tts::TtsPcm;

// Wires an app to a PlaybackManager and a recording output. `out` only borrows the fake; the
// SpeakOutputState managed by the app owns it, so the pointer must not be used once the app has
// let go of that state.
struct Host {
    parlanto::test::RecordedApp host;
    std::shared_ptr<PlaybackManager> manager = std::make_shared<PlaybackManager>();
    parlanto::test::FakeSpeakOutput* out = nullptr;
    runtime::Runtime rt;

    Host() {
        auto fake = std::make_unique<parlanto::test::FakeSpeakOutput>();
        // Taken before the move below, which leaves `fake` null.
        out = fake.get();
        host.app.manage(manager);
        host.app.manage(std::make_shared<audio::SpeakOutputState>(audio::SpeakOutputState{std::move(fake)}));
    }
    platform::shell::App& app() { return host.app; }

    // The renderer reports the sentence played once its final chunk arrives.
    void complete_on_final(PlaybackEndReason reason = PlaybackEndReason::Completed) {
        // The hook captures `this`, so the Host must stay in place for as long as the output can
        // still call it. Chunks before the final one pass without ending the playback.
        out->on_stream = [this, reason](const parlanto::test::SpeakCall& c) {
            if (c.final_chunk)
                parlanto::test::FakeSpeakOutput::complete(app(), c.id, PlaybackOwner::SpeakPipeline, reason);
        };
    }
    // Only the rate and channel count matter here, so the PCM is empty. A refusal is recorded by
    // the EXPECT and returned as null, which the caller's ASSERT_TRUE then turns into an early
    // exit.
    std::unique_ptr<StreamPlayback> create(std::uint32_t rate = 22050, std::uint16_t channels = 1) {
        auto p = StreamPlayback::create(app(), TtsPcm{{}, rate, channels}, true, LatencyTrace::unanchored("speak"));
        EXPECT_TRUE(p.has_value()) << p.error();
        return p ? std::move(*p) : nullptr;
    }
    Status append(StreamPlayback& p, TtsPcm pcm) {
        // Both inputs are coroutine parameters rather than captures, so they live in the coroutine
        // frame and do not depend on the lambda object. `p` stays a reference and must outlive the
        // task.
        return rt.block_on([](StreamPlayback& s, TtsPcm b) -> runtime::Task<Status> {
            co_return co_await s.append(std::move(b));
        }(p, std::move(pcm)));
    }
    Status finish(StreamPlayback& p) {
        return rt.block_on([](StreamPlayback& s) -> runtime::Task<Status> { co_return co_await s.finish(); }(p));
    }
};

TtsPcm block(std::size_t n, float v, std::uint32_t rate = 22050) { return TtsPcm{std::vector<float>(n, v), rate, 1}; }

TEST(StreamPlayback, BlocksThenTheFinalMarkerThenCompletion) {
    Host h;
    // finish() takes its result from the reported end reason, so the hook has to be in place
    // before the final chunk goes out.
    h.complete_on_final();
    console::Capture cap;
    auto p = h.create();
    ASSERT_TRUE(p);
    const auto id = p->playback_id();
    EXPECT_TRUE(h.out->calls().empty()) << "creating sends nothing";
    EXPECT_TRUE(h.append(*p, block(3, 0.1f)).has_value());
    // An empty block is not skipped: it goes out as an ordinary chunk with its own sequence number
    // and without the final mark.
    EXPECT_TRUE(h.append(*p, block(0, 0.0f)).has_value());
    EXPECT_TRUE(h.append(*p, block(2, 0.3f)).has_value());
    EXPECT_TRUE(h.finish(*p).has_value());

    auto calls = h.out->calls("stream_pcm");
    // Three appends take sequences 0, 1 and 2, and finish() adds an empty final chunk as 3.
    ASSERT_EQ(calls.size(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].sequence, i);
        EXPECT_EQ(calls[i].final_chunk, i == 3);
        EXPECT_EQ(calls[i].id, id);
        EXPECT_EQ(calls[i].owner, PlaybackOwner::SpeakPipeline);
        EXPECT_EQ(calls[i].rate, 22050u);
        EXPECT_TRUE(calls[i].flag);
        EXPECT_TRUE(calls[i].traced);
    }
    EXPECT_EQ(calls[0].samples.size(), 3u);
    EXPECT_TRUE(calls[1].samples.empty());
    EXPECT_TRUE(calls[3].samples.empty());
    std::size_t submitted = 0;
    // Each matching line adds one, so the sum shows that four chunks produce a single submission
    // record.
    for (auto& l : cap.with_prefix("[latency]")) submitted += l.find("\"playback_submitted\"") != std::string::npos;
    EXPECT_EQ(submitted, 1u);
    EXPECT_EQ(h.finish(*p).error(), "stream playback interrupted") << "the sentence is no longer current";

    // Dropping a completed sentence stops it once at the speak output, with
    // no targeted-stop line.
    cap.clear();
    // Forgets the earlier calls, so the stop counted below can only come from the drop.
    h.out->clear();
    p.reset();
    ASSERT_TRUE(h.out->wait_for("stop", 1));
    EXPECT_EQ(h.out->calls("stop").size(), 1u);
    EXPECT_EQ(h.out->calls("stop")[0].id, id);
    EXPECT_TRUE(cap.with_prefix("[audio] targeted stop").empty());
}

TEST(StreamPlayback, FormatChangesAndRefusedBlocksKeepTheSequence) {
    Host h;
    auto p = h.create(22050);
    ASSERT_TRUE(p);
    // The playback was created at 22050 Hz; a 24000 Hz block is turned away before it reaches the
    // output.
    EXPECT_EQ(h.append(*p, block(4, 0.2f, 24000)).error(), "TTS PCM format changed during playback");
    EXPECT_TRUE(h.out->calls().empty());
    EXPECT_TRUE(h.append(*p, block(4, 0.2f)).has_value());
    h.out->fail("stream_pcm", "renderer stream sequence mismatch");
    EXPECT_EQ(h.append(*p, block(4, 0.2f)).error(), "renderer stream sequence mismatch");
    // nullopt removes the injected failure, so the same block can be retried.
    h.out->fail("stream_pcm", std::nullopt);
    EXPECT_TRUE(h.append(*p, block(4, 0.2f)).has_value());
    auto calls = h.out->calls("stream_pcm");
    // The fake records the refused call too: accepted with 0, refused with 1, retried with 1.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].sequence, 0u);
    EXPECT_EQ(calls[1].sequence, 1u);
    EXPECT_EQ(calls[2].sequence, 1u) << "a refused block leaves the counters as they were";
}

TEST(StreamPlayback, StopMidSentenceInterruptsWithoutSending) {
    Host h;
    auto p = h.create();
    ASSERT_TRUE(p);
    ASSERT_TRUE(h.append(*p, block(4, 0.2f)).has_value());
    EXPECT_EQ(stop_playback(h.app()), true);
    EXPECT_EQ(h.out->calls("stop").at(0).id, p->playback_id());
    EXPECT_EQ(h.append(*p, block(4, 0.2f)).error(), "stream playback interrupted");
    // No completion hook is installed, so this returns because of the stop and not because of a
    // reported end.
    EXPECT_EQ(h.finish(*p).error(), "stream playback interrupted");
    EXPECT_EQ(h.out->calls("stream_pcm").size(), 1u) << "nothing reaches the speak output after the stop";

    // A sentence the renderer reports interrupted ends the same way.
    p.reset();
    h.complete_on_final(PlaybackEndReason::Interrupted);
    auto q = h.create();
    ASSERT_TRUE(q);
    // Unlike the stopped sentence above, this one is still current when finish() is called; the
    // error comes from the reason reported for its final chunk.
    EXPECT_EQ(h.finish(*q).error(), "stream playback interrupted");
}

TEST(StreamPlayback, OnlyOnePlaybackAtATime) {
    Host h;
    // Started directly in the manager, so it occupies the single slot without involving the
    // output.
    PlaybackStart wav;
    wav.id = next_playback_id();
    wav.mode = "process-tap-aggregate";
    h.manager->start(wav);
    // Each call hands out the next number. If this one gives 7, the check below must give 8; a
    // refused create that had used an id would make it 9.
    const auto before = next_playback_id();
    auto refused = StreamPlayback::create(h.app(), block(1, 0), false, LatencyTrace::unanchored("speak"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "previous playback is still active");
    EXPECT_EQ(h.manager->current_id(), wav.id);
    EXPECT_EQ(next_playback_id(), before + 1) << "no id taken";

    // Dropping an abandoned sentence ends it in the manager and at the output.
    h.manager->stop();
    console::Capture cap;
    auto p = h.create();
    ASSERT_TRUE(p);
    const auto id = p->playback_id();
    // Nothing was sent and no end was reported, so the manager still holds this sentence as active
    // and the drop logs a targeted stop, which a completed sentence does not.
    p.reset();
    EXPECT_FALSE(h.manager->is_active());
    EXPECT_TRUE(cap.contains(fmt::format(
        "[audio] targeted stop requested for playback {}, stopping platform-pcm-stream (owner=SpeakPipeline)", id)));
    ASSERT_TRUE(h.out->wait_for("stop", 1));
}

}  // namespace
}  // namespace parlanto::audio
