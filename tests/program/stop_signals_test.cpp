// program::stop as the tools use it: every stop signal counted, the first
// and the last kept, and none lost between a look and a wait.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>

#include "program/stop_signals.h"

namespace {

// The station stops taking controllers at the first signal and aborts at
// the second: both must be seen, in order, whatever their kinds.
TEST(StopSignals, EachIsCountedAndTheFirstAndTheLastAreKept) {
    program::stop::catchSignals({SIGHUP});
    EXPECT_EQ(program::stop::requested(), 0);
    EXPECT_EQ(program::stop::count(), 0);
    ::raise(SIGTERM);
    EXPECT_EQ(program::stop::requested(), SIGTERM);
    EXPECT_EQ(program::stop::count(), 1);
    ::raise(SIGHUP);
    EXPECT_EQ(program::stop::count(), 2);
    EXPECT_EQ(program::stop::last(), SIGHUP);
    EXPECT_EQ(program::stop::requested(), SIGTERM) << "the first stays the one that asked";
    ::raise(SIGHUP);
    EXPECT_EQ(program::stop::count(), 3) << "the same signal again is one more";

    program::stop::catchSignals();
    EXPECT_EQ(program::stop::count(), 0) << "caught afresh, counted afresh";
    EXPECT_EQ(program::stop::last(), 0);
}

// One that came while the program was busy (blocked, outside any wait) ends
// the next wait at once rather than being lost until another comes.
TEST(StopSignals, OneThatCameOutsideAWaitEndsTheNextWaitAtOnce) {
    program::stop::catchSignals();
    ::raise(SIGINT);
    EXPECT_EQ(::ppoll(nullptr, 0, nullptr, program::stop::waitMask()), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(program::stop::count(), 1);
    EXPECT_EQ(program::stop::requested(), SIGINT);
}

}  // namespace
