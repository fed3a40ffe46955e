/*
 * Drives DeviceTracker with a fake device source and a host that logs its requests, so each test
 * can compare the exact order of calls. Devices enter the tracker's list in two ways: by
 * enumeration at start, which posts a deferred connect, and by arrival events, which tell the host
 * at once if the device is the controller. The list holds ids rather than paths, so equal ids may
 * appear more than once.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "device/device_tracker.h"
#include "fakes.h"

namespace {

using namespace corvane;
using testsupport::FakeDeviceSource;

const std::string kController = R"(\\?\hid#vid_04d9&pid_8022&mi_00#1&2#{4d1e55b2-f16f-11cf-88cb-001111000030})";
const std::string kControllerUsb = R"(\\?\usb#vid_04d9&pid_8022#SER1#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
const std::string kMouse = R"(\\?\hid#vid_046d&pid_c077&mi_00#3&4#{4d1e55b2-f16f-11cf-88cb-001111000030})";
// Has the four pieces a path needs, but no underscore in the second, so parsing throws instead of
// leaving the ids alone.
const std::string kUnreadable = R"(\\?\hid#nounderscores#x#y)";

// Records what the tracker asks of the window, in order.
class RecordingHost : public TrackerHost {
public:
    std::vector<std::string> log;
    void ControllerArrived() override { log.push_back("arrived"); }
    void ControllerLeft() override { log.push_back("left"); }
    void ControllerFound() override { log.push_back("found"); }
    void PostDeferredConnect() override { log.push_back("post deferred"); }
    void AppMessageBox(const std::string &text) override { log.push_back("warning: " + text); }
    void ReportFailure(const std::exception &e) override { log.push_back(std::string("failure: ") + e.what()); }
    // Logs the wait instead of sleeping, which lets tests check the 800 ms without taking that
    // long.
    void Pause(int ms) override { log.push_back("pause " + std::to_string(ms)); }
};

class Tracker : public ::testing::Test {
protected:
    // Runs once all members are built, so each test starts with its events already connected.
    Tracker() { tracker.RegisterDeviceNotifications(); }

    using Log = std::vector<std::string>;
    FakeDeviceSource source;
    RecordingHost host;
    // Declared last because it is built from source and host: they exist before it and are
    // destroyed after it.
    DeviceTracker tracker{source, host};
};

TEST_F(Tracker, ControllerPresentAtStartIsFoundAfterThePause) {
    source.present = {kMouse, kControllerUsb};
    tracker.EnumerateAttachedDevices();
    // Enumeration itself does not announce the controller; "found" comes only from the deferred
    // step, after the pause.
    EXPECT_EQ(host.log, Log({"post deferred"}));
    tracker.OnDeferredConnect();
    EXPECT_EQ(host.log, Log({"post deferred", "pause 800", "found"}));
}

TEST_F(Tracker, DeferredConnectWithoutTheControllerDoesNothing) {
    source.present = {kMouse};
    tracker.EnumerateAttachedDevices();
    tracker.OnDeferredConnect();
    // The pause is taken even when the controller is not listed; just "found" is left out.
    EXPECT_EQ(host.log, Log({"post deferred", "pause 800"}));
}

TEST_F(Tracker, EachInterfaceArrivesAndLeavesOnItsOwn) {
    source.deliver(DBT_DEVICEARRIVAL, kController);
    EXPECT_EQ(tracker.attachedDevices(), AttachedDeviceList({{0x04D9, 0x8022}}));
    source.deliver(DBT_DEVICEARRIVAL, kController);
    source.deliver(DBT_DEVICEREMOVECOMPLETE, kController);
    source.deliver(DBT_DEVICEREMOVECOMPLETE, kController);
    // Two arrivals of the same path count as two entries, and each needs its own removal before
    // the list is empty.
    EXPECT_EQ(host.log, Log({"arrived", "arrived", "left", "left"}));
    EXPECT_TRUE(tracker.attachedDevices().empty());
}

TEST_F(Tracker, RemovalOfAnUnlistedDeviceChangesNothing) {
    source.deliver(DBT_DEVICEREMOVECOMPLETE, kController);
    source.deliver(DBT_DEVICEREMOVECOMPLETE, kMouse);
    EXPECT_TRUE(host.log.empty());
    EXPECT_TRUE(tracker.attachedDevices().empty());
}

TEST_F(Tracker, RemovalTakesOutOnlyTheFirstEqualId) {
    source.present = {kMouse, kControllerUsb, kMouse};
    tracker.EnumerateAttachedDevices();
    source.deliver(DBT_DEVICEREMOVECOMPLETE, kMouse);
    // From mouse, controller, mouse the first mouse goes, leaving controller, mouse. Removing the
    // last one would have left the opposite order.
    EXPECT_EQ(tracker.attachedDevices(), AttachedDeviceList({{0x04D9, 0x8022}, {0x046D, 0xC077}}));
    EXPECT_EQ(host.log, Log({"post deferred"})) << "other devices change nothing visible";
}

TEST_F(Tracker, OtherEventsAndDeviceTypesAreIgnored) {
    // Events other than arrival and removal may come without a broadcast, so the tracker must not
    // read it for them.
    tracker.OnDeviceChange(0x0007 /* nodes changed */, nullptr);
    tracker.OnDeviceChange(0x8001 /* query remove */, nullptr);
    // Carries the controller's own path, so nothing but the device type keeps it off the list.
    DeviceBroadcast volume{2, kController};
    tracker.OnDeviceChange(DBT_DEVICEARRIVAL, &volume);
    EXPECT_TRUE(host.log.empty());
    EXPECT_TRUE(tracker.attachedDevices().empty());
}

TEST_F(Tracker, ThePrefixIsDroppedWhateverItHolds) {
    source.deliver(DBT_DEVICEARRIVAL, "XXXXhid#vid_04d9&pid_8022&mi_00#1&2#{c}");
    EXPECT_EQ(host.log, Log({"arrived"}));
    source.deliver(DBT_DEVICEARRIVAL, "ab");  // too short to hold a path: an unreadable one
    // With too few pieces the parse changes nothing and does not throw, so the device is listed
    // with zero ids.
    EXPECT_EQ(tracker.attachedDevices().back(), (DeviceId{0, 0}));
}

TEST_F(Tracker, AnUnreadablePathAtStartIsReportedAndTheRestStillListed) {
    source.present = {kMouse, kUnreadable, kControllerUsb};
    tracker.EnumerateAttachedDevices();
    // The failure is logged during the walk, and the deferred connect is still posted after it.
    EXPECT_EQ(host.log, Log({"failure: 遇到不适当的参数。", "post deferred"}));
    EXPECT_EQ(tracker.attachedDevices(), AttachedDeviceList({{0x046D, 0xC077}, {0x04D9, 0x8022}}));
}

TEST_F(Tracker, AnUnreadablePathInAnEventFailsOutOfTheHandler) {
    // Unlike at start, the exception leaves the handler, so whoever delivers events must expect
    // it; nothing is added to the list.
    EXPECT_THROW(source.deliver(DBT_DEVICEARRIVAL, kUnreadable), InvalidArgument);
    EXPECT_TRUE(tracker.attachedDevices().empty());
}

TEST_F(Tracker, FailedRegistrationWarnsWithTheErrorText) {
    FakeDeviceSource broken;
    broken.watchError = EACCES;
    DeviceTracker other(broken, host);
    EXPECT_FALSE(other.RegisterDeviceNotifications());
    // The fixture's own registration succeeded and logged nothing, so this warning stands alone.
    EXPECT_EQ(host.log, Log({"warning: Can't register device notification: Permission denied"}));
}

TEST(ErrorText, FallsBackForCodesWithoutText) {
    EXPECT_EQ(ErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(ErrorText(0x80040201), "IDispatch error #1");
    // The number is the distance from 0x80040200: 0x8004FFFF minus that is 0xFDFF, or 65023. The
    // base itself is not counted in the range and falls back to the hexadecimal form.
    EXPECT_EQ(ErrorText(0x8004FFFF), "IDispatch error #65023");
    EXPECT_EQ(ErrorText(0x80040200), "Unknown error 0x80040200");
    EXPECT_EQ(ErrorText(4000), "Unknown error 0xFA0");
}

}  // namespace
