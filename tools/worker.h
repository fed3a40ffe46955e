#pragma once
// The processes corvane-cli starts: corvane-cli itself, started anew with
// exec (never a forked copy running the library), in a mode of its own that
// the help does not list:
//   corvane-cli --worker=flash PARENT FILE WHERE SERIAL
//       flashes the controller at WHERE, writing its events (tools/events.h)
//       on stdout; the status is the flash's.
//   corvane-cli --worker=watch PARENT
//       sends the controllers attached each time they change (see
//       readWatchMessage()), until its reader goes.
// PARENT is the pid of the process that started it: should that one die,
// the worker is sent SIGTERM, which aborts a flash and lets go of the
// controller.
#include <optional>
#include <string>
#include <vector>

#include "ispdll.h"

namespace tools {

inline constexpr const char *kWorkerFlash = "--worker=flash";
inline constexpr const char *kWorkerWatch = "--worker=watch";

// Runs the worker argv names, and returns its status; nullopt when argv
// names none.
std::optional<int> runWorker(int argc, char **argv);

// Takes one message of the watch from the front of pending: the controllers
// attached. nullopt while it is not whole yet.
std::optional<std::vector<isp_device_entry>> readWatchMessage(std::string &pending);

}  // namespace tools
