#pragma once
// Several controllers flashed at once: one worker process per controller,
// since the library holds one connection per process. A controller that
// fails does not stop the others.
#include <string>
#include <sys/types.h>
#include <vector>

#include "tools/flash_job.h"
#include "ispdll.h"

namespace tools {

struct GangView {
    bool bars = false;    // one progress line per controller, redrawn (a terminal)
    bool stages = false;  // a line as each controller finishes a stage
};

// The outcomes in the order of targets. A stop signal is passed on to every
// worker, each of which aborts and lets go of its controller.
std::vector<Outcome> flashAll(const std::string &file, const std::vector<isp_device_entry> &targets,
                              const GangView &view);

// The same workers, for a caller that starts them one by one as controllers
// come (the station) and reads their pipes itself.
struct WorkerStart {
    pid_t pid = -1;
    int pipe = -1;      // its report lines, read by the caller
    std::string error;  // why it could not be started, when pid is -1
};
// Starts a worker flashing the controller at `where`; inChild runs first in
// the new process.
WorkerStart startWorker(const std::string &file, const std::string &where, void (*inChild)());
// One report line of a worker: a progress line updates stage and percent
// (and returns true); an outcome line fills *outcome.
bool readWorkerLine(const std::string &line, std::string *stage, int *percent, Outcome *outcome);

}  // namespace tools
