#pragma once
// Several controllers flashed at once: one worker process per controller,
// since the library holds one connection per process. A controller that
// fails does not stop the others.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ispdll.h"
#include "tools/flash_job.h"

namespace tools {

struct GangView {
    bool bars = false;    // one progress line per controller, redrawn (a terminal)
    bool stages = false;  // a line as each controller finishes a stage
    bool events = false;  // each worker's events on stdout, as they come
    // As each controller is taken, with what it holds (its index in targets).
    std::function<void(std::size_t, const isp_firmware_info &)> taken;
};

// What became of one controller of the gang.
struct GangResult {
    Outcome outcome;
    std::optional<isp_firmware_info> held;  // what it held when taken; none when never taken
};

// The results in the order of targets. A stop signal is passed on to every
// worker, each of which aborts and lets go of its controller. allowOlder as
// flash --allow-older.
std::vector<GangResult> flashAll(const std::string &file, const std::vector<isp_device_entry> &targets,
                              const GangView &view, bool allowOlder);

}  // namespace tools
