#pragma once
// The worker processes corvane-cli starts (not the library's Worker, its
// thread of operations): corvane-cli itself, started anew with
// exec (never a forked copy running the library), in a mode of its own that
// the help does not list:
//   corvane-cli --worker=flash PARENT WHERE SERIAL [allow-older] [boards=B,...] 3<IMAGE...
//       flashes the image its descriptor 3 holds (the run's sealed copy)
//       into the controller at WHERE, taken only while it has serial
//       SERIAL, writing its events (tools/run/events.h) on stdout; the status
//       is the flash's. With allow-older, a file older than what the
//       controller holds is taken (flash --allow-older). With boards, it
//       holds one image for each board named, on descriptors 3, 4, ... in
//       that order, and flashes the one for the controller's board.
//   corvane-cli --worker=watch PARENT
//       sends the controllers attached each time they change, until its
//       reader goes: JSON Lines, {"event":"attached","where":...,"serial":...}
//       for each, then {"event":"looked","controllers":N}.
// PARENT is the pid of the process that started it: should that one die,
// the worker is sent SIGTERM, which aborts a flash and lets go of the
// controller.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/run/events.h"
#include "tools/run/run_image.h"

namespace tools {

inline constexpr const char *kWorkerFlash = "--worker=flash";
inline constexpr const char *kWorkerWatch = "--worker=watch";
inline constexpr const char *kWorkerAllowOlder = "allow-older";
inline constexpr const char *kWorkerBoards = "boards=";

// Runs the worker argv names, and returns its status; nullopt when argv
// names none.
std::optional<int> runWorker(int argc, char **argv);

// One flash of c in a session of its own, the image a sealed copy open on
// a descriptor of images (allowOlder as flash --allow-older), told as its
// events, each line handed to `write` whole: a worker's whole work, and a
// flash's in a thread of the supervisor's. One image is flashed whatever
// the controller's board (the library's check refuses another board's);
// of several, the one for the board the connection finds (imageFor()):
// the first is loaded, and when the controller wants another it is let go
// before anything is erased and taken again with that one. A controller
// none of them is for is refused, nothing erased.
Outcome flashEvents(const BoardImages &images, bool allowOlder, const Controller &c,
                    const std::function<void(const std::string &line)> &write, const StopAsked &stop);

// Reads the watch's lines one by one, gathering the controllers attached.
class WatchReader {
public:
    // The controllers attached, once line ends a look; nullopt before that
    // (and for a line that is none of the watch's).
    std::optional<std::vector<Controller>> take(const std::string &line);

private:
    std::vector<Controller> seen_;
};

}  // namespace tools
