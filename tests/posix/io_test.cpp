// The descriptor helpers: what writeAll reports when the other end cannot
// take everything, what a bounded read of a whole file gives, and that an
// owner closes exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "posix/io.h"

using isp::posix::UniqueFd;
using isp::posix::writeAll;

namespace {

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

}  // namespace

TEST(PosixIo, WriteAllSaysWhyItStoppedAndHowFarItGot) {
    // A full non-blocking pipe: EAGAIN, with the bytes that did go out counted.
    Pipe full;
    ASSERT_EQ(::fcntl(full.write.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string big(1 << 20, 'x');
    std::size_t written = 0;
    EXPECT_EQ(writeAll(full.write.get(), big.data(), big.size(), &written), EAGAIN);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());

    // A reader that is gone: EPIPE (SIGPIPE ignored, as a writer that cares must).
    Pipe closed;
    closed.read.reset();
    auto old = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(writeAll(closed.write.get(), "x", 1, &written), EPIPE);
    EXPECT_EQ(written, 0u);
    std::signal(SIGPIPE, old);

    // A full disk.
    UniqueFd devFull(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(devFull);
    EXPECT_EQ(writeAll(devFull.get(), "x", 1), ENOSPC);

    // Everything taken.
    Pipe ok;
    EXPECT_EQ(writeAll(ok.write.get(), "abc", 3, &written), 0);
    EXPECT_EQ(written, 3u);
    char back[4] = {};
    EXPECT_EQ(isp::posix::readSome(ok.read.get(), back, sizeof back), 3);
    EXPECT_STREQ(back, "abc");
}

TEST(PosixIo, AnOwnerClosesOnceAndAMovedFromOneHoldsNothing) {
    Pipe p;
    const int fd = p.write.get();
    UniqueFd moved(std::move(p.write));
    EXPECT_EQ(p.write.get(), -1);
    EXPECT_EQ(moved.get(), fd);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_EQ(moved.get(), -1);
    EXPECT_EQ(moved.close(), 0);  // nothing held: nothing to close
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    // The read end now sees the end of the file.
    char c;
    EXPECT_EQ(isp::posix::readSome(p.read.get(), &c, 1), 0);
}

// The bound is the file's size, not one byte less or more; the file is read
// from its start wherever the descriptor stands, and left standing there.
TEST(PosixIo, ReadWholeTakesAFileOfAtMostItsBoundAndTellsOneLarger) {
    struct Case {
        std::size_t size, bound;
        int error;
    };
    for (const Case c : {Case{0, 4, 0}, Case{4, 4, 0}, Case{5, 4, EFBIG}, Case{70000, 65536, EFBIG},
                         Case{70000, 70000, 0}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, bound " + std::to_string(c.bound));
        UniqueFd file(::memfd_create("read-whole", MFD_CLOEXEC));
        std::vector<std::uint8_t> bytes(c.size);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        ASSERT_EQ(writeAll(file.get(), bytes.data(), bytes.size()), 0);
        ::lseek(file.get(), 3, SEEK_SET);
        std::vector<std::uint8_t> got;
        EXPECT_EQ(isp::posix::readWhole(file.get(), c.bound, &got), c.error);
        if (c.error == 0) {
            EXPECT_EQ(got, bytes);
        }
        EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 3);
    }
    std::vector<std::uint8_t> got;
    EXPECT_EQ(isp::posix::readWhole(-1, 4, &got), EBADF);
    Pipe pipe;
    EXPECT_EQ(isp::posix::readWhole(pipe.read.get(), 4, &got), ESPIPE) << "a pipe has no start to read from";
}
