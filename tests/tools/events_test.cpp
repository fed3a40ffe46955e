// corvane-cli flash --events as a script reads it, and the processes the
// tool starts for a gang and for the station, as strace sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_flash.h"
#include "emulated_controllers.h"
#include "emulator_process.h"
#include "tool_process.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ToolProcess;

class Events : public EmulatedControllers {
protected:
    // Runs one of the checkers beside this file on a file holding text;
    // "" when it finds nothing wrong, else what it found.
    std::string check(const char *checker, const std::string &text, const std::string &argument) const {
        const std::string path = bus.file(std::string(checker) + ".input");
        testsupport::writeFile(path, testsupport::Bytes(text.begin(), text.end()));
        auto r = testsupport::runTool("/usr/bin/python3",
                                      {std::string(CORVANE_TOOLS_TESTS_DIR) + "/" + checker, path, argument});
        return r.status == 0 ? "" : r.err + r.out;
    }
};

// Four at once, one of which stalls mid-program, and one alone: every line is
// JSON, each controller's percents only go up within a stage, each has one
// result line, its last, and the final document agrees with them.
TEST_F(Events, EachControllerHasItsEventsAndOneResultTheDocumentAgreesWith) {
    const struct {
        const char *what;
        int controllers;
        int stalling;  // the index of the one that stalls, or -1
        int status;
    } cases[] = {
        {"a gang of four, one stalling mid-program", 4, 2, 6},
        {"one controller", 1, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<EmulatorProcess>> emulators;
        for (int i = 0; i < c.controllers; ++i) {
            const std::string name = "emu-" + std::to_string(i);
            std::vector<std::string> extra = {"--fast"};
            if (i == c.stalling) extra = {"--fast", "--fault", "stall@40"};
            std::remove(flashFile(name).c_str());
            emulators.push_back(plug(name, "SER-" + std::to_string(i), extra));
        }
        std::vector<std::string> args = {"flash", "--events", CORVANE_DEMO_MTP};
        if (c.controllers > 1) args.insert(args.begin() + 1, "--all");
        auto r = cli(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "") << "the stream and the document say it all";
        EXPECT_EQ(check("check_events.py", r.out, std::to_string(c.controllers)), "") << r.out;
        // What it holds: board 1 (the emulator's), no application yet.
        EXPECT_TRUE(has(untimed(r.out), "{\"event\":\"taken\",\"where\":\"" + socket("emu-0") +
                                            "\",\"serial\":\"SER-0\",\"board\":1,\"version\":null}\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "\"serial\":\"SER-0\",\"stage\":\"verify\",\"percent\":100}\n")) << r.out;
        if (c.stalling >= 0) {
            const std::string stalled = "{\"event\":\"result\",\"where\":\"" + socket("emu-2") +
                                        "\",\"serial\":\"SER-2\",\"ok\":false,\"status\":6,\"stage\":\"program\","
                                        "\"reason\":\"timeout\",\"error\":\"device stopped answering";
            EXPECT_TRUE(has(untimed(r.out), stalled)) << r.out;
            EXPECT_TRUE(has(r.out, "\"reason_code\":6}\n")) << "the kind as a number too\n" << r.out;
            EXPECT_FALSE(holdsDemo("emu-2"));
        }
        for (int i = 0; i < c.controllers; ++i) {
            if (i == c.stalling) continue;
            EXPECT_TRUE(holdsDemo("emu-" + std::to_string(i))) << i;
        }
    }
}

// A worker killed mid-flash still has its one result line, written by the
// tool from the last event the worker sent.
TEST_F(Events, AWorkerThatDiesStillHasItsResultLine) {
    auto a = plug("emu-0", "SER-0", {});  // at a real controller's pace: both under way at the kill
    auto b = plug("emu-1", "SER-1", {});
    ToolProcess flashing(CORVANE_CLI_PATH, {"flash", "--all", "--isolate", "--events", CORVANE_DEMO_MTP});
    ASSERT_TRUE(flashing.awaitOutput("\"serial\":\"SER-0\",\"stage\":\"program\"}"));
    const auto workers = testsupport::childrenOf(flashing.pid());
    ASSERT_EQ(workers.size(), 2u);
    ::kill(std::min(workers[0], workers[1]), SIGKILL);  // the first started, SER-0's
    auto r = flashing.finish();
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(check("check_events.py", r.out, "2"), "") << r.out;
    EXPECT_TRUE(has(r.out,
                    "\"serial\":\"SER-0\",\"ok\":false,\"status\":6,\"stage\":\"program\",\"reason\":\"system\","
                    "\"error\":\"the worker process was killed (Killed) during program: the controller is "
                    "erased and partly programmed: flash it again\",\"reason_code\":17}"))
        << r.out;
}

// The station's controllers each have their events and one result, in the
// order they come, and its summary is last; their lines go to the log alone.
TEST_F(Events, TheStationStreamsEachControllerAndLogsItsLines) {
    const std::string log = bus.file("station.log");
    ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", "--events", "--log", log, CORVANE_DEMO_MTP});
    auto a = plug("emu-a", "SER-A");
    auto b = plug("emu-b", "SER-B", {"--fast", "--fault", "erase-fail@3"});
    ASSERT_TRUE(station.awaitOutputCount("\"event\":\"result\"", 2));
    station.signal(SIGTERM);
    auto r = station.finish();
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(check("check_events.py", r.out, "2"), "") << r.out;
    EXPECT_TRUE(has(r.out, "\"serial\":\"SER-B\",\"ok\":false,\"status\":5,\"stage\":\"erase\",\"reason\":\"refused\""))
        << r.out;
    const std::string lines = controllerLines(testsupport::readFile(log));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_TRUE(has(lines, "\"serial\":\"SER-A\",\"result\":\"flashed\"")) << lines;
    EXPECT_TRUE(has(lines, "\"serial\":\"SER-B\",\"result\":\"failed\"")) << lines;
}

// Under strace -f, every process corvane-cli starts, for a gang and for the
// station (its watch and its workers), calls execve: none runs the library
// as a forked copy of its parent.
TEST_F(Events, EveryProcessTheToolStartsIsExecd) {
    if (std::string(CORVANE_STRACE).empty()) GTEST_SKIP() << "strace is not installed";
    const std::string trace = bus.file("trace");
    const std::vector<std::string> strace = {"-f", "-qq", "-o", trace, "-e", "trace=execve,fork,vfork,clone,clone3"};
    {
        SCOPED_TRACE("flash --all --isolate over four");
        std::vector<std::unique_ptr<EmulatorProcess>> emulators;
        for (const char *name : {"emu-0", "emu-1", "emu-2", "emu-3"}) emulators.push_back(plug(name, name));
        auto args = strace;
        args.insert(args.end(), {CORVANE_CLI_PATH, "flash", "--all", "--isolate", "--quiet", CORVANE_DEMO_MTP});
        auto r = testsupport::runTool(CORVANE_STRACE, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto log = testsupport::readFile(trace);
        EXPECT_EQ(check("check_exec.py", std::string(log.begin(), log.end()), "4"), "");
    }
    {
        SCOPED_TRACE("the station");
        const std::string pidFile = bus.file("station.pid");
        auto args = strace;
        args.insert(args.end(), {"/bin/sh", "-c", "echo $$ >\"$0\"; exec \"$@\"", pidFile, CORVANE_CLI_PATH, "flash",
                                 "--each", CORVANE_DEMO_MTP});
        ToolProcess station(CORVANE_STRACE, args);
        auto a = plug("emu-s", "SER-S");
        ASSERT_TRUE(station.awaitOutput("\tflashed\t"));
        std::ifstream in(pidFile);
        pid_t pid = 0;
        ASSERT_TRUE(in >> pid);
        ::kill(pid, SIGTERM);
        auto r = station.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        const auto log = testsupport::readFile(trace);
        // The shell's exec of the station, its watch and its worker.
        EXPECT_EQ(check("check_exec.py", std::string(log.begin(), log.end()), "2"), "");
    }
}

}  // namespace
