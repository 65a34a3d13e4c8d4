// The shared capture functions: virtual microphone names, sample conversion,
// the frame hand-over and the capture queue.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include "support/console.h"

namespace capture = parlanto::audio::capture;
using namespace parlanto::audio;

// Matching ignores case. The application's name may be followed by more text, but "CABLE Output"
// followed by just a number does not match, and "VB-Audio" without "Virtual Cable" is not enough.
TEST(CaptureNames, VirtualMicrophoneNames) {
    struct Case {
        const char* name;
        bool virtual_mic;
    } cases[] = {
        {"Parlanto Microphone", true},
        {"parlanto MICROPHONE 2", true},
        {"Sokuji Virtual Audio", true},
        {"CABLE Output", true},
        {"cable output", true},
        {"CABLE Output (VB-Audio Virtual Cable)", true},
        {"VB-Audio Virtual Cable 16ch", true},
        {"CABLE Output 2", false},
        {"VB-Audio Voicemeeter", false},
        {"MacBook Pro Microphone", false},
        {"Parlanto Microphon", false},
    };
    for (const auto& c : cases) EXPECT_EQ(capture::is_app_virtual_microphone_name(c.name), c.virtual_mic) << c.name;
}

TEST(CaptureConversion, SampleTypesAndMonoAveraging) {
    // Signed samples are divided by 32768, so the lowest value gives exactly -1 and the highest
    // stays just below 1.
    const std::int16_t i16[] = {-32768, 32767, 0, 16384};
    auto f = capture::convert_input_samples(std::span<const std::int16_t>(i16), 1, false);
    EXPECT_EQ(f, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}));
    // Unsigned samples are centred on 32768 first: 32768 becomes 0 and 0 becomes -1.
    const std::uint16_t u16[] = {32768, 0, 65535};
    EXPECT_EQ(capture::convert_input_samples(std::span<const std::uint16_t>(u16), 1, false),
              (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));
    // Five samples in two channels are two whole frames and a leftover. The pairs average to (0.5
    // + 0.25) / 2 = 0.375 and (-1 + 0) / 2 = -0.5, and the last 0.75 has no partner and is left
    // out.
    const float five[] = {0.5f, 0.25f, -1.0f, 0.0f, 0.75f};
    EXPECT_EQ(capture::convert_input_samples(std::span<const float>(five), 2, true),
              (std::vector<float>{0.375f, -0.5f}));
    EXPECT_EQ(capture::convert_input_samples(std::span<const float>(five), 1, true),
              (std::vector<float>{0.5f, 0.25f, -1.0f, 0.0f, 0.75f}));
    // Without averaging nothing is grouped into frames, so the odd sample is kept.
    EXPECT_EQ(capture::convert_input_samples(std::span<const float>(five), 2, false).size(), 5u);
}
TEST(CaptureForward, FullQueueDropsAndClosedQueueRaisesStop) {
    // Room for one frame and no reader, so the second send finds the queue full.
    auto [tx, rx] = frame_queue(1);
    std::atomic<bool> stop{false};
    CaptureObservation obs("Listen");
    {
        DroppedFrameCounter dropped("capture");
        parlanto::console::Capture lines;
        { DroppedFrameCounter quiet("quiet"); }
        CapturedFrame a{std::nullopt, Samples::from_vector({1, 2}), std::chrono::steady_clock::now(), 1, 0};
        CapturedFrame b{std::nullopt, Samples::from_vector({3, 4}), std::chrono::steady_clock::now(), 2, 2};
        EXPECT_EQ(capture::forward_capture_frame(tx, std::move(a), stop, dropped, obs), ForwardOutcome::Sent);
        // A full queue costs this frame and raises the drop count, but the stop flag stays down
        // and the capture goes on.
        EXPECT_EQ(capture::forward_capture_frame(tx, std::move(b), stop, dropped, obs), ForwardOutcome::DroppedFull);
        EXPECT_EQ(dropped.count(), 1u);
        EXPECT_FALSE(stop.load());
        rx.close();
        CapturedFrame c{std::nullopt, Samples::from_vector({5}), std::chrono::steady_clock::now(), 3, 4};
        // After the receiver closes, no later frame could be read, so the forward raises the stop
        // flag to end the capture.
        EXPECT_EQ(capture::forward_capture_frame(tx, std::move(c), stop, dropped, obs), ForwardOutcome::Closed);
        EXPECT_TRUE(stop.load());
        EXPECT_TRUE(lines.lines().empty());  // a counter with nothing dropped says nothing
    }
    // The observation counts all three frames, sent or not: 2 + 2 + 1 samples.
    EXPECT_EQ(obs.frames(), 3u);
    EXPECT_EQ(obs.samples(), 5u);
    EXPECT_EQ(obs.sent_samples(), 2u);
    EXPECT_EQ(obs.dropped_samples(), 2u);
    EXPECT_EQ(obs.closed_samples(), 1u);
}

TEST(CaptureQueue, ReceiverDrainsWhatIsLeftAfterTheSenderIsGone) {
    auto [tx, rx] = frame_queue(4);
    tx.try_send(CapturedFrame{std::nullopt, Samples::from_vector({1.0f}), {}, 1, 0});
    EXPECT_FALSE(rx.closed_and_drained());
    // Replacing the only sender with an empty one closes the queue from the sending side.
    tx = FrameSender();
    EXPECT_FALSE(rx.closed_and_drained());  // one frame is still there
    auto f = rx.try_recv();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sequence, 1u);
    EXPECT_EQ(f->samples.to_vector(), std::vector<float>{1.0f});
    EXPECT_TRUE(rx.closed_and_drained());
}

TEST(CaptureQueue, PoolBlocksReturnWhenTheLastHandleGoes) {
    // Two blocks of four samples each. A request takes a whole block, so the one for two samples
    // below uses up the second.
    SamplePool pool(2, 4);
    auto a = pool.acquire(4);
    auto b = pool.acquire(2);
    ASSERT_NE(a.data, nullptr);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(pool.acquire(1).data, nullptr);  // both blocks out
    EXPECT_EQ(pool.acquire(5).data, nullptr);  // larger than a block
    // A copy shares the block, so clearing the original does not give it back.
    Samples keep = a.samples;
    a = {};
    EXPECT_EQ(pool.acquire(1).data, nullptr);  // still held by `keep`
    keep = Samples();
    auto c = pool.acquire(3);
    ASSERT_NE(c.data, nullptr);
    // The size is the three samples asked for, not the four the block holds.
    EXPECT_EQ(c.samples.size(), 3u);
}
