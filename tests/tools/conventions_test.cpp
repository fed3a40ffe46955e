// What users of other flashing tools expect of all three programs: help and
// version on stdout with status 0 (help within 80 columns), usage errors on
// stderr with status 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "emulator_process.h"
#include "tool_process.h"
#include "tools/run/exit_status.h"

namespace {

using testsupport::runTool;

const char *const kPrograms[] = {CORVANE_CLI_PATH, CORVANE_MTP_PATH, CORVANE_EMULATOR_PATH};

std::string nameOf(const std::string &path) { return std::filesystem::path(path).filename().string(); }

// Characters of UTF-8 text (its bytes less the continuation bytes).
std::size_t columns(const std::string &text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(ToolConventions, HelpAndVersionGoToStdoutWithStatusZero) {
    testsupport::PrivateBus bus;
    for (std::string program : kPrograms) {
        for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"}, {"-h"}}) {
            auto r = runTool(program, args);
            EXPECT_EQ(r.status, 0) << program << " " << args[0];
            EXPECT_EQ(r.out.rfind("Usage: " + nameOf(program) + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--version"), std::string::npos);
            EXPECT_EQ(r.err, "");
            // It fits a terminal of 80 columns (and help2man's page).
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);)
                EXPECT_LE(columns(line), 80u) << nameOf(program) << ": " << line;
        }
        for (const char *flag : {"--version", "-V"}) {
            auto r = runTool(program, {flag});
            EXPECT_EQ(r.status, 0) << program;
            EXPECT_EQ(r.out, nameOf(program) + " (corvane) " CORVANE_VERSION "\n");
        }
    }
    // Help is help wherever it stands.
    auto r = runTool(CORVANE_CLI_PATH, {"flash", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: corvane-cli ", 0), 0u);
}

TEST(ToolConventions, UsageErrorsNameWhatWasWrongOnStderr) {
    testsupport::PrivateBus bus;
    const struct {
        const char *program;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {CORVANE_CLI_PATH, {"--bogus"}, "unknown option --bogus"},
        {CORVANE_CLI_PATH, {}, "no command"},
        {CORVANE_CLI_PATH, {"frobnicate"}, "unknown command frobnicate"},
        {CORVANE_CLI_PATH, {"flash"}, "flash takes one FILE"},
        {CORVANE_CLI_PATH, {"info", "--serial"}, "--serial needs a value"},
        {CORVANE_CLI_PATH, {"info", "--wait=soon"}, "--wait=soon"},
        {CORVANE_CLI_PATH, {"info", "--wait=99999999999"}, "--wait=99999999999: out of range"},
        {CORVANE_CLI_PATH, {"info", "--wait=2147484"}, "--wait=2147484: out of range (at most 2147483 seconds"},
        {CORVANE_CLI_PATH, {"info", "--serial="}, "--serial is empty"},
        {CORVANE_CLI_PATH, {"info", "-s", "A", "-s", "B"}, "info shows one controller"},
        {CORVANE_CLI_PATH, {"flash", "--all", "-s", "A", "x.mtp"}, "not both"},
        {CORVANE_CLI_PATH, {"list", "--all"}, "--all"},
        {CORVANE_MTP_PATH, {"-x"}, "unknown option -x"},
        {CORVANE_MTP_PATH, {"pack", "in.bin"}, "needs -o"},
        {CORVANE_MTP_PATH, {"info", "a.mtp", "b.mtp"}, "info takes one FILE.mtp"},
        {CORVANE_EMULATOR_PATH, {"stray"}, "unexpected argument stray"},
    };
    for (const auto &c : cases) {
        auto r = runTool(c.program, c.args);
        EXPECT_EQ(r.status, 2) << nameOf(c.program) << " " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(nameOf(c.program) + ": ", 0), 0u) << "no stray blank line first: " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The hint runs where the program was run from (the emulator is off PATH).
        EXPECT_NE(r.err.find("Try '" + std::string(c.program) + " --help'"), std::string::npos) << r.err;
    }
}

TEST(ToolConventions, DoubleDashEndsTheOptions) {
    auto r = runTool(CORVANE_MTP_PATH, {"info", "--", "--help"});
    EXPECT_EQ(r.status, 1) << "taken as a file name, not as a request for help";
    EXPECT_NE(r.err.find("--help: cannot open"), std::string::npos) << r.err;
}

// The statuses a text speaks of: each number, "5-8" as 5, 6, 7 and 8.
std::set<int> statusesIn(const std::string &text) {
    std::set<int> found;
    const std::regex number(R"((\d+)(?:-(\d+))?)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
        const int first = std::stoi((*it)[1]), last = (*it)[2].matched ? std::stoi((*it)[2]) : first;
        for (int n = first; n <= last; ++n) found.insert(n);
    }
    return found;
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// corvane-cli's exit statuses come from one table: --help's list is made
// from it, the manual page from --help, and docs/command-line.md's table must speak of
// the same statuses, no more, no fewer.
TEST(ToolConventions, TheExitStatusesAreTheTablesEverywhere) {
    std::set<int> table;
    for (const auto &row : tools::exitStatuses()) table.insert(row.codes.begin(), row.codes.end());
    for (const auto &row : tools::exitStatuses())
        EXPECT_EQ(statusesIn(std::string(row.label) + " " + row.meaning),
                  std::set<int>(row.codes.begin(), row.codes.end()))
            << "the row says what its codes are: " << row.label;

    const auto help = runTool(CORVANE_CLI_PATH, {"--help"}).out;
    EXPECT_NE(help.find(tools::exitStatusHelp()), std::string::npos) << help;

    // The corvane-cli column of the command line's page: the statuses of the rows it fills.
    std::istringstream readme(fileText(CORVANE_SOURCE_DIR "/docs/command-line.md"));
    std::set<int> documented;
    bool inTable = false;
    for (std::string line; std::getline(readme, line);) {
        if (line == "| status | corvane-cli | corvane-mtp |") inTable = true;
        else if (inTable && line.rfind("|", 0) != 0) break;
        else if (inTable && line.rfind("|---", 0) != 0) {
            std::vector<std::string> cells;
            std::istringstream row(line.substr(1));
            for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
            if (cells.size() >= 2 && cells[1].find_first_not_of(' ') != std::string::npos) {
                const auto codes = statusesIn(cells[0]);
                documented.insert(codes.begin(), codes.end());
            }
        }
    }
    EXPECT_EQ(documented, table) << "docs/command-line.md's table of exit statuses";

    // The manual page's section, its roff marks left out.
    const std::string page = fileText(CORVANE_MAN_DIR "/corvane-cli.1");
    const auto from = page.find(".SH \"EXIT STATUS\""), to = page.find("\n.SH", from + 1);
    ASSERT_NE(from, std::string::npos) << page;
    std::istringstream section(page.substr(from, to - from));
    std::string text;
    for (std::string line; std::getline(section, line);)
        if (line.rfind(".", 0) != 0) text += std::regex_replace(line, std::regex(R"(\\-)"), "-") + "\n";
    EXPECT_EQ(statusesIn(text), table) << text;
}

}  // namespace
