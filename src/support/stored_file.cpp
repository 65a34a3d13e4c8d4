#include "support/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "support/console.h"
#include "support/errno_text.h"
#include "support/fd.h"

namespace parlanto::support {

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "of an unknown kind";
}

ReadError failed(const std::filesystem::path& path, int e) {
    ReadError r;
    r.fault = e == ENOENT || e == ENOTDIR ? ReadFault::Missing : ReadFault::Failed;
    r.error = e;
    r.reason = errno_text(e);
    r.text = fmt::format("failed to read {}: {}", path.string(), r.reason);
    return r;
}

ReadError not_regular(const std::filesystem::path& path, mode_t mode) {
    ReadError r;
    r.fault = ReadFault::NotRegular;
    r.reason = fmt::format("not a regular file ({})", kind_of(mode));
    r.text = fmt::format("{} is {}", path.string(), r.reason);
    return r;
}

ReadError too_large(const std::filesystem::path& path, std::size_t max_bytes) {
    ReadError r;
    r.fault = ReadFault::TooLarge;
    r.reason = fmt::format("larger than {} bytes", max_bytes);
    r.text = fmt::format("{} is {}", path.string(), r.reason);
    return r;
}

// The regular file itself, opened for reading, with its metadata; anything
// else is refused. What stands at the path is looked at first, so a FIFO or a
// device is never even opened; the open cannot block (O_NONBLOCK) and, in our
// own directories, follows no link; the descriptor's own metadata decides.
std::expected<int, ReadError> open_regular(const std::filesystem::path& path, Links links, struct stat& st) {
    struct stat seen {};
    if ((links == Links::Refuse ? ::lstat(path.c_str(), &seen) : ::stat(path.c_str(), &seen)) != 0)
        return std::unexpected(failed(path, errno));
    if (!S_ISREG(seen.st_mode)) return std::unexpected(not_regular(path, seen.st_mode));
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP && links == Links::Refuse) return std::unexpected(not_regular(path, S_IFLNK));
        return std::unexpected(failed(path, e));
    }
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(failed(path, e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(not_regular(path, st.st_mode));
    }
    return fd;
}

// Reads from `offset` to the end, more than `max_bytes` counting as too
// large (the file may have grown since it was measured).
std::expected<std::string, ReadError> read_from(const std::filesystem::path& path, int fd, off_t offset,
                                                std::size_t size_hint, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(size_hint, max_bytes));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset + static_cast<off_t>(out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failed(path, errno));
        }
        if (n == 0) return out;
        if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(too_large(path, max_bytes));
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// A refusal is named on the console whatever the caller makes of it: a
// stored file that is no file, or far too large, was put there by something
// other than this application.
ReadError noted(ReadError e) {
    if (e.fault == ReadFault::NotRegular || e.fault == ReadFault::TooLarge)
        console::error("[files] not read: {}", e.text);
    return e;
}

std::expected<std::string, ReadError> read_whole(const std::filesystem::path& path, std::size_t max_bytes,
                                                 Links links) {
    struct stat st {};
    auto fd = open_regular(path, links, st);
    if (!fd) return std::unexpected(std::move(fd.error()));
    UniqueFd file(*fd);
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(too_large(path, max_bytes));
    return read_from(path, file.get(), 0, static_cast<std::size_t>(size), max_bytes);
}

}  // namespace

std::expected<std::string, ReadError> read_stored_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                       Links links) {
    auto read = read_whole(path, max_bytes, links);
    if (!read) return std::unexpected(noted(std::move(read.error())));
    return read;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    auto read = read_stored_file(path, max_bytes, links);
    if (!read) return err(std::move(read.error().text));
    return std::move(*read);
}

std::expected<FileTail, ReadError> read_stored_tail(const std::filesystem::path& path, std::size_t max_bytes,
                                                    Links links) {
    struct stat st {};
    auto fd = open_regular(path, links, st);
    if (!fd) return std::unexpected(noted(std::move(fd.error())));
    UniqueFd file(*fd);
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    FileTail tail;
    tail.cut = size > max_bytes;
    const off_t start = tail.cut ? static_cast<off_t>(size - max_bytes) : 0;
    // Bytes added after the measurement are left for the next read.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(size, max_bytes)));
    char buf[65536];
    while (bytes.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buf, max_bytes - bytes.size());
        const ssize_t n = ::pread(file.get(), buf, want, start + static_cast<off_t>(bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failed(path, errno));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    tail.bytes = std::move(bytes);
    return tail;
}

}  // namespace parlanto::support
