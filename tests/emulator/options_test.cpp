// The emulator's command line: what it refuses and the edges it takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator_process.h"
#include "tool_process.h"

namespace {

using testsupport::runTool;

// The emulator is as strict as a device would be: nothing wraps round, no
// control character reaches its description file, no fault is accepted that
// could never fire, and a refusal plugs nothing.
TEST(EmulatorOptions, RefusesWhatIsNotExactlyRight) {
    testsupport::PrivateBus bus;
    const std::vector<std::string> cases[] = {
        {"--serial", "EMU1\nproduct=c0de"},
        {"--serial", ""},
        {"--serial", std::string(379, 'S')},  // past 126 characters of 3 bytes
        {"--name", "emu\t1"},
        {"--name", "a/b"},
        {"--name", ".hidden"},
        {"--fault", "stall@4294967297"},
        {"--fault", "vanish@-1"},
        {"--fault", "vanish@0"},
        {"--fault", "garbage@0x"},
        {"--fault", "cut"},
        {"--fault", "melt@3"},
        {"--fault", "erase-fail@246"},
        {"--fault", "bitflip@15744"},
        {"--app-product", "123456"},
        {"--app-product", "c0dg"},
        {"--interfaces", "3"},
        {"--interfaces", "01x"},
        {"--fault", "stall@2", "--fault", "stall@3"},
        {"--fault", "record-cut@0"},
        {"--board", "0"},
        {"--board", "65536"},
        {"--protocol", "3"},
        {"--app-version", "1.2"},
        {"--app-version", "1.2.3.4"},
        {"--app-version", "1.65536.0"},
        {"--app-version", "1..3"},
        {"--protocol", "1", "--app-version", "1.0.0"},
    };
    for (const auto &args : cases) {
        auto r = runTool(CORVANE_EMULATOR_PATH, args, 10000);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("plugged"), std::string::npos) << args[1];
    }
    // The edges that are right still plug.
    testsupport::EmulatorProcess ok({"--fast", "--serial", "EMU-\xC3\xA9", "--fault", "stall@4294967295", "--fault",
                                     "erase-fail@245", "--app-product", "0xC0DE", "--interfaces", "2", "--board",
                                     "65535", "--app-version", "65535.0.65535"});
    EXPECT_TRUE(ok.plugged());
}

}  // namespace
