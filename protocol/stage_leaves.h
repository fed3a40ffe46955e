#pragma once
// What a flash cut short leaves the controller as: the stages of a flash in
// their order (erase, program, verify, start), and for each what the
// controller holds when the flash stops while the stage is under way and
// once it has ended. The tools and the browser flasher say the same.
#include <string_view>

namespace isp::flash {

// The sentence for a flash stopped at `stage` ("the controller is erased:
// flash it again"); for a stage before the erase (connect, check) or one
// that is no stage of a flash, "the controller is as it was".
const char *stageLeaves(std::string_view stage, bool ended);

}  // namespace isp::flash
