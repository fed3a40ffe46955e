// corvane-cli over the real device path with more than one USB controller:
// each listed with the serial udev knows, and one plugged while the tool
// waits wakes it through udev.
#include <gtest/gtest.h>

#include "emulator_process.h"
#include "testbed.h"
#include "tool_process.h"

namespace {

using testsupport::Controller;

TEST(RealPathSeveral, ListsEachControllerAndWaitsForOnePluggedLater) {
    testsupport::PrivateBus bus;  // no emulated controller
    testsupport::Testbed testbed;
    Controller first(testbed, {"TS-A", 1});

    testsupport::BusLooks looks(bus);
    testsupport::ToolProcess waiting(CORVANE_CLI_PATH, {"info", "-v", "--wait=30", "--serial", "TS-B"});
    ASSERT_TRUE(waiting.awaitOutput("waiting for TS-B")) << waiting.finish().err;
    ASSERT_TRUE(looks.await());  // its first look: udev's monitor is set, it waits
    Controller second(testbed, {"TS-B", 1});
    auto info = waiting.finish();
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("controller TS-B at " + second.nodes().at(0) + "\n"), std::string::npos) << info.out;

    auto list = testsupport::runTool(CORVANE_CLI_PATH, {"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, first.nodes().at(0) + ": serial TS-A, bootloader 1, verified application no, USB\n" +
                            second.nodes().at(0) + ": serial TS-B, bootloader 1, verified application no, USB\n");
}

}  // namespace
