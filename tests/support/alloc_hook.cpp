// Counts heap allocations, and the bytes they ask for, made on the current
// thread while counting is on.
#include <cstdlib>
#include <new>

namespace {
// Replaces the global new and delete operators with ones built on malloc, aligned_alloc and free.
// A caller turns counting on, runs the code to be measured, then reads the totals on that same
// thread, since the flag and totals are thread-local. Frees are not counted, so the totals are not
// a measure of live memory.
thread_local bool t_counting = false;
thread_local std::size_t t_count = 0;
thread_local std::size_t t_bytes = 0;

void* allocate(std::size_t n) {
    if (t_counting) ++t_count, t_bytes += n;
    // malloc(0) may return null, which would be taken for a failure here, so an empty request asks
    // for one byte.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* allocate_aligned(std::size_t n, std::align_val_t al) {
    if (t_counting) ++t_count, t_bytes += n;
    std::size_t a = static_cast<std::size_t>(al);
    // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64
    // = 128, while t_bytes grows by 100.
    void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

void alloc_counting(bool on) {
    // Only switching on clears the totals; switching off leaves them to be read.
    if (on) t_count = 0, t_bytes = 0;
    t_counting = on;
}
std::size_t alloc_count() { return t_count; }
std::size_t alloc_bytes() { return t_bytes; }

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
// Doesn't go through allocate(), whose bad_alloc would end the process in a noexcept function;
// failure is a null return.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (t_counting) ++t_count, t_bytes += n;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (t_counting) ++t_count, t_bytes += n;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
