#pragma once
// Signals that ask a program to stop: SIGINT and SIGTERM, and any others the
// program names (corvane-cli's flash adds SIGHUP and SIGPIPE). Each is
// caught, and blocked except inside waits given waitMask(), so that a signal
// cannot slip in between the look at requested() and the wait. Every one
// that comes is counted: a program that lets work under way finish at the
// first (the station) aborts it at the second. Child processes started
// afterwards inherit the mask, so that a signal meant for them waits until
// they have caught it in turn.
#include <csignal>
#include <initializer_list>

namespace program::stop {

// Installs the handlers and blocks the signals; call before the threads that
// should not take them are started. Counts start again from nothing.
void catchSignals(std::initializer_list<int> extra = {});

// The first signal that asked to stop, else 0. One that arrived while
// blocked (outside any wait) is taken here, without waiting.
int requested();

// How many stop signals came so far (those pending taken first), and the
// last of them (0 before any).
int count();
int last();

// The signal mask for ppoll() and its kin: the stop signals let in.
const sigset_t *waitMask();

}  // namespace program::stop
