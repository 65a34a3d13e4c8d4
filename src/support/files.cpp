/*
 * Creates private directories and writes, replaces and removes files through POSIX calls. The
 * replacing functions all run through replace_through, which fills a temporary file and renames it
 * over the target, and as_status turns its failed step into an error text. Temporary names carry
 * the process id, and the leftover check later reads that id back to tell an abandoned file from
 * one still being written.
 */
#include "support/files.h"
#include "support/fd.h"
#include "support/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace parlanto::support {

Status ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
    return {};
}

Status ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    // A missing path is reported as not found rather than as a link, so a first creation passes
    // this check.
    if (fs::is_symlink(fs::symlink_status(dir, ec)))
        return err(fmt::format("refusing symlinked directory {}", dir.string()));
    if (auto s = ensure_dir(dir); !s) return s;
    if (::chmod(dir.c_str(), 0700) != 0)
        return err(fmt::format("failed to set mode of {}: {}", dir.string(), errno_text(errno)));
    return {};
}

Status ensure_owned_private_dir(const fs::path& dir) {
    if (auto parent = dir.parent_path(); !parent.empty()) {
        std::error_code ec;
        // The result is ignored because a parent that could not be made shows up as the failure of
        // mkdir below.
        fs::create_directories(parent, ec);
    }
    // An existing entry is accepted for now, whatever it is; the checks on the opened descriptor
    // decide.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
    // Opened without following a link, then checked and changed through the
    // descriptor: nothing planted in between is acted on.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return err(fmt::format("{} is not a directory", dir.string()));
        return err(fmt::format("cannot inspect {}: {}", dir.string(), errno_text(errno)));
    }
    struct stat st {};
    Status result;
    // Ownership is checked before the mode is changed. The mask 07777 covers the set-id and sticky
    // bits too, so a directory at 01700 is also brought back to 0700.
    if (::fstat(fd, &st) != 0)
        result = err(fmt::format("cannot inspect {}: {}", dir.string(), errno_text(errno)));
    else if (!S_ISDIR(st.st_mode))
        result = err(fmt::format("{} is not a directory", dir.string()));
    else if (st.st_uid != ::geteuid())
        result = err(fmt::format("{} belongs to another user", dir.string()));
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        result = err(fmt::format("cannot make {} private: {}", dir.string(), errno_text(errno)));
    ::close(fd);
    return result;
}

Status write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    // The mode counts only when the file is created, and the umask narrows it. Truncation happens
    // at the open, so a failed write leaves the file short; write_atomic is the one that keeps the
    // old content.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        // Saved first, since building the message may change errno.
        const int e = errno;
        return err(Error(fmt::format("failed to open {}: {}", path.string(), errno_text(e)), e));
    }
    const int e = write_all(fd, bytes);
    ::close(fd);
    if (e != 0) return err(system_reason(e));
    return {};
}

namespace {

using Step = ReplaceFailure::Step;

// The temporary file is written, given the mode (and owner) it should have,
// flushed and renamed over the target. Whatever step fails, the temporary
// file goes.
std::expected<void, ReplaceFailure> replace_through(const fs::path& target, const fs::path& tmp, std::string_view bytes,
                                                    unsigned mode, const struct stat* keep) {
    ::unlink(tmp.c_str());
    // When a mode is to be kept, the file starts at 0600 so that nobody else can read the content
    // before the owner and mode are settled.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep ? 0600 : mode);
    if (fd < 0) return std::unexpected(ReplaceFailure{Step::Create, errno});
    // Holds the first failure. Later steps are skipped once it is set, except the close, which has
    // to run either way.
    std::optional<ReplaceFailure> failed;
    if (int e = write_all(fd, bytes)) failed = ReplaceFailure{Step::Write, e};
    if (!failed && keep) {
        // Owner and group where this user may set them (the group alone when
        // the owner is someone else), then the mode: a change of owner can
        // clear set-id bits.
        if (::fchown(fd, keep->st_uid, keep->st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), keep->st_gid);
        if (::fchmod(fd, keep->st_mode & 07777) != 0) failed = ReplaceFailure{Step::Mode, errno};
    }
    // Flushed before the rename, so that after a crash the target's name does not stand for
    // content that never reached the disk.
    if (!failed && ::fsync(fd) != 0) failed = ReplaceFailure{Step::Sync, errno};
    if (::close(fd) != 0 && !failed) failed = ReplaceFailure{Step::Close, errno};
    // The rename swaps the file in one step, which works only within one file system; a temporary
    // beside its target meets that.
    if (!failed && ::rename(tmp.c_str(), target.c_str()) != 0) failed = ReplaceFailure{Step::Rename, errno};
    if (failed) {
        ::unlink(tmp.c_str());
        return std::unexpected(*failed);
    }
    return {};
}

Status as_status(const std::expected<void, ReplaceFailure>& r, const fs::path& target, const fs::path& tmp) {
    if (r) return {};
    const int e = r.error().error;
    switch (r.error().step) {
        case Step::Create: return err(Error(fmt::format("failed to create {}: {}", tmp.string(), errno_text(e)), e));
        case Step::Mode:
            return err(Error(fmt::format("failed to set the mode of {}: {}", tmp.string(), errno_text(e)), e));
        case Step::Rename:
            return err(Error(fmt::format("failed to replace {}: {}", target.string(), errno_text(e)), e));
        case Step::Write:
        case Step::Sync:
        case Step::Close: break;
    }
    // Write, flush and close failures carry the system's reason alone, without a path.
    return err(system_reason(e));
}

}  // namespace

std::expected<void, ReplaceFailure> replace_atomically(const fs::path& target, const fs::path& tmp,
                                                       std::string_view bytes, unsigned mode) {
    return replace_through(target, tmp, bytes, mode, nullptr);
}

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }

fs::path temporary_beside(const fs::path& target) {
    // The process and a number of its own: two replacements of one file at
    // once, in this process or another, never share a temporary.
    static std::atomic<std::uint64_t> next{0};
    // Appended to the whole name: "a.json" becomes "a.json.tmp-42-0" for the first call in process
    // 42.
    fs::path tmp = target;
    tmp += fmt::format(".tmp-{}-{}", ::getpid(), next.fetch_add(1, std::memory_order_relaxed));
    return tmp;
}

Status write_atomic(const fs::path& target, const fs::path& tmp, std::string_view bytes, unsigned mode) {
    return as_status(replace_through(target, tmp, bytes, mode, nullptr), target, tmp);
}

Status write_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
    return write_atomic(target, temporary_beside(target), bytes, mode);
}

Status replace_file_keeping_mode(const fs::path& target, std::string_view bytes, unsigned new_mode) {
    struct stat st {};
    // lstat does not follow a link, so a symlink at the target counts as no file: the rename
    // replaces the link itself, and new_mode applies.
    const bool exists = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const fs::path tmp = temporary_beside(target);
    return as_status(replace_through(target, tmp, bytes, new_mode, exists ? &st : nullptr), target, tmp);
}

bool is_leftover_temporary_name(std::string_view name) {
    // Searched from the end, so a target whose own name contains the marker still parses. For
    // "a.json.tmp-42-7" the rest is "42-7", which splits into number "7" and process "42".
    const auto at = name.rfind(".tmp-");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view digits = name.substr(at + 5);
    // The write's own number after the process's, or none (an earlier
    // version's name).
    if (const auto dash = digits.find('-'); dash != std::string_view::npos) {
        const std::string_view number = digits.substr(dash + 1);
        // Twenty digits is the longest a 64-bit counter can print.
        if (number.empty() || number.size() > 20) return false;
        for (char c : number)
            if (c < '0' || c > '9') return false;
        digits = digits.substr(0, dash);
    }
    // At most ten digits, so the sum below cannot overflow a long long before the range check.
    if (digits.empty() || digits.size() > 10) return false;
    long long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    // Zero must not reach kill, where it means the caller's whole process group.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (static_cast<pid_t>(pid) == ::getpid()) return true;
    // A process that still runs may be writing it.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::size_t remove_leftover_temporaries(const fs::path& dir, const std::function<bool(std::string_view)>& is_ours) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return 0;
    // From here the stream owns dfd, and closedir closes it; dfd stays usable for the calls
    // relative to the directory until then.
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return 0;
    }
    // Names are gathered first and removed afterwards, because whether readdir still returns
    // entries changed during the scan is unspecified.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || !is_ours(name)) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        names.emplace_back(name);
    }
    std::size_t removed = 0;
    // A file that cannot be removed is passed over and not counted.
    for (const auto& name : names)
        if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
    ::closedir(d);
    return removed;
}

Status remove_file_if_exists(const fs::path& path) {
    // Unlink acts on the name, so a symlink is removed and its target stays.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return err(fmt::format("failed to remove {}: {}", path.string(), errno_text(errno)));
    return {};
}

}  // namespace parlanto::support
