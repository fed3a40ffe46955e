// corvane-cli over the real device path with more than one USB controller:
// each listed with the serial udev knows, and one plugged while the tool
// waits wakes it through udev.
#include <gtest/gtest.h>

#include "emulator_process.h"
#include "ispdll.h"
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

// A session takes the controller at a hidraw node only while the serial
// udev knows for that node is the one it was chosen by: another is refused
// by name, before anything is sent to it.
TEST(RealPathSeveral, ASessionTakesANodeOnlyWithTheSerialItWasChosenBy) {
    testsupport::PrivateBus bus;
    testsupport::Testbed testbed;
    Controller a(testbed, {"TS-A", 1});
    Controller b(testbed, {"TS-B", 1});
    const std::string node = b.nodes().at(0);
    isp_session *s = isp_session_open();
    ASSERT_TRUE(s);
    EXPECT_EQ(isp_session_connect_device(s, node.c_str(), "TS-A"), -1);
    EXPECT_EQ(isp_session_last_error_code(s), ISP_ERR_WRONG_SERIAL);
    EXPECT_EQ(std::string(isp_session_last_reason(s)),
              node +
                  ": another controller answers there, serial \"TS-B\", not \"TS-A\" as chosen: nothing was sent "
                  "to it");
    ASSERT_EQ(isp_session_connect_device(s, node.c_str(), "TS-B"), 0) << isp_session_last_error(s);
    isp_device_info info{};
    ASSERT_EQ(isp_session_get_device_info(s, &info), 0);
    EXPECT_STREQ(info.serial, "TS-B");
    isp_session_close(s);
}

}  // namespace
