#pragma once
// Single-producer single-consumer hand-over from a real-time thread.
//
// The producer side (try_push) never locks, allocates, logs or blocks: it is
// safe to call from an audio callback. Items are moved into preallocated
// slots, so a frame owning a buffer hands the buffer over without copying it.
// A full queue drops the item and counts it. The consumer is woken through an
// eventfd (written only while it sleeps, or always once wake_fd() was handed
// out) and can wait on a plain thread (pop_wait), poll (try_pop), or put
// wake_fd() into an event loop. close() may be called from either side; once
// closed, try_push fails and the consumer drains what is left.
//
// Exactly one thread may push and exactly one thread may pop at a time.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace parlanto::runtime {

enum class PushResult { Ok, Full, Closed };

template <class T>
class RealtimeQueue {
public:
    // Holds up to `capacity` items (at least one). Throws std::system_error
    // when no eventfd can be made.
    explicit RealtimeQueue(std::size_t capacity)
        : slots_(std::max<std::size_t>(capacity, 1) + 1),
          storage_(new Slot[slots_]),
          efd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (efd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~RealtimeQueue() {
        while (try_pop()) {}
        ::close(efd_);
    }
    RealtimeQueue(const RealtimeQueue&) = delete;
    RealtimeQueue& operator=(const RealtimeQueue&) = delete;

    // Producer side. Real-time safe when T's move constructor is. On Full or
    // Closed the item is left untouched.
    PushResult try_push(T&& item) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (closed_.load(std::memory_order_acquire)) return PushResult::Closed;
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t next = tail + 1 == slots_ ? 0 : tail + 1;
        if (next == head_cache_) {
            head_cache_ = head_.load(std::memory_order_acquire);
            if (next == head_cache_) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return PushResult::Full;
            }
        }
        ::new (static_cast<void*>(storage_[tail].bytes)) T(std::move(item));
        // Sequentially consistent with the consumer's `waiting_` store and
        // tail load: either it sees this item before sleeping, or we see it
        // waiting and wake it. Most pushes make no system call.
        tail_.store(next, std::memory_order_seq_cst);
        if (waiting_.load(std::memory_order_seq_cst) || fd_exposed_.load(std::memory_order_relaxed)) wake();
        return PushResult::Ok;
    }
    // For trivially copyable items (and callers that keep their copy).
    PushResult try_push(const T& item) noexcept(
        std::is_nothrow_copy_constructible_v<T>&& std::is_nothrow_move_constructible_v<T>) requires
        std::is_copy_constructible_v<T> {
        if (closed_.load(std::memory_order_acquire)) return PushResult::Closed;
        T copy(item);
        return try_push(std::move(copy));
    }

    // Consumer side.
    std::optional<T> try_pop() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_cache_) {
            tail_cache_ = tail_.load(std::memory_order_acquire);
            if (head == tail_cache_) return std::nullopt;
        }
        T* p = std::launder(reinterpret_cast<T*>(storage_[head].bytes));
        std::optional<T> out(std::move(*p));
        p->~T();
        head_.store(head + 1 == slots_ ? 0 : head + 1, std::memory_order_release);
        return out;
    }

    // Waits up to `timeout` for an item. nullopt on time-out, or when the
    // queue is closed and drained (check closed()).
    std::optional<T> pop_wait(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto v = try_pop()) return v;
            if (closed_.load(std::memory_order_acquire)) return try_pop();
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            waiting_.store(true, std::memory_order_seq_cst);
            if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed) &&
                !closed_.load(std::memory_order_seq_cst)) {
                pollfd p{efd_, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
            }
            waiting_.store(false, std::memory_order_relaxed);
            std::uint64_t n;
            [[maybe_unused]] auto r = ::read(efd_, &n, sizeof n);
        }
    }

    void close() noexcept {
        closed_.store(true, std::memory_order_seq_cst);
        wake();
    }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Items refused because the queue was full.
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

    std::size_t capacity() const noexcept { return slots_ - 1; }

    // The eventfd that becomes readable when items arrive or the queue closes
    // (for integration with an event loop; read it to reset). Once asked for,
    // every push signals it.
    int wake_fd() const noexcept {
        fd_exposed_.store(true, std::memory_order_relaxed);
        return efd_;
    }

private:
    struct Slot {
        alignas(T) std::byte bytes[sizeof(T)];
    };

    void wake() noexcept {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(efd_, &one, sizeof one);
    }

    static constexpr std::size_t kLine = 64;

    const std::size_t slots_;
    std::unique_ptr<Slot[]> storage_;
    int efd_;
    // Producer's line: its index and its cached view of the consumer's.
    alignas(kLine) std::atomic<std::size_t> tail_{0};
    std::size_t head_cache_ = 0;
    // Consumer's line.
    alignas(kLine) std::atomic<std::size_t> head_{0};
    std::size_t tail_cache_ = 0;
    // Read by the producer on every push, written rarely.
    alignas(kLine) std::atomic<bool> closed_{false};
    std::atomic<bool> waiting_{false};  // the consumer sleeps in pop_wait
    std::atomic<std::uint64_t> dropped_{0};
    mutable std::atomic<bool> fd_exposed_{false};
};

}  // namespace parlanto::runtime
