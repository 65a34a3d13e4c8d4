/*
 * Drives the coroutine runtime from a plain test thread: spawning, block_on, aborts, bounded
 * joins, blocking work, time-outs, races, failure reports, shutdown and signals. Tasks are watched
 * through their handles, whose join and outcome tell whether and how each one ended. Data goes
 * into a task as coroutine parameters, which live in its frame; where a pointer to a local is
 * passed, that local has to outlive the task. An Unwound guard in a frame shows that cancelling
 * destroys it, and ADD_FAILURE after an await marks code that an aborted task must not reach.
 */
#include "runtime/runtime.h"

#include "runtime/channel.h"
#include "runtime/signal_stream.h"
#include "runtime/watch.h"
#include "support/console.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace rt = parlanto::runtime;
using rt::Task;

namespace runtime_suite {

class RuntimeTest : public ::testing::Test {
protected:
    // Outlives the locals of each test body, so a task that was given a pointer to such a local
    // has to finish before the body returns.
    rt::Runtime runtime{rt::RuntimeOptions{.io_threads = 4, .blocking_threads = 2}};
};

// The functions handed to the runtime's coroutine templates (run_blocking,
// wait_for, race, unless) are named types, not lambdas: the coroutine frame
// made from such a template holds them, and a lambda's type has no linkage.
struct WaitThenOne {
    // Shared, so the latch stays alive for the function on the pool even after the task waiting
    // for it has been aborted.
    std::shared_ptr<std::latch> release;
    int operator()() const {
        release->wait();
        return 1;
    }
};
struct OffTheLoop {
    // The runtime's io threads see their runtime through current(), so null shows that the call
    // ran somewhere else.
    bool operator()() const { return rt::Runtime::current() == nullptr; }
};
struct Nothing {
    void operator()() const {}
};
// Throws on the pool thread; the awaiting task must receive the same type and text.
struct DiskGone {
    int operator()() const { throw std::runtime_error("disk gone"); }
};
struct One {
    int operator()() const { return 1; }
};
struct IsSet {
    bool operator()(bool s) const { return s; }
};
// Notes the thread an operation completed on and passes its result on.
struct NoteThread {
    // Written when the operation completes, so the record it points into has to outlive the
    // operation.
    std::thread::id* at;
    auto operator()(boost::system::error_code ec) const {
        *at = std::this_thread::get_id();
        // Returns another deferred operation that completes with the same error code, so a wrapped
        // operation looks to its caller just like the plain one.
        return boost::asio::deferred.values(ec);
    }
};

// Sets a flag when destroyed: shows that a cancelled task unwound.
struct Unwound {
    std::atomic<bool>* flag;
    // Runs on a normal end and on cancellation alike, so the flag proves an abort only where the
    // task could not have ended by itself.
    ~Unwound() { flag->store(true); }
};

TEST_F(RuntimeTest, TasksRunOnAllIoThreadsAndBlockOnReturnsResults) {
    EXPECT_EQ(runtime.io_threads(), 4u);
    EXPECT_EQ(rt::Runtime::current(), nullptr) << "the test thread is not a runtime thread";
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        // Passes the expected runtime in, so each task can check that current() names the one that
        // spawned it.
        runtime.spawn([](std::atomic<int>* done, rt::Runtime* want) -> Task<void> {
            EXPECT_EQ(rt::Runtime::current(), want);
            // Suspends every task once, so the final count also depends on tasks being resumed by
            // a timer.
            co_await rt::sleep(1ms);
            ++*done;
        }(&done, &runtime));
    }
    EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 41 + 1; }()), 42);
    EXPECT_THROW(runtime.block_on([]() -> Task<int> {
        throw std::runtime_error("boom");
        // Never reached, but its presence makes the lambda a coroutine: the throw then happens
        // inside the task, and block_on has to carry it to the caller.
        co_return 0;
    }()),
                 std::runtime_error);
    while (runtime.live_tasks() > 0) std::this_thread::sleep_for(1ms);
    // No live tasks means that all 200 have ended, so none can still touch done, which is a local
    // of this test.
    EXPECT_EQ(done.load(), 200);
}

TEST_F(RuntimeTest, AbortEndsAWaitingTaskAndJoinIsBounded) {
    std::atomic<bool> unwound{false};
    auto h = runtime.spawn_abortable(
        [](std::atomic<bool>* unwound) -> Task<void> {
            // Lives in the coroutine frame. The loop has no exit, so only cancellation can destroy
            // it.
            Unwound guard{unwound};
            for (;;) co_await rt::sleep(10ms);
        }(&unwound),
        "looper");
    EXPECT_EQ(h.name(), "looper");
    EXPECT_FALSE(h.join(50ms)) << "join gives up after its bound";
    EXPECT_EQ(h.outcome(), rt::TaskOutcome::Running);
    h.abort();
    h.abort();  // idempotent
    ASSERT_TRUE(h.join(5s));
    EXPECT_EQ(h.outcome(), rt::TaskOutcome::Aborted);
    EXPECT_TRUE(unwound.load());
    // Read straight after the join, without polling: a successful join must mean that the task has
    // already left the live count.
    EXPECT_EQ(runtime.live_tasks(), 0u);
}

TEST_F(RuntimeTest, AbortReachesATaskWaitingOnBlockingWork) {
    // The blocking function cannot be stopped, but the task waiting for it
    // ends at once; the function's late result is dropped.
    auto release = std::make_shared<std::latch>(1);
    auto h = runtime.spawn_abortable([](std::shared_ptr<std::latch> release) -> Task<void> {
        // Named first: see the note on temporaries in runtime.h.
        WaitThenOne job{std::move(release)};
        co_await rt::run_blocking(std::move(job));
        ADD_FAILURE() << "resumed after abort";
    }(release));
    // Leaves time for the function to start and block on the latch, so the abort finds the task
    // waiting for its result.
    EXPECT_FALSE(h.join(50ms));
    h.abort();
    EXPECT_TRUE(h.join(5s));
    EXPECT_EQ(h.outcome(), rt::TaskOutcome::Aborted);
    // The function outlived its task and still waits on the latch; without this it would hold its
    // pool thread for good.
    release->count_down();
}

TEST_F(RuntimeTest, RunBlockingRunsOffTheLoopAndCarriesResultsAndErrors) {
    auto r = runtime.block_on([]() -> Task<std::string> {
        auto on_pool = co_await rt::run_blocking(OffTheLoop{});
        EXPECT_TRUE(on_pool) << "blocking work does not run on an io thread";
        co_await rt::run_blocking(Nothing{});
        try {
            // The exception crosses from the pool thread to the awaiting coroutine, where an
            // ordinary catch sees it.
            co_await rt::run_blocking(DiskGone{});
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return "no error";
    }());
    EXPECT_EQ(r, "disk gone");
    // Called from the test thread, where no runtime is current. The call itself throws, so nothing
    // has to be awaited to see the error.
    EXPECT_THROW((void)rt::run_blocking(One{}), std::logic_error);
}

TEST_F(RuntimeTest, EscapingExceptionsReachThePanicHandler) {
    // Guards seen, which the handler writes on another thread than the one that reads it.
    std::mutex mu;
    std::string seen;
    runtime.set_panic_handler([&](std::string_view task, std::string_view what) {
        std::lock_guard g(mu);
        seen = std::string(task) + ": " + std::string(what);
    });
    // The second argument names the task, and the handler receives that name as its first
    // parameter.
    auto h = runtime.spawn_abortable(
        []() -> Task<void> {
            co_await rt::sleep(1ms);
            throw std::runtime_error("bad frame");
        }(),
        "forwarder");
    ASSERT_TRUE(h.join(5s));
    EXPECT_EQ(h.outcome(), rt::TaskOutcome::Failed);
    // Read right after the join, so the handler must have run before the task counts as finished.
    std::lock_guard g(mu);
    EXPECT_EQ(seen, "forwarder: bad frame");
}

TEST_F(RuntimeTest, DefaultPanicReportIsAConsoleLine) {
    // Set up before the task starts, so its report cannot come too early to be captured.
    parlanto::console::Capture capture;
    parlanto::console::set_echo(false);
    auto h = runtime.spawn_abortable(
        []() -> Task<void> {
            throw std::runtime_error("oops");
            // As above, the unreachable co_return makes this a coroutine, so the exception escapes
            // from a task.
            co_return;
        }(),
        "caption");
    ASSERT_TRUE(h.join(5s));
    // The echo setting is not tied to this test's scope, so it is turned back on for the tests
    // that follow.
    parlanto::console::set_echo(true);
    EXPECT_TRUE(capture.contains("[runtime] task caption failed: oops"));
}

TEST_F(RuntimeTest, JoinAsyncFromAnotherTask) {
    auto slow = runtime.spawn_abortable([]() -> Task<void> { co_await rt::sleep(10s); }());
    // The handle is passed by value, and both copies stand for the same task: the abort made
    // inside shows in the outcome read outside.
    auto r = runtime.block_on([](rt::TaskHandle slow) -> Task<std::pair<bool, bool>> {
        // Waits by suspending, so it can be used on an io thread, where a blocking join would hold
        // up the other tasks of that thread.
        bool early = co_await slow.join_async(20ms);
        slow.abort();
        bool late = co_await slow.join_async(5s);
        co_return std::pair{early, late};
    }(slow));
    EXPECT_EQ(r, std::pair(false, true));
    EXPECT_EQ(slow.outcome(), rt::TaskOutcome::Aborted);
}

TEST_F(RuntimeTest, WithTimeoutReturnsResultsOrCancelsTheSlowTask) {
    std::atomic<bool> unwound{false};
    auto r = runtime.block_on([](std::atomic<bool>* unwound) -> Task<int> {
        auto fast = co_await rt::with_timeout(5s, []() -> Task<int> { co_return 7; }());
        EXPECT_EQ(fast, 7);
        // For a task with a result, running out of time gives nullopt, which cannot be confused
        // with a returned value.
        auto slow = co_await rt::with_timeout(20ms, [](std::atomic<bool>* unwound) -> Task<int> {
            Unwound guard{unwound};
            co_await rt::sleep(10s);
            co_return 1;
        }(unwound));
        EXPECT_EQ(slow, std::nullopt);
        EXPECT_TRUE(unwound->load()) << "the slow task is unwound before with_timeout returns";
        // A task without a result gives a bool instead: true when it finished within its limit.
        bool in_time = co_await rt::with_timeout(5s, rt::sleep(1ms));
        bool late = co_await rt::with_timeout(1ms, rt::sleep(10s));
        // 10 is right: the first sleep made it and the second did not. 11 means the 10 s sleep
        // counted as in time, 0 that the short one did not, and 1 that both went wrong.
        co_return (in_time ? 10 : 0) + (late ? 1 : 0);
    }(&unwound));
    EXPECT_EQ(r, 10);
}

TEST_F(RuntimeTest, FirstOfPicksTheFirstAndCancelsTheOther) {
    rt::Channel<int> frames(4);
    rt::Watch<bool> stop{false};
    auto wait_one = [](rt::Channel<int> frames, rt::WatchReceiver<bool> stop) -> Task<int> {
        // The result is a variant whose index tells the winner: 0 for the item, 1 for the stop
        // value.
        auto r = co_await rt::first_of(frames.receive(), stop.wait_for(IsSet{}));
        co_return static_cast<int>(r.index());
    };
    // Queued before the task starts, so the receive can finish at once while stop is still false.
    ASSERT_EQ(frames.try_send(1), rt::SendResult::Ok);
    EXPECT_EQ(runtime.block_on(wait_one(frames, stop.subscribe())), 0);
    // The first run took the only item, so now just the stop value can win.
    stop.send(true);
    EXPECT_EQ(runtime.block_on(wait_one(frames, stop.subscribe())), 1);
    // The cancelled receive left no waiter behind: the next item is still there.
    ASSERT_EQ(frames.try_send(2), rt::SendResult::Ok);
    EXPECT_EQ(frames.try_receive(), 2);
}

TEST_F(RuntimeTest, RaceTakesTheFirstOperationAndAbortStillEndsTheTask) {
    namespace asio = boost::asio;
    rt::Channel<int> frames(4);
    rt::Watch<bool> stop{false};
    auto wait = [](rt::Channel<int> frames, rt::WatchReceiver<bool> stop, std::chrono::milliseconds tick,
                   std::atomic<bool>* unwound) -> Task<std::size_t> {
        Unwound guard{unwound};
        asio::steady_timer timer(co_await asio::this_coro::executor, tick);
        // Unlike first_of, race is given deferred Asio operations, not tasks, and the result is
        // the position of the one that finished first.
        co_return co_await rt::race(frames.async_wait_ready(asio::deferred), stop.async_changed(asio::deferred),
                                    timer.async_wait(asio::deferred));
    };
    std::atomic<bool> unwound{false};
    ASSERT_EQ(frames.try_send(1), rt::SendResult::Ok);
    EXPECT_EQ(runtime.block_on(wait(frames, stop.subscribe(), 10s, &unwound)), 0u);
    EXPECT_EQ(frames.try_receive(), 1) << "race takes nothing off the channel";
    // Subscribed before the send, so this receiver has an unseen change. One subscribed afterwards
    // would start at the current version and wait.
    auto before = stop.subscribe();
    stop.send(true);
    // The channel was emptied above, so the unseen change has only the 10 s timer to beat and
    // index 1 wins.
    EXPECT_EQ(runtime.block_on(wait(frames, before, 10s, &unwound)), 1u);
    // A fresh subscription has nothing unseen and the channel is empty, which leaves the 1 ms
    // timer, index 2.
    EXPECT_EQ(runtime.block_on(wait(frames, stop.subscribe(), 1ms, &unwound)), 2u);
    // The losers left no waiter behind: the next value is still there.
    ASSERT_EQ(frames.try_send(2), rt::SendResult::Ok);
    EXPECT_EQ(frames.try_receive(), 2);

    // The runs above set the flag when their frames ended. Cleared here, it speaks for the aborted
    // run alone.
    unwound = false;
    // The outer task owns the inner one through its parameter, so aborting the outer has to unwind
    // the nested frame with its guard.
    auto h = runtime.spawn_abortable([](Task<std::size_t> w) -> Task<void> {
        (void)co_await std::move(w);
        ADD_FAILURE() << "resumed after abort";
    }(wait(frames, stop.subscribe(), 10s, &unwound)));
    EXPECT_FALSE(h.join(20ms));
    h.abort();
    ASSERT_TRUE(h.join(5s));
    EXPECT_EQ(h.outcome(), rt::TaskOutcome::Aborted);
    EXPECT_TRUE(unwound.load());
}

// A raced operation's own completion (a waker's, or the loser's cancellation)
// runs on the waiting task's io thread: never on a pool of Asio's own, which
// would wake a further thread for every frame.
TEST_F(RuntimeTest, RacedOperationsCompleteOnTheWaitingTasksThread) {
    namespace asio = boost::asio;
    // A default thread id names no thread, so a completion that never ran fails the comparison as
    // surely as one on the wrong thread.
    struct Seen {
        std::thread::id task, ready, changed, timer;
    };
    auto mark = [](std::thread::id* at) { return asio::deferred(NoteThread{at}); };
    // This coroutine lambda has a capture, which the frame reaches through the lambda object. wait
    // must therefore outlive its tasks; each one is joined within its round.
    auto wait = [mark](rt::Channel<int> frames, rt::WatchReceiver<bool> stop, Seen* seen) -> Task<void> {
        seen->task = std::this_thread::get_id();
        // An hour away, so it can complete within the join's 5 s only by being cancelled as a
        // loser.
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        (void)co_await rt::race(frames.async_wait_ready(mark(&seen->ready)), stop.async_changed(mark(&seen->changed)),
                                never.async_wait(mark(&seen->timer)));
    };
    // Repeated because the send races with the task's start: across rounds it may come before or
    // after the task has parked.
    for (int round = 0; round < 20; ++round) {
        rt::Channel<int> frames(4);
        rt::Watch<bool> stop{false};
        Seen seen;
        auto h = runtime.spawn_abortable(wait(frames, stop.subscribe(), &seen));
        // Woken from this (plain) thread, whether the task has parked yet or not.
        ASSERT_EQ(frames.try_send(round), rt::SendResult::Ok);
        ASSERT_TRUE(h.join(5s));
        EXPECT_EQ(seen.ready, seen.task) << "the winner completed off the task's thread";
        EXPECT_EQ(seen.changed, seen.task) << "a cancelled wait completed off the task's thread";
        EXPECT_EQ(seen.timer, seen.task);
    }
    // Unless: the operation racing a task completes on the task's thread too.
    auto guarded = [mark](rt::Channel<int> frames, Seen* seen) -> Task<void> {
        seen->task = std::this_thread::get_id();
        (void)co_await rt::unless(frames.async_wait_ready(mark(&seen->ready)), rt::sleep(1h));
    };
    rt::Channel<int> frames(4);
    Seen seen;
    auto h = runtime.spawn_abortable(guarded(frames, &seen));
    // The item ends the wait long before the one-hour sleep does; the join below relies on that
    // sleep being cancelled.
    ASSERT_EQ(frames.try_send(1), rt::SendResult::Ok);
    ASSERT_TRUE(h.join(5s));
    EXPECT_EQ(seen.ready, seen.task);
}

TEST_F(RuntimeTest, TasksStartedByATaskStayOnItsThread) {
    auto r = runtime.block_on([](rt::Runtime* rt) -> Task<bool> {
        const auto here = std::this_thread::get_id();
        std::atomic<bool> same{false};
        // here and same live in the parent's frame, which stays alive because the parent waits for
        // the child before it returns.
        auto h = rt->spawn_abortable([](const std::thread::id* here, std::atomic<bool>* same) -> Task<void> {
            // Suspends before looking, so the check covers the thread on which the timer resumes
            // the child and not just the one it started on.
            co_await rt::sleep(1ms);
            *same = std::this_thread::get_id() == *here;
        }(&here, &same));
        // Suspends the parent and leaves its thread free. The child runs on that same thread, so a
        // blocking join here would keep it from finishing.
        co_await h.wait();
        co_return same.load();
    }(&runtime));
    EXPECT_TRUE(r) << "a child task runs on its parent's io thread";
}

TEST_F(RuntimeTest, ShutdownAbortsLiveTasksAndRefusesNewOnes) {
    // Uses a runtime of its own, because after shutdown a runtime takes no new tasks.
    auto rt2 = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
    // Nothing is sent to this channel, so the receive can end only through the abort.
    rt::Channel<int> never(1);
    std::atomic<bool> unwound{false};
    auto h = rt2->spawn_abortable([](rt::Channel<int> ch, std::atomic<bool>* unwound) -> Task<void> {
        Unwound guard{unwound};
        (void)co_await ch.receive();
    }(never, &unwound));
    EXPECT_FALSE(h.join(20ms));
    rt2->shutdown(5s);
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(unwound.load());
    EXPECT_EQ(rt2->live_tasks(), 0u);
    // A refused spawn still returns a usable handle, already in the Aborted state, and does not
    // throw.
    auto late = rt2->spawn_abortable([]() -> Task<void> { co_return; }());
    EXPECT_EQ(late.outcome(), rt::TaskOutcome::Aborted);
    // Destroying a runtime that has already been shut down has to work as well.
    rt2.reset();
}

TEST_F(RuntimeTest, SignalStreamDeliversSignals) {
    // Has to exist before the kill calls: the default action of both signals is to end the
    // process. It is shared, so each task's frame keeps it alive.
    auto sigs = std::make_shared<rt::SignalStream>(runtime.executor(), std::initializer_list<int>{SIGUSR1, SIGTERM});
    auto got = runtime.spawn_abortable([](std::shared_ptr<rt::SignalStream> s) -> Task<void> {
        EXPECT_EQ(co_await s->next(), SIGUSR1);
        EXPECT_EQ(co_await s->next(), SIGTERM);
    }(sigs));
    ::kill(::getpid(), SIGUSR1);
    // Keeps the signals apart: the system does not promise an order for two different ordinary
    // signals that are pending together, and the task expects SIGUSR1 first.
    std::this_thread::sleep_for(20ms);
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(got.join(5s));
    EXPECT_EQ(got.outcome(), rt::TaskOutcome::Completed);

    // Both signals have been taken, so this next() has nothing to return and the abort must reach
    // a real wait.
    auto waiting = runtime.spawn_abortable(
        [](std::shared_ptr<rt::SignalStream> s) -> Task<void> { (void)co_await s->next(); }(sigs));
    EXPECT_FALSE(waiting.join(20ms));
    waiting.abort();
    EXPECT_TRUE(waiting.join(5s));
    EXPECT_EQ(waiting.outcome(), rt::TaskOutcome::Aborted);
}

}  // namespace runtime_suite
