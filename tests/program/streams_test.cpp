// A program's stdout is its answer: a write that failed is never a success.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "program/streams.h"

namespace {

// Full opens /dev/full, where writing fails with ENOSPC; Closed leaves no descriptor 1, so writing
// fails with EBADF; Null accepts everything.
enum class Out { Full, Closed, Null };

// Runs in the child of a death test and does not return. It ends through std::exit with what
// finish() makes of status: after a failed write 0 becomes 1, while 5 stays 5.
void runAs(Out out, bool write, int status, bool flushFirst = false, bool reported = false) {
    std::fflush(stdout);  // what the test runner printed is not the program's
    if (out == Out::Closed) ::close(1);
    if (out != Out::Closed) ::dup2(::open(out == Out::Full ? "/dev/full" : "/dev/null", O_WRONLY), 1);
    program::streams::start("tool");
    if (write) std::printf("answer\n");
    if (flushFirst) {
        // 99 is a code no case expects, so a flush() that reports success on a full disk fails the
        // test. _Exit skips the exit step, which could change the code.
        if (program::streams::flush() == 0) std::_Exit(99);
        std::printf("more\n");
    }
    if (reported) program::streams::writeErrorReported();
    std::exit(program::streams::finish(status));
}

TEST(StreamsDeathTest, FinishTellsWhetherTheAnswerWasWritten) {
    // In this style the child runs the test binary afresh up to the death test, instead of
    // carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *what;
        Out out;
        bool write;
        int status;
        int exits;
        // A pattern for the child's stderr; "^$" demands that it stays silent.
        const char *says;
    } cases[] = {
        {"written", Out::Null, true, 0, 0, "^$"},
        {"a full disk", Out::Full, true, 0, 1, "^tool: write error: No space left on device\n$"},
        {"a full disk after a failure", Out::Full, true, 5, 5, "^tool: write error: No space left on device\n$"},
        {"closed, nothing written", Out::Closed, false, 0, 0, "^$"},
        {"closed, written", Out::Closed, true, 0, 1, "^tool: write error: Bad file descriptor\n$"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(runAs(c.out, c.write, c.status), testing::ExitedWithCode(c.exits), c.says) << c.what;
}

TEST(StreamsDeathTest, TheFirstFailureIsNamedOnceAndExitingWithoutFinishStillFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both the flush and the later "more" fail, and the anchored pattern allows just one message
    // for the two.
    EXPECT_EXIT(runAs(Out::Full, true, 0, /*flushFirst=*/true), testing::ExitedWithCode(1),
                "^tool: write error: No space left on device\n$");
    // Once the error is marked as reported, finish() prints nothing but still turns 0 into 1.
    EXPECT_EXIT(runAs(Out::Full, true, 0, false, /*reported=*/true), testing::ExitedWithCode(1), "^$");
    // exit(0) without finish(): the exit step checks stdout.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            ::dup2(::open("/dev/full", O_WRONLY), 1);
            program::streams::start("tool");
            std::printf("answer\n");
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^tool: write error: No space left on device\n$");
}

// open() returns the lowest free descriptor, so a result above 2 shows that 0, 1 and 2 are taken.
// Writes to 1 and 2 must still fail, so that output to a closed stream is not mistaken for
// written.
TEST(StreamsDeathTest, ClosedStandardDescriptorsAreNeverReusedForFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            ::close(0);
            ::close(1);
            ::close(2);
            program::streams::openStandardDescriptors();
            const int fd = ::open("/dev/null", O_RDONLY);
            std::_Exit(fd > 2 && ::write(1, "x", 1) < 0 && ::write(2, "x", 1) < 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
