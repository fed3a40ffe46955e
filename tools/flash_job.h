#pragma once
// One controller's flash, from loading the file to starting the user
// program, through the library's public calls.
#include <csignal>
#include <functional>
#include <string>

namespace tools {

enum Status { kOk = 0, kUsage = 2, kConnect = 3, kLoad = 4, kErase = 5, kProgram = 6, kVerify = 7, kStart = 8 };

struct Outcome {
    int status = kOk;    // one of Status, or 128 + the signal that stopped it
    std::string stage;   // the stage that failed or was interrupted, "" when done
    std::string error;   // the library's text
    std::string reason;  // the kind of failure, as isp_error_name() names it
};

// Called as a stage moves on: percent 0..100.
using Progress = std::function<void(const char *stage, int percent)>;

// Set by a signal handler: the signal that asks the job to stop, else 0.
extern volatile std::sig_atomic_t g_stopSignal;
// Installs the handlers for SIGINT and SIGTERM that set g_stopSignal.
void catchStopSignals();

// Loads the file (already checked once by the caller, when it was), connects
// to the controller at `where`, then erases, programs, verifies and starts.
// A stop signal aborts the stage under way and lets go of the controller.
Outcome flashController(const std::string &file, const std::string &where, const Progress &progress);

// The failure of the library's last call, at `stage`.
Outcome failed(int status, const char *stage);

}  // namespace tools
