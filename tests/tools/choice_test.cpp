// corvane-cli choosing among emulated controllers as a user meets them: two
// with one serial, serials as long as USB allows, and a bus folder holding
// what is no controller (a FIFO, a link to /dev/zero, a huge file, the
// description of a dead emulator whose pid lives on).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "device_flash.h"
#include "emulator_process.h"
#include "tool_process.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ToolResult;

class Choice : public ::testing::Test {
protected:
    std::unique_ptr<EmulatorProcess> plug(const std::string &name, const std::string &serial) {
        auto emulator = std::make_unique<EmulatorProcess>(
            std::vector<std::string>{"--fast", "--name", name, "--serial", serial, "--flash", flashFile(name)});
        EXPECT_TRUE(emulator->plugged()) << name;
        return emulator;
    }
    std::string flashFile(const std::string &name) const { return bus.file(name + ".flash"); }
    std::string dir() const { return bus.root() + "/corvane/bus"; }
    std::string socket(const std::string &name) const { return dir() + "/" + name + ".sock"; }
    bool holdsDemo(const std::string &name) const {
        return testsupport::applicationRegion(flashFile(name)) == testsupport::demoRegion();
    }
    static ToolResult cli(std::vector<std::string> args) {
        return testsupport::runTool(CORVANE_CLI_PATH, std::move(args), 20000);
    }
    static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

    testsupport::PrivateBus bus;
};

// A --serial or a --path that matches more than one controller is refused
// like no choice at all, with the candidates, and nothing is written.
TEST_F(Choice, WhatMatchesSeveralIsRefusedWithTheCandidates) {
    auto a = plug("emu-1", "DUP");
    auto b = plug("emu-2", "DUP");
    auto c = plug("emu-3", socket("emu-1"));  // a serial that reads as another's path
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> candidates;
    } cases[] = {
        {{"flash", "--serial", "DUP", CORVANE_DEMO_MTP}, {"emu-1", "emu-2"}},
        {{"info", "-s", "DUP"}, {"emu-1", "emu-2"}},
        {{"flash", "--path", socket("emu-1"), CORVANE_DEMO_MTP}, {"emu-1", "emu-3"}},
    };
    for (const auto &k : cases) {
        auto r = cli(k.args);
        EXPECT_EQ(r.status, 2) << k.args[0] << " " << k.args[2];
        EXPECT_TRUE(has(r.err, "2 controllers match " + k.args[2] + "; choose one with --path:")) << r.err;
        for (const auto &name : k.candidates) EXPECT_TRUE(has(r.err, "\n  " + socket(name) + ": serial ")) << r.err;
    }
    auto json = cli({"--json", "flash", "-s", "DUP", CORVANE_DEMO_MTP});
    EXPECT_EQ(json.status, 2);
    EXPECT_TRUE(has(json.out, "\"candidates\":[{\"where\":\"" + socket("emu-1") + "\"")) << json.out;
    EXPECT_TRUE(has(json.out, "\"stage\":\"choose\"")) << json.out;
    for (const auto *name : {"emu-1", "emu-2", "emu-3"}) EXPECT_FALSE(holdsDemo(name)) << name;

    auto byPath = cli({"flash", "--path", socket("emu-2"), CORVANE_DEMO_MTP});
    EXPECT_EQ(byPath.status, 0) << byPath.err;
    EXPECT_TRUE(holdsDemo("emu-2"));
}

// 126 characters, as USB allows, 152 bytes in UTF-8: listed, printed as
// JSON and chosen whole; its first 63 bytes are another controller's serial.
TEST_F(Choice, ASerialOfUsbLengthIsKeptWhole) {
    std::string longest(100, 'S');
    for (int i = 0; i < 26; ++i) longest += "\xc3\xa9";  // é
    const std::string cut = longest.substr(0, 63);
    auto a = plug("emu-1", longest);
    auto b = plug("emu-2", cut);

    auto list = cli({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(has(list.out, socket("emu-1") + ": serial " + longest + ", ")) << list.out;
    EXPECT_TRUE(has(list.out, socket("emu-2") + ": serial " + cut + ", ")) << list.out;
    auto json = cli({"list", "--json"});
    EXPECT_TRUE(has(json.out, "\"serial\":\"" + longest + "\"")) << json.out;

    for (const auto &[serial, name] : {std::pair{longest, "emu-1"}, std::pair{cut, "emu-2"}}) {
        auto info = cli({"info", "--json", "--serial", serial});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_TRUE(has(info.out, "{\"where\":\"" + socket(name) + "\",\"serial\":\"" + serial + "\"")) << info.out;
    }
    auto flashed = cli({"flash", "-s", longest, CORVANE_DEMO_MTP});
    EXPECT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_TRUE(has(flashed.err, "flashing " + longest + " at " + socket("emu-1"))) << flashed.err;
    EXPECT_TRUE(holdsDemo("emu-1"));
    EXPECT_FALSE(holdsDemo("emu-2"));
}

// What lies in the bus folder and is no live controller neither hangs nor
// floods the tools, is named under -v, and leaves one controller the only
// one: a plain flash takes it.
TEST_F(Choice, WhatIsNoControllerOnTheBusIsPassedOverAndNamedWithVerbose) {
    auto live = plug("emu-1", "LIVE");
    const std::string d = dir();
    ASSERT_EQ(::mkfifo((d + "/fifo.dev").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (d + "/zero.dev").c_str()), 0);
    std::ofstream(d + "/huge.dev") << "vendor=04d9\nproduct=8022\nserial=HUGE\n";
    ASSERT_EQ(::truncate((d + "/huge.dev").c_str(), off_t{8} << 30), 0);
    // Dead emulators whose pids went on to live processes.
    for (const auto &[file, pid] : {std::pair{"reused.dev", ::getpid()}, std::pair{"init.dev", 1}})
        std::ofstream(d + "/" + file) << "vendor=04d9\nproduct=8022\nserial=GHOST\nsocket=yes\npid=" << pid << "\n";

    auto list = cli({"list", "-v"});
    ASSERT_FALSE(list.hung);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, socket("emu-1") + ": serial LIVE, bootloader 1, verified application no, emulated\n");
    for (const auto &note :
         {"fifo.dev: a FIFO, not a file", "zero.dev: a symbolic link, not a file", "huge.dev: larger than 4096 bytes",
          "reused.dev: left by a device that ended without unplugging (nobody holds it)",
          "init.dev: left by a device that ended without unplugging (nobody holds it)"})
        EXPECT_TRUE(has(list.err, "corvane-cli: virtual bus: passed over " + d + "/" + note + "\n")) << list.err;
    EXPECT_EQ(cli({"list"}).err, "") << "named only when asked";

    auto flashed = cli({"flash", CORVANE_DEMO_MTP});
    ASSERT_FALSE(flashed.hung);
    EXPECT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_TRUE(holdsDemo("emu-1"));
}

}  // namespace
