#pragma once
// SIGINT, SIGTERM and SIGHUP (its terminal gone) unplug the emulated
// controller: program/'s stop signals, which the tools share. SIGPIPE is
// ignored: a reader of its output that went away must not kill it before it
// has unplugged (a USB gadget would be left behind).
#include <csignal>

#include "program/stop_signals.h"

namespace emu {

inline void catchStopSignals() {
    program::stop::catchSignals({SIGHUP});
    std::signal(SIGPIPE, SIG_IGN);
}
inline bool stopRequested() { return program::stop::requested() != 0; }
inline const sigset_t *waitMask() { return program::stop::waitMask(); }

}  // namespace emu
