#pragma once
// One controller's flash, from loading the file to starting the user
// program, through the library's public calls.
#include <functional>
#include <optional>
#include <string>

#include "ispdll.h"

namespace tools {

// kCheck: refused before anything was written (another board, older firmware).
enum Status {
    kOk = 0,
    kUsage = 2,
    kConnect = 3,
    kLoad = 4,
    kErase = 5,
    kProgram = 6,
    kVerify = 7,
    kStart = 8,
    kCheck = 10
};

struct Outcome {
    int status = kOk;   // one of Status, or 128 + the signal that stopped it
    std::string stage;  // the stage that failed or was interrupted, "" when done
    std::string error;  // why, in plain words
    int kind = 0;       // the kind of failure, ISP_ERR_* (ISP_ERR_NONE on success); a word
                        // (isp_error_name()) only where a document is written
};

// Called as a stage moves on: percent 0..100.
using Progress = std::function<void(const char *stage, int percent)>;

// From here on SIGINT, SIGTERM, SIGHUP (the terminal went away) and SIGPIPE
// (a write of ours found its reader gone: EPIPE) ask the flash to stop: the
// stage under way is aborted, the controller let go, and the status is 128 +
// the signal. None of them ends the process at once.
void catchStopSignals();

// Loads the file (already checked once by the caller, when it was), connects
// to the controller at `where`, then erases, programs, verifies and starts.
// A stop signal aborts the stage under way and lets go of the controller.
// `taken` is called once the controller is connected, before it is erased,
// with what it holds as the connection found it (none when the library
// cannot say).
using Taken = std::function<void(const std::optional<isp_firmware_info> &held)>;
Outcome flashController(const std::string &file, const std::string &where, const Progress &progress,
                        const Taken &taken = {});

// Follows the operation just started until it is done: kOk, the stage's
// failure (with `status`), or the stop a signal asked for.
Outcome followOperation(const char *stage, int status, const Progress &progress);

// The failure of the library's last call, at `stage`; lets go of the controller.
Outcome failed(int status, const char *stage);

// The check before the erase (board, version) refused the file: the stage
// "check", and for an older file what lets it through. The controller stays
// connected.
Outcome refusedAtCheck();

// The library's last failure in plain words: its text without the name of
// the call that failed.
std::string lastError();

}  // namespace tools
