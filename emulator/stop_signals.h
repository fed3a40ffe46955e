#pragma once
// SIGINT and SIGTERM unplug the emulated controller: program/'s stop
// signals, which the tools share.
#include "program/stop_signals.h"

namespace emu {

inline void catchStopSignals() { program::stop::catchSignals(); }
inline bool stopRequested() { return program::stop::requested() != 0; }
inline const sigset_t *waitMask() { return program::stop::waitMask(); }

}  // namespace emu
