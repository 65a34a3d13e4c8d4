/*
 * Exercises a bounded channel from plain threads and from coroutines, and checks what its trying,
 * awaiting and blocking calls report when the buffer is full, empty or closed. Some tests share
 * one Channel handle between both sides; others split it with make_channel, where the lifetime of
 * the senders and the receiver decides when the other side sees the end. The fixture supplies the
 * runtime on which tasks are spawned, while the test thread plays the other party. A short join
 * that is expected to fail shows that a task is still waiting before the event that should wake
 * it.
 */
#include "runtime/channel.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = parlanto::runtime;
using rt::SendResult;
using rt::Task;

namespace channel_suite {

// Counts live instances, so tests can see buffered values being destroyed.
struct Counted {
    // Atomic because instances are made and destroyed on the test thread and on io threads. The
    // count is shared by the whole program, so a test sets it to 0 before use.
    static inline std::atomic<int> live{0};
    int v = 0;
    explicit Counted(int x) : v(x) { ++live; }
    // A moved-from object counts until its own destructor runs. The total returns to 0 only when
    // the emptied shells are gone as well as the values.
    Counted(Counted&& o) noexcept : v(o.v) { ++live; }
    Counted& operator=(Counted&&) = default;
    ~Counted() { --live; }
};

class ChannelTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so tasks and waiters do not carry over from
    // one test to the next.
    rt::Runtime runtime{rt::RuntimeOptions{.io_threads = 4, .blocking_threads = 2}};
};

TEST_F(ChannelTest, TrySendTellsFullFromClosedAndKeepsTheValue) {
    rt::Channel<std::unique_ptr<int>> ch(0);  // clamped to one slot
    EXPECT_EQ(ch.capacity(), 1u);
    auto a = std::make_unique<int>(1);
    auto b = std::make_unique<int>(2);
    EXPECT_EQ(ch.try_send(std::move(a)), SendResult::Ok);
    // std::move is only a cast: b loses its pointer only if the channel takes the value, which
    // lets the same b be offered again after the close.
    EXPECT_EQ(ch.try_send(std::move(b)), SendResult::Full);
    ASSERT_TRUE(b) << "a refused value stays with the caller";
    ch.close();
    EXPECT_EQ(ch.try_send(std::move(b)), SendResult::Closed);
    ASSERT_TRUE(b);
    // Buffered values survive a sender-side close.
    auto got = ch.try_receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 1);
    // Drained means closed and empty. The one buffered value has just been taken, so both now
    // hold.
    EXPECT_TRUE(ch.is_drained());
    EXPECT_FALSE(ch.try_receive().has_value());
}

TEST_F(ChannelTest, WaitingSendersKeepOrderAndEveryItemArrives) {
    // Four producers through a two-slot channel: senders wait, nothing is
    // lost or duplicated, and each producer's items stay in order.
    constexpr int kProducers = 4, kItems = 2000;
    auto [tx, rx] = rt::make_channel<std::pair<int, int>>(2);
    for (int p = 0; p < kProducers; ++p) {
        // The lambda captures nothing and gets its data as parameters, because the lambda object
        // dies with this statement while parameters live in the coroutine frame. Each frame so
        // owns a sender copy and drops it when its producer ends.
        runtime.spawn([](rt::Sender<std::pair<int, int>> tx, int p) -> Task<void> {
            for (int i = 0; i < kItems; ++i) EXPECT_EQ(co_await tx.send({p, i}), SendResult::Ok);
        }(tx, p));
    }
    { auto drop = std::move(tx); }  // only the producers' copies remain
    // The loop below ends only once the last sender is gone. Were the test still holding its own
    // tx, block_on would not return.
    auto counts = runtime.block_on([](rt::Receiver<std::pair<int, int>> rx) -> Task<std::vector<int>> {
        std::vector<int> next(kProducers, 0);
        while (auto v = co_await rx.receive()) {
            // next[p] is the number due from producer p. Seeing 0, 1, 2 and so on up to 1999 rules
            // out loss, repeats and reordering, and leaves next[p] at 2000.
            EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
            next[v->first] = v->second + 1;
        }
        co_return next;
    }(std::move(rx)));
    EXPECT_EQ(counts, std::vector<int>(kProducers, kItems));
}

TEST_F(ChannelTest, CloseWakesWaitersOnBothSides) {
    rt::Channel<int> ch(1);
    ASSERT_EQ(ch.try_send(1), SendResult::Ok);
    // The copy of ch is another handle to the same channel, so a close on the test thread reaches
    // this waiting send.
    auto sender = runtime.spawn_abortable([](rt::Channel<int> ch) -> Task<void> {
        EXPECT_EQ(co_await ch.send(2), SendResult::Closed);  // waits for room, then sees the close
    }(ch));
    EXPECT_FALSE(sender.join(50ms));
    ch.close();
    EXPECT_TRUE(sender.join(5s));
    EXPECT_EQ(sender.outcome(), rt::TaskOutcome::Completed);

    // The 2 was refused, so only the 1 buffered before the close comes out; the next receive gives
    // nullopt and ends the loop.
    auto rest = runtime.block_on([](rt::Channel<int> ch) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await ch.receive()) out.push_back(*v);
        co_return out;
    }(ch));
    EXPECT_EQ(rest, std::vector<int>{1});
}

TEST_F(ChannelTest, DroppedReceiverIsSeenBySenders) {
    Counted::live = 0;
    auto [tx, rx] = rt::make_channel<Counted>(1);
    ASSERT_EQ(tx.try_send(Counted(1)), SendResult::Ok);
    // Counted(1) fills the only slot, so this send waits with Counted(2) held by the task.
    auto waiting = runtime.spawn_abortable(
        [](rt::Sender<Counted> tx) -> Task<void> { EXPECT_EQ(co_await tx.send(Counted(2)), SendResult::Closed); }(tx));
    EXPECT_FALSE(waiting.join(50ms));
    EXPECT_FALSE(tx.receiver_closed());
    { auto gone = std::move(rx); }
    // Joined before the count is read: the waiting task still owns Counted(2) until it ends.
    EXPECT_TRUE(waiting.join(5s));
    EXPECT_TRUE(tx.receiver_closed());
    EXPECT_EQ(tx.try_send(Counted(3)), SendResult::Closed);
    EXPECT_EQ(tx.blocking_send(Counted(4), 10ms), SendResult::Closed);
    EXPECT_EQ(Counted::live.load(), 0) << "buffered values are dropped with the receiver";
}

TEST_F(ChannelTest, LastSenderDroppedEndsTheReceiverAfterDraining) {
    auto [tx, rx] = rt::make_channel<int>(4);
    auto tx2 = tx;
    ASSERT_EQ(tx.try_send(7), SendResult::Ok);
    { auto a = std::move(tx); }
    EXPECT_FALSE(rx.is_closed()) << "a copy still sends";
    ASSERT_EQ(tx2.try_send(8), SendResult::Ok);
    { auto b = std::move(tx2); }
    // Closed but not yet drained: 7 and 8 are still buffered and come out before nullopt.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.blocking_receive(1s), 7);
    EXPECT_EQ(rx.blocking_receive(1s), 8);
    EXPECT_EQ(rx.blocking_receive(1s), std::nullopt);
    EXPECT_TRUE(rx.is_drained());
}

TEST_F(ChannelTest, PlainThreadsAndTasksMeetThroughBlockingCalls) {
    rt::Channel<int> to_task(2), to_thread(2);
    // Time-outs on an idle channel.
    EXPECT_EQ(to_thread.blocking_receive(20ms), std::nullopt);
    // A timed receive gives nullopt both for a time-out and for the end of the stream; is_drained
    // tells the two apart.
    EXPECT_FALSE(to_thread.is_drained());
    ASSERT_EQ(to_thread.try_send(0), SendResult::Ok);
    ASSERT_EQ(to_thread.try_send(0), SendResult::Ok);
    EXPECT_EQ(to_thread.blocking_send(1, 20ms), SendResult::Full);
    // Takes the two filler zeros out again, so the count and sum below see echoed values only.
    while (to_thread.try_receive()) {}

    // An echo task between two plain threads.
    runtime.spawn([](rt::Channel<int> in, rt::Channel<int> out) -> Task<void> {
        while (auto v = co_await in.receive()) co_await out.send(*v * 10);
        // Passes the end of the input on to the output; otherwise the reading loop below would sit
        // out its 10 s time-out before stopping.
        out.close();
    }(to_task, to_thread));
    std::thread producer([&] {
        for (int i = 1; i <= 500; ++i) EXPECT_EQ(to_task.blocking_send(i), SendResult::Ok);
        to_task.close();
    });
    long sum = 0;
    int n = 0;
    // Reading has to happen before the join: with two slots in each channel, the producer cannot
    // finish 500 sends while nobody empties to_thread.
    while (auto v = to_thread.blocking_receive(10s)) {
        sum += *v;
        ++n;
    }
    producer.join();
    EXPECT_EQ(n, 500);
    // 1 + 2 + ... + 500 is 125250, and the echo multiplies each item by 10, giving 1252500.
    EXPECT_EQ(sum, 10L * 500 * 501 / 2);
    EXPECT_TRUE(to_thread.is_drained());
}

TEST_F(ChannelTest, AbortedReceiverLeavesNoStaleWaiter) {
    // A receiver aborted while parked must not swallow the next item.
    rt::Channel<int> ch(4);
    auto first = runtime.spawn_abortable([](rt::Channel<int> ch) -> Task<void> {
        (void)co_await ch.receive();
        ADD_FAILURE() << "the aborted receiver got an item";
    }(ch));
    // Gives the receiver time to park, so the abort meets a registered waiter and not a task that
    // has yet to start.
    EXPECT_FALSE(first.join(50ms));
    first.abort();
    ASSERT_TRUE(first.join(5s));
    EXPECT_EQ(first.outcome(), rt::TaskOutcome::Aborted);

    auto second =
        runtime.spawn_abortable([](rt::Channel<int> ch) -> Task<void> { EXPECT_EQ(co_await ch.receive(), 42); }(ch));
    // Lets the second receiver park too, so the item has to wake it. If it were late, the item
    // would wait in the buffer and the test would still pass.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(ch.try_send(42), SendResult::Ok);
    EXPECT_TRUE(second.join(5s));
    EXPECT_EQ(second.outcome(), rt::TaskOutcome::Completed);
}

}  // namespace channel_suite
