#pragma once
// A watched value: the latest state, shared between one or more writers and
// any number of subscribers.
//
//   runtime::Watch<bool> stop{false};
//   auto sub = stop.subscribe();
//   stop.send(true);                       // wakes every waiter, even for an equal value
//   co_await sub.changed();                // true once a newer version exists, false when closed
//   co_await sub.wait_for([](bool s) { return s; });
//
// Every send bumps the version; a subscriber remembers the version it has
// seen. The Watch handles are the writers: when the last one is destroyed (or
// close() is called) the watch closes, and subscribers waiting for a change
// get false. The last value stays readable.
#include "runtime/detail/waitable.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace parlanto::runtime {

template <class T>
class WatchReceiver;

template <class T>
class Watch {
public:
    explicit Watch(T initial = T{}) : st_(std::make_shared<State>(std::move(initial))) {
        st_->writers.store(1, std::memory_order_relaxed);
    }
    Watch(const Watch& o) : st_(o.st_) { st_->writers.fetch_add(1, std::memory_order_relaxed); }
    Watch(Watch&& o) noexcept = default;  // the moved-from handle no longer counts
    Watch& operator=(Watch o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Watch() {
        if (st_ && st_->writers.fetch_sub(1, std::memory_order_acq_rel) == 1) st_->close();
    }

    // Replaces the value and wakes every waiter.
    void send(T value) const {
        modify([&](T& v) { v = std::move(value); });
    }
    // Changes the value in place (under the lock) and wakes every waiter.
    template <class F>
    void modify(F&& f) const {
        detail::Wakeups wake;
        std::lock_guard g(st_->mu);
        f(st_->value);
        ++st_->version;
        st_->waiters.take_all(wake.list());
        st_->cv.notify_all();
    }

    T borrow() const {
        std::lock_guard g(st_->mu);
        return st_->value;
    }
    std::uint64_t version() const {
        std::lock_guard g(st_->mu);
        return st_->version;
    }

    // A subscriber that has seen the current version.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

    void close() const { st_->close(); }
    bool is_closed() const {
        std::lock_guard g(st_->mu);
        return st_->closed;
    }

private:
    friend class WatchReceiver<T>;

    struct State : detail::Waitable {
        explicit State(T v) : value(std::move(v)) {}
        void close() {
            detail::Wakeups wake;
            std::lock_guard g(mu);
            closed = true;
            waiters.take_all(wake.list());
            cv.notify_all();
        }
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        detail::WaitList waiters;
        std::atomic<std::size_t> writers{0};
    };

    std::shared_ptr<State> st_;
};

// A subscriber. Copies track their versions separately; a receiver must
// outlive the waits it starts.
template <class T>
class WatchReceiver {
public:
    T borrow() const {
        std::lock_guard g(st_->mu);
        return st_->value;
    }
    // The current value, marking it seen.
    T borrow_and_update() {
        std::lock_guard g(st_->mu);
        seen_ = st_->version;
        return st_->value;
    }
    bool has_changed() const {
        std::lock_guard g(st_->mu);
        return st_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard g(st_->mu);
        return st_->closed;
    }

    // Waits for a version newer than the one seen and marks it seen. True on
    // a change, false when the watch closed without one.
    boost::asio::awaitable<bool> changed() {
        auto st = st_;
        for (;;) {
            {
                std::lock_guard g(st->mu);
                if (st->version != seen_) {
                    seen_ = st->version;
                    co_return true;
                }
                if (st->closed) co_return false;
            }
            auto seen = seen_;
            co_await st->async_park(
                st->waiters, [s = st.get(), seen] { return s->version == seen && !s->closed; },
                boost::asio::use_awaitable);
        }
    }

    // An asynchronous operation (for race) completing once a version newer
    // than the one seen exists or the watch is closed, or with
    // operation_aborted when cancelled. Marks nothing seen: check
    // has_changed() / borrow_and_update() after. The receiver must outlive it.
    template <class Token>
    auto async_changed(Token&& token) const {
        auto* s = st_.get();
        const auto seen = seen_;
        return s->async_park(
            s->waiters, [s, seen] { return s->version == seen && !s->closed; }, std::forward<Token>(token));
    }

    // Waits until the value satisfies `pred` (checked on the current value
    // first) and returns it; nullopt when the watch closes first.
    template <class Pred>
    boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
        auto st = st_;
        for (;;) {
            {
                std::lock_guard g(st->mu);
                seen_ = st->version;
                if (pred(static_cast<const T&>(st->value))) co_return std::optional<T>(st->value);
                if (st->closed) co_return std::nullopt;
            }
            auto seen = seen_;
            co_await st->async_park(
                st->waiters, [s = st.get(), seen] { return s->version == seen && !s->closed; },
                boost::asio::use_awaitable);
        }
    }

    // Plain threads: waits up to `timeout` for a newer version and marks it
    // seen. False on time-out or when closed without a change.
    bool blocking_changed(std::chrono::milliseconds timeout) {
        std::unique_lock lock(st_->mu);
        st_->cv.wait_for(lock, timeout, [&] { return st_->version != seen_ || st_->closed; });
        if (st_->version == seen_) return false;
        seen_ = st_->version;
        return true;
    }

private:
    friend class Watch<T>;
    explicit WatchReceiver(std::shared_ptr<typename Watch<T>::State> st) : st_(std::move(st)) {
        std::lock_guard g(st_->mu);
        seen_ = st_->version;
    }

    std::shared_ptr<typename Watch<T>::State> st_;
    std::uint64_t seen_ = 0;
};

}  // namespace parlanto::runtime
