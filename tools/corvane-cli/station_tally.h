#pragma once
// How the station's run stands: the controllers flashed, failed and
// interrupted so far, and on a terminal the line on stderr that shows them
// with those under way, cleared before any other line and drawn again after.
#include <cstddef>

namespace tools {

struct StationCounts {
    int flashed = 0, failed = 0, interrupted = 0;
};

class StationTally {
public:
    // shown: drawn at all (stderr a terminal, neither --quiet nor --json).
    explicit StationTally(bool shown) : shown_(shown) {}
    bool shown() const { return shown_; }

    void draw(const StationCounts &counts, std::size_t underWay, bool stopping);
    void clear();

private:
    const bool shown_;
    bool drawn_ = false;
};

}  // namespace tools
