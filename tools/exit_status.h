#pragma once
// corvane-cli's exit statuses, in one table: --help's "Exit status:" list
// (and through it the manual page) is made from it, and a test holds the
// README's table to it.
#include <string>
#include <vector>

namespace tools {

struct ExitStatus {
    std::vector<int> codes;  // the statuses the row speaks of
    const char *label;       // how the list names them: "5-8"
    const char *meaning;     // lines after the first are indented under it
};

const std::vector<ExitStatus> &exitStatuses();

// "Exit status:" and a line (or more) for each row.
std::string exitStatusHelp();

}  // namespace tools
