// What of the USB gadget can be checked without a kernel's configfs: its
// option, the undo of configfs steps, and which gadgets an emulator may take
// apart, run on a plain folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>

#include "emulator/configfs.h"
#include "emulator/options.h"
#include "emulator/usb_gadget.h"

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

// A configfs gadget folder as a plain one, and /run beside it: which
// gadgets an emulator starting as "g1" takes apart. Taking one apart unbinds
// it first (its UDC emptied); a plain folder keeps its attribute files, so a
// gadget taken apart still shows here, unbound.
class LeftGadgets : public ConfigfsUndo {
protected:
    void SetUp() override {
        ConfigfsUndo::SetUp();
        at.gadgets = root + "/usb_gadget";
        at.locks = root + "/run";
        fs::create_directories(at.gadgets);
        fs::create_directories(at.locks);
    }
    void gadget(const std::string &name, const std::string &manufacturer, const std::string &udc) {
        const std::string dir = at.gadgets + "/" + name;
        fs::create_directories(dir + "/strings/0x409");
        fs::create_directories(dir + "/functions/ecm.usb0");
        std::ofstream(dir + "/strings/0x409/manufacturer") << manufacturer << "\n";
        std::ofstream(dir + "/UDC") << udc << "\n";
    }
    void recordLeft(const std::string &name) { std::ofstream(at.lockPath(name)) << "4242\n"; }
    std::string udcOf(const std::string &name) {
        std::string udc;
        EXPECT_EQ(emu::configfs::readAttribute(at.gadgets + "/" + name + "/UDC", &udc), 0) << name;
        return udc;
    }
    // Claims "g1" and clears what was left: "" or the refusal.
    std::string start(std::vector<std::string> *removed = nullptr) {
        std::string why;
        auto claim = emu::claimGadgetName(at, "g1", &why);
        if (!claim) return "no claim: " + why;
        const auto removing = [&](const std::string &name) {
            if (removed) removed->push_back(name);
        };
        if (!emu::clearLeftGadgets(at, "g1", *claim, removing, [](const std::string &) {}, &why)) return why;
        return "";
    }

    emu::GadgetPlaces at;
};

// A gadget of the emulator's name is taken apart only when the emulator's
// manufacturer string AND the record of a killed emulator say it is ours;
// anything else (a board's own g1, bound to its UDC) is refused, untouched,
// and named.
TEST_F(LeftGadgets, OnlyAGadgetProvablyAnEmulatorsOwnIsTakenApart) {
    const struct {
        const char *what;
        const char *manufacturer;
        bool record;
        bool takenApart;
    } cases[] = {
        {"made by hand", "Acme Board", false, false},
        {"made by hand, the emulator's string", emu::kGadgetManufacturer, false, false},
        {"made by hand over a record left", "Acme Board", true, false},
        {"left by a killed emulator", emu::kGadgetManufacturer, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gadget("g1", c.manufacturer, "fe980000.usb");
        if (c.record) recordLeft("g1");
        std::vector<std::string> removed;
        const std::string refusal = start(&removed);
        if (c.takenApart) {
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(removed, std::vector<std::string>{"g1"});
            EXPECT_EQ(udcOf("g1"), "") << "unbound";
        } else {
            EXPECT_TRUE(removed.empty());
            EXPECT_EQ(udcOf("g1"), "fe980000.usb") << "left bound to its UDC";
            EXPECT_NE(refusal.find("a USB gadget g1 is already in configfs (" + at.gadgets +
                                   "/g1, manufacturer \"" + c.manufacturer + "\", bound to fe980000.usb)"),
                      std::string::npos)
                << refusal;
            EXPECT_NE(refusal.find("it is left alone; choose another --name"), std::string::npos) << refusal;
            EXPECT_EQ(fs::exists(at.lockPath("g1")), c.record)
                << "a refused start leaves no record that would make the gadget look ours next time";
            EXPECT_EQ(start(), refusal) << "and the next start refuses it the same";
        }
        fs::remove_all(at.gadgets + "/g1");
        fs::remove(at.lockPath("g1"));
    }
}

// Of other names, only the emulator's kind whose record nobody holds: one a
// live emulator holds, and a board's gadget, are left alone.
TEST_F(LeftGadgets, OtherNamesAreTakenApartOnlyWhenLeftByAKilledEmulator) {
    gadget("corvane-dummy_udc.0", emu::kGadgetManufacturer, "dummy_udc.0");
    recordLeft("corvane-dummy_udc.0");
    gadget("served", emu::kGadgetManufacturer, "dummy_udc.1");
    std::string why;
    auto live = emu::claimGadgetName(at, "served", &why);
    ASSERT_TRUE(live) << why;
    gadget("acm", "Acme Board", "dummy_udc.2");
    recordLeft("acm");

    std::vector<std::string> removed;
    EXPECT_EQ(start(&removed), "");
    EXPECT_EQ(removed, std::vector<std::string>{"corvane-dummy_udc.0"});
    EXPECT_EQ(udcOf("corvane-dummy_udc.0"), "");
    EXPECT_EQ(udcOf("served"), "dummy_udc.1");
    EXPECT_EQ(udcOf("acm"), "dummy_udc.2");

    EXPECT_FALSE(emu::claimGadgetName(at, "served", &why));
    EXPECT_EQ(why, "the USB gadget served is served by another corvane-emulator (pid " + std::to_string(::getpid()) +
                       ")");
}

}  // namespace
