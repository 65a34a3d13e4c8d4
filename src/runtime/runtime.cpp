#include "runtime/runtime.h"

#include "support/console.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>

#include <algorithm>
#include <latch>

namespace parlanto::runtime {

namespace {
thread_local Runtime* tl_current = nullptr;
thread_local asio::io_context* tl_context = nullptr;  // the io thread's own context

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

bool is_abort(std::exception_ptr e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// ---- TaskState / TaskHandle ----

void detail::TaskState::request_abort() {
    abort_requested.store(true, std::memory_order_release);
    std::optional<Strand> s;
    {
        std::lock_guard g(mu);
        s = strand;
    }
    if (!s) return;  // ended, or never started
    // The signal belongs to the task's strand.
    asio::post(*s, [self = std::static_pointer_cast<TaskState>(shared_from_this())] {
        if (!self->finished()) self->signal.emit(asio::cancellation_type::terminal);
    });
}

bool detail::TaskState::finished() const {
    std::lock_guard g(mu);
    return outcome != TaskOutcome::Running;
}

const std::shared_ptr<detail::TaskState>& detail::ended_task() {
    static const std::shared_ptr<TaskState> ended = [] {
        auto st = std::make_shared<TaskState>("");
        st->outcome = TaskOutcome::Completed;
        return st;
    }();
    return ended;
}

void TaskHandle::abort() const {
    if (st_) st_->request_abort();
}

bool TaskHandle::is_finished() const { return !st_ || st_->finished(); }

TaskOutcome TaskHandle::outcome() const {
    if (!st_) return TaskOutcome::Completed;
    std::lock_guard g(st_->mu);
    return st_->outcome;
}

std::string_view TaskHandle::name() const { return st_ ? std::string_view(st_->name) : ""; }

bool TaskHandle::join(std::chrono::milliseconds timeout) const {
    if (!st_) return true;
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, timeout, [&] { return st_->outcome != TaskOutcome::Running; });
}

Task<void> TaskHandle::wait() const { return wait_on(st_); }

Task<bool> TaskHandle::join_async(Clock::duration timeout) const { return join_on(st_, timeout); }

Task<void> TaskHandle::wait_on(std::shared_ptr<detail::TaskState> st) {
    if (!st) co_return;
    while (!st->finished()) {
        co_await st->async_park(
            st->joiners, [s = st.get()] { return s->outcome == TaskOutcome::Running; }, asio::use_awaitable);
    }
}

Task<bool> TaskHandle::join_on(std::shared_ptr<detail::TaskState> st, Clock::duration timeout) {
    if (!st || st->finished()) co_return true;
    co_return co_await with_timeout(timeout, wait_on(st));
}

// ---- Runtime ----

namespace {
// Names a thread for profilers and for the benchmarks' per-thread accounting
// (at most 15 characters).
void name_thread(std::string_view name) {
    char buf[16] = {};
    name.copy(buf, sizeof buf - 1);
    ::pthread_setname_np(::pthread_self(), buf);
}
}  // namespace

namespace {
// Blocking work may sit in a device call for seconds: one thread per core.
std::size_t blocking_default(std::size_t wanted) {
    if (wanted) return wanted;
    const std::size_t n = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n, 4, 64);
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : pool_(blocking_default(options.blocking_threads)), lane_(asio::make_strand(pool_)) {
    const std::size_t io = options.io_threads ? options.io_threads : 2;
    const std::size_t blocking = blocking_default(options.blocking_threads);
    // Each pool thread takes one naming job and waits for the others, so
    // every thread gets exactly one.
    auto named = std::make_shared<std::latch>(std::ptrdiff_t(blocking));
    for (std::size_t i = 0; i < blocking; ++i)
        asio::post(pool_, [named] {
            name_thread("rt-block");
            named->arrive_and_wait();
        });
    workers_.reserve(io);
    for (std::size_t i = 0; i < io; ++i) workers_.push_back(std::make_unique<Worker>());
    for (std::size_t i = 0; i < io; ++i) {
        Worker* w = workers_[i].get();
        w->thread = std::thread([this, w, i] {
            name_thread("rt-io-" + std::to_string(i));
            tl_current = this;
            tl_context = &w->ctx;
            for (;;) {
                try {
                    w->ctx.run();
                    break;
                } catch (const std::exception& e) {
                    // A handler outside any task threw; keep the loop alive.
                    report_panic("io", e.what());
                }
            }
            tl_current = nullptr;
            tl_context = nullptr;
        });
    }
    named->wait();
}

Runtime::~Runtime() {
    shutdown();
    if (!joined_) {
        // Destroyed on one of its own threads: nothing left to do but let
        // the other threads finish.
        for (auto& w : workers_) w->ctx.stop();
        for (auto& w : workers_) {
            if (!w->thread.joinable()) continue;
            if (w->thread.get_id() == std::this_thread::get_id())
                w->thread.detach();
            else
                w->thread.join();
        }
        pool_.stop();
        pool_.join();
    }
}

asio::io_context& Runtime::next_context() noexcept {
    // A task started by a task stays on its thread: a pipeline's tasks then
    // hand each other work without waking another thread.
    if (current() == this) return *tl_context;
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->ctx;
}

asio::io_context& Runtime::local_context() noexcept { return current() == this ? *tl_context : workers_.front()->ctx; }

Runtime* Runtime::current() noexcept { return tl_current; }

void Runtime::set_panic_handler(PanicHandler handler) {
    std::lock_guard g(tasks_mu_);
    panic_ = std::move(handler);
}

void Runtime::report_panic(std::string_view task, std::string_view what) {
    PanicHandler h;
    {
        std::lock_guard g(tasks_mu_);
        h = panic_;
    }
    if (h)
        h(task, what);
    else
        console::error("[runtime] task {} failed: {}", task, what);
}

std::size_t Runtime::live_tasks() const {
    std::lock_guard g(tasks_mu_);
    return tasks_.size();
}

void Runtime::spawn(Task<void> task, std::string_view name) { spawn_abortable(std::move(task), name); }

TaskHandle Runtime::spawn_abortable(Task<void> task, std::string_view name) {
    auto st = std::make_shared<detail::TaskState>(std::string(name));
    detail::TaskState::Strand strand = next_context().get_executor();
    {
        std::lock_guard g(tasks_mu_);
        if (stopping_) {
            // Too late to run: the task is dropped unstarted.
            std::lock_guard s(st->mu);
            st->outcome = TaskOutcome::Aborted;
            return TaskHandle(st);
        }
        st->strand = strand;
        tasks_.emplace(st.get(), st);
    }
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(),
                                                [this, st](std::exception_ptr e) { finish(st, std::move(e)); }));
    return TaskHandle(st);
}

void Runtime::finish(const std::shared_ptr<detail::TaskState>& st, std::exception_ptr e) {
    TaskOutcome outcome = TaskOutcome::Completed;
    if (e) {
        if (is_abort(e) && st->abort_requested.load(std::memory_order_acquire)) {
            outcome = TaskOutcome::Aborted;
        } else {
            outcome = TaskOutcome::Failed;
            report_panic(st->name, describe(e));
        }
    }
    {
        // Leave the registry first: once a join sees the outcome, the task
        // no longer counts as live.
        std::lock_guard g(tasks_mu_);
        tasks_.erase(st.get());
        tasks_cv_.notify_all();
    }
    detail::Wakeups wake;
    std::lock_guard g(st->mu);
    st->outcome = outcome;
    st->strand.reset();
    // co_spawn's slot handler holds the strand too; we are on the strand.
    st->signal.slot().clear();
    st->joiners.take_all(wake.list());
    st->cv.notify_all();
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<detail::TaskState>> live;
    {
        std::lock_guard g(tasks_mu_);
        if (joined_) return;
        stopping_ = true;
        for (auto& [_, st] : tasks_) live.push_back(st);
    }
    for (auto& st : live) st->request_abort();
    live.clear();

    if (current() == this) {
        // Joining our own thread would deadlock; the owner joins later.
        for (auto& w : workers_) w->ctx.stop();
        return;
    }
    {
        std::unique_lock lock(tasks_mu_);
        tasks_cv_.wait_for(lock, grace, [&] { return tasks_.empty(); });
    }
    for (auto& w : workers_) {
        w->work.reset();
        w->ctx.stop();
    }
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
    pool_.stop();
    pool_.join();
    // Tasks that did not unwind in time stay parked; they are dropped here
    // (their frames go with the io_context) and count as aborted.
    std::unordered_map<detail::TaskState*, std::shared_ptr<detail::TaskState>> stuck;
    {
        std::lock_guard g(tasks_mu_);
        joined_ = true;
        stuck.swap(tasks_);
    }
    for (auto& [_, st] : stuck) {
        detail::Wakeups wake;
        std::lock_guard g(st->mu);
        st->outcome = TaskOutcome::Aborted;
        st->strand.reset();
        st->signal.slot().clear();
        st->joiners.take_all(wake.list());
        st->cv.notify_all();
    }
}

Task<void> sleep(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace parlanto::runtime
