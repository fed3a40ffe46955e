/*
 * Turns SIGINT, SIGTERM and SIGHUP into a flag. They stay blocked except in a ppoll given
 * waitMask(), so one that arrives between testing the flag and waiting ends the wait instead of
 * being missed.
 */
#include "emulator/stop_signals.h"

namespace emu {
namespace {

volatile std::sig_atomic_t g_stop = 0;
sigset_t g_waitMask;

void onSignal(int) { g_stop = 1; }

}  // namespace

void catchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
}

bool stopRequested() { return g_stop; }

const sigset_t *waitMask() { return &g_waitMask; }

}  // namespace emu
