/*
 * Records the progress values of an operation until it ends with 100 or -1 or the bound runs out.
 * Each value goes back into waitProgress as the one to wait past.
 */
#include "progress.h"

namespace testsupport {

Followed followProgress(int (*waitProgress)(int last, int timeoutMs), std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    Followed f;
    const auto deadline = Clock::now() + bound;
    int last = waitProgress(-2, 0);  // no progress is -2: returns at once
    for (;;) {
        f.seen.push_back(last);
        if (last == 100 || last == -1) {
            f.ended = true;
            return f;
        }
        // Taken from the fixed deadline, so steady progress does not extend the bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return f;
        const int next = waitProgress(last, static_cast<int>(left.count()));
        if (next == last) return f;  // the bound passed with no change
        last = next;
    }
}

}  // namespace testsupport
