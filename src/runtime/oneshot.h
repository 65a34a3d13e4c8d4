#pragma once
// A single value handed from one sender to one receiver.
//
//   auto [tx, rx] = runtime::make_oneshot<Reply>();
//   tx.send(reply);                        // false when the receiver is gone or already sent
//   auto r = co_await rx.receive();        // nullopt when the sender was dropped unsent
//
// Both ends are move-only. Dropping the sender without sending wakes the
// receiver with nullopt; dropping the receiver makes send() return false and
// receiver_closed() true.
#include "runtime/detail/waitable.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace parlanto::runtime {

namespace detail {
template <class T>
struct OneShotState : Waitable {
    std::optional<T> value;
    bool sent = false;  // a value was delivered (it may be taken already)
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList waiters;

    bool settled_locked() const { return value.has_value() || sender_gone || sent; }
    void finish_sender() {
        Wakeups wake;
        std::lock_guard g(mu);
        sender_gone = true;
        waiters.take_all(wake.list());
        cv.notify_all();
    }
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneShotSender() { release(); }

    // Delivers the value. False when the receiver is gone or a value was
    // already sent (the value is dropped).
    bool send(T value) {
        if (!st_) return false;
        detail::Wakeups wake;
        std::lock_guard g(st_->mu);
        if (st_->receiver_gone || st_->sent) return false;
        st_->value.emplace(std::move(value));
        st_->sent = true;
        st_->waiters.take_all(wake.list());
        st_->cv.notify_all();
        return true;
    }

    bool receiver_closed() const {
        if (!st_) return true;
        std::lock_guard g(st_->mu);
        return st_->receiver_gone;
    }

private:
    void release() {
        if (st_) st_->finish_sender();
        st_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // The value; nullopt when the sender was dropped without sending (or the
    // value was taken already).
    boost::asio::awaitable<std::optional<T>> receive() { return receive_on(st_); }

    // The value if it has arrived; nullopt otherwise.
    std::optional<T> try_receive() {
        if (!st_) return std::nullopt;
        std::lock_guard g(st_->mu);
        return take_locked(*st_);
    }

    // Plain threads: waits up to `timeout`. nullopt on time-out or when the
    // sender was dropped (sender_dropped() tells which).
    std::optional<T> blocking_receive(std::chrono::milliseconds timeout) {
        if (!st_) return std::nullopt;
        std::unique_lock lock(st_->mu);
        st_->cv.wait_for(lock, timeout, [&] { return st_->settled_locked(); });
        return take_locked(*st_);
    }

    // True when no value will ever arrive.
    bool sender_dropped() const {
        if (!st_) return true;
        std::lock_guard g(st_->mu);
        return st_->sender_gone && !st_->value;
    }

    // Refuses a value not yet sent; the sender sees receiver_closed().
    void close() {
        if (!st_) return;
        std::lock_guard g(st_->mu);
        st_->receiver_gone = true;
    }

private:
    static std::optional<T> take_locked(detail::OneShotState<T>& st) {
        std::optional<T> out = std::move(st.value);
        st.value.reset();
        return out;
    }

    static boost::asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<detail::OneShotState<T>> st) {
        if (!st) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard g(st->mu);
                if (st->settled_locked()) co_return take_locked(*st);
            }
            co_await st->async_park(
                st->waiters, [s = st.get()] { return !s->settled_locked(); }, boost::asio::use_awaitable);
        }
    }

    void release() {
        if (!st_) return;
        std::optional<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard g(st_->mu);
            st_->receiver_gone = true;
            dropped = std::move(st_->value);
        }
        st_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto st = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace parlanto::runtime
