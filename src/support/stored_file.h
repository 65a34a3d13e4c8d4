#pragma once
// The one reader of the files the application keeps (settings, consent,
// caches, transcripts, diagnostics) and of the few outside files it reads
// whole. A read never blocks on what stands in a file's place and never takes
// more than its cap:
//  - only a regular file is read: a FIFO, a device, a socket or a directory
//    is refused before any byte is read (opened without blocking and checked
//    through the descriptor, so nothing swapped in between is read);
//  - in the application's own directories a symbolic link in the file's
//    place is refused too (Links::Refuse, the default); Links::Follow is for
//    a file the person chose or one of the system's;
//  - every caller gives its cap: a larger file is refused, or (tails) only
//    its last bytes are read.
// A refusal (not a regular file, too large) is also named on the console,
// "[files] not read: {text}", whatever the caller makes of it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "support/result.h"

namespace parlanto::support {

enum class Links { Refuse, Follow };

enum class ReadFault {
    Missing,     // nothing by that name (ENOENT, ENOTDIR)
    NotRegular,  // a FIFO, device, socket, directory, or a refused symbolic link
    TooLarge,    // more bytes than the cap
    Failed,      // any other system error
};

struct ReadError {
    ReadFault fault = ReadFault::Failed;
    // The errno of the call that failed (ENOENT, EACCES, ...); 0 for a
    // refusal.
    int error = 0;
    // Without the path: the system's text, "not a regular file (a FIFO)",
    // "larger than 1048576 bytes".
    std::string reason;
    // With the path: "failed to read {path}: {reason}" for Missing and
    // Failed, "{path} is not a regular file (a FIFO)", "{path} is larger
    // than {cap} bytes".
    std::string text;
};

// The whole file, at most `max_bytes` of it.
std::expected<std::string, ReadError> read_stored_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                       Links links = Links::Refuse);

// The same, failing with the error's `text`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes, Links links = Links::Refuse);

// The last `max_bytes` of a file that may be longer (logs): `cut` tells that
// bytes before them were left out.
struct FileTail {
    std::string bytes;
    bool cut = false;
};
std::expected<FileTail, ReadError> read_stored_tail(const std::filesystem::path& path, std::size_t max_bytes,
                                                    Links links = Links::Refuse);

}  // namespace parlanto::support
