#include "progress.h"

#include <thread>

namespace testsupport {

Followed followProgress(int (*progress)(), std::chrono::milliseconds bound) {
    Followed f;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const int p = progress();
        if (f.seen.empty() || f.seen.back() != p) f.seen.push_back(p);
        if (p == 100 || p == -1) {
            f.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // between two questions
    }
    return f;
}

}  // namespace testsupport
