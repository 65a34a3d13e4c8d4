#pragma once
// File helpers for user data: private directories, atomic replacement;
// reading goes through stored_file.h. The system's words for an errno value,
// which these helpers' errors and their callers' are made with, are
// errno_text.h's (included here for those callers).
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/errno_text.h"
#include "support/result.h"
#include "support/stored_file.h"

namespace parlanto::support {

namespace fs = std::filesystem;

// Creates the directory (and parents) and sets it to mode 0700. Refuses a
// path whose last component is a symlink.
Status ensure_private_dir(const fs::path& dir);

// A private directory this user owns: created 0700 when missing (its parents
// with default modes); an existing one must be a real directory, not a
// symlink, owned by the effective user, and is set to 0700. Errors name the
// directory: "cannot create {dir}: ...", "{dir} is not a directory",
// "{dir} belongs to another user", "cannot make {dir} private: ...".
Status ensure_owned_private_dir(const fs::path& dir);

// Creates the directory (and parents) with default modes.
Status ensure_dir(const fs::path& dir);

// The step of a replacement that failed, and the system's error number.
struct ReplaceFailure {
    enum class Step { Create, Write, Mode, Sync, Close, Rename };
    Step step;
    int error;
};

// The one atomic replacement every writer of stored files goes through:
// writes `bytes` to `tmp`, flushes it, then renames it over `target`. The
// temporary file is created fresh (O_EXCL after removing a stale one, never
// following a symlink) with `mode`. On failure the temporary file is removed
// and the target is untouched.
std::expected<void, ReplaceFailure> replace_atomically(const fs::path& target, const fs::path& tmp,
                                                       std::string_view bytes, unsigned mode);

// A write that failed for want of space (no space left, quota exceeded).
bool is_out_of_space(int error);

// The same as a status: "failed to create {tmp}: ...", "failed to set the
// mode of {tmp}: ...", "failed to replace {target}: ..." or the system's text
// of a failed write or flush.
Status write_atomic(const fs::path& target, const fs::path& tmp, std::string_view bytes, unsigned mode = 0600);

// Same, with the temporary file named "<target>.tmp-<pid>-<n>" beside the
// target, <n> a number this process gives each write.
Status write_atomic(const fs::path& target, std::string_view bytes, unsigned mode = 0600);

// A temporary file beside `target` for one write, a new name at each call.
fs::path temporary_beside(const fs::path& target);

// A name write_atomic gives its temporary files ("<name>.tmp-<pid>-<n>", or
// an earlier version's "<name>.tmp-<pid>") whose process no longer runs (or
// is this one: nothing of ours is in flight when the leftovers are removed).
bool is_leftover_temporary_name(std::string_view name);

// Removes the regular files directly in `dir` whose names `is_ours` accepts:
// temporary files a killed process left behind. Symbolic links and anything
// else that is not a regular file are left alone, the directory itself is
// opened without following a link, and a missing directory is nothing to do.
// The number of files removed.
std::size_t remove_leftover_temporaries(const fs::path& dir, const std::function<bool(std::string_view)>& is_ours);

// Removes a file; a missing file is not an error.
Status remove_file_if_exists(const fs::path& path);

// Writes (truncating or creating) a file with the given mode without
// following a symlink at the last component.
Status write_file(const fs::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace parlanto::support
