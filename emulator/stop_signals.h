#pragma once
// SIGINT, SIGTERM and SIGHUP (its terminal gone) unplug the emulated
// controller. They are blocked except inside waits given waitMask(), so that
// a signal cannot slip in between the look at stopRequested() and the wait.
// SIGPIPE is ignored: a reader of its output that went away must not kill it
// before it has unplugged.
#include <csignal>

namespace emu {

void catchStopSignals();
bool stopRequested();
const sigset_t *waitMask();

}  // namespace emu
