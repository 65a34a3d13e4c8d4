// The renderer helper's playback side on a manual-clock world: frames go to
// the audio reader, commands over a socketpair to the control loop, and each
// world period runs one render callback of 480 stereo frames.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "audio_platform/macos/renderer.h"
#include "audio_platform/macos/renderer_audio.h"
#include "audio_platform/macos/renderer_playback.h"
#include "platform/simhal/simhal.h"
#include "support/console.h"

// The tests switch counting on right before the measured call and off right after it, so that
// neither building the input nor gtest's own work falls between the two.
void alloc_counting(bool on);
std::size_t alloc_count();
std::size_t alloc_bytes();

namespace parlanto::audio_platform::macos::renderer {
namespace {

namespace hal = platform::simhal;

constexpr std::size_t kPeriod = 960;  // values per callback: 480 frames × 2

// Owns what the audio reader, the control loop and the render callback share. The world is the
// first member, so it opens before anything else and is destroyed last, after the output unit has
// been released.
struct Harness {
    hal::ScopedWorld world{[] {
        hal::WorldOptions o;
        o.clock = hal::ClockMode::Manual;
        return *hal::World::open(o);
    }()};
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
    std::shared_ptr<SharedOutput> output = std::make_shared<SharedOutput>();
    std::unique_ptr<AudioReader> reader;
    // control[0] is the test's end and control[1] the loop's. A value of -1 marks an end that was
    // never opened, which the destructor skips.
    int control[2] = {-1, -1};
    std::thread control_thread;
    Status control_result;

    Harness() {
        auto started = start_output(state, events, std::nullopt);
        EXPECT_TRUE(started) << started.error();
        auto& rt = output->runtime;
        // The listener captures its own copy of this pointer instead of a reference to the
        // runtime, so its callback doesn't depend on where the runtime's fields live.
        auto counter = rt.default_output_changes;
        auto listener = DefaultOutputDeviceListener::create([counter] { counter->fetch_add(1); });
        EXPECT_TRUE(listener);
        rt.default_listener = std::move(*listener);
        rt.audio_unit.emplace(std::move(started->unit));
        rt.device_name = started->device_name;
        rt.device_id = started->device_id;
        rt.sample_rate = started->sample_rate;
        rt.channels = started->channels;
        reader = std::make_unique<AudioReader>(state, output, events);
    }
    // The order matters: the loop's thread uses the descriptors and the shared objects, so it is
    // told to shut down and joined first. Destroying a joinable std::thread would end the whole
    // program.
    ~Harness() {
        if (control_thread.joinable()) {
            send(command::Shutdown{});
            control_thread.join();
        }
        for (int fd : control)
            if (fd >= 0) ::close(fd);
        std::lock_guard lock(output->mu);
        output->runtime.audio_unit.reset();
        output->runtime.default_listener.reset();
    }

    // The control loop over a socketpair, authenticated with "tok".
    void start_control() {
        // An ASSERT in a helper leaves just that helper, not the test that called it. The test
        // would go on here without a control thread.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
        control_thread = std::thread([this] {
            control_result =
                control_loop(control[1], "tok", std::chrono::steady_clock::now(), *events, *state, *output);
        });
        // The token has to be the first command. Waiting for the "authenticated" event takes it
        // off the queue, so it doesn't turn up in a test's own list of events.
        send(command::Authenticate{"tok"});
        EXPECT_EQ(type_name(next()), "authenticated");
    }
    void send(const RendererCommand& c) { ASSERT_TRUE(write_command(control[0], c)); }
    // Sends a command and waits until the loop has handled it.
    void command(const RendererCommand& c) {
        // The heartbeat serves as a barrier. The loop works through its commands in order, so once
        // the heartbeat's answer arrives, the command before it has taken effect. Without it, a
        // test could run a period or hand over a chunk too early.
        send(c);
        send(command::Heartbeat{});
        for (;;) {
            auto e = events->next_for(std::chrono::seconds(5));
            ASSERT_TRUE(e) << "no heartbeat";
            if (std::holds_alternative<event::Heartbeat>(*e)) break;
            // Events that arrive ahead of the heartbeat belong to the test. They are kept in order
            // for next() and drain_types(), which look here before they look at the queue.
            pending.push_back(std::move(*e));
        }
    }

    RendererEvent next() {
        if (!pending.empty()) {
            auto e = std::move(pending.front());
            pending.erase(pending.begin());
            return e;
        }
        auto e = events->next_for(std::chrono::seconds(5));
        EXPECT_TRUE(e) << "no event";
        // After a timeout a Heartbeat stands in for the missing event. A caller that then uses
        // std::get for another type gets std::bad_variant_access instead of waiting forever.
        return e ? std::move(*e) : RendererEvent(event::Heartbeat{});
    }
    // Every event queued now, as type names.
    std::vector<std::string> drain_types() {
        // Only events taken straight from the queue are also stored in `last`. Those that
        // command() had set aside are listed by name and then discarded, so last_of() can't find
        // them.
        std::vector<std::string> out;
        for (auto& e : pending) out.emplace_back(type_name(e));
        pending.clear();
        // A zero timeout makes this a poll: it ends at the first moment the queue is empty, so a
        // test has to run the periods that cause its events beforehand.
        while (auto e = events->next_for(std::chrono::milliseconds(0))) {
            out.emplace_back(type_name(*e));
            last.push_back(std::move(*e));
        }
        return out;
    }
    template <class T>
    std::optional<T> last_of() {
        // `last` grows over all drains of a test and is never cleared, so the search runs from the
        // back to return the newest event of the type.
        for (auto it = last.rbegin(); it != last.rend(); ++it)
            if (auto* p = std::get_if<T>(&*it)) return *p;
        return std::nullopt;
    }

    // Hands the frame to the reader on the calling thread, without a socket. There is no return
    // value to check: a refused chunk shows itself as an Error event.
    void chunk(std::uint64_t id, std::uint64_t seq, bool final, std::vector<float> samples, std::uint32_t rate = 48000,
               std::uint32_t channels = 2) {
        PcmFrame f;
        f.streamed = true;
        f.playback_id = id;
        f.source_rate = rate;
        f.source_channels = channels;
        f.sequence = seq;
        f.final = final;
        f.samples = std::move(samples);
        reader->handle(f);
    }
    // Leaves `streamed`, `sequence` and `final` at their defaults, since a one-shot playback
    // carries all its samples in a single frame.
    void whole(std::uint64_t id, std::vector<float> samples, std::uint32_t rate = 48000, std::uint32_t channels = 2) {
        PcmFrame f;
        f.playback_id = id;
        f.source_rate = rate;
        f.source_channels = channels;
        f.samples = std::move(samples);
        reader->handle(f);
    }
    void periods(std::uint64_t n) { (*world).advance(n); }

    std::vector<RendererEvent> pending;
    std::vector<RendererEvent> last;
};

std::vector<float> values(std::size_t n, float v = 0.5f) { return std::vector<float>(n, v); }

TEST(RendererPlayback, GapIsCountedAndResumed) {
    Harness h;
    h.chunk(1, 0, false, values(2 * kPeriod));
    h.periods(3);  // two periods of audio, then one of gap
    h.chunk(1, 1, false, values(kPeriod));
    h.periods(1);
    // An empty final chunk adds no samples and just marks the end. Without it, the next period
    // would find the stream dry and count a second gap.
    h.chunk(1, 2, true, {});
    h.periods(1);
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"started", "bufferStats", "completed"}));
    auto stats = h.last_of<event::BufferStats>();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->playback_id, 1u);
    EXPECT_EQ(stats->underruns, 1u);
    // The buffer held two periods, so the third callback lacked all of its 960 values. That is one
    // underrun, and the fill level had dropped to zero.
    EXPECT_EQ(stats->missing_samples, kPeriod);
    EXPECT_EQ(stats->min_samples, 0u);
    // Positions count values, not frames, and run on through the silence. The gap goes from 2 ×
    // 960 = 1920 to 2880, and the playback ends after two periods of audio, one of gap and one
    // more of audio, at 3840.
    EXPECT_EQ(stats->gaps, (std::vector<BufferGap>{{2 * kPeriod, 3 * kPeriod, true}}));
    EXPECT_EQ(stats->gaps_truncated, 0u);
    EXPECT_EQ(stats->sample_rate, 48000u);
    EXPECT_EQ(stats->channels, 2);
    EXPECT_TRUE(stats->last_append_sample);
    EXPECT_EQ(stats->finish_sample, 4 * kPeriod);
}

TEST(RendererPlayback, ThirtyThirdGapIsOnlyCounted) {
    Harness h;
    for (std::uint64_t i = 0; i < 33; ++i) {
        h.chunk(1, i, false, values(kPeriod));
        h.periods(2);  // one period of audio, one of gap
    }
    // Audio after the last round ends the 33rd gap, so the stream doesn't finish in the middle of
    // one.
    h.chunk(1, 33, false, values(kPeriod));
    h.periods(1);
    h.chunk(1, 34, true, {});
    h.periods(1);
    h.drain_types();
    auto stats = h.last_of<event::BufferStats>();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->underruns, 33u);
    EXPECT_EQ(stats->missing_samples, 33 * kPeriod);
    // The list holds 32 gaps at most. The 33rd still counts in the underruns and the missing
    // samples, but leaves only a mark in gaps_truncated.
    EXPECT_EQ(stats->gaps.size(), 32u);
    EXPECT_EQ(stats->gaps_truncated, 1u);
    for (const auto& g : stats->gaps) EXPECT_TRUE(g.resumed_with_audio);
    // Round i plays in period 2i and runs dry in period 2i + 1. The last gap kept is that of round
    // 31: from 63 × 960 = 60480 to 64 × 960 = 61440.
    EXPECT_EQ(stats->gaps.back().start_sample, (2 * 31 + 1) * kPeriod);
    EXPECT_EQ(stats->gaps.back().end_sample, (2 * 31 + 2) * kPeriod);
}

TEST(RendererPlayback, SilenceBeforeTheFirstSampleIsNoGap) {
    Harness h;
    // Chunk 0 opens the stream without giving it a sample. The two silent periods that follow are
    // waiting time before the start, so they count as no underrun and set no minimum fill level.
    h.chunk(1, 0, false, {});
    h.periods(2);
    h.chunk(1, 1, true, values(kPeriod));
    h.periods(2);
    h.drain_types();
    auto stats = h.last_of<event::BufferStats>();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->underruns, 0u);
    EXPECT_FALSE(stats->min_samples);
}

TEST(RendererPlayback, PauseHoldsPositionAndResumeGoesOn) {
    Harness h;
    h.start_control();
    h.whole(4, values(2 * kPeriod));
    h.periods(1);
    h.command(command::Pause{4});
    h.periods(3);
    {
        // The block releases the lock before the next command and period, since both work on this
        // same state.
        std::lock_guard lock(h.state->mu);
        ASSERT_TRUE(h.state->state.active);
        // The first period moved the position to 960, and the three paused ones left it there.
        EXPECT_EQ(h.state->state.active->position, kPeriod);
    }
    // The world returns the last 480 frames the device played, which is 960 stereo values: exactly
    // the latest period.
    EXPECT_TRUE((*h.world).played("BuiltInSpeakerDevice", 480) == std::vector<float>(kPeriod, 0.0f));
    h.command(command::Pause{99});  // another id: no effect
    h.command(command::Resume{4});
    h.periods(1);
    EXPECT_EQ((*h.world).played("BuiltInSpeakerDevice", 480), values(kPeriod));
    h.periods(1);
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"started", "bufferStats", "completed"}));
    // Silence during a pause is intended, so it isn't counted as an underrun.
    EXPECT_EQ(h.last_of<event::BufferStats>()->underruns, 0u);
}

TEST(RendererPlayback, EmptyOneShotCompletesWithoutStarting) {
    Harness h;
    h.whole(2, {});
    h.periods(1);
    // "started" belongs to the first sample played, and here there is none. The statistics and the
    // completion are still sent, so whoever waits for the end of the playback gets it.
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"bufferStats", "completed"}));
    // A one-shot with no source channels is empty as well.
    h.whole(3, values(100), 48000, 0);
    h.periods(1);
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"bufferStats", "completed"}));
}

// No period runs in this test, so the queue holds nothing but the reader's errors, and each next()
// picks up the one the latest bad chunk caused.
TEST(RendererPlayback, SequenceErrors) {
    Harness h;
    h.chunk(5, 0, false, values(10));
    h.chunk(5, 1, false, values(10));
    // After chunks 0 and 1 the stream expects 2. The refused 3 doesn't move that expectation,
    // which is why chunk 2 is still accepted below.
    h.chunk(5, 3, false, values(10));
    auto e = std::get<event::Error>(h.next());
    EXPECT_EQ(e.playback_id, 5u);
    EXPECT_EQ(e.message, "renderer stream sequence mismatch");
    // This chunk raises no error. If it did, the next() below would return that one first, though
    // with the same text.
    h.chunk(5, 2, true, values(10));
    h.chunk(5, 3, false, values(10));  // after the final one
    e = std::get<event::Error>(h.next());
    EXPECT_EQ(e.message, "renderer stream sequence mismatch");
    // Format changes and bad samples.
    h.chunk(5, 4, false, values(10), 24000, 2);
    EXPECT_EQ(std::get<event::Error>(h.next()).message, "stream PCM format changed");
    h.chunk(6, 0, false, values(3));  // odd count in stereo
    EXPECT_EQ(std::get<event::Error>(h.next()).message, "invalid streaming PCM samples");
    h.chunk(7, 0, false, {0.1f, NAN});
    EXPECT_EQ(std::get<event::Error>(h.next()).message, "invalid streaming PCM samples");
    h.chunk(8, 0, false, values(2), 0, 2);
    EXPECT_EQ(std::get<event::Error>(h.next()).message, "invalid streaming PCM format");
}

TEST(RendererPlayback, OneShotReplacesStreamAndStreamLeftoversAreDropped) {
    Harness h;
    h.chunk(5, 0, false, values(kPeriod));
    h.periods(1);
    h.whole(3, values(kPeriod));
    // The statistics of the replaced stream come before its "interrupted", so the Interrupted
    // event is the last one drained.
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"started", "bufferStats", "interrupted"}));
    EXPECT_EQ(std::get<event::Interrupted>(h.last.back()).playback_id, 5u);
    {
        std::lock_guard lock(h.state->mu);
        EXPECT_EQ(h.state->state.last_playback_id, 3u);  // lowered by the one-shot
    }
    h.chunk(5, 1, false, values(kPeriod));  // its queue is closed: dropped silently
    h.periods(2);
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"started", "bufferStats", "completed"}));
    EXPECT_EQ(std::get<event::Completed>(h.last.back()).playback_id, 3u);
}

TEST(RendererPlayback, StopBeforeChunkZeroAndStopOfActive) {
    Harness h;
    h.start_control();
    // The stop has to be handled before the chunk is handed over on this thread, which is what
    // command() waits for. The loop remembers a stop for a playback that hasn't begun.
    h.command(command::Stop{9});
    h.chunk(9, 0, true, values(kPeriod));
    h.periods(2);
    EXPECT_TRUE(h.drain_types().empty());
    // Four periods of audio make sure the stream is still active after one period, when the stop
    // arrives. Its id is above the stopped 9, so it may play.
    h.chunk(10, 0, false, values(4 * kPeriod));
    h.periods(1);
    h.command(command::Stop{10});
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"started", "bufferStats", "interrupted"}));
    // A chunk 0 at the stopped id is ignored too.
    h.chunk(10, 0, false, values(kPeriod));
    h.periods(1);
    EXPECT_TRUE(h.drain_types().empty());
}

TEST(RendererPlayback, ControlRefusesCommandsBeforeAuthentication) {
    Harness h;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, h.control), 0);
    console::Capture cap;
    // The loop runs on the test's own thread here, so each command is written before the call and
    // waits in the socket buffer. A valid command that isn't an authentication ends the loop.
    ASSERT_TRUE(write_command(h.control[0], command::Heartbeat{}));
    auto r = control_loop(h.control[1], "tok", std::chrono::steady_clock::now(), *h.events, *h.state, *h.output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "renderer control authentication failed");
    EXPECT_TRUE(cap.contains("[renderer:control] parent authentication failed"));
    // Each call to control_loop starts unauthenticated and took just its one line from the socket,
    // so the same pair serves again. This token differs only in case.
    ASSERT_TRUE(write_command(h.control[0], command::Authenticate{"TOK"}));
    r = control_loop(h.control[1], "tok", std::chrono::steady_clock::now(), *h.events, *h.state, *h.output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "renderer control authentication failed");
    ::shutdown(h.control[0], SHUT_WR);
    // With the writing side shut down, the loop reads the end of the stream. That is reported as a
    // closed channel, not as a failed authentication.
    r = control_loop(h.control[1], "tok", std::chrono::steady_clock::now(), *h.events, *h.state, *h.output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "control channel closed: renderer socket closed");
}

TEST(RendererPlayback, OutputRefreshForBothReasons) {
    Harness h;
    h.start_control();
    ASSERT_TRUE((*h.world).add_device({"UsbHeadset", "USB Headset", hal::kTransportUSB, 44100, 1, std::nullopt}));
    console::Capture cap;
    // The name matches the device regardless of case. The output itself is switched when the next
    // playback arrives, which is why the log line carries that playback's id.
    h.command(command::SetOutputDevice{"usb headset"});
    h.whole(1, values(10));
    EXPECT_EQ(
        cap.with_prefix("[renderer:output] refreshing HAL output playback=1 reason=selected-output-changed").size(),
        1u);
    {
        std::lock_guard lock(h.output->mu);
        EXPECT_EQ(h.output->runtime.device_name, "USB Headset");
        EXPECT_EQ(h.output->runtime.sample_rate, 44100u);
        EXPECT_EQ(h.output->runtime.channels, 1);
    }
    // Nothing has changed since playback 1, so the unit is kept instead of being rebuilt for each
    // playback.
    h.whole(2, values(10));
    EXPECT_TRUE(cap.contains("[renderer:output] keeping HAL output playback=2 device=USB Headset id=" +
                             std::to_string(h.output->runtime.device_id) + " rate=44100Hz channels=1"));
    // A change of the system default refreshes even onto the same device.
    auto before = h.output->runtime.default_output_changes->load();
    ASSERT_TRUE((*h.world).set_default_output("UsbHeadset"));
    // The listener may report the change from another thread, so the test polls its counter for up
    // to 500 × 10 ms = 5 s before it goes on.
    for (int i = 0; i < 500 && h.output->runtime.default_output_changes->load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    h.whole(3, values(10));
    EXPECT_EQ(
        cap.with_prefix("[renderer:output] refreshing HAL output playback=3 reason=default-output-changed").size(), 1u);
    // The refresh for playback 3 has used up the change of default, so the same counter value
    // causes no second refresh.
    h.whole(4, values(10));
    EXPECT_EQ(cap.with_prefix("[renderer:output] keeping HAL output playback=4").size(), 1u);
}

TEST(RendererPlayback, ResamplerHoldsAndSkips) {
    // From 24 to 48 kHz each value is held for two frames, and mono is copied to both channels, so
    // each input value appears four times.
    StreamResampler up{1, 2, 0, 24000, 48000};
    auto r = up.convert(std::vector<float>{1, 2, 3});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
    StreamResampler down{1, 1, 0, 48000, 44100};
    std::vector<float> in(1600, 1.0f);
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) total += down.convert(in)->size();  // carried phase across chunks
    // 44100 / 48000 is 147 / 160, so each chunk of 1600 gives 1470 values and the three give 4410.
    // A phase lost between chunks could shift that count.
    EXPECT_EQ(total, 3u * 1600 * 147 / 160);
    StreamResampler st_to_mono{2, 1, 0, 48000, 48000};
    // Going from stereo to mono keeps the first channel of each frame and doesn't mix: 1 and 3,
    // where an average would give 1.5 and 3.5.
    EXPECT_EQ(*st_to_mono.convert(std::vector<float>{1, 2, 3, 4}), (std::vector<float>{1, 3}));
    EXPECT_EQ(convert_whole(std::vector<float>{1, 2}, 24000, 1, 48000, 2),
              (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2}));
}

// A stream chunk grows by the output rate over its source rate. The lowest
// source rate a stream may have bounds that growth: the largest chunk at the
// lowest and the highest rate plays whole with memory in proportion, and a
// lower rate is refused before anything is converted.
TEST(RendererPlayback, StreamSourceRateBoundsTheConvertedChunk) {
    Harness h;
    const std::uint32_t out_rate = h.output->runtime.sample_rate;
    const std::uint32_t out_channels = h.output->runtime.channels;
    ASSERT_GT(out_rate, 0u);
    std::uint64_t id = 1;
    for (std::uint32_t rate : {1u, kMinSourceRate - 1}) {
        SCOPED_TRACE(rate);
        // The input is built before counting starts and then moved in, so its own memory doesn't
        // count against the limit.
        std::vector<float> chunk = values(kMaxChunkSamples);
        alloc_counting(true);
        h.chunk(id, 0, true, std::move(chunk), rate, 1);
        alloc_counting(false);
        EXPECT_LT(alloc_bytes(), 64u * 1024);
        const auto e = std::get<event::Error>(h.next());
        EXPECT_EQ(e.playback_id, id);
        EXPECT_EQ(e.message, "invalid streaming PCM format");
        ++id;
    }
    for (std::uint32_t rate : {kMinSourceRate, 192000u}) {
        SCOPED_TRACE(rate);
        // The chunk may not fit the ring: the reader waits for the output,
        // which this thread drives, as the audio channel would.
        std::atomic<bool> handed{false};
        // A plain variable is enough: the thread writes it, and it is read only after join().
        std::size_t bytes = 0;
        std::thread reader([&] {
            std::vector<float> chunk = values(kMaxChunkSamples);
            alloc_counting(true);
            h.chunk(id, 0, true, std::move(chunk), rate, 1);
            alloc_counting(false);
            bytes = alloc_bytes();
            handed = true;
        });
        while (!handed) h.periods(20);
        reader.join();
        // The ratio of the rates is rounded up to a whole number. At 48 kHz output and a source
        // rate of 192 kHz it is (48000 + 191999) / 192000 = 1, so the bound never falls below the
        // chunk's own size.
        const std::size_t converted = kMaxChunkSamples * ((out_rate + rate - 1) / rate) * out_channels;
        EXPECT_LE(bytes, (converted + kStreamRingSamples) * sizeof(float) + 256u * 1024);
        std::vector<std::string> seen;
        // Events are collected over many small steps, because the length of the playback depends
        // on the source rate. The count of 2000 keeps a playback that never completes from hanging
        // the test.
        for (int i = 0; i < 2000 && (seen.empty() || seen.back() != "completed"); ++i) {
            h.periods(20);
            for (auto& t : h.drain_types()) seen.push_back(t);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"started", "bufferStats", "completed"}));
        ++id;
    }
}

// A whole playback grows by the output rate over its source rate as well: 48,000
// values labelled 1 Hz would convert into gigabytes. Below the lowest source
// rate the helper refuses the frame before converting it and plays the next.
TEST(RendererPlayback, WholeFrameBelowTheLowestSourceRateIsRefused) {
    Harness h;
    std::uint64_t id = 1;
    for (std::uint32_t rate : {1u, kMinSourceRate - 1}) {
        SCOPED_TRACE(rate);
        std::vector<float> samples = values(48000);
        alloc_counting(true);
        h.whole(id, std::move(samples), rate, 1);
        alloc_counting(false);
        EXPECT_LT(alloc_bytes(), 64u * 1024);
        const auto e = std::get<event::Error>(h.next());
        EXPECT_EQ(e.playback_id, id);
        EXPECT_EQ(e.message, "invalid PCM format");
        ++id;
    }
    // The number of samples below is worked out for exactly this output format, so the test stops
    // if the default device has another.
    ASSERT_EQ(h.output->runtime.sample_rate, 48000u);
    ASSERT_EQ(h.output->runtime.channels, 2);
    // 960 / 12 = 80 mono values become six times as many by the rate and twice as many by the
    // channels, which is 960 again.
    h.whole(id, values(kPeriod / 12), kMinSourceRate, 1);  // one period at 48 kHz stereo
    h.periods(2);
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"started", "bufferStats", "completed"}));
}

// The clean-up's line gives the output unit's stop as it went.
TEST(RendererPlayback, ShutdownLineGivesTheStopsResult) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        Harness h;
        // The harness has already started the unit, so the fault hits the stop in the clean-up and
        // nothing before it.
        if (fails)
            (*h.world).inject_fault(h.output->runtime.device_id, hal::op::kUnitStop,
                                    {hal::Fault::Kind::Fail, hal::kParamErr, {}, 1});
        console::Capture cap;
        release_output_for_shutdown(*h.output);
        EXPECT_EQ(cap.with_prefix("[renderer:output] shutdown HAL stop="),
                  std::vector<std::string>{fails ? "[renderer:output] shutdown HAL stop=Err(stop HAL output audio unit "
                                                   "failed: OSStatus -50)"
                                                 : "[renderer:output] shutdown HAL stop=Ok(())"});
        // Unit and listener are let go even when the stop fails, so a failing device doesn't keep
        // the shutdown from finishing.
        EXPECT_FALSE(h.output->runtime.audio_unit);
        EXPECT_FALSE(h.output->runtime.default_listener);
    }
}

// The render path: a stream that starts, runs dry, resumes and completes
// allocates nothing.
TEST(RendererPlayback, RenderPathAllocatesNothing) {
    Harness h;
    {
        std::lock_guard lock(h.output->mu);
        h.output->runtime.audio_unit.reset();  // only this test renders
    }
    h.chunk(1, 0, false, values(kPeriod));
    std::vector<float> buf(kPeriod);
    alloc_counting(true);
    // The first call plays the only period there is, and the second finds the stream dry and opens
    // a gap.
    render(*h.state, buf.data(), buf.size(), *h.events);
    render(*h.state, buf.data(), buf.size(), *h.events);
    alloc_counting(false);
    EXPECT_EQ(alloc_count(), 0u);
    // Handing over a chunk is the reader's work and may allocate, so counting is off meanwhile.
    // The next two renders then close the gap and complete the stream.
    h.chunk(1, 1, true, values(kPeriod));
    alloc_counting(true);
    render(*h.state, buf.data(), buf.size(), *h.events);
    render(*h.state, buf.data(), buf.size(), *h.events);
    alloc_counting(false);
    EXPECT_EQ(alloc_count(), 0u);
    // The events show that the counted calls really went through start, statistics and completion,
    // so sending those allocated nothing either.
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"started", "bufferStats", "completed"}));
}

TEST(RendererPlayback, AudioChannelAuthentication) {
    Harness h;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(write_command(fds[0], command::Heartbeat{}));
    console::Capture cap;
    // Runs on the test's thread and returns at the first wrong line. It leaves the descriptor
    // open, so the second half can use the same pair.
    audio_reader(fds[1], "tok", h.state, h.output, h.events);
    auto e = std::get<event::Error>(h.next());
    // The channel failed before any playback was named, so the error carries no id.
    EXPECT_FALSE(e.playback_id);
    EXPECT_EQ(e.message, "renderer audio authentication failed");
    EXPECT_TRUE(cap.contains("[renderer:audio] parent authentication failed"));
    // The right token, then a frame and the end of the channel.
    ASSERT_TRUE(write_command(fds[0], command::Authenticate{"tok"}));
    // Nobody reads yet while this is written, so line and frame have to fit the socket buffer: 960
    // floats are 3840 bytes plus a short header.
    ASSERT_TRUE(send_stream_audio(fds[0], 1, 48000, 2, values(kPeriod), 0, true));
    ::shutdown(fds[0], SHUT_WR);
    audio_reader(fds[1], "tok", h.state, h.output, h.events);
    EXPECT_TRUE(cap.contains("[renderer:audio] parent authenticated"));
    EXPECT_TRUE(cap.contains("[renderer:audio] reader exiting"));
    h.periods(2);
    EXPECT_EQ(h.drain_types(), (std::vector<std::string>{"started", "bufferStats", "completed"}));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace parlanto::audio_platform::macos::renderer
