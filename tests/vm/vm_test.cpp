// The library, the udev source and the window against corvane-emulator as a
// real USB device (--usb-gadget on dummy_hcd): the kernel's usbcore, usbhid
// and hidraw, and a running udevd. Runs as root inside the VM that
// scripts/vm-test.sh boots (tests/vm/suite.sh); the UDCs are dummy_udc.0
// and dummy_udc.1.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include "device/udev_source.h"
#include "device_flash.h"
#include "emulator_process.h"
#include "ispdll.h"
#include "modal_answerer.h"
#include "library_flash.h"
#include "progress.h"
#include "ui/main_window.h"
#include "ui/resources/resource.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Bytes;
using testsupport::EmulatorProcess;

// The controller as a USB gadget on `udc`, keeping its flash in a file of
// its own. `extra`: more emulator options (faults).
class Gadget {
public:
    Gadget(const std::string &serial, const std::string &udc = "dummy_udc.0", std::vector<std::string> extra = {})
        : serial_(serial), flash_("/tmp/vm-test-" + serial + ".flash") {
        // The flash file is named by the serial (VM0001 gives /tmp/vm-test-VM0001.flash), so two
        // gadgets share no flash as long as their serials differ. Extra options go after the basic
        // ones.
        std::vector<std::string> args = {"--usb-gadget=" + udc, "--serial", serial, "--flash", flash_};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<EmulatorProcess>(args);
    }
    EmulatorProcess &process() { return *process_; }
    const std::string &serial() const { return serial_; }
    Bytes region() const { return testsupport::applicationRegion(flash_); }
    // Plugs it in again, on the same flash, without faults.
    void replug(const std::string &udc = "dummy_udc.0") {
        // The old process has to go first: it may still hold the UDC and the flash file, and the
        // assignment alone would start the new emulator before destroying the old one.
        process_.reset();
        process_ = std::make_unique<EmulatorProcess>(
            std::vector<std::string>{"--usb-gadget=" + udc, "--serial", serial_, "--flash", flash_});
    }

private:
    std::string serial_, flash_;
    std::unique_ptr<EmulatorProcess> process_;
};

// A hidraw node of the controller with this serial, as udev knows it (its
// rules applied); "" when there is none.
std::string hidrawSyspath(udev *u, const std::string &serial) {
    std::string found;
    udev_enumerate *e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "hidraw");
    udev_enumerate_scan_devices(e);
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        udev_device *d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!d) continue;
        // The parent and the strings read from it live only as long as d and are not unreferenced
        // themselves, so found takes its copy before d is released.
        udev_device *usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
        const char *s = usb ? udev_device_get_sysattr_value(usb, "serial") : nullptr;
        // A node udevd has not finished with is passed over, so a caller waiting for it does not
        // go on to open it before its permissions are set.
        if (s && serial == s && udev_device_get_is_initialized(d)) found = udev_device_get_syspath(d);
        udev_device_unref(d);
        if (!found.empty()) break;
    }
    udev_enumerate_unref(e);
    return found;
}

// Waits, woken by udev's events, until the controller's hidraw node is there
// (`present`) or gone; then its syspath ("" when gone), nullopt when the
// wait ran out.
std::optional<std::string> awaitHidrawState(const std::string &serial, bool present,
                                            std::chrono::milliseconds bound = 20s) {
    udev *u = udev_new();
    // The "udev" source delivers events after udevd has handled them, not the kernel's raw ones.
    // Receiving is enabled before the first scan, so a change between a scan and the poll still
    // wakes the loop.
    udev_monitor *m = udev_monitor_new_from_netlink(u, "udev");
    udev_monitor_filter_add_match_subsystem_devtype(m, "hidraw", nullptr);
    udev_monitor_enable_receiving(m);
    const auto deadline = Clock::now() + bound;
    std::optional<std::string> state;
    for (;;) {
        std::string path = hidrawSyspath(u, serial);
        // Done when the finding matches the wish: with present true a path (empty() is false) ends
        // the wait, with present false an empty one does.
        if (path.empty() != present) {
            state = path;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{udev_monitor_get_fd(m), POLLIN, 0};
        // A timeout (0) and a poll error (-1) both end the wait with state unset. The time left is
        // recomputed each round, so unrelated events can't stretch the bound.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        // The event only wakes the loop; it is taken off the socket because poll would otherwise
        // return at once again. The answer comes from the next scan.
        if (udev_device *d = udev_monitor_receive_device(m)) udev_device_unref(d);
    }
    udev_monitor_unref(m);
    udev_unref(u);
    return state;
}
std::string awaitHidraw(const std::string &serial) { return awaitHidrawState(serial, true).value_or(""); }
bool awaitHidrawGone(const std::string &serial) { return awaitHidrawState(serial, false).has_value(); }

// For /sys/x/hidraw/hidraw1, basename gives hidraw1 and parent gives /sys/x/hidraw. Without a
// slash both return the whole string: rfind gives npos, and npos + 1 wraps to 0.
std::string basename(const std::string &path) { return path.substr(path.rfind('/') + 1); }
std::string parent(const std::string &path) { return path.substr(0, path.rfind('/')); }

// Waits for the started operation: callers expect 100 when it completes and -1 when it fails.
int finish(std::chrono::milliseconds bound = 60s) { return testsupport::finishOperation(bound); }

class RealKernel : public ::testing::Test {
protected:
    // The library is driven through free functions whose state outlives a test, so it is reset
    // before and after each one. If loading the demo image fails here, gtest skips the test body.
    void SetUp() override {
        isp_reset();
        ASSERT_EQ(LoadFile(CORVANE_DEMO_MTP, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override { isp_reset(); }

    static std::string flashStages() { return testsupport::flashStages(); }

    testsupport::PrivateBus bus;  // no emulated controller on the virtual bus
};

TEST_F(RealKernel, TheLibraryFlashesAndStartsTheControllerThroughItsHidrawNode) {
    Gadget controller("VM0001");
    const std::string syspath = awaitHidraw(controller.serial());
    ASSERT_FALSE(syspath.empty()) << "no hidraw node for the gadget";
    EXPECT_NE(syspath.find("/dummy_hcd."), std::string::npos) << syspath;
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    isp_device_info info;
    ASSERT_EQ(isp_get_device_info(&info), 0);
    EXPECT_EQ(std::string(info.where), "/dev/" + basename(syspath));
    // 0 although an emulator answers, since it is reached as a USB device and not over the virtual
    // bus.
    EXPECT_EQ(info.emulated, 0);
    ASSERT_EQ(flashStages(), "") << isp_last_error();
    EXPECT_EQ(controller.region(), testsupport::demoRegion());
    ASSERT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), 0) << isp_last_error();
    ASSERT_EQ(SwitchToUserProgram(), 0) << isp_last_error();
    EXPECT_TRUE(controller.process().awaitExit()) << "starting the program ends the bootloader's device";
    EXPECT_TRUE(awaitHidrawGone(controller.serial())) << "the node goes with it";
}

// A real unplug (the emulator's vanish unbinds the gadget) while the
// library works: the operation ends in -1 within the header's bound, naming
// its step, and the next flash after re-plugging succeeds.
struct Unplug {
    // Also ends the serial and the test's name, so it is limited to letters and digits. It has to
    // equal a name in the stages list: with no match the loop would run through all stages without
    // checking a failure.
    const char *stage;
    const char *fault;  // reports: 1 handshake, 2 erase, 3 program, 4..266 data, 267 verify
    const char *step;
};

class RealUnplug : public RealKernel, public ::testing::WithParamInterface<Unplug> {};

TEST_P(RealUnplug, FailsInTimeAndTheNextFlashAfterReplugSucceeds) {
    const Unplug u = GetParam();
    Gadget controller(std::string("VMU") + u.stage, "dummy_udc.0", {"--fault", u.fault});
    ASSERT_FALSE(awaitHidraw(controller.serial()).empty());
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    const std::vector<std::pair<std::string, std::function<int()>>> stages = {
        {"erase", [] { return EraseByPage(0, ISP_APP_PAGES, 0); }},
        {"program", [] { return PartialProgram(0, ISP_APP_SIZE); }},
        {"verify", [] { return VerifyByPage(0, ISP_APP_PAGES, 0); }},
    };
    for (const auto &[name, start] : stages) {
        // A start returns 0 once the work is under way, also in the stage that will fail; the
        // outcome comes from finish(), which is 100 for the stages before the fault.
        ASSERT_EQ(start(), 0) << name << ": " << isp_last_error();
        if (name != u.stage) {
            ASSERT_EQ(finish(), 100) << name << ": " << isp_last_error();
            continue;
        }
        ASSERT_TRUE(controller.process().awaitLine("unplugged")) << "the fault fired";
        // Timed from the moment the emulator's line was seen. finish() may wait 10 s, longer than
        // the 5 s allowed, so a late failure is told apart from one that does not come.
        const auto pulled = Clock::now();
        EXPECT_EQ(finish(10s), -1);
        EXPECT_LT(Clock::now() - pulled, 5s) << "the failure shows within the library's bound";
        EXPECT_NE(std::string(isp_last_error()).find(u.step), std::string::npos) << isp_last_error();
        std::printf("  %s: %s\n", u.stage, isp_last_error());
        break;
    }

    // Starts on the flash file the interrupted run left, now without --fault, so a partly erased
    // or programmed flash must not keep the next flash from succeeding.
    controller.replug();
    ASSERT_FALSE(awaitHidraw(controller.serial()).empty());
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    ASSERT_EQ(flashStages(), "") << isp_last_error();
    EXPECT_EQ(controller.region(), testsupport::demoRegion());
}

// Report 2 is the erase; 60 lies among the data reports 4..266 (the 57th of 263), so programming
// is cut off after it has begun; 267 is the verify.
INSTANTIATE_TEST_SUITE_P(Stages, RealUnplug,
                         ::testing::Values(Unplug{"erase", "vanish@2", "EraseByPage"},
                                           Unplug{"program", "vanish@60", "PartialProgram"},
                                           Unplug{"verify", "vanish@267", "VerifyByPage"}),
                         [](const auto &info) { return std::string(info.param.stage); });

TEST_F(RealKernel, ASecondProgramIsToldTheRealNodeIsInUse) {
    Gadget controller("VM0002");
    const std::string syspath = awaitHidraw(controller.serial());
    ASSERT_FALSE(syspath.empty());
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    // popen reads stdout alone, so stderr is joined to it. The connection made above stays open
    // meanwhile, which is why the message must carry this process's own pid.
    std::string command = std::string(CORVANE_CLI_PATH) + " info 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 3) << output;
    EXPECT_NE(output.find("/dev/" + basename(syspath) + ": in use by another program (pid " +
                          std::to_string(::getpid()) + ")"),
              std::string::npos)
        << output;
}

// The udev source on the kernel's own devices and uevents.
class RealUdev : public ::testing::Test {
protected:
    bool awaitEvents(std::size_t n) {
        return QTest::qWaitFor([&] { return events.size() >= n; }, 20000);
    }
    UdevSource source;
    std::vector<std::pair<std::uint32_t, std::string>> events;
};

TEST_F(RealUdev, ListsTheControllerAtStartAndReportsBindAndUnbind) {
    Gadget atStart("VM0003");
    ASSERT_FALSE(awaitHidraw(atStart.serial()).empty());
    // Searched rather than compared whole, because the VM may have other USB devices that are
    // listed too.
    auto present = source.PresentUsbDevicePaths();
    EXPECT_NE(std::find(present.begin(), present.end(), UsbDevicePath(0x04D9, 0x8022, "VM0003")), present.end())
        << "the controller plugged before the start is listed";

    ASSERT_EQ(source.Watch([this](std::uint32_t code, const DeviceBroadcast &b) {
        events.push_back({code, b.name});
    }),
              0);
    // The first gadget still occupies dummy_udc.0, so this one takes the other UDC. atStart was
    // there before Watch, so the first event must be this one's.
    Gadget later("VM0004", "dummy_udc.1");
    const std::string syspath = awaitHidraw(later.serial());
    ASSERT_FALSE(syspath.empty());
    // The kernel's own names: the hid device is the hidraw node's parent in sysfs.
    const std::string hid = basename(parent(parent(syspath)));
    // Two steps up from .../0003:04D9:8022.0002/hidraw/hidraw1 is the hid device. Its instance
    // number is the kernel's choice, so just the part before it is fixed; rfind at position 0
    // tests for a prefix.
    EXPECT_EQ(hid.rfind("0003:04D9:8022.", 0), 0u) << syspath;
    const std::string path = HidInterfacePath(0x04D9, 0x8022, 0, hid);
    ASSERT_TRUE(awaitEvents(1));
    EXPECT_EQ(events.at(0), std::make_pair(std::uint32_t{DBT_DEVICEARRIVAL}, path));

    later.process().unplug();  // unbinds the gadget
    ASSERT_TRUE(awaitEvents(2));
    EXPECT_EQ(events.at(1), std::make_pair(std::uint32_t{DBT_DEVICEREMOVECOMPLETE}, path));
    QTest::qWait(200);
    EXPECT_EQ(events.size(), 2u) << "nothing more comes";
}

// The real window on the udev source, the library reaching the controller
// through hidapi: what a user at a desk sees.
TEST(RealWindow, DetectsFlashesAndLosesTheController) {
    testsupport::PrivateBus bus;
    UdevSource source;
    auto library = makeIspdll();
    testsupport::ModalAnswerer answerer;
    // Declared after library, source and answerer, so it is destroyed before them; it is built on
    // the first two.
    CcorvaneDlg dlg(*library, source, [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); });
    dlg.OnInitDialog();
    dlg.show();
    auto status = [&] { return static_cast<QLabel *>(dlg.GetDlgItem(IDC_STATUS_TEXT))->text(); };
    auto waitForStatus = [&](const QString &text) { return QTest::qWaitFor([&] { return status() == text; }, 20000); };
    EXPECT_EQ(status(), "Controller Not Detected!");

    auto controller = std::make_unique<Gadget>("VM0005");
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    QStringList lamps;
    for (unsigned id : {IDC_LAMP_ERASE, IDC_LAMP_PROGRAM, IDC_LAMP_VERIFY, IDC_LAMP_RUN})
        lamps << dlg.GetDlgItem(id)->accessibleDescription().section(": ", 1);
    EXPECT_EQ(lamps, QStringList({"not done", "not done", "not done", "not done"})) << "four red lamps";

    answerer.files.push_back(QString(CORVANE_DEMO_MTP));
    dlg.OnOpenFirmware();
    dlg.OnFlash();
    ASSERT_FALSE(answerer.boxes.empty());
    EXPECT_EQ(answerer.boxes.back().text, "FW Flashed!");
    EXPECT_EQ(controller->region(), testsupport::demoRegion());
    EXPECT_TRUE(controller->process().awaitExit()) << "the started program left the bus";
    // No unplug is called here: the program started by OnFlash ended the USB device, and the
    // window has to notice that by itself.
    EXPECT_TRUE(waitForStatus("Controller Not Detected!"));

    controller->replug();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    controller.reset();  // unbinds
    EXPECT_TRUE(waitForStatus("Controller Not Detected!"));
    library->DisConnectBootloader();
}

}  // namespace
