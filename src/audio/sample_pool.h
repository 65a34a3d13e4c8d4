#pragma once
// Sample blocks that a real-time callback can fill without allocating.
//
// `Samples` is a shared, read-only handle on a block of 32-bit floats: copying
// it only bumps an atomic count, so frames carrying it move through lock-free
// queues without touching the heap. A `SamplePool` owns a fixed set of blocks
// made ahead of time; the audio callback takes one (lock-free, never blocking),
// fills it, and the block returns to the pool when the last handle on it is
// dropped, on whatever thread that happens. Blocks outlive their pool if
// handles are still around.
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace parlanto::audio {

namespace detail {
struct SampleBlock;
struct PoolCore;
}  // namespace detail

class Samples {
public:
    Samples() = default;
    // A standalone block holding a copy of the values (allocates; not for
    // real-time threads).
    static Samples from_vector(std::vector<float> values);

    Samples(const Samples& other) noexcept;
    Samples(Samples&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    Samples& operator=(const Samples& other) noexcept;
    Samples& operator=(Samples&& other) noexcept;
    ~Samples();

    const float* data() const noexcept;
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    std::span<const float> span() const noexcept { return {data(), size()}; }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + size(); }
    float operator[](std::size_t i) const noexcept { return data()[i]; }
    std::vector<float> to_vector() const { return {begin(), end()}; }

private:
    friend class SamplePool;
    explicit Samples(detail::SampleBlock* block) noexcept : block_(block) {}
    detail::SampleBlock* block_ = nullptr;
};

class SamplePool {
public:
    // `blocks` blocks of up to `capacity` values each (blocks ≤ 65535).
    SamplePool(std::size_t blocks, std::size_t capacity);
    ~SamplePool();
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;

    struct Lease {
        float* data = nullptr;  // write `size` values here, then publish `samples`
        Samples samples;
    };
    // Real-time safe. An empty lease (data null) when every block is in use or
    // `size` exceeds the block capacity.
    Lease acquire(std::size_t size) noexcept;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t blocks() const noexcept { return blocks_; }

private:
    detail::PoolCore* core_;
    std::size_t capacity_;
    std::size_t blocks_;
};

}  // namespace parlanto::audio
