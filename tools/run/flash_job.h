#pragma once
// One controller's flash, from loading the file to starting the user
// program, through the library's public calls.
#include <functional>
#include <optional>
#include <string>

#include "ispdll.h"
#include "protocol/stage.h"
#include "tools/run/owned_session.h"

namespace tools {

// How a flash (or a command's look at a controller) ended. What the
// command line's exit status makes of it is tools/run/exit_status.h's alone.
struct Outcome {
    isp::flash::Stage stage = isp::flash::Stage::None;  // the stage that failed or was interrupted; None when done
    std::string error;                                  // why, in plain words
    int kind = 0;    // the kind of failure, ISP_ERR_* (ISP_ERR_NONE on success); a word
                     // (isp_error_name()) only where a document is written
    int signal = 0;  // the stop signal that interrupted it, 0 when none

    bool ok() const { return stage == isp::flash::Stage::None; }
    // Its stage's word: "erase"; "" when done.
    const char *stageName() const { return isp::flash::stageName(stage); }
};

// A controller as it was chosen: its place, and the serial it was chosen by
// (whole, however long).
struct Controller {
    std::string where;
    std::string serial;
};

// Called as a stage moves on: percent 0..100.
using Progress = std::function<void(const char *stage, int percent)>;

// Asked as a flash goes on: the signal that asked it to stop, else 0.
using StopAsked = std::function<int()>;

// From here on SIGINT, SIGTERM, SIGHUP (the terminal went away) and SIGPIPE
// (a write of ours found its reader gone: EPIPE) ask the flash to stop: the
// stage under way is aborted, the controller let go, and the status is 128 +
// the signal. None of them ends the process at once.
void catchStopSignals();

// The library's flash (isp_session_flash()) of the controller at c.where,
// taken only while the one there has the serial c.serial, with the image
// the session holds, its callbacks turned into the tools' own: a stage's
// progress from 0 as it begins to 100 as it ends, `taken` once the
// controller is connected, before it is erased, with what it holds as the
// connection found it (none when the library cannot say), `stop` polled
// between steps. A stop aborts the stage under way and lets go of the
// controller. dryRun: the connect and the check alone, nothing erased. The
// older files the session allows (isp_session_allow_older()) are allowed.
using Taken = std::function<void(const std::optional<isp_firmware_info> &held)>;
Outcome flashController(isp_session *session, const Controller &c, const Progress &progress, const Taken &taken,
                        const StopAsked &stop, bool dryRun = false);

// A flash that the stop signal sig interrupted at stage.
Outcome stoppedAt(isp::flash::Stage stage, int sig);

// Follows the operation just started until it is done: ok, the stage's
// failure, or the stop asked for.
Outcome followOperation(isp_session *session, isp::flash::Stage stage, const Progress &progress, const StopAsked &stop);

// The failure of the session's last call, at `stage` (its reason in plain
// words, the step being the tool's own); lets go of the controller.
Outcome failed(isp_session *session, isp::flash::Stage stage);

// The check before the erase (board, version) refused the file: the stage
// "check", and for an older file what lets it through. The controller stays
// connected.
Outcome refusedAtCheck(isp_session *session);

}  // namespace tools
