/*
 * Keeps the station's running counts on one stderr line that overwrites itself: draw() goes back
 * to the line's start and erases leftovers of a longer text, and clear() wipes only what a draw()
 * has put there.
 */
#include "tools/corvane-cli/station_tally.h"

#include <cstdio>
#include <string>

namespace tools {

void StationTally::draw(const StationCounts &counts, std::size_t underWay, bool stopping) {
    if (!shown_) return;
    std::string text = std::to_string(counts.flashed) + " flashed, " + std::to_string(counts.failed) + " failed";
    if (counts.interrupted) text += ", " + std::to_string(counts.interrupted) + " interrupted";
    text += ", " + std::to_string(underWay) + " under way";
    text += stopping ? "; stopping" : "; waiting for controllers (Ctrl-C stops)";
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    drawn_ = true;
}

void StationTally::clear() {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    drawn_ = false;
}

}  // namespace tools
