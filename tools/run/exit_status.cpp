/*
 * Maps a flash's outcome to the number a command exits with, and holds the table that explains
 * those numbers. exitStatus() looks at success first, then at a stop signal, then at the stage
 * through statusAt(). verifyStatus() singles out one case before that, and signalOf() undoes the
 * signal part.
 */
#include "tools/run/exit_status.h"

#include <csignal>

#include "ispdll.h"

#include "program/command_line.h"

namespace tools {

int statusAt(isp::flash::Stage stage) {
    using isp::flash::Stage;
    switch (stage) {
    case Stage::None: return kOk;
    case Stage::Load: return kLoad;
    case Stage::Connect: return kConnect;
    case Stage::Check: return kCheck;
    case Stage::Erase: return kErase;
    case Stage::Program: return kProgram;
    case Stage::Verify: return kVerify;
    case Stage::Start: return kStart;
    }
    // Reached only by a value that is none of the enumerators.
    return kConnect;
}

int exitStatus(const Outcome &o) {
    if (o.ok()) return kOk;
    // The signal wins over the stage: SIGINT (2) during the erase gives 130, not kErase.
    return o.signal ? 128 + o.signal : statusAt(o.stage);
}

int verifyStatus(const Outcome &o) {
    // Only a mismatch found at the verify stage counts as an answer; a timeout at that stage still
    // ends with kVerify.
    const bool differs = o.stage == isp::flash::Stage::Verify && o.kind == ISP_ERR_VERIFY_MISMATCH && !o.signal;
    return differs ? kDiffers : exitStatus(o);
}

int signalOf(int status) { return status > 128 ? status - 128 : 0; }

const std::vector<ExitStatus> &exitStatuses() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // good.
    static const std::vector<ExitStatus> table = {
        {{kOk}, "0", "success, also a list that found no controller (said on stderr)"},
        {{kDiffers},
         "1",
         "done, but the answer could not be written on stdout; verify: the\n"
         "controller does not hold the image"},
        {{program::cmdline::kUsageStatus}, "2", "the command line was wrong, or several controllers and none chosen"},
        {{kConnect}, "3", "no controller, or it could not be connected"},
        {{kLoad}, "4", "the firmware file was refused"},
        {{kErase, kProgram, kVerify, kStart}, "5-8", "erase, program, verify or start failed"},
        {{kLogFailed},
         "9",
         "a record could not be written (--record) or read (records); flash --each:\n"
         "a controller's line could not be written (stdout, --log)"},
        {{kCheck},
         "10",
         "refused before anything was written: the file is for another board,\n"
         "or older than what the controller holds (--allow-older)"},
        {{128 + SIGINT, 128 + SIGTERM, 128 + SIGHUP, 128 + SIGPIPE},
         "130",
         "stopped by SIGINT, 143 by SIGTERM, 129 by SIGHUP, 141 by a reader\n"
         "gone (EPIPE): the operation aborted first, the controller let go"},
    };
    return table;
}

std::string exitStatusHelp() {
    std::string text = "Exit status:\n";
    for (const auto &row : exitStatuses()) {
        std::string label = row.label;
        // Pads "5-8" to five columns, and would cut a longer label. With the two spaces before it
        // the meaning starts at column seven, which the seven spaces after a line break below must
        // match.
        label.resize(5, ' ');
        text += "  " + label;
        for (const char *c = row.meaning; *c; ++c) text += *c == '\n' ? std::string("\n       ") : std::string(1, *c);
        text += '\n';
    }
    return text + "With several controllers, the highest status among them.\n";
}

}  // namespace tools
