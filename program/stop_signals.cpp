#include "program/stop_signals.h"

#include <ctime>

namespace program::stop {
namespace {

volatile std::sig_atomic_t g_first = 0;
volatile std::sig_atomic_t g_last = 0;
volatile std::sig_atomic_t g_count = 0;
sigset_t g_caught;
sigset_t g_waitMask;

void onSignal(int sig) {
    if (!g_first) g_first = sig;
    g_last = sig;
    g_count = g_count + 1;
}

// Takes the signals that came while blocked: a SIGPIPE raised by a write of
// ours, or any that came while we were not waiting.
void takePending() {
    const timespec now{};
    for (int sig; (sig = sigtimedwait(&g_caught, nullptr, &now)) > 0;) onSignal(sig);
}

}  // namespace

void catchSignals(std::initializer_list<int> extra) {
    g_first = 0;
    g_last = 0;
    g_count = 0;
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
    takePending();
    return g_first;
}

int count() {
    takePending();
    return g_count;
}

int last() {
    takePending();
    return g_last;
}

const sigset_t *waitMask() { return &g_waitMask; }

}  // namespace program::stop
