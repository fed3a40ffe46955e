#pragma once
// SIGINT and SIGTERM unplug the emulated controller. Both are blocked except
// inside waits given waitMask(), so that a signal cannot slip in between the
// look at stopRequested() and the wait.
#include <csignal>

namespace emu {

void catchStopSignals();
bool stopRequested();
const sigset_t *waitMask();

}  // namespace emu
