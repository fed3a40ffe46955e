#pragma once
// corvane-cli's exit statuses, which every command, the gang and the
// station end with: each status once, the one mapping of a flash's outcome
// to its status (the outcome carries none), and the table of them: --help's
// "Exit status:" list (and through it the manual page) is made from it, and
// a test holds docs/command-line.md's table to it.
#include <string>
#include <vector>

#include "protocol/stage.h"
#include "tools/run/flash_job.h"

namespace tools {

// What ends a command; a signal that stopped it: 128 + the signal.
enum Status {
    kOk = 0,
    kDiffers = 1,  // verify: the controller does not hold the image (a clean answer, not a failure to ask)
    kUsage = 2,
    kConnect = 3,
    kLoad = 4,
    kErase = 5,
    kProgram = 6,
    kVerify = 7,
    kStart = 8,
    kLogFailed = 9,  // a record (--record, records) or flash --each's line (--log, stdout) cannot be written
    kCheck = 10,     // refused before anything was written: another board, older firmware
};

// The status of a failure at stage: kConnect for the connect, kErase for
// the erase...; kOk for Stage::None.
int statusAt(isp::flash::Stage stage);

// The status a flash's outcome ends a command with: kOk when done, 128 +
// the signal that interrupted it, else its stage's.
int exitStatus(const Outcome &o);

// verify's: kDiffers when the controller's own answer is that its flash
// differs, else as exitStatus().
int verifyStatus(const Outcome &o);

// The signal a status says stopped the flash (128 + the signal), else 0:
// an outcome read back from a worker's status.
int signalOf(int status);

struct ExitStatus {
    std::vector<int> codes;  // the statuses the row speaks of
    const char *label;       // how the list names them: "5-8"
    const char *meaning;     // lines after the first are indented under it
};

const std::vector<ExitStatus> &exitStatuses();

// "Exit status:" and a line (or more) for each row.
std::string exitStatusHelp();

}  // namespace tools
