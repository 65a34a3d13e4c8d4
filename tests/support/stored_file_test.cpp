// The reader of stored files against what can stand in a file's place.
#include "support/stored_file.h"
#include "support/files.h"
#include "support/temp_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

using namespace parlanto::support;

namespace {

// Reads on a thread of its own: a read that blocks is a failure, never a
// hang of the suite. A FIFO is released by opening its other end once.
std::expected<std::string, ReadError> read_bounded(const fs::path& path, std::size_t cap, Links links) {
    auto read = std::async(std::launch::async, [=] { return read_stored_file(path, cap, links); });
    if (read.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return read.get();
    ADD_FAILURE() << "the read of " << path << " blocked";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    return read.get();
}

}  // namespace

TEST(StoredFile, RefusesWhatIsNotARegularFileAndWhatIsTooLarge) {
    const parlanto::test::TempDir temp("parlanto-stored-");
    const fs::path& dir = temp.path();
    ASSERT_TRUE(write_file(dir / "ten", std::string(10, 'x')));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "ten", dir / "link");
    fs::create_symlink(dir / "fifo", dir / "fifo-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");

    struct Case {
        const char* name;
        std::size_t cap;
        Links links;
        std::optional<ReadFault> fault;  // nothing: read whole
        std::string text;                // the error's text after the path
    };
    const std::string ten(10, 'x');
    const Case cases[] = {
        {"ten", 10, Links::Refuse, std::nullopt, ""},
        {"ten", 9, Links::Refuse, ReadFault::TooLarge, " is larger than 9 bytes"},
        {"missing", 10, Links::Refuse, ReadFault::Missing, ""},
        {"fifo", 10, Links::Refuse, ReadFault::NotRegular, " is not a regular file (a FIFO)"},
        {"fifo", 10, Links::Follow, ReadFault::NotRegular, " is not a regular file (a FIFO)"},
        {"fifo-link", 10, Links::Follow, ReadFault::NotRegular, " is not a regular file (a FIFO)"},
        {"zero", 1 << 20, Links::Refuse, ReadFault::NotRegular, " is not a regular file (a symbolic link)"},
        {"zero", 1 << 20, Links::Follow, ReadFault::NotRegular, " is not a regular file (a character device)"},
        {"link", 10, Links::Refuse, ReadFault::NotRegular, " is not a regular file (a symbolic link)"},
        {"link", 10, Links::Follow, std::nullopt, ""},
        {"dangling", 10, Links::Refuse, ReadFault::NotRegular, " is not a regular file (a symbolic link)"},
        {"dangling", 10, Links::Follow, ReadFault::Missing, ""},
        {"folder", 10, Links::Refuse, ReadFault::NotRegular, " is not a regular file (a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == Links::Follow ? " (following links)" : ""));
        const fs::path path = dir / c.name;
        auto read = read_bounded(path, c.cap, c.links);
        if (!c.fault) {
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(*read, ten);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().fault, *c.fault);
        if (*c.fault == ReadFault::Missing) {
            EXPECT_EQ(read.error().error, ENOENT);
            EXPECT_EQ(read.error().text, "failed to read " + path.string() + ": " + errno_text(ENOENT));
        } else {
            EXPECT_EQ(read.error().text, path.string() + c.text);
        }
        // The plain form fails with the same text.
        auto plain = read_file(path, c.cap, c.links);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error(), read.error().text);
    }
}

TEST(StoredFile, TailKeepsTheLastBytes) {
    const parlanto::test::TempDir temp("parlanto-stored-");
    const fs::path file = temp.path() / "log";
    ASSERT_TRUE(write_file(file, "one\ntwo\nthree\n"));
    auto whole = read_stored_tail(file, 14);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes, "one\ntwo\nthree\n");
    EXPECT_FALSE(whole->cut);
    auto tail = read_stored_tail(file, 8);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->bytes, "o\nthree\n");
    EXPECT_TRUE(tail->cut);
    ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);
    auto fifo = read_stored_tail(temp.path() / "fifo", 8);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().fault, ReadFault::NotRegular);
}
