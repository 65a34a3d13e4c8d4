/*
 * Implements reference-counted sample blocks, either standalone on the heap or lent from a
 * preallocated pool. Acquiring pops a block from a lock-free free list, and dropping its last
 * handle pushes it back. The pool core has a count of its own, covering the pool object and each
 * block on loan, so whichever goes last frees the storage.
 */
#include "audio/sample_pool.h"

#include <algorithm>

#include <boost/lockfree/queue.hpp>

namespace parlanto::audio {

namespace detail {

struct SampleBlock {
    std::atomic<std::uint32_t> refs{0};
    PoolCore* pool = nullptr;  // null: a standalone block
    float* data = nullptr;
    std::size_t size = 0;
    std::vector<float> own;  // standalone storage
};

struct PoolCore {
    explicit PoolCore(std::size_t n) : free(n), blocks(n) {}
    std::atomic<std::int64_t> refs{1};  // the pool itself plus every block out
    // The fixed-size queue allocates its nodes up front and indexes them with 16 bits, hence the
    // 65535 limit on blocks.
    boost::lockfree::queue<SampleBlock*, boost::lockfree::fixed_sized<true>> free;
    std::vector<SampleBlock> blocks;
    std::unique_ptr<float[]> storage;
};

namespace {
void release_core(PoolCore* core) noexcept {
    if (core->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete core;
}

void release(SampleBlock* b) noexcept {
    if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (PoolCore* core = b->pool) {
        b->size = 0;
        core->free.bounded_push(b);
        // This comes after the push because it may delete the core, and with it the queue and the
        // block itself.
        release_core(core);
    } else {
        delete b;
    }
}
}  // namespace

}  // namespace detail

Samples Samples::from_vector(std::vector<float> values) {
    auto* b = new detail::SampleBlock();
    b->own = std::move(values);
    b->data = b->own.data();
    b->size = b->own.size();
    b->refs.store(1, std::memory_order_relaxed);
    return Samples(b);
}

Samples::Samples(const Samples& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

Samples& Samples::operator=(const Samples& other) noexcept {
    if (this != &other) {
        // The new block is retained before the old one is released, so two handles on the same
        // block cannot drop its count to zero in between.
        if (other.block_) other.block_->refs.fetch_add(1, std::memory_order_relaxed);
        detail::release(block_);
        block_ = other.block_;
    }
    return *this;
}

Samples& Samples::operator=(Samples&& other) noexcept {
    if (this != &other) {
        detail::release(block_);
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

Samples::~Samples() { detail::release(block_); }

const float* Samples::data() const noexcept {
    // Gives a handle without a block a valid pointer, so begin and end still form an empty range.
    static const float kEmpty[1] = {0.0f};
    return block_ ? block_->data : kEmpty;
}

std::size_t Samples::size() const noexcept { return block_ ? block_->size : 0; }

SamplePool::SamplePool(std::size_t blocks, std::size_t capacity)
    : core_(new detail::PoolCore(std::clamp<std::size_t>(blocks, 1, 65535))),
      capacity_(capacity),
      blocks_(std::clamp<std::size_t>(blocks, 1, 65535)) {
    // A capacity of 0 still reserves one float per block, so a successful lease of size 0 has a
    // non-null pointer and differs from a failed one.
    core_->storage.reset(new float[blocks_ * std::max<std::size_t>(capacity_, 1)]());
    for (std::size_t i = 0; i < blocks_; ++i) {
        auto& b = core_->blocks[i];
        b.pool = core_;
        b.data = core_->storage.get() + i * std::max<std::size_t>(capacity_, 1);
        core_->free.bounded_push(&b);
    }
}

SamplePool::~SamplePool() { detail::release_core(core_); }

SamplePool::Lease SamplePool::acquire(std::size_t size) noexcept {
    if (size > capacity_) return {};
    detail::SampleBlock* b = nullptr;
    if (!core_->free.pop(b) || !b) return {};
    // Keeps the core alive while the block is out, even if the pool is destroyed first; release
    // gives this count back.
    core_->refs.fetch_add(1, std::memory_order_relaxed);
    b->size = size;
    // The count starts at 1 for the handle made below, whose constructor adopts the block without
    // adding to it.
    b->refs.store(1, std::memory_order_release);
    Lease lease;
    lease.data = b->data;
    lease.samples = Samples(b);
    return lease;
}

}  // namespace parlanto::audio
