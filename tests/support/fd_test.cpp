#include "support/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "support/stored_file.h"
#include "support/temp_files.h"

using namespace parlanto::support;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

}  // namespace

// A socket with a small send buffer takes a large write in many short pieces;
// a regular file takes it too: every byte arrives, in order.
TEST(Fd, WriteAllTakesEveryByteOnASocketAndAFile) {
    const std::string bytes = pattern(1 << 20);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd writer(sv[0]), reader(sv[1]);
    int small = 4096;
    ASSERT_EQ(::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string received;
    std::thread read_all([&] {
        char buf[8192];
        for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) received.append(buf, std::size_t(n));
    });
    EXPECT_EQ(write_all(writer.get(), bytes), 0);
    writer.reset();
    read_all.join();
    EXPECT_EQ(received, bytes);

    const parlanto::test::TempDir temp("parlanto-fd-");
    const auto path = temp.path() / "out";
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    EXPECT_EQ(write_all(file.get(), bytes), 0);
    file.reset();
    EXPECT_EQ(*read_file(path, bytes.size()), bytes);
}

// A peer that is gone is an error number, not a SIGPIPE that ends the
// process; a descriptor that is not open is one too; and a write cut short
// (a file size limit stands in for a full disk) is followed by the write that
// fails, whose error is the answer.
TEST(Fd, WriteAllAnswersTheErrorOfTheWriteThatFailed) {
    const parlanto::test::TempDir temp("parlanto-fd-");
    const auto path = temp.path() / "limited";
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ::_exit(write_all(file.get(), "longer than four bytes") == EFBIG ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write cut short was taken for a whole one";
    EXPECT_EQ(*read_file(path, 64), "long");

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd writer(sv[0]);
    ::close(sv[1]);
    EXPECT_EQ(write_all(writer.get(), "to nobody"), EPIPE);
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write is no call at all
}

// The descriptor is closed once, by whichever owner holds it last.
TEST(Fd, UniqueFdClosesWhatItHoldsWhenDroppedResetOrReplaced) {
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        UniqueFd first(a);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), a);
        second = UniqueFd(b);  // a move onto a holder closes what it held
        EXPECT_FALSE(is_open(a));
        EXPECT_TRUE(is_open(b));
        second.reset(b);  // the same descriptor again is kept, not closed
        EXPECT_TRUE(is_open(b));
    }
    EXPECT_FALSE(is_open(b));

    const int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(c, 0);
    UniqueFd held(c);
    EXPECT_EQ(held.release(), c);
    EXPECT_FALSE(held);
    EXPECT_TRUE(is_open(c));
    ::close(c);
}
