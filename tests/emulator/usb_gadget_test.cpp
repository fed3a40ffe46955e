// What of the USB gadget can be checked without a kernel's configfs: its
// option, and the undo of configfs steps, run on a plain folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>

#include "emulator/configfs.h"
#include "emulator/options.h"

namespace {

namespace fs = std::filesystem;

emu::Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "corvane-emulator");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return emu::parseOptions(static_cast<int>(args.size()), argv.data());
}

TEST(UsbGadgetOption, TakesTheUdcOnlyAttachedAndNamesWhatIsWrong) {
    EXPECT_FALSE(parse({}).usbGadget) << "the virtual bus by default";
    EXPECT_EQ(parse({"--usb-gadget"}).usbGadget, "") << "the first UDC";
    auto o = parse({"--usb-gadget=fe980000.usb", "--name", "bench"});
    EXPECT_EQ(o.usbGadget, "fe980000.usb");
    EXPECT_TRUE(o.nameGiven);
    EXPECT_FALSE(parse({"--usb-gadget"}).nameGiven);

    const std::vector<std::string> refused[] = {
        {"--usb-gadget="},
        {"--usb-gadget=../udc"},
        {"--usb-gadget=.hidden"},
        {"--usb-gadget=dummy\n"},
        {"--usb-gadget", "dummy_udc.0"},                      // an optional value is given with '='
        {"--usb-gadget", "--serial", std::string(127, 'S')},  // configfs takes 126 bytes
    };
    for (const auto &args : refused)
        EXPECT_EXIT(parse(args), testing::ExitedWithCode(2), args.size() == 1 ? "--usb-gadget" : args[1])
            << args.back();
    EXPECT_EQ(parse({"--usb-gadget", "--serial", std::string(126, 'S')}).serial.size(), 126u);
}

class ConfigfsUndo : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/configfs-undo-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    bool empty() const { return fs::is_empty(root); }

    std::string root;
    std::string error;
};

// A gadget's shape: folders in folders, and a link from one into another.
// Only undos run last first take it apart; a folder removed before what
// was made in it would stay.
TEST_F(ConfigfsUndo, AFailedStepTakesApartEverythingBeforeIt) {
    emu::configfs::Undo undo;
    ASSERT_EQ(emu::configfs::makeDir(undo, root + "/g", &error), 0);
    ASSERT_EQ(emu::configfs::makeDir(undo, root + "/g/functions", &error), 0);
    ASSERT_EQ(emu::configfs::makeDir(undo, root + "/g/functions/hid.usb0", &error), 0);
    ASSERT_EQ(emu::configfs::makeDir(undo, root + "/g/configs", &error), 0);
    ASSERT_EQ(emu::configfs::makeLink(undo, root + "/g/functions/hid.usb0", root + "/g/configs/hid.usb0", &error), 0);
    EXPECT_EQ(emu::configfs::makeDir(undo, root + "/g/configs", &error), EEXIST);
    EXPECT_EQ(error, "mkdir " + root + "/g/configs: File exists");
    EXPECT_EQ(undo.size(), 5u) << "a step that failed has nothing to undo";
    EXPECT_TRUE(undo.run().empty());
    EXPECT_TRUE(empty());
    EXPECT_TRUE(undo.run().empty()) << "each undo runs once";
}

TEST_F(ConfigfsUndo, AnUndoThatFailsIsNamedAndTheRestStillRun) {
    {
        emu::configfs::Undo undo;
        ASSERT_EQ(emu::configfs::makeDir(undo, root + "/g", &error), 0);
        ASSERT_EQ(emu::configfs::makeDir(undo, root + "/g/strings", &error), 0);
        ASSERT_EQ(emu::configfs::makeDir(undo, root + "/other", &error), 0);
        std::ofstream(root + "/g/strings/foreign");  // made by someone else
        const auto errors = undo.run();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "rmdir " + root + "/g/strings: Directory not empty");
        EXPECT_EQ(errors[1], "rmdir " + root + "/g: Directory not empty");
        EXPECT_FALSE(fs::exists(root + "/other"));
        fs::remove(root + "/g/strings/foreign");
    }
    {  // and the owner's end runs what is left
        emu::configfs::Undo undo;
        ASSERT_EQ(emu::configfs::makeDir(undo, root + "/h", &error), 0);
    }
    EXPECT_FALSE(fs::exists(root + "/h"));
}

TEST_F(ConfigfsUndo, AttributesAreWrittenWholeAndTheirErrorsNamed) {
    std::string value;
    EXPECT_EQ(emu::configfs::writeAttribute(root + "/idVendor", "0x04d9", &error), ENOENT)
        << "configfs makes attributes; writing never creates one";
    EXPECT_EQ(error, "opening " + root + "/idVendor: No such file or directory");
    std::ofstream(root + "/UDC") << "old value that is longer";
    ASSERT_EQ(emu::configfs::writeAttribute(root + "/UDC", "dummy_udc.0", &error), 0);
    ASSERT_EQ(emu::configfs::readAttribute(root + "/UDC", &value), 0);
    EXPECT_EQ(value, "dummy_udc.0") << "the whole value replaces the old one, as in configfs";
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(emu::configfs::writeAttribute("/dev/full", "x", &error), ENOSPC);
        EXPECT_EQ(error, "writing /dev/full: No space left on device");
    }
}

}  // namespace
