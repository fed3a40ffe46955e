// corvane-cli run as a user runs it, against emulated controllers plugged
// onto a private bus: choosing among several, flashing several at once,
// waiting for one, JSON for scripts, and stopping cleanly on a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_flash.h"
#include "emulator_process.h"
#include "ispdll.h"
#include "ispdll/shared/posix_io.h"
#include "tool_process.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ToolProcess;
using testsupport::ToolResult;

class Cli : public ::testing::Test {
protected:
    void TearDown() override { isp_reset(); }

    // An emulated controller named `name` on the bus, with its own flash file.
    std::unique_ptr<EmulatorProcess> plug(const std::string &name, const std::string &serial,
                                          std::vector<std::string> extra = {"--fast"}) {
        std::vector<std::string> args = {"--name", name, "--serial", serial, "--flash", flashFile(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto emulator = std::make_unique<EmulatorProcess>(args);
        EXPECT_TRUE(emulator->plugged()) << name;
        return emulator;
    }
    std::string flashFile(const std::string &name) const { return bus.file(name + ".flash"); }
    std::string socket(const std::string &name) const { return bus.root() + "/corvane/bus/" + name + ".sock"; }
    bool holdsDemo(const std::string &name) const {
        return testsupport::applicationRegion(flashFile(name)) == testsupport::demoRegion();
    }
    static ToolResult cli(std::vector<std::string> args) {
        return testsupport::runTool(CORVANE_CLI_PATH, std::move(args));
    }
    static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

    testsupport::PrivateBus bus;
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

    auto json = cli({"list", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"ok\":true,\"controllers\":[]}\n");
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(cli({"list", "-q"}).err, "");

    auto info = cli({"info"});
    EXPECT_EQ(info.status, 3);
    EXPECT_TRUE(has(info.err, "no controller attached") && has(info.err, "--wait")) << info.err;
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
                    "\"error\":\"PartialProgram: "))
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
    ToolProcess waiting(CORVANE_CLI_PATH, {"info", "-v", "--wait=30", "--serial", "LATE"});
    ASSERT_TRUE(waiting.awaitOutput("waiting for LATE"));
    ::usleep(300 * 1000);                 // well into its wait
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
        EXPECT_EQ(text.err, "corvane-cli: load failed: LoadFile: " + c.says + "\n");
        auto json = cli({"flash", "--json", c.file});
        EXPECT_EQ(json.out, "{\"ok\":false,\"file\":\"" + c.file +
                                "\",\"status\":4,\"stage\":\"load\",\"reason\":\"bad-file\",\"error\":\"LoadFile: " +
                                c.says + "\"}\n");
    }
    EXPECT_FALSE(holdsDemo("emu-1"));
}

// Stopped mid-program by a signal, the tool aborts, lets go, and exits
// 128 + the signal; the next flash of the same controller succeeds.
TEST_F(Cli, ASignalAbortsTheFlashAndTheNextOneWorks) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        auto emulator = plug("emu-1", "SER-A", {});  // at a real controller's pace
        ToolProcess flashing(CORVANE_CLI_PATH, {"flash", CORVANE_DEMO_MTP});
        ASSERT_TRUE(flashing.awaitOutput("erase: done")) << "the program stage has begun";
        flashing.signal(sig);
        auto stopped = flashing.finish();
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

}  // namespace
