// UdevSource and the window on it, against controllers plugged into a
// umockdev testbed: real libudev enumeration and uevents.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QThread>

#include "device/udev_source.h"
#include "device_flash.h"
#include "emulator_process.h"
#include "ispdll.h"
#include "modal_answerer.h"
#include "testbed.h"
#include "ui/main_window.h"
#include "ui/resources/resource.h"

namespace {

using namespace corvane;
using testsupport::Controller;

// One callback of the source, reduced to its code and path so that a whole sequence compares with
// ==. PrintTo lets gtest show a mismatch in words; a code other than DBT_DEVICEARRIVAL prints as a
// removal.
struct Event {
    std::uint32_t code;
    std::string path;
    bool operator==(const Event &) const = default;
    friend void PrintTo(const Event &e, std::ostream *os) {
        *os << (e.code == DBT_DEVICEARRIVAL ? "arrival " : "removal ") << e.path;
    }
};

class Udev : public ::testing::Test {
protected:
    void watch() {
        int error = source.Watch([this](std::uint32_t code, const DeviceBroadcast &b) {
            events.push_back({code, b.name});
        });
        ASSERT_EQ(error, 0);
    }
    bool awaitEvents(std::size_t n) {
        // qWaitFor keeps Qt's event loop running between checks, which a plain sleep would not.
        // The test is >=, so surplus events don't hold the wait up; callers compare the whole list
        // afterwards.
        return QTest::qWaitFor([&] { return events.size() >= n; }, 10000);
    }

    // Comes before source, so the emulated sysfs is in place when the source is built and still
    // there when it is destroyed.
    testsupport::Testbed testbed;
    UdevSource source;
    std::vector<Event> events;
};

TEST_F(Udev, ListsAControllerPresentAtStart) {
    testbed.plugOtherDevice();
    Controller controller(testbed, {.serial = "TS0001"});
    const std::string keyboard = UsbDevicePath(0x046D, 0xC31C, "KB0001");
    EXPECT_EQ(source.PresentUsbDevicePaths(),
              std::vector<std::string>({keyboard, UsbDevicePath(0x04D9, 0x8022, "TS0001")}));
}

std::string hid(int interface, int instance) {
    char name[32];
    // Bus 0003 is USB, and the instance is four hex digits: hid(1, 3) names "0003:04D9:8022.0003"
    // on interface 1.
    std::snprintf(name, sizeof name, "0003:04D9:8022.%04X", instance);
    return HidInterfacePath(0x04D9, 0x8022, interface, name);
}

// Hid instances are numbered in plugging order, from 1.
TEST_F(Udev, ReportsEachInterfaceArrivingAndLeavingWithOnePath) {
    Controller atStart(testbed, {.serial = "TS0001"});  // instance 1
    // Watching starts after the first plug, so atStart gives no arrival: the three awaited below
    // are the two interfaces of later and the keyboard.
    watch();
    Controller later(testbed, {.serial = "TS0002", .interfaces = 2});  // instances 2 and 3
    testbed.plugOtherDevice();                                         // instance 4
    ASSERT_TRUE(awaitEvents(3));
    // Interface 0 leaves alone, so later.unplug() has just interface 1 left to report: three
    // arrivals and three removals, six events in all.
    later.unplugInterface(0);
    atStart.unplug();  // its path is known from the enumeration at start
    later.unplug();    // the rest: its path is known from its add event
    const std::vector<Event> expected = {
        {DBT_DEVICEARRIVAL, hid(0, 2)},
        {DBT_DEVICEARRIVAL, hid(1, 3)},
        {DBT_DEVICEARRIVAL, HidInterfacePath(0x046D, 0xC31C, 0, "0003:046D:C31C.0004")},
        {DBT_DEVICEREMOVECOMPLETE, hid(0, 2)},
        {DBT_DEVICEREMOVECOMPLETE, hid(0, 1)},
        {DBT_DEVICEREMOVECOMPLETE, hid(1, 3)},
    };
    ASSERT_TRUE(awaitEvents(expected.size()));
    QTest::qWait(100);  // nothing more comes
    EXPECT_EQ(events, expected);
}

// The window on the udev source, with the library reaching the controller
// through hidapi.
class UdevWindow : public ::testing::Test {
protected:
    void TearDown() override { library->DisConnectBootloader(); }

    // Opening the window is left to the tests rather than to SetUp, because a controller plugged
    // before it is found by enumeration and one plugged after it by its events.
    void start() {
        dlg = std::make_unique<CcorvaneDlg>(*library, source,
                                            [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); });
        dlg->OnInitDialog();
        dlg->show();
    }
    QString statusText() { return static_cast<QLabel *>(dlg->GetDlgItem(IDC_STATUS_TEXT))->text(); }
    bool waitForStatus(const QString &text) {
        return QTest::qWaitFor([&] { return statusText() == text; }, 10000);
    }
    QStringList lampStates() {
        QStringList states;
        // The description is split at ": " and what follows the first one is kept, so the text in
        // front of it does not enter the comparison.
        for (unsigned id : {IDC_LAMP_ERASE, IDC_LAMP_PROGRAM, IDC_LAMP_VERIFY, IDC_LAMP_RUN})
            states << dlg->GetDlgItem(id)->accessibleDescription().section(": ", 1);
        return states;
    }
    bool waitForAttached(std::size_t n) {
        return QTest::qWaitFor([&] { return dlg->tracker().attachedDevices().size() == n; }, 10000);
    }
    // Counts entries, not distinct devices: a controller with two interfaces can stand in the list
    // twice.
    std::size_t controllersAttached() {
        const auto &list = dlg->tracker().attachedDevices();
        return std::count(list.begin(), list.end(), DeviceId{TARGET_VENDOR_ID, TARGET_PRODUCT_ID});
    }

    testsupport::PrivateBus bus;  // no emulated controller on the virtual bus
    testsupport::Testbed testbed;
    UdevSource source;
    std::unique_ptr<IspLibrary> library = makeIspdll();
    testsupport::ModalAnswerer answerer;
    // Last member, so destroyed first: it is built on *library and source, which must outlive it.
    std::unique_ptr<CcorvaneDlg> dlg;
};

TEST_F(UdevWindow, DetectsFlashesAndLosesARealController) {
    start();
    testbed.plugOtherDevice();
    ASSERT_TRUE(waitForAttached(1));
    // Lets pending events run, so that a wrong change of the status would show in the check below.
    QTest::qWait(0);
    EXPECT_EQ(statusText(), "Controller Not Detected!") << "another vendor's device is not the controller";

    Controller controller(testbed);
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    EXPECT_EQ(lampStates(), QStringList({"not done", "not done", "not done", "not done"}));
    answerer.files.push_back(QString(CORVANE_DEMO_MTP));
    dlg->OnOpenFirmware();
    dlg->OnFlash();
    ASSERT_FALSE(answerer.boxes.empty());
    EXPECT_EQ(answerer.boxes.back().text, "FW Flashed!");
    auto flash = controller.flash();
    // Compares the first ISP_APP_SIZE bytes only; what the flash holds beyond them is not checked.
    EXPECT_EQ(testsupport::Bytes(flash.begin(), flash.begin() + ISP_APP_SIZE), testsupport::demoRegion());
    EXPECT_TRUE(controller.startedUserProgram());

    controller.unplug();
    EXPECT_TRUE(waitForStatus("Controller Not Detected!"));
    // The keyboard is the one entry left.
    EXPECT_TRUE(waitForAttached(1));
}

TEST_F(UdevWindow, ATwoInterfaceControllerStaysListedUntilBothInterfacesLeave) {
    Controller controller(testbed, {.interfaces = 2});
    start();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    EXPECT_EQ(controllersAttached(), 1u) << "listed once at start, as its USB device";
    controller.unplug();
    ASSERT_TRUE(waitForStatus("Controller Not Detected!"));

    controller.plug();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    EXPECT_EQ(lampStates(), QStringList({"not done", "not done", "not done", "not done"}));
    // Plugged while the window watches, each interface arrives on its own, so the list holds two
    // entries where the enumeration at start gave one.
    ASSERT_TRUE(waitForAttached(2));
    controller.unplugInterface(0);
    ASSERT_TRUE(waitForAttached(1));
    EXPECT_EQ(controllersAttached(), 1u);
    controller.unplugInterface(1);
    ASSERT_TRUE(waitForAttached(0));
    EXPECT_EQ(statusText(), "Controller Not Detected!");
}

}  // namespace
