#pragma once
// File descriptors: the one owner that closes a descriptor, and the one write
// that takes every byte. Neither allocates, locks or logs; `write_all` makes
// only send and write calls, so a signal handler may use it too.
#include <cstddef>
#include <string_view>
#include <utility>

namespace parlanto::support {

// A file descriptor, closed when dropped or reset; moved, never copied. An
// empty one holds -1.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes the descriptor held, if any, and holds `fd`.
    void reset(int fd = -1) noexcept;
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Writes every byte, through short writes and interrupted calls. 0, or the
// system error number of the write that failed (EIO for one that took
// nothing). A socket is written without SIGPIPE: a peer that is gone answers
// EPIPE instead of ending the process.
int write_all(int fd, const void* data, std::size_t size) noexcept;
inline int write_all(int fd, std::string_view bytes) noexcept { return write_all(fd, bytes.data(), bytes.size()); }

}  // namespace parlanto::support
