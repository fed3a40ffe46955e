// The library over the real device path: hidapi's hidraw backend on a
// umockdev node whose reports the emulated bootloader answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdio>
#include <csignal>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device_flash.h"
#include "emulator_process.h"
#include "ispdll.h"
#include "library_flash.h"
#include "progress.h"
#include "testbed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Controller;
using Bytes = std::vector<unsigned char>;

int finish(std::chrono::milliseconds bound = 60s) { return testsupport::finishOperation(bound); }

struct Ran {
    int status;
    std::string output;
};

// Runs a command line in a shell, in this process's testbed; stdout and
// stderr together.
Ran run(const std::string &command) {
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class RealPath : public ::testing::Test {
protected:
    void SetUp() override {
        isp_reset();
        ASSERT_EQ(LoadFile(CORVANE_DEMO_MTP, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override { isp_reset(); }

    static std::string flashStages() { return testsupport::flashStages(); }
    Bytes region(const Controller &c) {
        auto flash = c.flash();
        return Bytes(flash.begin(), flash.begin() + ISP_APP_SIZE);
    }

    testsupport::PrivateBus bus;  // no emulated controller on the virtual bus
    testsupport::Testbed testbed;
};

TEST_F(RealPath, HandshakesFlashesAndStartsThroughHidraw) {
    testbed.plugOtherDevice();
    Controller controller(testbed);
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    isp_device_info info;
    ASSERT_EQ(isp_get_device_info(&info), 0);
    EXPECT_EQ(info.emulated, 0);
    EXPECT_EQ(std::string(info.where), controller.nodes().at(0));
    EXPECT_EQ(info.app_pages, ISP_APP_PAGES);

    ASSERT_EQ(flashStages(), "") << isp_last_error();
    EXPECT_EQ(region(controller), testsupport::demoRegion());
    ASSERT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), 0) << isp_last_error();
    ASSERT_EQ(SwitchToUserProgram(), 0) << isp_last_error();
    EXPECT_TRUE(controller.startedUserProgram());
}

TEST_F(RealPath, ANodeVanishingMidProgramFailsInTimeAndTheNextFlashAfterReplugSucceeds) {
    Controller controller(testbed);
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    ASSERT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), 0);
    ASSERT_EQ(finish(), 100) << isp_last_error();
    const int stopAt = controller.reportsReceived() + 40;
    controller.stopAnsweringAt(stopAt);
    ASSERT_EQ(PartialProgram(0, ISP_APP_SIZE), 0);
    ASSERT_TRUE(controller.awaitReports(stopAt, 20s));

    const auto pulled = Clock::now();
    controller.unplug();
    EXPECT_EQ(finish(), -1);
    EXPECT_LT(Clock::now() - pulled, 5s) << "the failure shows within the library's bound";
    EXPECT_NE(std::string(isp_last_error()).find("PartialProgram"), std::string::npos) << isp_last_error();

    controller.plug();
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    ASSERT_EQ(flashStages(), "") << isp_last_error();
    EXPECT_EQ(region(controller), testsupport::demoRegion());
    EXPECT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), 0) << isp_last_error();
}

// A controller that stops taking reports: hidraw's write waits in the
// kernel, but the library's send gives up at its timeout, the operation
// fails as a timeout, and letting go of the controller does not wait for
// the write either.
TEST_F(RealPath, AControllerThatTakesNoMoreReportsFailsInTimeAndIsLetGo) {
    std::optional<Controller> controller(std::in_place, testbed);
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    controller->stopTakingReportsAt(controller->reportsReceived() + 1);
    ASSERT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), 0);
    EXPECT_EQ(finish(10s), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_TIMEOUT) << isp_last_error();
    EXPECT_NE(std::string(isp_last_error()).find("does not accept reports"), std::string::npos) << isp_last_error();

    std::mutex mutex;
    std::condition_variable done;
    bool disconnected = false;
    std::thread letGo([&] {
        DisConnectBootloader();  // its abort report cannot go out either
        std::lock_guard lock(mutex);
        disconnected = true;
        done.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, 10s, [&] { return disconnected; })) << "DisConnectBootloader hangs";
    }
    controller.reset();  // the unplug ends the writes still waiting
    letGo.join();
}

TEST_F(RealPath, ASecondProgramIsToldTheControllerIsInUse) {
    Controller controller(testbed);
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    const auto asked = Clock::now();
    Ran other = run(std::string(CORVANE_CLI_PATH) + " info");
    EXPECT_LT(Clock::now() - asked, 5s);
    EXPECT_EQ(other.status, 3) << other.output;
    EXPECT_NE(other.output.find(controller.nodes().at(0) + ": in use by another program (pid " +
                                std::to_string(::getpid()) + ")"),
              std::string::npos)
        << other.output;
    EXPECT_EQ(controller.reportsReceived(), 1) << "only our handshake reached the device";

    DisConnectBootloader();
    other = run(std::string(CORVANE_CLI_PATH) + " info");
    EXPECT_EQ(other.status, 0) << "the lock goes with the connection\n" << other.output;
}

TEST_F(RealPath, AKilledHolderLeavesTheControllerFree) {
    Controller controller(testbed);
    controller.stopAnsweringAt(20);  // the holder then waits on the device, holding it
    const char *argv[] = {CORVANE_CLI_PATH, "flash", CORVANE_DEMO_MTP, nullptr};
    pid_t holder = 0;
    ASSERT_EQ(::posix_spawn(&holder, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    EXPECT_TRUE(controller.awaitReports(20, 20s));
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed while it held the controller";
    controller.stopAnsweringAt(0);
    EXPECT_EQ(ConnectToBootloader(), 0) << isp_last_error();
}

// The node is there but this user may not open it: what a user without the
// udev rule meets. Root opens anything, so root runs the tool as nobody.
TEST_F(RealPath, ANodeTheUserCannotOpenIsNamedWithTheUdevRule) {
    Controller controller(testbed);
    const std::string node = controller.nodes().at(0);
    char pty[256] = {0};
    ASSERT_GT(::readlink((testbed.root() + node).c_str(), pty, sizeof pty - 1), 0);
    ASSERT_EQ(::chmod(pty, 0600), 0);
    std::string command = CORVANE_CLI_PATH;
    if (::geteuid() == 0) {
        // nobody must reach the tool, whose build folder may be root's own,
        // and the testbed: its folders, and the sockets through which
        // umockdev serves the node.
        const std::string bin = testbed.root() + "/bin";
        ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
        testsupport::writeFile(bin + "/corvane-cli", testsupport::readFile(CORVANE_CLI_PATH));
        testsupport::writeFile(bin + "/libispdll.so.1", testsupport::readFile(CORVANE_ISPDLL_PATH));
        ASSERT_EQ(::chmod((bin + "/corvane-cli").c_str(), 0755), 0);
        ::nftw(
            testbed.root().c_str(),
            [](const char *path, const struct stat *st, int type, FTW *) {
                if (type == FTW_D) ::chmod(path, st->st_mode | 0755);
                if (type == FTW_F) ::chmod(path, st->st_mode | 0644);
                if (S_ISSOCK(st->st_mode)) ::chmod(path, 0666);
                return 0;
            },
            16, FTW_PHYS);
        command =
            "LD_LIBRARY_PATH=" + bin + " setpriv --reuid=65534 --regid=65534 --clear-groups " + bin + "/corvane-cli";
    } else {
        ASSERT_EQ(::chmod(pty, 0), 0);
    }
    Ran info = run(command + " info");
    EXPECT_EQ(info.status, 3) << info.output;
    EXPECT_NE(info.output.find(node + ": cannot open: Permission denied"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("udev rule 70-tessaro-bootloader.rules grants access"), std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("group plugdev"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("README"), std::string::npos) << info.output;
    Ran json = run(command + " info --json");
    EXPECT_EQ(json.status, 3) << json.output;
    EXPECT_NE(json.output.find("\"reason\":\"access\""), std::string::npos) << json.output;
    if (::geteuid() != 0) {
        EXPECT_EQ(ConnectToBootloader(), -1);
        EXPECT_EQ(isp_last_error_code(), ISP_ERR_ACCESS) << isp_last_error();
    }
}

}  // namespace
