#include "support/fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace parlanto::support {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const char*>(data);
    // Sent while the descriptor is a socket, so that no signal is raised;
    // anything else is written.
    bool socket = true;
    while (size > 0) {
        const ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
        if (n < 0) {
            if (socket && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace parlanto::support
