#pragma once
// A run of chosen controllers, one or several at once: the gang's policy
// over the supervisor's loop (take each target in turn, keep each result by
// its target). A controller that fails does not stop the others.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ispdll.h"
#include "tools/run/events.h"
#include "tools/run/flash_job.h"
#include "tools/run/supervisor.h"

namespace tools {

class Recording;

struct GangView {
    bool bars = false;    // one progress line per controller, redrawn (a terminal), closed by a count
    bool stages = false;  // a line as each controller finishes a stage
    bool events = false;  // each flash's events on stdout, as they come
    // Each stage's progress of the one controller of a run of one (its own view).
    Progress progress;
    // As each controller is taken, with what it holds (its index in targets).
    std::function<void(std::size_t, const isp_firmware_info &)> taken;
};

// What became of one controller of the gang.
struct GangResult {
    Outcome outcome;
    std::optional<isp_firmware_info> held;  // what it held when taken; none when never taken
    std::string recordId;                   // the record of its flash; "" when none was written
};

struct GangSettings {
    bool allowOlder = false;         // as flash --allow-older
    bool isolate = false;            // as flash --isolate: each flash a worker process
    Recording *recording = nullptr;  // each flash's record, committed before its result is said
};

// The results in the order of targets. A stop signal is passed on to every
// flash, each of which aborts and lets go of its controller; a second kills
// a worker still there. image: the run's sealed image.
std::vector<GangResult> flashAll(int image, const std::vector<Controller> &targets, const GangView &view,
                                 const GangSettings &settings);

}  // namespace tools
