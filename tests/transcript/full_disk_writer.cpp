// Writes a session on a disk that fills during an append, for the session
// suite's full-disk test; run on a small disk of its own (tests/support/
// small_disk.h).
//
//   full_disk_writer DISK OUT
//
// DISK is the small disk's mount point, OUT a directory outside it. The
// session is created in DISK/transcripts; then the disk is filled, a large
// segment appended (which cannot fit), the filler removed, a small segment
// appended and the session closed. Each step prints one line,
// "{step} ok" or "{step} err: {text}", and "size {step} {bytes}" after it;
// the file is copied to OUT last, since the disk goes with this program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "transcript/session.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace parlanto;

namespace {

// 2025-03-01 08:30:00 UTC, the start the suite expects.
const system_clock::time_point kStart = sys_days{2025y / 3 / 1} + 8h + 30min;

long long size_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void report(const char* step, const Status& st, const fs::path& file) {
    if (st)
        std::printf("%s ok\n", step);
    else
        std::printf("%s err: %s\n", step, st.error().c_str());
    std::printf("size %s %lld\n", step, size_of(file));
}

// Fills the disk: a file written until the system refuses more.
bool fill(const fs::path& filler) {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(4096, 'f');
    for (;;) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: full_disk_writer DISK OUT\n");
        return 2;
    }
    const fs::path disk = argv[1], out = argv[2];
    auto session = transcript::create_session(disk / "transcripts", "en", "zh", "en", kStart);
    if (!session) {
        std::fprintf(stderr, "create: %s\n", session.error().c_str());
        return 1;
    }
    std::printf("size created %lld\n", size_of(session->path));
    if (!fill(disk / "filler")) {
        std::fprintf(stderr, "the disk did not fill\n");
        return 1;
    }
    // More than a page of the file system: it cannot fit, and part of it can.
    report("large",
           transcript::append_directional_segment_with_mode(*session, "listen", std::nullopt, std::string(3000, 'a'),
                                                            std::string(3000, 'b'), kStart + 10s),
           session->path);
    fs::remove(disk / "filler");
    report("small",
           transcript::append_directional_segment_with_mode(*session, "speak", "live", "short", "kurz", kStart + 20s),
           session->path);
    report("close", transcript::close_session(*session, kStart + 30s), session->path);
    std::printf("segments %u\n", session->segment_count);
    std::error_code ec;
    fs::copy_file(session->path, out / session->path.filename(), ec);
    if (ec) {
        std::fprintf(stderr, "copy: %s\n", ec.message().c_str());
        return 1;
    }
    return 0;
}
