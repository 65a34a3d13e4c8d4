#pragma once
// One process's output stream: two rings of interleaved frames at the world's
// base rate (what the process rendered, which taps hear, and what its device
// actually played, silent while a muting tap exists), indexed by absolute
// frame number. Kept in a shared mapping (a file of the world directory, or
// anonymous memory for a private world) so other processes can read it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.h"

namespace parlanto::platform::simhal::detail {

struct RingHeader {
    std::uint64_t magic;
    std::uint32_t version;
    std::uint32_t channels;
    std::uint32_t rate;
    std::uint32_t capacity_frames;
    std::atomic<std::int64_t> start;      // first frame ever written, -1 none
    std::atomic<std::int64_t> write_end;  // one past the last written frame
    std::atomic<std::uint32_t> mute_count;
    std::atomic<std::uint32_t> running_output;
    std::atomic<std::uint32_t> device_seq;  // even: device_uid stable
    char device_uid[236];
};

class StreamRing {
public:
    enum class Which { Rendered = 0, Audible = 1 };

    // Creates (or re-creates) the ring file, or anonymous memory when `path` is empty.
    static Result<std::unique_ptr<StreamRing>> create(const std::filesystem::path& path, std::uint32_t rate,
                                                      std::uint32_t channels, std::uint32_t capacity_frames);
    // Opens another process's ring read-only (its header counters stay writable
    // for mute counts).
    static Result<std::unique_ptr<StreamRing>> open(const std::filesystem::path& path);
    ~StreamRing();

    RingHeader& header() const { return *header_; }
    std::uint32_t channels() const { return header_->channels; }
    std::uint32_t capacity() const { return header_->capacity_frames; }

    // Writes `frames` frames starting at absolute frame `at` into both rings;
    // the audible ring gets silence while muted. Frames skipped since the last
    // write read as silence.
    void write(std::int64_t at, const float* rendered, std::uint32_t frames);
    // Adds frames [at, at + frames) of one ring into `out` (frames × channels);
    // frames never written or already overwritten add nothing.
    void mix_into(std::int64_t at, std::uint32_t frames, Which which, float* out) const;

    void set_device(const std::string& uid);
    std::string device() const;

private:
    StreamRing() = default;
    float* data(Which which) const;

    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    RingHeader* header_ = nullptr;
};

}  // namespace parlanto::platform::simhal::detail
