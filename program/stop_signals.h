#pragma once
// Signals that ask a program to stop: SIGINT and SIGTERM, and any others the
// program names (corvane-cli's flash adds SIGHUP and SIGPIPE). Each is
// caught, and blocked except inside waits given waitMask(), so that a signal
// cannot slip in between the look at requested() and the wait. Child
// processes forked afterwards inherit the same handling.
#include <csignal>
#include <initializer_list>

namespace program::stop {

// Installs the handlers and blocks the signals; call before the threads that
// should not take them are started.
void catchSignals(std::initializer_list<int> extra = {});

// The signal that asked to stop, else 0. One that arrived while blocked
// (outside any wait) is taken here, without waiting.
int requested();

// The signal mask for ppoll() and its kin: the stop signals let in.
const sigset_t *waitMask();

}  // namespace program::stop
