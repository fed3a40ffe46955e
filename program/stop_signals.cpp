#include "program/stop_signals.h"

#include <ctime>

namespace program::stop {
namespace {

volatile std::sig_atomic_t g_stop = 0;
sigset_t g_caught;
sigset_t g_waitMask;

void onSignal(int sig) {
    if (!g_stop) g_stop = sig;
}

}  // namespace

void catchSignals(std::initializer_list<int> extra) {
    sigemptyset(&g_caught);
    sigaddset(&g_caught, SIGINT);
    sigaddset(&g_caught, SIGTERM);
    for (int sig : extra) sigaddset(&g_caught, sig);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigfillset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&g_caught, sig) == 1) sigaction(sig, &sa, nullptr);
    sigprocmask(SIG_BLOCK, &g_caught, &g_waitMask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&g_caught, sig) == 1) sigdelset(&g_waitMask, sig);
}

int requested() {
    if (!g_stop) {
        // A pending one is taken now: a SIGPIPE raised by a write of ours,
        // or any that came while we were not waiting.
        const timespec now{};
        const int sig = sigtimedwait(&g_caught, nullptr, &now);
        if (sig > 0) g_stop = sig;
    }
    return g_stop;
}

const sigset_t *waitMask() { return &g_waitMask; }

}  // namespace program::stop
