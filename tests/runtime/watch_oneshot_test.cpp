/*
 * Tests two ways to hand over state: a watch, which keeps only the latest value and counts its
 * versions, and a one-shot, which delivers a single value. Watch receivers remember the version
 * they have seen, and a change is any newer one, whether or not the value differs. In both,
 * waiting tasks are parked first and then woken by a value or by the other side going away, and
 * the tests check that the two cases can be told apart.
 */
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace rt = parlanto::runtime;
using rt::Task;

namespace watch_suite {

// The predicates handed to wait_for are named types, not lambdas: the
// coroutine frame made from its template holds them, and a lambda's type has
// no linkage.
struct AtLeast {
    int n;
    bool operator()(int v) const { return v >= n; }
};

class WatchTest : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::RuntimeOptions{.io_threads = 3, .blocking_threads = 2}};
};

TEST_F(WatchTest, EverySendWakesWaitersEvenWithAnEqualValue) {
    rt::Watch<bool> stop{false};
    std::vector<rt::TaskHandle> waiters;
    for (int i = 0; i < 3; ++i) {
        // Each task gets its own subscription, so one waiter seeing the change does not use it up
        // for the others.
        waiters.push_back(runtime.spawn_abortable([](rt::WatchReceiver<bool> sub) -> Task<void> {
            EXPECT_TRUE(co_await sub.changed());
            EXPECT_FALSE(sub.borrow());
        }(stop.subscribe())));
    }
    // Shows all three still waiting, so the send below has to wake them and is not merely found on
    // arrival.
    for (auto& w : waiters) EXPECT_FALSE(w.join(30ms));
    stop.send(false);  // same value: still a change
    for (auto& w : waiters) {
        EXPECT_TRUE(w.join(5s));
        EXPECT_EQ(w.outcome(), rt::TaskOutcome::Completed);
    }
}

TEST_F(WatchTest, SubscribersTrackTheVersionTheyHaveSeen) {
    rt::Watch<int> w{0};
    auto sub = w.subscribe();
    // The initial value counts as already seen.
    EXPECT_FALSE(sub.has_changed());
    w.send(1);
    w.send(2);
    EXPECT_TRUE(sub.has_changed());
    // Only the latest value is kept: the 1 was replaced before anyone read it. Reading this way
    // also marks the version as seen, which plain borrow is not relied on to do.
    EXPECT_EQ(sub.borrow_and_update(), 2);
    EXPECT_FALSE(sub.has_changed());
    auto late = w.subscribe();  // starts at the current version
    EXPECT_FALSE(late.has_changed());
    // The version counts sends: 0 for the initial value, 2 after the two sends.
    EXPECT_EQ(w.version(), 2u);

    // Two sends before a wait count as one change.
    w.send(3);
    w.send(4);
    EXPECT_TRUE(runtime.block_on(sub.changed()));
    EXPECT_EQ(sub.borrow(), 4);
    // The changed() above marked the fourth version as seen, so nothing is new and the wait runs
    // out.
    EXPECT_FALSE(sub.blocking_changed(20ms));
}

TEST_F(WatchTest, WaitForPredicateAndCloseWhenTheLastWriterGoes) {
    // Held by pointer so the test can end the writer at a chosen moment.
    auto writer = std::make_unique<rt::Watch<int>>(0);
    auto sub = writer->subscribe();
    auto until_three = runtime.spawn_abortable(
        [](rt::WatchReceiver<int> sub) -> Task<void> { EXPECT_EQ(co_await sub.wait_for(AtLeast{3}), 3); }(sub));
    // 1 and 2 fail the predicate and 3 passes. The task may miss the first two when the writes are
    // quick, which does no harm, as the last value stays.
    std::thread writes([&] {
        for (int i = 1; i <= 3; ++i) writer->send(i);
    });
    writes.join();
    EXPECT_TRUE(until_three.join(5s));

    // Copied before the first writer goes, so there is a writer at every moment until
    // copy.reset().
    auto copy = std::make_unique<rt::Watch<int>>(*writer);
    writer.reset();
    EXPECT_FALSE(sub.is_closed()) << "a copy of the writer is alive";
    auto never = runtime.spawn_abortable([](rt::WatchReceiver<int> sub) -> Task<void> {
        // 101 is never written, so only the close can end this wait, and nullopt tells it from a
        // match.
        EXPECT_EQ(co_await sub.wait_for(AtLeast{101}), std::nullopt);
        // After the close nothing newer can come, so changed() gives false where it would
        // otherwise wait for good.
        EXPECT_FALSE(co_await sub.changed());
    }(sub));
    EXPECT_FALSE(never.join(30ms));
    copy.reset();
    EXPECT_TRUE(never.join(5s));
    EXPECT_EQ(never.outcome(), rt::TaskOutcome::Completed);
    EXPECT_TRUE(sub.is_closed());
    EXPECT_EQ(sub.borrow(), 3) << "the last value stays readable";
}

TEST_F(WatchTest, BlockingWaitWakesFromAnotherThread) {
    rt::Watch<std::string> token{""};
    auto sub = token.subscribe();
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        // Edits the value in place and counts as a change, just as send does.
        token.modify([](std::string& s) { s = "abc"; });
    });
    EXPECT_TRUE(sub.blocking_changed(10s));
    EXPECT_EQ(sub.borrow(), "abc");
    t.join();
}

// Borrows the runtime from WatchTest and only gives the one-shot tests a suite name of their own.
class OneShotTest : public WatchTest {};

TEST_F(OneShotTest, DeliversOnceToAWaitingTask) {
    auto [tx, rx] = rt::make_oneshot<std::unique_ptr<int>>();
    auto waiting = runtime.spawn_abortable([](rt::OneShotReceiver<std::unique_ptr<int>> rx) -> Task<void> {
        auto v = co_await rx.receive();
        // Checks in turn that a value came, that the pointer in it is not null, and what it points
        // to; the order keeps a failure from dereferencing nothing.
        EXPECT_TRUE(v && *v && **v == 5);
    }(std::move(rx)));
    EXPECT_FALSE(waiting.join(30ms));
    EXPECT_TRUE(tx.send(std::make_unique<int>(5)));
    EXPECT_FALSE(tx.send(std::make_unique<int>(6))) << "a second value is refused";
    EXPECT_TRUE(waiting.join(5s));
}

TEST_F(OneShotTest, EachSideLearnsTheOtherIsGone) {
    {
        auto [tx, rx] = rt::make_oneshot<int>();
        // The receiver moves into the task, so once tx is gone only the task is left to notice it.
        auto waiting = runtime.spawn_abortable([](rt::OneShotReceiver<int> rx) -> Task<void> {
            EXPECT_EQ(co_await rx.receive(), std::nullopt);
        }(std::move(rx)));
        EXPECT_FALSE(waiting.join(30ms));
        { auto gone = std::move(tx); }
        EXPECT_TRUE(waiting.join(5s));
    }
    {
        auto [tx, rx] = rt::make_oneshot<int>();
        EXPECT_FALSE(tx.receiver_closed());
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.receiver_closed());
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = rt::make_oneshot<int>();
        // A time-out must leave the pair usable: the same rx receives the 9 below.
        EXPECT_EQ(rx.blocking_receive(20ms), std::nullopt);
        EXPECT_FALSE(rx.sender_dropped()) << "a time-out is not a drop";
        // The thread owns the sender and drops it when it ends, so the value may have to outlive
        // its sender until it is read.
        std::thread t([tx = std::move(tx)]() mutable { tx.send(9); });
        EXPECT_EQ(rx.blocking_receive(10s), 9);
        t.join();
        EXPECT_EQ(rx.try_receive(), std::nullopt) << "taken once";
    }
}

}  // namespace watch_suite
