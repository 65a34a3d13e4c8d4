#pragma once
// Shared machinery of the runtime's synchronisation primitives: a mutex-guarded
// state that coroutines park on (as Asio asynchronous operations that honour
// per-operation cancellation) and plain threads wait on (a condition variable).
//
// Wake-ups are notifications, not hand-overs: a woken waiter re-checks the
// state under the lock and parks again when someone else got there first.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace parlanto::runtime::detail {

class WaitList;

// One parked operation. Completed at most once, outside any lock.
struct WaitNode {
    virtual ~WaitNode() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    bool armed = true;         // parked and neither woken nor cancelled (owner's lock)
    WaitList* list = nullptr;  // the list holding this node, while parked
};

template <class Handler>
struct WaitNodeImpl final : WaitNode {
    explicit WaitNodeImpl(Handler&& h) : handler(std::move(h)) {}
    // Completes on the handler's own executor, never inline: a waker never
    // runs a waiter's continuation on its own stack. Raced waits name the
    // waiting task's executor (runtime::race and runtime::unless bind it), so
    // a wake-up reaches the task's io thread and no other.
    void complete(boost::system::error_code ec) override {
        auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
    }
    Handler handler;
};

using WaitNodePtr = std::shared_ptr<WaitNode>;

// Parked coroutines of one kind (senders, receivers, watchers). Guarded by
// the owning Waitable's mutex.
class WaitList {
public:
    void push(WaitNodePtr node) {
        node->list = this;
        nodes_.push_back(std::move(node));
    }
    bool empty() const noexcept { return nodes_.empty(); }

    // Unparks the oldest waiter into `out`.
    void take_one(std::vector<WaitNodePtr>& out) {
        while (!nodes_.empty()) {
            auto node = std::move(nodes_.front());
            nodes_.pop_front();
            node->list = nullptr;
            if (node->armed) {
                node->armed = false;
                out.push_back(std::move(node));
                return;
            }
        }
    }
    void take_all(std::vector<WaitNodePtr>& out) {
        for (auto& node : nodes_) {
            node->list = nullptr;
            if (node->armed) {
                node->armed = false;
                out.push_back(std::move(node));
            }
        }
        nodes_.clear();
    }
    void remove(WaitNode* node) {
        auto it = std::find_if(nodes_.begin(), nodes_.end(), [node](const auto& n) { return n.get() == node; });
        if (it != nodes_.end()) nodes_.erase(it);
        node->list = nullptr;
    }

private:
    std::deque<WaitNodePtr> nodes_;
};

// Waiters collected under a lock and completed after it is released:
// declare before the lock so it is destroyed after the unlock.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { fire(); }
    std::vector<WaitNodePtr>& list() noexcept { return nodes_; }
    void fire() {
        auto nodes = std::move(nodes_);
        nodes_.clear();
        for (auto& n : nodes) n->complete({});
    }

private:
    std::vector<WaitNodePtr> nodes_;
};

class Waitable : public std::enable_shared_from_this<Waitable> {
public:
    virtual ~Waitable() = default;

    mutable std::mutex mu;
    std::condition_variable cv;  // plain-thread waiters; notified on every change

    // An asynchronous operation completing (with success) once the state may
    // have changed. `still_waiting()` is checked under the lock first: when it
    // is false the operation completes at once. The operation completes with
    // operation_aborted when its cancellation slot is emitted.
    template <class Pred, class Token>
    auto async_park(WaitList& list, Pred still_waiting, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, &list, still_waiting = std::move(still_waiting)](auto handler) mutable {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(mu);
                using H = std::decay_t<decltype(handler)>;
                auto node = std::make_shared<WaitNodeImpl<H>>(std::move(handler));
                if (!still_waiting()) {
                    lock.unlock();
                    node->complete({});
                    return;
                }
                // The slot belongs to the waiting coroutine and is only touched
                // from its context; install the handler before the node becomes
                // visible to wakers, then touch nothing after unlocking.
                if (slot.is_connected()) {
                    slot.assign([weak = weak_from_this(), node](boost::asio::cancellation_type) {
                        auto self = weak.lock();
                        if (!self) return;
                        {
                            std::lock_guard g(self->mu);
                            if (!node->armed) return;  // already woken
                            node->armed = false;
                            if (node->list) node->list->remove(node.get());
                        }
                        node->complete(boost::asio::error::operation_aborted);
                    });
                }
                list.push(std::move(node));
            },
            token);
    }
};

}  // namespace parlanto::runtime::detail
