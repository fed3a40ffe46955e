// corvane-cli run as a user runs it, against emulated controllers plugged
// onto a private bus: choosing among several, flashing several at once,
// waiting for one, JSON for scripts, and stopping cleanly on a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <memory>
#include <tuple>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device_flash.h"
#include "emulated_controllers.h"
#include "emulator_process.h"
#include "ispdll.h"
#include "posix/io.h"
#include "tool_process.h"

namespace {

using testsupport::childrenOf;
using testsupport::EmulatorProcess;
using testsupport::Streams;
using testsupport::ToolProcess;
using testsupport::ToolResult;

std::string hexOf(const std::string &bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Streams set up as a shell would: `2>&1`, `>FILE`, `>&-`, `2>&-`.
Streams bothInOnePipe() {
    Streams s;
    s.stderrToStdout = true;
    return s;
}
Streams stdoutTo(const std::string &file) {
    Streams s;
    s.stdoutFile = file;
    return s;
}
Streams closing(bool stdoutToo) {
    Streams s;
    s.closeStderr = true;
    s.closeStdout = stdoutToo;
    return s;
}
Streams stdoutClosed() {
    Streams s;
    s.closeStdout = true;
    return s;
}

// The number in an emulator's "unplugged NAME after N reports" line.
int reportsAtUnplug(EmulatorProcess &emulator) {
    std::string line;
    if (!emulator.awaitLine("unplugged", 20000, &line)) return -1;
    int reports = -1;
    std::sscanf(line.c_str() + line.rfind("after "), "after %d", &reports);
    return reports;
}

class Cli : public EmulatedControllers {
protected:
    void TearDown() override { isp_reset(); }
};

TEST_F(Cli, ListsEveryControllerInOrderAndChoosesOnlyWhenTold) {
    auto a = plug("emu-1000", "SER-A");
    auto b = plug("emu-999", "SER-B");

    auto list = cli({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, socket("emu-999") + ": serial SER-B, bootloader 1, verified application no, emulated\n" +
                            socket("emu-1000") + ": serial SER-A, bootloader 1, verified application no, emulated\n");

    // No choice among two: refused, with the candidates, and nothing written.
    for (const auto &args : {std::vector<std::string>{"info"}, {"flash", CORVANE_DEMO_MTP}}) {
        auto r = cli(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_TRUE(has(r.err, "2 controllers attached")) << r.err;
        EXPECT_TRUE(has(r.err, "serial SER-A") && has(r.err, "serial SER-B")) << r.err;
    }
    EXPECT_FALSE(holdsDemo("emu-999"));
    EXPECT_FALSE(holdsDemo("emu-1000"));

    auto bySerial = cli({"info", "--serial", "SER-A"});
    EXPECT_EQ(bySerial.status, 0) << bySerial.err;
    EXPECT_TRUE(has(bySerial.out, "controller SER-A at " + socket("emu-1000"))) << bySerial.out;
    auto byPath = cli({"info", "--path", socket("emu-999")});
    EXPECT_TRUE(has(byPath.out, "controller SER-B at " + socket("emu-999"))) << byPath.out;
    auto unknown = cli({"info", "--serial", "SER-Z"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_TRUE(has(unknown.err, "no controller SER-Z")) << unknown.err;

    auto flashed = cli({"flash", "-s", "SER-A", CORVANE_DEMO_MTP});
    EXPECT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_TRUE(has(flashed.err, "flashing SER-A at " + socket("emu-1000"))) << "the choice is always shown";
    EXPECT_TRUE(holdsDemo("emu-1000"));
    EXPECT_FALSE(holdsDemo("emu-999"));
    // A flashed controller leaves its bootloader: the last line says so, lest
    // its absence from the next list read as a failure.
    EXPECT_TRUE(has(flashed.out, "started its new program\n")) << flashed.out;
}

// Nothing attached: an empty list is an answer (status 0), said on stderr
// with what to do next; a command that needs a controller says the same.
TEST_F(Cli, NothingAttachedSaysWhatToDoNext) {
    auto list = cli({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "");
    EXPECT_TRUE(has(list.err, "corvane-cli: no controller found\n")) << list.err;
    for (const char *step : {"bootloader mode", "--wait", "70-tessaro-bootloader.rules"})
        EXPECT_TRUE(has(list.err, step)) << step << " missing from\n" << list.err;
    // The rule is named where it is: an installed one by its path, else where
    // it comes from, never a folder that does not hold it.
    std::string installed;
    for (const char *dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"})
        if (installed.empty() && ::access((std::string(dir) + "/70-tessaro-bootloader.rules").c_str(), F_OK) == 0)
            installed = dir;
    if (installed.empty()) {
        EXPECT_TRUE(has(list.err, "not installed")) << list.err;
        EXPECT_TRUE(has(list.err, "packaging/70-tessaro-bootloader.rules")) << list.err;
        EXPECT_FALSE(has(list.err, "/lib/udev/rules.d")) << list.err;
    } else {
        EXPECT_TRUE(has(list.err, "installed as\n  " + installed + "/70-tessaro-bootloader.rules")) << list.err;
    }

    auto json = cli({"list", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"ok\":true,\"controllers\":[]}\n");
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(cli({"list", "-q"}).err, "");

    auto info = cli({"info"});
    EXPECT_EQ(info.status, 3);
    EXPECT_TRUE(has(info.err, "no controller attached") && has(info.err, "--wait")) << info.err;
}

// Out of descriptors (`ulimit -n`), the tools cannot look at the bus: that
// is a failure of the system, named, never "no controller attached" for one
// that is there, nor a station that waits on a watch that cannot look.
TEST_F(Cli, OutOfDescriptorsIsNamedNotTakenForNoController) {
    auto a = plug("emu-1", "SER-A");
    const struct {
        const char *limit;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"5", {"info", "--json"}, "\"reason\":\"system\",\"error\":\"cannot look for controllers: virtual bus: "},
        {"5", {"list", "--json"}, "\"reason\":\"system\",\"error\":\"cannot look for controllers: virtual bus: "},
        {"5", {"info"}, "corvane-cli: connect failed: cannot look for controllers: virtual bus: "},
        // The station holds its run's sealed image before it watches: one
        // descriptor more than a look needs. Its history would hold three
        // more, and their lack would stop it first: it keeps none here.
        {"7",
         {"flash", "--each", "--no-record", CORVANE_DEMO_MTP},
         "watching for controllers: isp_wait_device_change: cannot look"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("ulimit -n ") + c.limit + "; corvane-cli " + c.args[0]);
        // Descriptors a test runner leaves open are closed first: the limit
        // then counts from 3 wherever the test runs.
        const std::string script =
            std::string("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n ") + c.limit + " && exec \"$0\" \"$@\"";
        std::vector<std::string> args = {"-c", script, CORVANE_CLI_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::runTool("/bin/sh", args);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, "Too many open files")) << r.out << r.err;
        EXPECT_FALSE(has(r.out + r.err, "no-device") || has(r.out + r.err, "no controller")) << r.out << r.err;
    }
    EXPECT_FALSE(holdsDemo("emu-1"));
}

TEST_F(Cli, AControllerHeldByAnotherProgramIsListedWithTheProblem) {
    auto a = plug("emu-1", "SER-A");
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();  // this process holds it
    auto list = cli({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(has(list.out, socket("emu-1") + ": serial SER-A, emulated, problem: in use by another program (pid " +
                                  std::to_string(::getpid()) + ")"))
        << list.out;
    auto json = cli({"list", "--json"});
    EXPECT_TRUE(has(json.out,
                    "\"bootloader_version\":null,\"application_verified\":null,\"problem\":\"in use by "
                    "another program (pid"))
        << json.out;
}

// Three at once, one of which stalls mid-program: the others are flashed,
// each gets its summary, and the status is the failed stage's.
TEST_F(Cli, FlashesSeveralAtOnceAndOneFailureStopsNoOther) {
    auto a = plug("emu-1", "SER-A");
    auto b = plug("emu-2", "SER-B", {"--fast", "--fault", "stall@40"});
    auto c = plug("emu-3", "SER-C");
    auto r = cli({"flash", "--all", "--json", CORVANE_DEMO_MTP});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_TRUE(holdsDemo("emu-1"));
    EXPECT_TRUE(holdsDemo("emu-3"));
    EXPECT_FALSE(holdsDemo("emu-2"));
    EXPECT_TRUE(has(r.out, "{\"ok\":false,\"status\":6,\"file\":\"" CORVANE_DEMO_MTP "\",\"results\":[")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "\"serial\":\"SER-B\",\"emulated\":true,\"bootloader_version\":1,\"application_verified\":false,"
                    "\"problem\":null},\"ok\":false,\"status\":6,\"stage\":\"program\",\"reason\":\"timeout\","
                    "\"error\":\"device stopped answering"))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "\"serial\":\"SER-C\",\"emulated\":true,\"bootloader_version\":1,\"application_verified\":false,"
                    "\"problem\":null},\"ok\":true,\"status\":0,\"stage\":null,\"reason\":null,\"error\":null}"))
        << r.out;
}

TEST_F(Cli, SeveralSerialsChooseSeveralAndTextSummarisesEach) {
    auto a = plug("emu-1", "SER-A");
    auto b = plug("emu-2", "SER-B");
    auto c = plug("emu-3", "SER-C");
    auto r = cli({"flash", "-s", "SER-C", "-s", "SER-A", CORVANE_DEMO_MTP});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "SER-C at " + socket("emu-3") + ": flashed")) << r.out;
    EXPECT_TRUE(has(r.out, "SER-A at " + socket("emu-1") + ": flashed")) << r.out;
    EXPECT_TRUE(holdsDemo("emu-1") && holdsDemo("emu-3"));
    EXPECT_FALSE(holdsDemo("emu-2"));
}

TEST_F(Cli, WaitsForAControllerPluggedLater) {
    auto nothing = cli({"info", "--wait=1"});
    EXPECT_EQ(nothing.err, "corvane-cli: connect failed: no controller appeared within 1000 ms\n");

    testsupport::BusLooks looks(bus);
    ToolProcess waiting(CORVANE_CLI_PATH, {"info", "-v", "--wait=30", "--serial", "LATE"});
    ASSERT_TRUE(waiting.awaitOutput("waiting for LATE"));
    ASSERT_TRUE(looks.await());           // its first look: the watch is set, it waits
    auto early = plug("emu-1", "EARLY");  // not the one it waits for
    auto late = plug("emu-2", "LATE");
    auto r = waiting.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "controller LATE at " + socket("emu-2"))) << r.out;

    auto none = cli({"info", "--wait=1", "--serial", "NEVER"});
    EXPECT_EQ(none.status, 3);
    EXPECT_TRUE(has(none.err, "NEVER did not appear within 1000 ms")) << none.err;
    auto without = cli({"info", "--serial", "NEVER"});
    EXPECT_EQ(without.status, 3) << "without --wait it fails at once";
}

// A fixture of N: --expect waits, woken by each arrival, until all N are
// attached and flashes them together; fewer when --wait's time is up is a
// failure that writes nothing.
TEST_F(Cli, ExpectWaitsForEveryControllerOfTheFixture) {
    ToolProcess flashing(CORVANE_CLI_PATH, {"flash", "--all", "-v", "--wait=60", "--expect", "3", CORVANE_DEMO_MTP});
    ASSERT_TRUE(flashing.awaitOutput("0 of 3 controllers attached; waiting"));
    auto a = plug("emu-1", "SER-A");
    auto b = plug("emu-2", "SER-B");
    auto c = plug("emu-3", "SER-C");
    auto r = flashing.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *name : {"emu-1", "emu-2", "emu-3"}) EXPECT_TRUE(holdsDemo(name)) << name;

    // Flashed, they left their bootloaders: two fresh ones of the three.
    for (auto *e : {&a, &b, &c}) e->reset();
    std::remove(flashFile("emu-1").c_str());
    std::remove(flashFile("emu-2").c_str());
    a = plug("emu-1", "SER-A");
    b = plug("emu-2", "SER-B");
    auto fewer = cli({"flash", "--all", "--wait=1", "--expect", "3", CORVANE_DEMO_MTP});
    EXPECT_EQ(fewer.status, 3) << fewer.err;
    EXPECT_TRUE(has(fewer.err, "2 of the 3 controllers expected attached after 1 s")) << fewer.err;
    EXPECT_FALSE(holdsDemo("emu-1") || holdsDemo("emu-2")) << "nothing written";

    const struct {
        std::vector<std::string> args;
        const char *says;
    } wrong[] = {
        {{"flash", "--expect", "2", CORVANE_DEMO_MTP}, "--expect is for flash --all"},
        {{"flash", "--all", "--expect=0", CORVANE_DEMO_MTP}, "--expect=0: not a number of controllers from 1 to 64"},
        {{"flash", "--all", "--expect=many", CORVANE_DEMO_MTP}, "--expect=many: not a number"},
    };
    for (const auto &w : wrong) {
        auto u = cli(w.args);
        EXPECT_EQ(u.status, 2) << u.err;
        EXPECT_TRUE(has(u.err, w.says)) << u.err;
    }
}

TEST_F(Cli, ErrorsNameTheFileAndComeAsJsonWhenAsked) {
    auto a = plug("emu-1", "SER-A");
    auto fifo = bus.file("f.mtp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string file, says;
    } cases[] = {
        {bus.file("missing.mtp"), bus.file("missing.mtp") + ": cannot open: No such file or directory"},
        {fifo, fifo + ": is a FIFO, not a regular file"},
        {bus.root(), bus.root() + ": is a directory, not a regular file"},
    };
    for (const auto &c : cases) {
        auto text = testsupport::runTool(CORVANE_CLI_PATH, {"flash", c.file}, 10000);
        EXPECT_EQ(text.status, 4) << c.file;
        EXPECT_EQ(text.err, "corvane-cli: load failed: " + c.says + "\n");
        auto json = cli({"flash", "--json", c.file});
        EXPECT_EQ(json.out, "{\"ok\":false,\"file\":\"" + c.file +
                                "\",\"status\":4,\"stage\":\"load\",\"reason\":\"bad-file\",\"error\":\"" + c.says +
                                "\"}\n");
    }
    EXPECT_FALSE(holdsDemo("emu-1"));
}

// Stopped mid-program by a signal, the tool aborts, lets go, and exits
// 128 + the signal; the next flash of the same controller succeeds.
TEST_F(Cli, ASignalAbortsTheFlashAndTheNextOneWorks) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {  // SIGHUP: the terminal or ssh session closed
        SCOPED_TRACE(sig);
        auto emulator = plug("emu-1", "SER-A", {});  // at a real controller's pace
        ToolProcess flashing(CORVANE_CLI_PATH, {"flash", CORVANE_DEMO_MTP});
        ASSERT_TRUE(flashing.awaitOutput("erase: done")) << "the program stage has begun";
        flashing.signal(sig);
        auto stopped = flashing.finish();
        EXPECT_EQ(stopped.signal, 0) << "it ended by itself, after aborting";
        EXPECT_EQ(stopped.status, 128 + sig) << stopped.err;
        EXPECT_TRUE(has(stopped.err, "program failed: interrupted")) << stopped.err;

        auto next = cli({"flash", CORVANE_DEMO_MTP});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(holdsDemo("emu-1"));
        EXPECT_TRUE(emulator->awaitExit()) << "the user program was started";
        std::remove(flashFile("emu-1").c_str());
    }
}

// In --json the document says so: the flash was cancelled.
TEST_F(Cli, ASignalEndsAJsonFlashWithTheReasonCancelled) {
    auto emulator = plug("emu-1", "SER-A", {});  // at a real controller's pace
    isp::posix::UniqueFd changes(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(changes.get(), flashFile("emu-1").c_str(), IN_MODIFY), 0);
    ToolProcess flashing(CORVANE_CLI_PATH, {"flash", "--json", CORVANE_DEMO_MTP});
    pollfd written{changes.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&written, 1, 20000), 1) << "the erase writes the flash";
    flashing.signal(SIGTERM);
    auto stopped = flashing.finish();
    EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
    EXPECT_TRUE(has(stopped.out, "\"status\":143,\"stage\":\"erase\",\"reason\":\"cancelled\",\"error\":\"interrupted"))
        << stopped.out;
}

// The same when several are flashed at once: every worker is told, every
// controller let go, and each can be flashed again at once.
TEST_F(Cli, ASignalStopsEveryWorkerOfAGang) {
    std::vector<std::unique_ptr<EmulatorProcess>> emulators;
    for (const char *name : {"emu-1", "emu-2", "emu-3"}) emulators.push_back(plug(name, name, {}));
    ToolProcess flashing(CORVANE_CLI_PATH, {"flash", "--all", CORVANE_DEMO_MTP});
    ASSERT_TRUE(flashing.awaitOutput("erase done"));
    flashing.signal(SIGTERM);
    auto stopped = flashing.finish();
    EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
    for (const char *name : {"emu-1", "emu-2", "emu-3"})
        EXPECT_TRUE(has(stopped.err, std::string(name) + " at " + socket(name) + ": ")) << stopped.err;
    EXPECT_TRUE(has(stopped.err, "interrupted")) << stopped.err;

    auto next = cli({"flash", "--all", "--quiet", CORVANE_DEMO_MTP});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out + next.err, "") << "quiet";
    for (const char *name : {"emu-1", "emu-2", "emu-3"}) EXPECT_TRUE(holdsDemo(name)) << name;
}

// A reader that goes away mid-flash (`flash 2>&1 | head -1`, a closed ssh
// pipe) is a stop signal like SIGINT: the stage is aborted, the controller
// let go, and the status (141, 128 + SIGPIPE) says so; the tool does not die
// of SIGPIPE, leaving the controller half-written.
TEST_F(Cli, AReaderThatGoesAwayMidFlashAbortsItCleanly) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        Streams streams;
    } cases[] = {
        {"one controller, 2>&1 | head -1", {"flash", CORVANE_DEMO_MTP}, bothInOnePipe()},
        {"a gang, 2>&1 | head -1", {"flash", "--all", CORVANE_DEMO_MTP}, bothInOnePipe()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto a = plug("emu-1", "SER-A", {});  // at a real controller's pace: the flash lasts
        auto b = plug("emu-2", "SER-B", {});
        auto args = c.args;
        if (args.size() == 2) args.insert(args.begin() + 1, {"-s", "SER-A"});
        ToolProcess flashing(CORVANE_CLI_PATH, args, c.streams);
        ASSERT_TRUE(flashing.awaitOutput("flashing SER-A"));
        flashing.closePipes();
        auto stopped = flashing.finish();
        EXPECT_EQ(stopped.signal, 0) << "killed by a signal, the controller abandoned";
        EXPECT_EQ(stopped.status, 128 + SIGPIPE);
        EXPECT_FALSE(holdsDemo("emu-1"));
        EXPECT_TRUE(a->plugged());

        auto list = cli({"list"});
        EXPECT_FALSE(has(list.out, "problem")) << "let go: " << list.out;
        auto next = cli({"flash", "--all", CORVANE_DEMO_MTP});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(holdsDemo("emu-1") && holdsDemo("emu-2"));
        a->awaitExit();
        b->awaitExit();
        std::remove(flashFile("emu-1").c_str());
        std::remove(flashFile("emu-2").c_str());
    }
}

// What a tool prints on stdout is its answer: one that could not be written
// is no success, and says so on stderr. A stdout closed before the tool
// began is no error while nothing is written to it.
TEST_F(Cli, AnAnswerThatCannotBeWrittenIsNoSuccess) {
    auto a = plug("emu-1", "SER-A");
    const Streams full = stdoutTo("/dev/full"), closed = stdoutClosed();
    const struct {
        const char *program;
        std::vector<std::string> args;
        Streams streams;
        const char *says;  // nullptr: success, nothing on stderr
    } cases[] = {
        {CORVANE_CLI_PATH, {"list"}, full, "write error: No space left on device"},
        {CORVANE_CLI_PATH, {"list", "--json"}, full, "write error: No space left on device"},
        {CORVANE_CLI_PATH, {"info", "--json"}, full, "write error: No space left on device"},
        {CORVANE_CLI_PATH, {"--help"}, full, "write error: No space left on device"},
        {CORVANE_CLI_PATH, {"--json", "--bogus"}, full, "write error: No space left on device"},
        {CORVANE_MTP_PATH, {"info", "--json", CORVANE_DEMO_MTP}, full, "write error: No space left on device"},
        {CORVANE_MTP_PATH, {"--version"}, full, "write error: No space left on device"},
        {CORVANE_CLI_PATH, {"list"}, closed, "write error: Bad file descriptor"},
        {CORVANE_MTP_PATH, {"info", CORVANE_DEMO_MTP}, closed, "write error: Bad file descriptor"},
        {CORVANE_MTP_PATH, {"info", "-q", CORVANE_DEMO_MTP}, closed, nullptr},
        {CORVANE_CLI_PATH, {"info", "-q", "--serial", "SER-A"}, full, "write error"},
    };
    for (const auto &c : cases) {
        auto r = testsupport::runTool(c.program, c.args, c.streams);
        SCOPED_TRACE(c.args[0]);
        if (c.says) {
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(has(r.err, c.says)) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
    }
}

// The emulator's lines go out as they happen: a reader that went away
// (`corvane-emulator | head -1`) is named at its end, once, with that reason.
TEST_F(Cli, AnOutputThatFailedEarlierIsNamedWithItsOwnReason) {
    ToolProcess emulator(CORVANE_EMULATOR_PATH, {"--fast", "--name", "emu-h", "--flash", flashFile("emu-h")});
    ASSERT_TRUE(emulator.awaitOutput("plugged emu-h"));
    emulator.closeOutput();
    emulator.signal(SIGTERM);  // its "unplugged" line meets the reader gone
    auto r = emulator.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corvane-emulator: write error: Broken pipe\n");
}

// A line on stderr goes out in one write, however long: stdio writes an
// unbuffered stream's longer lines in pieces (128 bytes on Debian 13), and
// a line of the station's watch or workers, which share its stderr, could
// land between them. The station's first line, with a long file name, is
// caught in its write (stderr full from the start) and read back whole.
TEST_F(Cli, ALongLineOnStderrIsOneWrite) {
    const std::string file = bus.file(std::string(150, 'f') + ".mtp");
    testsupport::writeFile(file, testsupport::readFile(CORVANE_DEMO_MTP));
    Streams stalled;
    stalled.stderrStalled = true;
    ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", file}, stalled);
    const std::string held = station.awaitStderrHeld();
    EXPECT_EQ(held.rfind("corvane-cli: " + file + ": ", 0), 0u) << held;
    EXPECT_GT(held.size(), 128u);
    EXPECT_EQ(held.find('\n'), held.size() - 1) << held;
}

// Started with stdout or stderr closed, the tool must not let the next
// descriptor it opens take that number: its text would go there, and the
// device's socket (or a hidraw node, or its lock) would get progress lines
// as reports. The controller gets exactly the reports of a clean flash.
TEST_F(Cli, AClosedStandardStreamSendsNothingToTheController) {
    auto reference = plug("emu-0", "REF");
    ASSERT_EQ(cli({"flash", CORVANE_DEMO_MTP}).status, 0);
    const int clean = reportsAtUnplug(*reference);
    ASSERT_GT(clean, 0);
    for (const Streams &streams : {closing(false), closing(true)}) {
        auto a = plug("emu-1", "SER-A");
        auto r = testsupport::runTool(CORVANE_CLI_PATH, {"flash", CORVANE_DEMO_MTP}, streams);
        // A clean flash takes one report more or less, as the host's last one
        // meets the device's start; a progress line sent as a report is
        // three more at least.
        EXPECT_LE(std::abs(reportsAtUnplug(*a) - clean), 1) << "text went to the controller";
        EXPECT_TRUE(holdsDemo("emu-1"));
        std::remove(flashFile("emu-1").c_str());
        EXPECT_EQ(r.status, streams.closeStdout ? 1 : 0) << "the summary line could not be written";
    }
}

// Whatever bytes a serial, a socket's name or a file name holds, --json
// prints documents that a JSON parser accepts: text that is not UTF-8 gets
// U+FFFD, and its bytes in hex beside it, to choose the controller again.
TEST_F(Cli, JsonIsJsonWhateverTheBytes) {
    const struct {
        std::string serial, hex;  // hex: "" when the serial is valid UTF-8 and needs none
    } serials[] = {
        {"SN\xff\xfe", "534efffe"},
        {"caf\xe9", "636166e9"},           // Latin-1
        {"\xed\xa0\x80X", "eda08058"},     // a UTF-16 surrogate
        {"\xc0\xaf", "c0af"},              // an overlong '/'
        {"\xf4\x90\x80\x80", "f4908080"},  // past U+10FFFF
        {"\xe2\x82", "e282"},              // cut short
        {"EMU-\xc3\xa9 \"q\" \\", ""},     // valid, with quotes and a backslash
    };
    const std::string fileName = bus.file("caf\xe9-\xff.mtp");
    std::vector<std::string> documents;
    for (std::size_t i = 0; i < std::size(serials); ++i) {
        const std::string name = "emu-" + std::to_string(i) + (i == 0 ? "\xfe" : "");
        auto emulator = plug(name, serials[i].serial);
        auto list = cli({"list", "--json"});
        EXPECT_EQ(list.status, 0);
        documents.push_back(list.out);
        if (!serials[i].hex.empty())
            EXPECT_TRUE(has(list.out, "\"serial_hex\":\"" + serials[i].hex + "\"")) << list.out;
        else {
            EXPECT_FALSE(has(list.out, "serial_hex")) << list.out;
            EXPECT_TRUE(has(list.out, "\"serial\":\"EMU-\xc3\xa9 \\\"q\\\" \\\\\""))
                << "valid UTF-8 kept: " << list.out;
        }
        auto info = cli({"info", "--json", "--serial", serials[i].serial});  // the raw bytes choose it
        EXPECT_EQ(info.status, 0) << info.out;
        documents.push_back(info.out);
        if (i == 0) {
            EXPECT_TRUE(has(list.out, "\"where_hex\":\"" + hexOf(socket(name)) + "\"")) << list.out;
            auto missing = cli({"flash", "--json", "--serial", serials[i].serial, fileName});
            EXPECT_EQ(missing.status, 4) << "no such file yet";
            EXPECT_TRUE(has(missing.out, "\"file_hex\":\"" + hexOf(fileName) + "\"")) << missing.out;
            documents.push_back(missing.out);
        }
        auto flash = cli({"flash", "--json", "--serial", serials[i].serial, CORVANE_DEMO_MTP});
        EXPECT_EQ(flash.status, 0) << flash.out;
        documents.push_back(flash.out);
    }
    testsupport::writeFile(fileName, testsupport::readFile(CORVANE_DEMO_MTP));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"info", "--json", fileName},
                                                 {"info", "--json", bus.file("\xff")},
                                                 {"--json", "pack", fileName}}) {
        documents.push_back(testsupport::runTool(CORVANE_MTP_PATH, args).out);
    }
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--json", "--wait=\xff", "info"},
                                                 {"--json", "--bogus\xfe", "list"},
                                                 {"--bogus", "--json", "list"},
                                                 {"--json", "flash"},
                                                 {"--json", "frobnicate\xe9"}}) {
        auto r = cli(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.err, "") << "under --json the error is the document";
        documents.push_back(r.out);
    }

    for (const auto &document : documents) {
        EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 1) << "one document, one line: " << document;
        const std::string path = bus.file("document.json");
        testsupport::writeFile(path, testsupport::Bytes(document.begin(), document.end()));
        auto parsed = testsupport::runTool("/usr/bin/python3",
                                           {"-c", "import json,sys; json.load(open(sys.argv[1], 'rb'))", path});
        EXPECT_EQ(parsed.status, 0) << document << parsed.err;
    }
}

// A worker that dies mid-flash is reported with the last stage it reached
// and what that leaves on the controller, not as a failure to connect; the
// other controllers are flashed all the same.
TEST_F(Cli, AWorkerThatDiesIsReportedWithTheStageItReached) {
    auto a = plug("emu-1", "SER-A", {});  // at a real controller's pace
    auto b = plug("emu-2", "SER-B", {});
    ToolProcess flashing(CORVANE_CLI_PATH, {"flash", "--isolate", "-s", "SER-A", "-s", "SER-B", CORVANE_DEMO_MTP});
    ASSERT_TRUE(flashing.awaitOutput("SER-A at " + socket("emu-1") + ": erase done"));
    const auto workers = childrenOf(flashing.pid());
    ASSERT_EQ(workers.size(), 2u);
    // The first worker is SER-A's.
    ::kill(std::min(workers[0], workers[1]), SIGKILL);
    auto r = flashing.finish();
    EXPECT_TRUE(r.status == 5 || r.status == 6) << r.status << " " << r.err;
    EXPECT_FALSE(has(r.err, "connect failed")) << r.err;
    EXPECT_TRUE(has(r.err, "SER-A at " + socket("emu-1") + ": ")) << r.err;
    EXPECT_TRUE(has(r.err, "the worker process was killed (Killed)")) << r.err;
    EXPECT_TRUE(has(r.err, "erased")) << r.err;
    EXPECT_TRUE(has(r.err, "flash it again")) << r.err;
    EXPECT_TRUE(has(r.out, "SER-B at " + socket("emu-2") + ": flashed")) << r.out;
    EXPECT_TRUE(holdsDemo("emu-2"));

    auto again = cli({"flash", "-s", "SER-A", CORVANE_DEMO_MTP});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(holdsDemo("emu-1"));
}

// Killed outright, the tool cannot tell its workers, nor the station its
// watch: each sees it go (the kernel sends it SIGTERM), a worker aborts and
// lets go of its controller, and none stays behind; the controllers can be
// flashed again at once.
TEST_F(Cli, NothingItStartedOutlivesAToolKilledOutright) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::size_t children;
    } cases[] = {
        {"a gang", {"flash", "--all", "--isolate", CORVANE_DEMO_MTP}, 2},
        {"the station", {"flash", "--each", "-v", CORVANE_DEMO_MTP}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto a = plug("emu-1", "SER-A", {});  // at a real controller's pace: under way at the kill
        auto b = plug("emu-2", "SER-B", {});
        ToolProcess flashing(CORVANE_CLI_PATH, c.args);
        // Each controller held still once erased, so that neither can
        // finish before the kill, however slowly the other's flash began.
        for (const auto &[serial, at, emulator] :
             {std::tuple{"SER-A", "emu-1", a.get()}, {"SER-B", "emu-2", b.get()}}) {
            ASSERT_TRUE(flashing.awaitOutput(std::string(serial) + " at " + socket(at) + ": erase done"));
            emulator->signal(SIGSTOP);
        }
        const auto children = childrenOf(flashing.pid());
        ASSERT_EQ(children.size(), c.children);
        std::vector<isp::posix::UniqueFd> ends;
        for (pid_t child : children) ends.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        flashing.signal(SIGKILL);
        EXPECT_EQ(flashing.finish().signal, SIGKILL);
        for (const auto &end : ends) {
            ASSERT_TRUE(end);
            pollfd gone{end.get(), POLLIN, 0};
            EXPECT_EQ(::poll(&gone, 1, 20000), 1) << "a process it started is still there";
        }
        a->signal(SIGCONT);
        b->signal(SIGCONT);
        EXPECT_FALSE(holdsDemo("emu-1") || holdsDemo("emu-2")) << "aborted, not finished unattended";
        auto next = cli({"flash", "--all", "--quiet", CORVANE_DEMO_MTP});
        EXPECT_EQ(next.status, 0) << "let go: " << next.err;
        EXPECT_TRUE(holdsDemo("emu-1") && holdsDemo("emu-2"));
        a->awaitExit();
        b->awaitExit();
        std::remove(flashFile("emu-1").c_str());
        std::remove(flashFile("emu-2").c_str());
    }
}

}  // namespace
