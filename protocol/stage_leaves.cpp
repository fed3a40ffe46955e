/*
 * Finds, by a stage's exact, case-sensitive word, the sentence for a controller whose flash
 * stopped there.
 */
#include "protocol/stage_leaves.h"

namespace isp::flash {

namespace {

const struct {
    std::string_view stage;
    const char *during;
    const char *after;
} kLeaves[] = {
    {"erase", "the controller may be partly erased: flash it again", "the controller is erased: flash it again"},
    {"program", "the controller is erased and partly programmed: flash it again",
     "the controller is programmed but not verified: flash it again"},
    {"verify", "the controller is programmed but not verified: flash it again",
     "the controller is flashed and verified; it may not have started its program"},
    {"start", "the controller is flashed and verified; it may not have started its program",
     "the controller is flashed and verified; it may not have started its program"},
};

}  // namespace

// "program" gives the partly programmed sentence while under way and the not verified one once
// ended. "check", "Erase" or an empty word matches no row and gets the last return, whatever
// `ended` is.
const char *stageLeaves(std::string_view stage, bool ended) {
    for (const auto &l : kLeaves)
        if (l.stage == stage) return ended ? l.after : l.during;
    return "the controller is as it was";
}

}  // namespace isp::flash
