#pragma once
// Following a library operation from outside, woken by each change of its
// progress.
#include <chrono>
#include <vector>

namespace testsupport {

struct Followed {
    std::vector<int> seen;  // each distinct progress value, in order
    bool ended = false;     // reached 100 or -1 before the bound
    int last() const { return seen.empty() ? 0 : seen.back(); }
};

// Waits through `waitProgress` (the library's isp_wait_progress) until the
// progress is 100 or -1, or until `bound` has passed (which only stops a
// broken library from hanging).
Followed followProgress(int (*waitProgress)(int last, int timeoutMs), std::chrono::milliseconds bound);

}  // namespace testsupport
