#pragma once
// Following a library operation from outside, as its callers do: the
// library reports progress only when asked.
#include <chrono>
#include <vector>

namespace testsupport {

struct Followed {
    std::vector<int> seen;  // each distinct progress value, in order
    bool ended = false;     // reached 100 or -1 before the bound
    int last() const { return seen.empty() ? 0 : seen.back(); }
};

// Asks `progress` every millisecond until it reports 100 or -1, or until
// `bound` has passed (which only stops a broken library from hanging).
Followed followProgress(int (*progress)(), std::chrono::milliseconds bound);

}  // namespace testsupport
