/*
 * Checks a fixed-size queue that hands items from a producer to a consumer: refusal when full or
 * closed, counting of drops, order across many laps of the ring, and a descriptor that turns
 * readable after a push. Move-only items show who owns a value after an accepted or a refused
 * push. The last test runs both ends on separate threads and uses close as the end of the stream.
 */
#include "runtime/realtime_queue.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = parlanto::runtime;

namespace {

struct Counted {
    static inline std::atomic<int> live{0};
    // A moved-from item has a null payload, which lets a test tell an accepted item from a refused
    // one.
    std::unique_ptr<int> payload;
    explicit Counted(int v) : payload(std::make_unique<int>(v)) { ++live; }
    Counted(Counted&& o) noexcept : payload(std::move(o.payload)) { ++live; }
    ~Counted() { --live; }
};

// The zero time-out makes this a pure check: poll returns 1 if the descriptor has an event and 0
// if not, without waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(RealtimeQueueTest, FullDropsAndCountsClosedRefusesOrderIsKept) {
    rt::RealtimeQueue<int> q(3);
    EXPECT_EQ(q.capacity(), 3u);
    EXPECT_FALSE(readable(q.wake_fd()));
    // Many rounds so the indices wrap around the ring several times.
    for (int round = 0; round < 5; ++round) {
        // Values name their round: round 2 pushes 20, 21 and 22, so an item left from an earlier
        // lap would not match.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(q.try_push(round * 10 + i), rt::PushResult::Ok);
        EXPECT_EQ(q.try_push(99), rt::PushResult::Full);
        EXPECT_TRUE(readable(q.wake_fd()));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(q.try_pop(), round * 10 + i);
        EXPECT_EQ(q.try_pop(), std::nullopt);
    }
    // Each of the five rounds had one push of 99 refused.
    EXPECT_EQ(q.dropped(), 5u);
    EXPECT_EQ(q.pop_wait(10ms), std::nullopt) << "time-out on an empty queue";
    EXPECT_EQ(q.try_push(1), rt::PushResult::Ok);
    q.close();
    EXPECT_EQ(q.try_push(2), rt::PushResult::Closed);
    EXPECT_EQ(q.pop_wait(1s), 1) << "what was pushed before the close drains";
    EXPECT_EQ(q.pop_wait(1s), std::nullopt);
    EXPECT_TRUE(q.closed());
}

TEST(RealtimeQueueTest, MovesOwnedBuffersAndDestroysLeftovers) {
    Counted::live = 0;
    {
        rt::RealtimeQueue<Counted> q(4);
        Counted a(1);
        const int* buffer = a.payload.get();
        ASSERT_EQ(q.try_push(std::move(a)), rt::PushResult::Ok);
        auto out = q.try_pop();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->payload.get(), buffer) << "the buffer is handed over, not copied";
        // Five items for four slots: b to e fill the queue and f is refused. The four are not
        // popped, so the queue's destructor has items to destroy.
        Counted b(2), c(3), d(4), e(5), f(6);
        for (auto* x : {&b, &c, &d, &e}) EXPECT_EQ(q.try_push(std::move(*x)), rt::PushResult::Ok);
        EXPECT_EQ(q.try_push(std::move(f)), rt::PushResult::Full);
        EXPECT_TRUE(f.payload) << "a refused item stays with the producer";
    }
    // The block has ended, so out and the emptied shells a to e no longer add to the count either.
    EXPECT_EQ(Counted::live.load(), 0) << "items left in the queue are destroyed with it";
}

TEST(RealtimeQueueTest, ProducerAndConsumerThreadsHandOverInOrder) {
    constexpr int kItems = 200000;
    rt::RealtimeQueue<std::vector<int>> q(64);
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            // Pauses now and then let the consumer fall asleep, so wake-ups
            // (not just polling) carry part of the stream.
            if (i % 5000 == 0) std::this_thread::sleep_for(1ms);
            // Built once per item, outside the retry loop: a refused push leaves frame intact, so
            // the next try sends the same contents.
            std::vector<int> frame{i, -i};
            while (q.try_push(std::move(frame)) == rt::PushResult::Full) std::this_thread::yield();
        }
        q.close();
    });
    int expect = 0;
    for (;;) {
        // Normally nullopt means closed and drained. A stall of 5 s would end the loop too, and
        // would then show as a count below 200000.
        auto v = q.pop_wait(5s);
        if (!v) break;
        ASSERT_EQ((*v)[0], expect);
        ASSERT_EQ((*v)[1], -expect);
        ++expect;
    }
    producer.join();
    EXPECT_TRUE(q.closed());
    EXPECT_EQ(expect, kItems);
}

}  // namespace
