/*
 * Stores one audio stream in a ring of float frames that several processes can map, or that stays
 * in anonymous memory when no path is given. Each ring holds a header followed by two copies of
 * the samples: as rendered, and as audible after muting. The writer copies a block in and then
 * publishes the new end position; a reader loads that end first and mixes only frames the ring
 * still holds. Positions are absolute frame numbers, reduced modulo the capacity only when memory
 * is touched. The header also carries a device name, guarded by its own sequence counter.
 */
#include "platform/simhal/stream_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace parlanto::platform::simhal::detail {

namespace {
constexpr std::uint64_t kMagic = 0x474e495248414d53ull;  // "SMAHRING"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 4096;

// The factor 2 covers the rendered and the audible copy. For 2 channels and 48000 frames this
// gives 4096 + 2 * 2 * 48000 * 4 = 772096 bytes.
std::size_t bytes_for(std::uint32_t channels, std::uint32_t capacity) {
    return kHeaderBytes + 2 * std::size_t(channels) * capacity * sizeof(float);
}
}  // namespace

// Samples start at the fixed offset kHeaderBytes, so a larger header would overlap them.
static_assert(sizeof(RingHeader) <= kHeaderBytes);

// Builds a file-backed ring under a temporary name and renames it into place once the header is
// filled in, so an opener of the final path doesn't meet a half-built ring.
Result<std::unique_ptr<StreamRing>> StreamRing::create(const std::filesystem::path& path, std::uint32_t rate,
                                                       std::uint32_t channels, std::uint32_t capacity) {
    std::unique_ptr<StreamRing> ring(new StreamRing());
    ring->map_size_ = bytes_for(channels, capacity);
    if (path.empty()) {
        ring->map_ = ::mmap(nullptr, ring->map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    } else {
        std::filesystem::path tmp = path;
        tmp += ".tmp";
        int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return err("create stream ring " + path.string() + ": " + std::strerror(errno));
        if (::ftruncate(fd, off_t(ring->map_size_)) != 0) {
            // Saved first, because close() may overwrite errno.
            int e = errno;
            ::close(fd);
            return err("size stream ring: " + std::string(std::strerror(e)));
        }
        ring->map_ = ::mmap(nullptr, ring->map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (ring->map_ == MAP_FAILED) {
            // The destructor unmaps any non-null map_, so the failure value must not stay there.
            ring->map_ = nullptr;
            return err("map stream ring: " + std::string(std::strerror(errno)));
        }
        auto* h = new (ring->map_) RingHeader{};
        h->channels = channels;
        h->rate = rate;
        h->capacity_frames = capacity;
        // -1 marks a ring nothing was written to; mix_into() then adds nothing.
        h->start.store(-1);
        h->write_end.store(-1);
        h->version = kVersion;
        std::atomic_thread_fence(std::memory_order_release);
        h->magic = kMagic;
        ring->header_ = h;
        std::error_code ec;
        std::filesystem::rename(tmp, path, ec);
        if (ec) return err("publish stream ring: " + ec.message());
        return ring;
    }
    if (ring->map_ == MAP_FAILED) {
        ring->map_ = nullptr;
        return err("map stream ring: " + std::string(std::strerror(errno)));
    }
    auto* h = new (ring->map_) RingHeader{};
    h->magic = kMagic;
    h->version = kVersion;
    h->channels = channels;
    h->rate = rate;
    h->capacity_frames = capacity;
    h->start.store(-1);
    h->write_end.store(-1);
    ring->header_ = h;
    return ring;
}

// Maps an existing ring, taking the size from the file and the layout from the header, which is
// checked before the ring is handed out.
Result<std::unique_ptr<StreamRing>> StreamRing::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err("open stream ring " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    // A file shorter than the header must be refused before mapping, since reading mapped pages
    // beyond the end of a file raises SIGBUS.
    if (::fstat(fd, &st) != 0 || std::size_t(st.st_size) < kHeaderBytes) {
        ::close(fd);
        return err("stream ring " + path.string() + " is truncated");
    }
    void* map = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return err("map stream ring: " + std::string(std::strerror(errno)));
    std::unique_ptr<StreamRing> ring(new StreamRing());
    ring->map_ = map;
    ring->map_size_ = std::size_t(st.st_size);
    ring->header_ = static_cast<RingHeader*>(map);
    const auto& h = *ring->header_;
    // data() and the modulo arithmetic rely on these fields: a zero capacity would divide by zero,
    // and sizes larger than the mapping would lead past its end.
    if (h.magic != kMagic || h.version != kVersion || h.channels == 0 || h.channels > 8 || h.capacity_frames == 0 ||
        bytes_for(h.channels, h.capacity_frames) > ring->map_size_) {
        return err("stream ring " + path.string() + " is not valid");
    }
    return ring;
}

StreamRing::~StreamRing() {
    if (map_) ::munmap(map_, map_size_);
}

// The rendered copy comes first; the audible one follows after channels * capacity floats.
float* StreamRing::data(Which which) const {
    auto* base = reinterpret_cast<float*>(static_cast<char*>(map_) + kHeaderBytes);
    return base + (which == Which::Audible ? std::size_t(header_->channels) * header_->capacity_frames : 0);
}

namespace {

// Calls fn(ring index, frames, offset from `from`) for each contiguous piece
// of the frames [from, from + count) in a ring of `cap` frames: at most two,
// so a period is copied or mixed in whole runs rather than frame by frame.
template <class Fn>
void for_each_run(std::int64_t from, std::int64_t count, std::int64_t cap, Fn&& fn) {
    for (std::int64_t done = 0; done < count;) {
        // With cap 1000, from 900 and count 200, the first run is index 900 for 100 frames, the
        // second index 0 for 100 frames at offset 100.
        const std::int64_t idx = (from + done) % cap;
        const std::int64_t n = std::min(count - done, cap - idx);
        fn(std::size_t(idx), std::size_t(n), std::size_t(done));
        done += n;
    }
}

}  // namespace

void StreamRing::write(std::int64_t at, const float* rendered, std::uint32_t frames) {
    auto& h = *header_;
    const std::uint32_t ch = h.channels;
    const std::int64_t cap = h.capacity_frames;
    float* r = data(Which::Rendered);
    float* a = data(Which::Audible);
    std::int64_t end = h.write_end.load(std::memory_order_relaxed);
    // A gap is cleared in both copies, or readers would hear samples left from an earlier lap. At
    // most the last `cap` frames before `at` need it, as older ones no longer fit.
    if (end >= 0 && end < at) {
        // Frames never rendered read as silence.
        const std::int64_t from = std::max(end, at - cap);
        for_each_run(from, at - from, cap, [&](std::size_t idx, std::size_t n, std::size_t) {
            std::memset(r + idx * ch, 0, n * ch * sizeof(float));
            std::memset(a + idx * ch, 0, n * ch * sizeof(float));
        });
    }
    // Read once per call, so a mute change takes effect at a block boundary. The rendered copy
    // keeps its sound either way.
    const bool muted = h.mute_count.load(std::memory_order_acquire) > 0;
    for_each_run(at, frames, cap, [&](std::size_t idx, std::size_t n, std::size_t off) {
        std::memcpy(r + idx * ch, rendered + off * ch, n * ch * sizeof(float));
        if (muted)
            std::memset(a + idx * ch, 0, n * ch * sizeof(float));
        else
            std::memcpy(a + idx * ch, rendered + off * ch, n * ch * sizeof(float));
    });
    // After a gap longer than the ring, history restarts at `at`. With cap 1000 and end 500, a
    // write at 1600 moves start to 1600, while one at 1200 keeps it and leaves 500 to 1200 silent.
    if (h.start.load(std::memory_order_relaxed) < 0 || end < 0 || at > end + cap) {
        h.start.store(at, std::memory_order_relaxed);
    }
    // Stored last with release order, pairing with the acquire load in mix_into(): a reader that
    // sees this end also sees the samples and start stored before it.
    h.write_end.store(at + frames, std::memory_order_release);
}

// Adds to `out` rather than overwriting it, so several rings can be summed; the caller clears the
// buffer beforehand. Frames outside the held range leave `out` unchanged.
void StreamRing::mix_into(std::int64_t at, std::uint32_t frames, Which which, float* out) const {
    const auto& h = *header_;
    const std::uint32_t ch = h.channels;
    const std::int64_t cap = h.capacity_frames;
    const std::int64_t end = h.write_end.load(std::memory_order_acquire);
    const std::int64_t start = h.start.load(std::memory_order_relaxed);
    if (end < 0 || start < 0) return;
    // With start 0, end 1000, cap 480, at 400 and 240 frames, lo is 520 and hi 640: 120 frames are
    // added, beginning 120 frames into `out`.
    const std::int64_t lo = std::max({start, end - cap, at});
    const std::int64_t hi = std::min(end, at + std::int64_t(frames));
    if (hi <= lo) return;
    const float* d = data(which);
    float* dst0 = out + std::size_t(lo - at) * ch;
    for_each_run(lo, hi - lo, cap, [&](std::size_t idx, std::size_t n, std::size_t off) {
        const float* src = d + idx * ch;
        float* dst = dst0 + off * ch;
        for (std::size_t k = 0; k < n * ch; ++k) dst[k] += src[k];
    });
}

// The counter is odd while the name is being changed and even again afterwards, which lets
// device() detect a torn copy. Calls must not overlap, or the counter could be even in mid-change.
// Names too long for the field are cut to fit.
void StreamRing::set_device(const std::string& uid) {
    auto& h = *header_;
    h.device_seq.fetch_add(1, std::memory_order_acq_rel);
    std::size_t n = std::min(uid.size(), sizeof(h.device_uid) - 1);
    std::memcpy(h.device_uid, uid.data(), n);
    h.device_uid[n] = '\0';
    h.device_seq.fetch_add(1, std::memory_order_acq_rel);
}

// Copies the name and accepts it only if the counter was even and unchanged around the copy. After
// 100 failed tries it returns an empty string instead of waiting on a stalled writer.
std::string StreamRing::device() const {
    const auto& h = *header_;
    for (int tries = 0; tries < 100; ++tries) {
        std::uint32_t s1 = h.device_seq.load(std::memory_order_acquire);
        if (s1 & 1u) continue;
        char buf[sizeof(h.device_uid)];
        std::memcpy(buf, h.device_uid, sizeof buf);
        buf[sizeof buf - 1] = '\0';
        // Keeps the copy from being reordered after the second counter load, which would defeat
        // the comparison.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (h.device_seq.load(std::memory_order_relaxed) == s1) return std::string(buf);
    }
    return {};
}

}  // namespace parlanto::platform::simhal::detail
