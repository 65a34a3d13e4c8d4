#pragma once
// Bounded multi-producer channel between tasks and plain threads.
//
//   auto [tx, rx] = runtime::make_channel<Frame>(capacity);
//   co_await tx.send(frame);            // waits while full; Closed once closed
//   tx.try_send(std::move(frame));      // Ok, Full (value left with the caller) or Closed
//   auto v = co_await rx.receive();     // nullopt once closed and drained
//
// Closing for sending (close(), or the last Sender dropped) lets the receiver
// drain what is buffered. Closing the receiving side (close_receiver(), or the
// Receiver dropped) discards the buffer and makes every send report Closed, so
// producers learn that nobody listens any more (receiver_closed()).
//
// Channel<T> is a copyable handle with both ends and no drop rules; Sender and
// Receiver are the role handles with the drop rules above. Every operation is
// thread-safe; blocking_* are for plain threads (never call them on a runtime
// thread).
#include "runtime/detail/waitable.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace parlanto::runtime {

enum class SendResult { Ok, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : st_(std::make_shared<State>(capacity)) {}

    std::size_t capacity() const noexcept { return st_->capacity; }
    std::size_t size() const {
        std::lock_guard g(st_->mu);
        return st_->buffer.size();
    }

    // ---- sending ----

    // Ok, or Closed (the value is dropped) when the channel is or becomes
    // closed while waiting for room.
    boost::asio::awaitable<SendResult> send(T value) const { return send_on(st_, std::move(value)); }

    // Never waits. On Full or Closed the value is left untouched.
    SendResult try_send(T&& value) const { return st_->try_push(value); }
    SendResult try_send(const T& value) const {
        T copy(value);
        return st_->try_push(copy);
    }

    // Waits up to `timeout` (forever when nullopt) for room. Full means the
    // time ran out; on Full or Closed the value is left untouched.
    SendResult blocking_send(T&& value, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
        auto& st = *st_;
        detail::Wakeups wake;
        std::unique_lock lock(st.mu);
        auto room = [&] { return st.closed || st.buffer.size() < st.capacity; };
        if (timeout) {
            if (!st.cv.wait_for(lock, *timeout, room)) return SendResult::Full;
        } else {
            st.cv.wait(lock, room);
        }
        if (st.closed) return SendResult::Closed;
        st.buffer.push_back(std::move(value));
        st.receivers.take_one(wake.list());
        st.cv.notify_all();
        lock.unlock();
        return SendResult::Ok;
    }
    SendResult blocking_send(const T& value, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
        T copy(value);
        return blocking_send(std::move(copy), timeout);
    }

    // ---- receiving ----

    // The next value; nullopt once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> receive() const { return receive_on(st_); }

    // Waits until a value is buffered or the channel is closed; takes
    // nothing. With one consumer, a following try_receive() gets the value;
    // unlike receive(), a wait cancelled by a lost race never loses a value.
    boost::asio::awaitable<void> wait_ready() const { return wait_ready_on(st_); }

    // wait_ready() as an asynchronous operation (for race): completes once a
    // value is buffered or the channel is closed, or with operation_aborted
    // when cancelled. The channel must outlive the operation.
    template <class Token>
    auto async_wait_ready(Token&& token) const {
        State* s = st_.get();
        return s->async_park(
            s->receivers, [s] { return s->buffer.empty() && !s->closed; }, std::forward<Token>(token));
    }

    std::optional<T> try_receive() const {
        detail::Wakeups wake;
        std::lock_guard g(st_->mu);
        return st_->pop_locked(wake);
    }

    // Waits up to `timeout`; nullopt on time-out or when closed and drained
    // (tell them apart with is_drained()).
    std::optional<T> blocking_receive(std::chrono::milliseconds timeout) const {
        auto& st = *st_;
        detail::Wakeups wake;
        std::unique_lock lock(st.mu);
        st.cv.wait_for(lock, timeout, [&] { return !st.buffer.empty() || st.closed; });
        auto v = st.pop_locked(wake);
        lock.unlock();
        return v;
    }

    // ---- closing ----

    // No more sends; buffered values stay receivable.
    void close() const { st_->close_sending(); }
    // The receiving side is gone: buffered values are dropped, sends fail.
    void close_receiver() const { st_->close_receiving(); }

    // An asynchronous operation (for race) completing once the receiving
    // side is gone, or with operation_aborted when cancelled. The channel
    // must outlive the operation.
    template <class Token>
    auto async_wait_receiver_gone(Token&& token) const {
        State* s = st_.get();
        return s->async_park(
            s->gone_watchers, [s] { return !s->receiver_gone; }, std::forward<Token>(token));
    }

    bool is_closed() const {
        std::lock_guard g(st_->mu);
        return st_->closed;
    }
    bool receiver_closed() const {
        std::lock_guard g(st_->mu);
        return st_->receiver_gone;
    }
    // Closed and nothing left to receive.
    bool is_drained() const {
        std::lock_guard g(st_->mu);
        return st_->closed && st_->buffer.empty();
    }

private:
    friend class Sender<T>;
    friend class Receiver<T>;

    struct State;
    // Coroutines own their state pointer, so they outlive the handle they
    // were started from.
    static boost::asio::awaitable<SendResult> send_on(std::shared_ptr<State> st, T value) {
        for (;;) {
            {
                detail::Wakeups wake;
                std::lock_guard g(st->mu);
                if (st->closed) co_return SendResult::Closed;
                if (st->buffer.size() < st->capacity) {
                    st->buffer.push_back(std::move(value));
                    st->receivers.take_one(wake.list());
                    st->cv.notify_all();
                    co_return SendResult::Ok;
                }
            }
            co_await st->async_park(
                st->senders, [s = st.get()] { return !s->closed && s->buffer.size() >= s->capacity; },
                boost::asio::use_awaitable);
        }
    }

    static boost::asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<State> st) {
        for (;;) {
            {
                detail::Wakeups wake;
                std::lock_guard g(st->mu);
                if (auto v = st->pop_locked(wake)) co_return v;
                if (st->closed) co_return std::nullopt;
            }
            co_await st->async_park(
                st->receivers, [s = st.get()] { return s->buffer.empty() && !s->closed; }, boost::asio::use_awaitable);
        }
    }

    static boost::asio::awaitable<void> wait_ready_on(std::shared_ptr<State> st) {
        co_await st->async_park(
            st->receivers, [s = st.get()] { return s->buffer.empty() && !s->closed; }, boost::asio::use_awaitable);
    }

    struct State : detail::Waitable {
        explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

        SendResult try_push(T& value) {
            detail::Wakeups wake;
            std::lock_guard g(mu);
            if (closed) return SendResult::Closed;
            if (buffer.size() >= capacity) return SendResult::Full;
            buffer.push_back(std::move(value));
            receivers.take_one(wake.list());
            cv.notify_all();
            return SendResult::Ok;
        }

        std::optional<T> pop_locked(detail::Wakeups& wake) {
            if (buffer.empty()) return std::nullopt;
            std::optional<T> v(std::move(buffer.front()));
            buffer.pop_front();
            senders.take_one(wake.list());
            cv.notify_all();
            return v;
        }

        void close_sending() {
            detail::Wakeups wake;
            std::lock_guard g(mu);
            if (closed) return;
            closed = true;
            senders.take_all(wake.list());
            receivers.take_all(wake.list());
            cv.notify_all();
        }

        void close_receiving() {
            std::deque<T> dropped;  // destroyed outside the lock
            detail::Wakeups wake;
            std::lock_guard g(mu);
            receiver_gone = true;
            closed = true;
            dropped.swap(buffer);
            senders.take_all(wake.list());
            receivers.take_all(wake.list());
            gone_watchers.take_all(wake.list());
            cv.notify_all();
        }

        const std::size_t capacity;
        std::deque<T> buffer;
        bool closed = false;
        bool receiver_gone = false;
        detail::WaitList senders;
        detail::WaitList receivers;
        detail::WaitList gone_watchers;  // woken only when the receiving side goes
        std::atomic<std::size_t> sender_handles{0};
    };

    std::shared_ptr<State> st_;
};

// Sending role: copyable; when the last Sender of a channel is destroyed the
// channel closes for sending.
template <class T>
class Sender {
public:
    explicit Sender(Channel<T> ch) : ch_(std::move(ch)) { retain(); }
    Sender(const Sender& o) : ch_(o.ch_) { retain(); }
    Sender(Sender&& o) noexcept : ch_(o.ch_), live_(std::exchange(o.live_, false)) {}
    Sender& operator=(Sender o) noexcept {
        swap(o);
        return *this;
    }
    ~Sender() { release(); }
    void swap(Sender& o) noexcept {
        std::swap(ch_, o.ch_);
        std::swap(live_, o.live_);
    }

    boost::asio::awaitable<SendResult> send(T value) const { return ch_.send(std::move(value)); }
    SendResult try_send(T&& value) const { return ch_.try_send(std::move(value)); }
    SendResult try_send(const T& value) const { return ch_.try_send(value); }
    SendResult blocking_send(T&& value, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
        return ch_.blocking_send(std::move(value), timeout);
    }
    SendResult blocking_send(const T& value, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
        return ch_.blocking_send(value, timeout);
    }
    void close() const { ch_.close(); }
    bool is_closed() const { return ch_.is_closed(); }
    bool receiver_closed() const { return ch_.receiver_closed(); }
    template <class Token>
    auto async_wait_receiver_gone(Token&& token) const {
        return ch_.async_wait_receiver_gone(std::forward<Token>(token));
    }
    std::size_t capacity() const noexcept { return ch_.capacity(); }
    std::size_t size() const { return ch_.size(); }

private:
    void retain() {
        ch_.st_->sender_handles.fetch_add(1, std::memory_order_relaxed);
        live_ = true;
    }
    void release() {
        if (!live_) return;
        live_ = false;
        if (ch_.st_->sender_handles.fetch_sub(1, std::memory_order_acq_rel) == 1) ch_.close();
    }

    Channel<T> ch_;
    bool live_ = false;
};

// Receiving role: move-only; destroying it closes the receiving side.
template <class T>
class Receiver {
public:
    explicit Receiver(Channel<T> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&& o) noexcept : ch_(o.ch_), live_(std::exchange(o.live_, false)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            ch_ = o.ch_;
            live_ = std::exchange(o.live_, false);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    boost::asio::awaitable<std::optional<T>> receive() const { return ch_.receive(); }
    boost::asio::awaitable<void> wait_ready() const { return ch_.wait_ready(); }
    template <class Token>
    auto async_wait_ready(Token&& token) const {
        return ch_.async_wait_ready(std::forward<Token>(token));
    }
    std::optional<T> try_receive() const { return ch_.try_receive(); }
    std::optional<T> blocking_receive(std::chrono::milliseconds timeout) const { return ch_.blocking_receive(timeout); }
    // Stops further sends; what is buffered can still be received.
    void close() const { ch_.close(); }
    bool is_closed() const { return ch_.is_closed(); }
    bool is_drained() const { return ch_.is_drained(); }
    std::size_t size() const { return ch_.size(); }

private:
    void release() {
        if (live_) ch_.close_receiver();
        live_ = false;
    }

    Channel<T> ch_;
    bool live_ = true;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    Channel<T> ch(capacity);
    return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace parlanto::runtime
