#pragma once
// The flashing station (`corvane-cli flash --each FILE`): waits for
// controllers and flashes each one as it comes, several at once, until
// SIGINT, SIGTERM or SIGHUP; following a release feed (--feed), each with
// the newest release for its board (tools/station_feed.h). One line per
// controller on stdout and in the --log file, a running tally on a
// terminal, a summary at the end.
#include <chrono>
#include <optional>
#include <string>

#include "ispdll.h"
#include "tools/corvane-cli/feed_source.h"
#include "tools/corvane-cli/recording.h"

namespace tools {

struct StationSettings {
    std::string file;     // its name; read, sealed and checked by the caller already
    std::string logPath;  // "" for no log
    bool json = false, quiet = false, verbose = false;
    bool events = false;           // each worker's events on stdout, its result in place of the line
    bool allowOlder = false;       // as flash --allow-older
    int image = -1;                // the run's sealed image (tools/run/run_image.h)
    std::string imageSha256;       // of the image it holds
    isp_firmware_info firmware{};  // what the file says it is
    RecordChoice record;           // where each controller's record goes, and the names it carries
    isp_file_facts facts{};        // what the library's load found the file to be
    // flash --each --feed: the feed it follows (file "" when it gives the
    // first release too), refreshed when the last refresh is older than feedRefresh.
    std::optional<FeedChoice> feed;
    std::chrono::seconds feedRefresh{60};
};

// Opens the log (when asked) and runs until stopped. Returns the exit
// status: 0 when every controller met was flashed, else the highest status
// among them (128 + the signal for a flash a second signal aborted), or
// kLogFailed (a line or a record that could not be written: it takes no
// more controllers).
int runStation(const StationSettings &settings);

}  // namespace tools
