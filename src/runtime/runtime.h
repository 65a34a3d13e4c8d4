#pragma once
// The async runtime: a few io threads, each running its own single-threaded
// Asio io_context, and a blocking pool for work that may block. Every task is
// pinned to one io thread for its whole life, so a wake-up reaches exactly
// the thread that has work and an idle thread sleeps until it has some.
//
//   runtime::Runtime rt;                          // io threads + blocking pool
//   rt.spawn(pipeline_task(...), "forwarder");    // detached
//   auto h = rt.spawn_abortable(listen_task(...), "listen");
//   if (!h.join(3500ms)) { h.abort(); h.join(1000ms); }
//
// Inside a task:
//   co_await runtime::sleep(200ms);
//   auto r = co_await runtime::with_timeout(5s, fetch());      // nullopt on time-out
//   auto w = co_await runtime::first_of(rx.receive(), stop.wait_for(is_true));
//   auto devices = co_await runtime::run_blocking([] { return enumerate(); });
//
// Each task runs on its own strand (on its io thread), so a task never runs
// on two threads at once and abort() is delivered safely from any thread. Aborting cancels the
// operation the task is waiting on (timers, channels, watches, one-shots,
// joins, sockets); the task then unwinds with operation_aborted. A task that
// never waits cannot be aborted. An exception escaping a task is reported to
// the panic handler (by default one "[runtime]" error line).
//
// GCC 12 pitfall: a temporary built by aggregate initialisation or a lambda
// (closure) with owning members, written inside a co_await expression, may be
// destroyed twice (for example co_await ch.send(Frame{std::move(buf)}),
// co_await run_blocking([p] { ... }) when the task is aborted, or
// co_await f([](std::shared_ptr<X> x) -> Task<> { ... }(x))). Name such values
// first and move them in:
//   auto job = [p] { return p->scan(); };
//   co_await runtime::run_blocking(std::move(job));
// Values made by constructors (std::pair, std::string, make_shared) are fine.
#include "runtime/detail/waitable.h"
#include "runtime/oneshot.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace parlanto::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

enum class TaskOutcome { Running, Completed, Aborted, Failed };

namespace detail {
struct TaskState : Waitable {
    // The executor of the task's io thread: with one thread per io_context it
    // serialises the task like a strand does, without a strand's queue.
    using Strand = asio::io_context::executor_type;
    explicit TaskState(std::string n) : name(std::move(n)) {}
    std::string name;
    // The task's strand while it runs (guarded by mu); released when the task
    // ends or the runtime stops, so a handle may outlive the runtime.
    std::optional<Strand> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::atomic<bool> abort_requested{false};
    TaskOutcome outcome = TaskOutcome::Running;  // guarded by mu
    WaitList joiners;

    void request_abort();
    bool finished() const;
};

// A task state that has ended (what an empty handle waits on).
const std::shared_ptr<TaskState>& ended_task();
}  // namespace detail

// A handle to a spawned task. Copyable; dropping it does not stop the task.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}

    // Asks the task to stop at its current (or next) wait. Idempotent.
    void abort() const;
    bool is_finished() const;
    TaskOutcome outcome() const;
    std::string_view name() const;

    // Plain threads: waits up to `timeout` for the task to end. True when it
    // has ended. Never call on a runtime thread.
    bool join(std::chrono::milliseconds timeout) const;

    // Tasks: waits for the end, without a bound.
    Task<void> wait() const;
    // Tasks: waits up to `timeout`; true when the task has ended.
    Task<bool> join_async(Clock::duration timeout) const;
    // The end of the task as an asynchronous operation (for race): completes
    // once the task has ended, or with operation_aborted when cancelled.
    template <class Token>
    auto async_wait_end(Token&& token) const;

    explicit operator bool() const noexcept { return st_ != nullptr; }

private:
    static Task<void> wait_on(std::shared_ptr<detail::TaskState> st);
    static Task<bool> join_on(std::shared_ptr<detail::TaskState> st, Clock::duration timeout);

    std::shared_ptr<detail::TaskState> st_;
};

// Aborts its task when destroyed (owners whose lifetime bounds a task).
class AbortOnDrop {
public:
    AbortOnDrop() = default;
    explicit AbortOnDrop(TaskHandle h) : h_(std::move(h)) {}
    AbortOnDrop(AbortOnDrop&& o) noexcept : h_(std::exchange(o.h_, TaskHandle{})) {}
    AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
        if (this != &o) {
            if (h_) h_.abort();
            h_ = std::exchange(o.h_, TaskHandle{});
        }
        return *this;
    }
    ~AbortOnDrop() {
        if (h_) h_.abort();
    }
    const TaskHandle& handle() const noexcept { return h_; }
    TaskHandle release() noexcept { return std::exchange(h_, TaskHandle{}); }

private:
    TaskHandle h_;
};

struct RuntimeOptions {
    std::size_t io_threads = 0;        // 0: two (a desktop application's load)
    std::size_t blocking_threads = 0;  // 0: one per core, at least 4
};

// Called with the task name and the error text when an exception escapes a task.
using PanicHandler = std::function<void(std::string_view task, std::string_view what)>;

// True for the operation_aborted error an aborted task unwinds with (an
// abort is not a failure).
bool is_abort(std::exception_ptr e);

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // shutdown()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first io thread's context, for work bound to the runtime rather
    // than to a task (signal streams, strands of shared connections).
    asio::io_context& io_context() noexcept { return workers_.front()->ctx; }
    asio::any_io_executor executor() { return io_context().get_executor(); }
    // The context of the io thread calling this (else the first one): where
    // a task's helpers should live so they wake no other thread.
    asio::io_context& local_context() noexcept;
    asio::thread_pool& blocking_pool() noexcept { return pool_; }
    // One lane on the blocking pool: what is posted to it runs one job at a
    // time, in the order posted. It lives and dies with the pool.
    asio::strand<asio::thread_pool::executor_type>& serial_blocking_lane() noexcept { return lane_; }

    // Starts a detached task.
    void spawn(Task<void> task, std::string_view name = "task");
    // Starts a task that can be aborted and joined.
    TaskHandle spawn_abortable(Task<void> task, std::string_view name = "task");

    // Plain threads: runs `task` on the runtime and waits for its result
    // (exceptions are rethrown here). Never call on a runtime thread.
    template <class T>
    T block_on(Task<T> task);

    // Runs `fn` on the blocking pool; the awaiting task resumes with its
    // result (or its exception). Aborting the awaiting task stops waiting
    // but cannot stop `fn` once it runs.
    template <class F>
    Task<std::invoke_result_t<F&>> run_blocking(F fn);

    // Aborts every live task, waits up to `grace` for them to unwind, then
    // stops the io threads and the blocking pool. Idempotent. From a runtime
    // thread it only stops the loop (the owner's later call joins).
    void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    std::size_t live_tasks() const;
    std::size_t io_threads() const noexcept { return workers_.size(); }

    void set_panic_handler(PanicHandler handler);

    // The runtime whose io thread calls this, else nullptr.
    static Runtime* current() noexcept;

private:
    void finish(const std::shared_ptr<detail::TaskState>& st, std::exception_ptr e);
    void report_panic(std::string_view task, std::string_view what);
    // The io thread for a new task: round robin.
    asio::io_context& next_context() noexcept;

    struct Worker {
        Worker() : ctx(1), work(asio::make_work_guard(ctx)) {}
        asio::io_context ctx;
        asio::executor_work_guard<asio::io_context::executor_type> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
    asio::thread_pool pool_;
    asio::strand<asio::thread_pool::executor_type> lane_;

    mutable std::mutex tasks_mu_;
    std::condition_variable tasks_cv_;
    std::unordered_map<detail::TaskState*, std::shared_ptr<detail::TaskState>> tasks_;
    bool stopping_ = false;
    bool joined_ = false;
    PanicHandler panic_;
};

// ---- free helpers for tasks ----

// Waits `d` on the calling task's executor.
Task<void> sleep(Clock::duration d);

template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {
template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Wraps a task so its result is default-constructible (the awaitable
// operators need that of every branch).
template <class T>
Task<std::optional<Slot<T>>> as_optional(Task<T> t) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(t);
    }
}

// A deferred operation whose completion runs on `ex`. A parallel group
// completes an operation that names no executor through the system
// executor: Asio's own thread pool would then wake for every completion and
// hand it on to the task's thread. Bound, the completion stays on the
// task's io thread.
template <class Op, class Ex>
struct OnExecutor {
    using executor_type = Ex;
    Op op;
    Ex ex;
    executor_type get_executor() const noexcept { return ex; }
    template <class Token>
    decltype(auto) operator()(Token&& token) && {
        return std::move(op)(std::forward<Token>(token));
    }
};

template <class Ex, class Op>
OnExecutor<Op, Ex> on_executor(const Ex& ex, Op op) {
    return {std::move(op), ex};
}
}  // namespace detail

// Waits for the first of several asynchronous operations, each given
// deferred and completing with an error code (`timer.async_wait(deferred)`,
// `stop.async_changed(deferred)`, `ch.async_wait_ready(deferred)`), cancels
// the others and returns the index of the first. Nothing is thrown on this
// path: the others end with error codes, so a loop that waits this way per
// frame or per tick costs no unwinding. An abort of the calling task still
// ends it with operation_aborted.
template <class... Ops>
Task<std::size_t> race(Ops... ops) {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await asio::experimental::make_parallel_group(detail::on_executor(ex, std::move(ops))...)
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::get<0>(r)[0];
}

// Runs `task` unless the operation `op` (deferred, completing with an error
// code) completes first: the task's result, or nullopt when `op` came first
// (the task is then cancelled and unwound before this returns). When the
// task finishes first, `op` ends with an error code: nothing is thrown.
template <class Op, class T>
Task<std::optional<detail::Slot<T>>> unless(Op op, Task<T> task) {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, detail::as_optional(std::move(task)), asio::deferred),
                 detail::on_executor(ex, std::move(op)))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(r)[0] == 0) {
        if (std::get<1>(r)) std::rethrow_exception(std::get<1>(r));
        co_return std::move(*std::get<2>(r));
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::nullopt;
}

// Runs `task` for at most `d`. The result, or nullopt on time-out (for a
// void task: true when it finished in time). On time-out the task is
// cancelled and unwound before this returns. The timer is an operation of
// its own, so finishing in time (the usual case) throws nothing.
template <class T>
Task<TimeoutResult<T>> with_timeout(Clock::duration d, Task<T> task) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await unless(timer.async_wait(asio::deferred), std::move(task));
    if constexpr (std::is_void_v<T>) {
        co_return r.has_value();
    } else {
        if (r) co_return std::move(*r);
        co_return std::nullopt;
    }
}

// Runs both tasks; the first to finish wins and the other is cancelled and
// unwound. index() tells which won; void results are std::monostate.
template <class A, class B>
Task<std::variant<detail::Slot<A>, detail::Slot<B>>> first_of(Task<A> a, Task<B> b) {
    using namespace asio::experimental::awaitable_operators;
    using Out = std::variant<detail::Slot<A>, detail::Slot<B>>;
    auto r = co_await (detail::as_optional(std::move(a)) || detail::as_optional(std::move(b)));
    if (r.index() == 0) co_return Out(std::in_place_index<0>, std::move(*std::get<0>(r)));
    co_return Out(std::in_place_index<1>, std::move(*std::get<1>(r)));
}

// run_blocking on the current runtime (the calling task's). Throws
// std::logic_error when called off the runtime's threads.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
    Runtime* rt = Runtime::current();
    if (!rt) throw std::logic_error("run_blocking called outside the runtime");
    return rt->run_blocking(std::move(fn));
}

// ---- templates ----

template <class Token>
auto TaskHandle::async_wait_end(Token&& token) const {
    // The handle's owner keeps the state alive while it waits.
    detail::TaskState* s = st_ ? st_.get() : detail::ended_task().get();
    return s->async_park(
        s->joiners, [s] { return s->outcome == TaskOutcome::Running; }, std::forward<Token>(token));
}

template <class T>
T Runtime::block_on(Task<T> task) {
    if (current() == this) throw std::logic_error("block_on called on a runtime thread");
    std::promise<detail::Slot<T>> done;
    auto fut = done.get_future();
    // On one io thread, like every task: the branches of first_of and
    // with_timeout (and their cancellation) must never run on two threads.
    asio::co_spawn(next_context().get_executor(), detail::as_optional(std::move(task)),
                   [&done](std::exception_ptr e, std::optional<detail::Slot<T>> v) {
                       if (e)
                           done.set_exception(e);
                       else
                           done.set_value(std::move(*v));
                   });
    if constexpr (std::is_void_v<T>) {
        fut.get();
    } else {
        return fut.get();
    }
}

template <class F>
Task<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::variant<detail::Slot<R>, std::exception_ptr>;
    auto [tx, rx] = make_oneshot<Outcome>();
    asio::post(pool_, [tx = std::move(tx), fn = std::move(fn)]() mutable {
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                tx.send(Outcome(std::in_place_index<0>));
            } else {
                tx.send(Outcome(std::in_place_index<0>, fn()));
            }
            return;
        } catch (...) {
            error = std::current_exception();
        }
        // Sent after the handler has ended, so this thread is done with the
        // exception object before another thread can see it.
        tx.send(Outcome(std::in_place_index<1>, std::move(error)));
    });
    auto r = co_await rx.receive();
    if (!r) throw std::runtime_error("blocking work was dropped (runtime shutting down)");
    if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
    if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*r));
}

}  // namespace parlanto::runtime
